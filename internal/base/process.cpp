// Portable parts of the child-process runner: the one-shot run, the owned
// child and its line reading over the backend's spawn step and pump.
#include "internal/base/process.hpp"

#include <exception>

#include "internal/base/process_detail.hpp"

namespace vq::base {

namespace detail {

// Keeps a child from being started for a context that is already over. started stays false and
// exit_code stays -1, so the caller can tell this from a child that was killed.
bool EndedBeforeStart(const Context& ctx, ProcessResult& res) {
  Error e = ctx.Err();
  if (!e) return false;
  res.canceled = true;
  res.error = e;
  return true;
}

std::string StartWhat(const Command& cmd) {
  return "start " + cmd.path + (cmd.dir.empty() ? "" : " in " + cmd.dir);
}

// The order matters: a child killed for cancellation or timeout may also carry a signal or exit
// code, and the reason for the kill must win over those. ErrCanceled stands in when the context
// itself gives no error.
Error EndError(const Context& ctx, const ProcessResult& res, bool status_known, std::optional<std::string> signal,
               long long code) {
  if (res.canceled) {
    Error e = ctx.Err();
    return e ? e : ErrCanceled();
  }
  if (res.timed_out) return WrapError("signal: killed", ErrDeadlineExceeded());
  if (!status_known) return NewError("wait: child status unavailable");
  if (signal) return NewError("signal: " + *signal);
  if (code != 0) return NewError("exit status " + std::to_string(code));
  return {};
}

// Cuts arbitrary chunks into lines, with partial carrying the unfinished one between calls. "ab"
// followed by "c\r\nd" queues "abc" and leaves "d" in partial.
void ChildIo::TakeOutput(std::string_view chunk) {
  std::lock_guard<std::mutex> lk(mu);
  if (discard) return;
  bool added = false;
  auto keep = [&](std::string_view piece) {
    if (dropping) return;
    if (partial.size() + piece.size() > max_line) {
      // The nullopt takes the long line's place in the queue, so ReadLine reports the error in
      // order. The rest of that line is skipped up to its newline.
      lines.emplace_back(std::nullopt);
      partial.clear();
      dropping = true;
      added = true;
      return;
    }
    partial.append(piece);
  };
  for (;;) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) break;
    keep(chunk.substr(0, nl));
    chunk.remove_prefix(nl + 1);
    if (dropping) {
      dropping = false;  // the long line ended here; it is already marked
      continue;
    }
    // Tested on partial rather than on the chunk, because "\r" and "\n" can arrive in separate
    // chunks.
    if (!partial.empty() && partial.back() == '\r') partial.pop_back();
    line_bytes += partial.size();
    lines.emplace_back(std::move(partial));
    // A moved-from string has an unspecified value, so it is cleared before the next line is
    // gathered.
    partial.clear();
    added = true;
  }
  keep(chunk);
  if (added) cv.notify_all();
}

// Text left without a newline becomes the last line. A second call returns at once, so the line
// cannot be queued twice.
void ChildIo::OutputEnded() {
  std::lock_guard<std::mutex> lk(mu);
  if (out_ended) return;
  if (!partial.empty() && !dropping && !discard) {
    line_bytes += partial.size();
    lines.emplace_back(std::move(partial));
  }
  partial.clear();
  out_ended = true;
  cv.notify_all();
}

// Later output is thrown away, but lines already queued can still be read.
void ChildIo::Discard() {
  std::lock_guard<std::mutex> lk(mu);
  discard = true;
  cv.notify_all();
}

// The callback is copied under the lock and called without it, so it may take mu itself. Callers
// must not hold mu, which is not recursive.
void ChildIo::WakePump() {
  std::function<void()> w;
  {
    std::lock_guard<std::mutex> lk(mu);
    w = wake;
  }
  if (w) w();
}

// Moves an offset instead of erasing the front after each partial write. With 10 bytes pending,
// writes of 4 and 6 leave the offset at 4, then empty the buffer and reset it to 0.
void InputWritten(ChildIo& io, size_t n) {
  io.in_off += n;
  if (io.in_off >= io.in_pending.size()) {
    io.in_pending.clear();
    io.in_off = 0;
  }
}

