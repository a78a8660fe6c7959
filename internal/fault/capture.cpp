// Capture of child-process failures: output tails, secret-named environment
// values, and the "process" record of a failed run.
#include <array>
#include <string>

#include "internal/base/strings.hpp"
#include "internal/fault/fault.hpp"

namespace vq::fault {
namespace {

constexpr std::string_view kOversized = "[oversized unterminated output omitted]";
constexpr std::string_view kProcessFailed = "E_PROCESS_FAILED";

// Matches the words anywhere in the name and in any letter case, so my_Api_Key counts through
// API_KEY.
bool secretName(std::string_view name) {
  std::string upper = base::ToUpperAscii(name);
  static constexpr std::array<std::string_view, 4> kWords = {"TOKEN", "API_KEY", "PASSWORD", "SECRET"};
  for (auto w : kWords) {
    if (upper.find(w) != std::string::npos) return true;
  }
  return false;
}

// Accepts both separators on every system, so C:\Programs\tool.exe gives tool.exe even where the
// backslash is not a path separator.
std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The caller's sink, if there is one, sees each chunk first. The lambda shares ownership of the
// tail, so the sink stays valid after the capture object is copied or destroyed.
base::OutputSink tee(base::OutputSink first, std::shared_ptr<TailBuffer> tail) {
  if (!first) return [tail](std::string_view chunk) { tail->Write(chunk); };
  return [first = std::move(first), tail](std::string_view chunk) {
    first(chunk);
    tail->Write(chunk);
  };
}

}  // namespace

// ---------- TailBuffer ----------

size_t TailBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bytes.size() >= kCapacity) {
    // The chunk alone fills the buffer, so its last kCapacity bytes replace everything held
    // before.
    data_.assign(bytes.substr(bytes.size() - kCapacity));
    truncated_ = true;
    return bytes.size();
  }
  if (data_.size() + bytes.size() > kCapacity) {
    // Drops just enough of the oldest bytes for the new chunk to fit.
    data_.erase(0, data_.size() + bytes.size() - kCapacity);
    truncated_ = true;
  }
  data_.append(bytes);
  return bytes.size();
}

TailBuffer::Tail TailBuffer::Text() const {
  std::lock_guard lock(mu_);
  if (!truncated_) return {data_, false};
  // Once bytes were dropped, the first line held is probably cut, so the text starts after the
  // first line feed. Without one there is no whole line to show and the placeholder stands in.
  size_t nl = data_.find('\n');
  if (nl == std::string::npos) return {std::string(kOversized), true};
  return {data_.substr(nl + 1), true};
}

// ---------- ProcessCapture ----------

ProcessCapture::ProcessCapture(const base::Context& ctx, std::string_view operation, const base::Command& cmd)
    : ctx_(ctx), operation_(operation), program_(cmd.path), started_(std::chrono::steady_clock::now()) {}

// Must run before the command starts, because it replaces the command's sinks with ones that also
// feed the capture's tails.
ProcessCapture Observe(const base::Context& ctx, std::string_view operation, base::Command& cmd, bool capture_stdout) {
  ProcessCapture c(ctx, operation, cmd);
  if (cmd.env) {
    for (const auto& entry : *cmd.env) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      // The value is everything after the first "=", later ones included.
      if (secretName(std::string_view(entry).substr(0, eq))) RegisterSecret(std::string_view(entry).substr(eq + 1));
    }
  }
  cmd.stderr_sink = tee(std::move(cmd.stderr_sink), c.stderr_);
  // Without this the stdout tail stays empty, and a child that wrote only to stdout counts as
  // silent in finish.
  if (capture_stdout) cmd.stdout_sink = tee(std::move(cmd.stdout_sink), c.stdout_);
  return c;
}

ProcessCapture External(const base::Context& ctx, std::string_view operation, const base::Command& cmd) {
  return ProcessCapture(ctx, operation, cmd);
}

void ProcessCapture::MarkStarted() { observed_started_ = true; }

void ProcessCapture::MarkExited(uint32_t exit_status) { exit_status_ = exit_status; }

base::OutputSink ProcessCapture::StderrWriter() const {
  auto tail = stderr_;
  return [tail](std::string_view chunk) { tail->Write(chunk); };
}

base::Error ProcessCapture::Finish(const base::Error& run_error) { return finish(run_error, true); }

base::Error ProcessCapture::Finish(const base::ProcessResult& result) {
  if (result.started) has_handle_ = true;
  // The runner reports -1 when it collected no exit status (not started, or killed).
  if (result.started && result.exit_code != -1) exit_status_ = static_cast<uint32_t>(result.exit_code);
  runner_timed_out_ = result.timed_out;
  runner_killed_ = result.timed_out || result.canceled;
  return finish(result.error, true);
}

base::Error ProcessCapture::Running(const base::Error& run_error) { return finish(run_error, false); }

base::Error ProcessCapture::finish(const base::Error& run_error, bool exited) {
  // The run error alone decides: without one nothing is recorded, even if a non-zero exit status
  // was noted.
  if (!run_error) return base::Error();
  TailBuffer::Tail err = stderr_->Text();
  TailBuffer::Tail out = stdout_->Text();

  Detail d = Describe(operation_, run_error);
  d.kind = "process";

  // Running passes exited as false, so a status noted earlier is left out of the record.
  bool has_exit = exited && exit_status_.has_value();
  // A child that failed only by its exit status and said nothing leaves the
  // cause open.
  if (has_exit && *exit_status_ != 0 && !runner_killed_) {
    std::string joined = err.text + out.text;
    if (base::TrimSpace(joined).empty()) d.cause_known = false;
  }
  // A code that Describe found in the run error is kept; this is only the fallback.
  if (d.code.empty()) d.code = std::string(kProcessFailed);
  d.stack = Stack();

  base::Error ctx_err = ctx_.Err();
  Process p;
  p.executable = baseName(program_);
  // An exit status is proof enough of a start, even if MarkStarted was not called.
  p.started = observed_started_ || has_handle_ || has_exit;
  // A deadline can show in the context, in the run error or in the runner's own timeout, and one
  // of them is enough.
  p.timed_out = base::Is(ctx_err, base::ErrDeadlineExceeded()) || base::Is(run_error, base::ErrDeadlineExceeded()) ||
                (exited && runner_timed_out_);
  p.canceled = base::Is(ctx_err, base::ErrCanceled());
  p.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  p.stderr_text = std::move(err.text);
  p.stdout_text = std::move(out.text);
  p.output_truncated = err.truncated || out.truncated;
  // The status is unsigned, so 0xC0000005 is recorded as 3221225477 and not as a negative number.
  if (has_exit) p.exit_code = static_cast<int64_t>(*exit_status_);
  d.process = std::move(p);

  if (ctx_err) d.causes.push_back({"context", ErrorText(ctx_err)});

  // Cleaned after the output and the context cause were added, so both pass through it; the
  // collector and the returned error then carry the same cleaned detail.
  Detail cleaned = Clean(d);
  RecordDetail(ctx_, cleaned);
  return base::Error(std::make_shared<Error>(std::move(cleaned), run_error));
}

}  // namespace vq::fault