// Bytes not yet written are dropped, and Write fails from here on. It takes no lock; the thread in
// Spawn calls it holding mu.
void InputClosed(ChildIo& io) {
  io.in_open = false;
  io.in_pending.clear();
  io.in_off = 0;
  io.cv.notify_all();
}

}  // namespace detail

ProcessResult RunProcess(const Context& ctx, const Command& cmd) {
  ProcessResult res;
  const auto start = detail::SteadyClock::now();
  if (detail::EndedBeforeStart(ctx, res)) return res;
  detail::ProcPtr proc = detail::StartProc(cmd, cmd.stdin_data.has_value(), start, res);
  if (!proc) return res;
  auto io = std::make_shared<detail::ChildIo>();
  // Set without the lock because no other thread has io yet. in_close is set along with the data,
  // so stdin ends after the last byte.
  if (cmd.stdin_data) {
    io->in_pending = *cmd.stdin_data;
    io->in_close = true;
  }
  detail::Pump(ctx, cmd, std::move(proc), start, io, cmd.stdout_sink, cmd.stderr_sink, res);
  return res;
}

Result<Child> Spawn(const Context& ctx, Command cmd) {
  ProcessResult res;
  const auto start = detail::SteadyClock::now();
  if (detail::EndedBeforeStart(ctx, res)) return Fail(res.error);
  detail::ProcPtr proc = detail::StartProc(cmd, true, start, res);
  if (!proc) return Fail(res.error);
  auto io = std::make_shared<detail::ChildIo>();
  io->max_line = cmd.max_line;
  Child child;
  child.io_ = io;
  // The thread owns its command and process and shares io, so it does not depend on this
  // function's locals or on where the Child is moved.
  child.pump_ = std::thread([ctx, cmd = std::move(cmd), proc = std::move(proc), start, io]() mutable {
    ProcessResult r;
    r.started = true;
    OutputSink out = [io](std::string_view chunk) { io->TakeOutput(chunk); };
    // An exception leaving a thread function would terminate the whole process. Caught here, it
    // becomes the result's error, and done is still set below.
    try {
      detail::Pump(ctx, cmd, std::move(proc), start, io, out, cmd.stderr_sink, r);
    } catch (const std::exception& e) {
      r.error = NewError(std::string("child runner: ") + e.what());
    } catch (...) {
      r.error = NewError("child runner: unknown exception");
    }
    // Must come before the lock, since OutputEnded takes mu itself.
    io->OutputEnded();
    std::lock_guard<std::mutex> lk(io->mu);
    detail::InputClosed(*io);
    // Stored under the same lock as done, so whoever sees done also sees the final result.
    io->result = std::move(r);
    io->done = true;
    io->cv.notify_all();
  });
  return child;
}

Child::~Child() { Stop(); }

// The source is left with no io_ and no joinable thread, so destroying it does nothing.
Child::Child(Child&& other) noexcept : io_(std::move(other.io_)), pump_(std::move(other.pump_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread terminates the process, so the old child is ended and
    // joined first.
    Stop();
    io_ = std::move(other.io_);
    pump_ = std::move(other.pump_);
  }
  return *this;
}

void Child::Stop() {
  if (!pump_.joinable()) return;
  Kill();
  pump_.join();
}

// Only queues the bytes; success does not mean the child has received them.
Error Child::Write(std::string_view bytes) {
  if (!io_) return NewError("write to child: no child");
  {
    std::lock_guard<std::mutex> lk(io_->mu);
    if (!io_->in_open || io_->in_close) return NewError("write to child: stdin is closed");
    io_->in_pending.append(bytes);
    io_->cv.notify_all();
  }
  io_->WakePump();
  return {};
}

void Child::CloseStdin() {
  if (!io_) return;
  {
    std::lock_guard<std::mutex> lk(io_->mu);
    io_->in_close = true;
    io_->cv.notify_all();
  }
  io_->WakePump();
}

Result<std::optional<std::string>> Child::ReadLine(const Context& ctx) {
  if (!io_) return std::optional<std::string>();
  auto io = io_;
  // The end of the context does not signal cv by itself. The callback takes mu so that its
  // notification cannot slip in between the wait's check and its sleep.
  auto unregister = ctx.OnDone([io] {
    std::lock_guard<std::mutex> lk(io->mu);
    io->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(io->mu);
  io->cv.wait(lk, [&] { return !io->lines.empty() || io->done || io->out_ended || ctx.Done(); });
  // The outer optional tells whether an entry was taken; an empty inner one marks a line that was
  // too long.
  std::optional<std::optional<std::string>> line;
  bool made_room = false;
  if (!io->lines.empty()) {
    const bool had_room = io->Room();
    line = std::move(io->lines.front());
    io->lines.pop_front();
    if (*line) io->line_bytes -= (*line)->size();
    // The pump is woken only when this read turns a full backlog into one with room, not on each
    // line.
    made_room = !had_room && io->Room();
    if (made_room) io->cv.notify_all();
  }
  const bool done = io->done || io->out_ended;
  const size_t max_line = io->max_line;
  // Released first because the registered callback and WakePump both lock mu.
  lk.unlock();
  if (unregister) unregister();
  if (made_room) io->WakePump();
  // A queued line is given even if the context or the output has ended; the end of output comes
  // next, and the context's error last.
  if (line) {
    if (!*line) return Fail("read from child: line longer than " + std::to_string(max_line) + " bytes");
    return std::move(*line);
  }
  if (done) return std::optional<std::string>();
  return Fail(ctx.Err());
}

void Child::Kill() {
  if (!io_) return;
  {
    std::lock_guard<std::mutex> lk(io_->mu);
    io_->kill = true;
  }
  io_->WakePump();
}

bool Child::Done() const {
  if (!io_) return true;
  std::lock_guard<std::mutex> lk(io_->mu);
  return io_->done;
}

bool Child::WaitFor(std::chrono::nanoseconds d) const {
  if (!io_) return true;
  std::unique_lock<std::mutex> lk(io_->mu);
  // cv also signals new lines and stdin changes, so the predicate keeps those from ending the wait
  // early.
  return io_->cv.wait_for(lk, d, [&] { return io_->done; });
}

ProcessResult Child::Wait() {
  if (!io_) return {};
  // Joined before taking mu, which the thread needs to store its result. A later call skips the
  // join and returns the same result.
  if (pump_.joinable()) pump_.join();
  std::lock_guard<std::mutex> lk(io_->mu);
  return io_->result;
}

// The sink keeps raw pointers, so out and truncated must outlive it. With cap 5, "abc" then "defg"
// stores "abcde" and sets the flag, which is never reset here.
OutputSink CollectInto(std::string* out, size_t cap, bool* truncated) {
  return [out, cap, truncated](std::string_view chunk) {
    if (out->size() >= cap) {
      if (!chunk.empty() && truncated) *truncated = true;
      return;
    }
    size_t room = cap - out->size();
    if (chunk.size() > room) {
      out->append(chunk.substr(0, room));
      if (truncated) *truncated = true;
    } else {
      out->append(chunk);
    }
  };
}

// CommandLineToArgvW (and the C runtime) read 2n backslashes before a quote
// as n backslashes, 2n+1 as n backslashes and a literal quote, and backslashes
// elsewhere literally.
std::string QuoteWindowsArg(std::string_view arg) {
  // An empty argument must be quoted or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  // Doubled so that the closing quote stays a quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// argv[0] follows simpler rules (quotes only group, backslashes are literal),
// and a Windows path cannot contain a quote, so it is always put in quotes.
std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"";
  line.append(program);
  line.push_back('"');
  for (const auto& a : args) {
    line.push_back(' ');
    line += QuoteWindowsArg(a);
  }
  return line;
}

}  // namespace vq::base
