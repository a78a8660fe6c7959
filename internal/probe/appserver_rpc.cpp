// The JSON-RPC client of one app-server child: a reader task turning stdout
// lines into a bounded queue, a waiter task collecting the exit, and calls
// that wait for the reply with their own id.
#include "buildsettings.hpp"
#include "internal/base/json.hpp"
#include "internal/probe/appserver.hpp"

namespace vq::probe {

namespace {

using namespace std::chrono_literals;

// Runs one app-server child and exchanges one JSON object per line with it. startRPCArgs spawns
// the child and then two threads: the reader pushes decoded lines into a queue bounded by slots
// and bytes, the waiter records the exit, and both report through the same mutex and condition
// variable. A call writes its request and takes messages off that queue until its own id turns up,
// so calls must run one after another, or one would discard the other's reply. initialize comes
// before other calls; close ends the child and joins both threads.
constexpr auto kCloseGrace = 2s;
constexpr auto kExitConfirm = 250ms;
constexpr auto kDrainGrace = 2s;
constexpr int64_t kMessageLimit = 2048;
constexpr const char kOperation[] = "codex.app-server";

base::Result<std::map<std::string, std::string>> DecodeLine(std::string_view line) {
  auto v = base::ParseJson(line);
  if (!v) return base::Fail(v.error());
  if (v->IsNull()) return base::Fail(std::string(kRPCNullReply));
  if (!v->IsObject()) return base::Fail("json: RPC reply is not an object");
  std::map<std::string, std::string> members;
  // Members stay raw JSON text, so a call parses only the ones it needs and hands the result on
  // unchanged.
  for (const auto& [name, value] : v->members) members[name] = std::string(value.raw);
  return members;
}

}  // namespace

// The child's context derives from the caller's, so cancelling either one ends the child.
rpcProcess::rpcProcess(const base::Context& ctx) : child_(base::WithCancel(ctx)) {}

rpcProcess::~rpcProcess() { close(); }

base::Result<std::unique_ptr<rpcProcess>> startRPCArgs(const base::Context& ctx, std::string_view executable,
                                                      std::string_view folder, std::vector<std::string> environment,
                                                      std::vector<std::string> extra) {
  std::unique_ptr<rpcProcess> rpc(new rpcProcess(ctx));
  base::Command cmd;
  cmd.path = std::string(executable);
  cmd.args = std::move(extra);
  // The extra arguments come before the subcommand: {"--extra", "-c"} gives --extra -c app-server.
  cmd.args.push_back("app-server");
  cmd.dir = std::string(folder);
  cmd.env = std::move(environment);
  cmd.drain_grace = kDrainGrace;
  cmd.max_line = kRPCLineLimit;
  // Registers the secrets of the environment; stderr goes only to its tail.
  rpc->capture_ = fault::Observe(ctx, kOperation, cmd, false);

  auto child = base::Spawn(rpc->child_.ctx, std::move(cmd));
  if (!child) {
    rpc->child_.cancel();
    // If the context had already ended, the failed start counts as a timeout, and both errors stay
    // in the chain for base::Is.
    base::Error err = ctx.Err() ? fault::Wrap(kErrRPCTimeout, "codex.start", base::Join({child.error(), ctx.Err()}))
                                : fault::Wrap(kErrRPCExecutable, kOperation, child.error());
    return base::Fail(rpc->capture_.Finish(err));
  }
  rpc->proc_ = std::move(*child);
  rpc->capture_.MarkStarted();
  // The threads keep the raw pointer. That holds because moving the unique_ptr leaves the object
  // in place and close joins both threads before it is destroyed.
  rpc->reader_ = std::thread([p = rpc.get()] { p->readReplies(); });
  rpc->waiter_ = std::thread([p = rpc.get()] { p->waitExit(); });
  return rpc;
}

base::Result<std::unique_ptr<rpcProcess>> startRPC(const base::Context& ctx, std::string_view executable,
                                                  std::string_view folder, std::vector<std::string> environment) {
  return startRPCArgs(ctx, executable, folder, std::move(environment), {});
}

bool rpcProcess::push(rpcReply reply) {
  // Cancellation does not signal cv_ by itself. The callback takes mu_ so that its wake-up cannot
  // fall between the test of the condition and the sleep.
  auto unregister = child_.ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] {
    // An empty queue takes a message of any size; otherwise one larger than the byte budget would
    // wait forever.
    return messages_.empty() || (messages_.size() < kRPCQueueSlots && queued_bytes_ + reply.bytes <= kRPCQueueBytes) ||
           child_.ctx.Done();
  });
  bool ok = !child_.ctx.Done();
  if (ok) {
    queued_bytes_ += reply.bytes;
    messages_.push_back(std::move(reply));
    cv_.notify_all();
  }
  lk.unlock();
  if (unregister) unregister();
  return ok;
}

void rpcProcess::readReplies() {
  for (;;) {
    auto line = proc_.ReadLine(child_.ctx);
    if (!line) {
      // A read cut short by our own cancellation is no fault of the child and is not queued as
      // one.
      if (!child_.ctx.Done()) push(rpcReply{{}, fault::Wrap(kErrRPCRead, "codex.read-reply", line.error())});
      break;
    }
    if (!*line) break;  // end of output
    auto members = DecodeLine(**line);
    if (!members) {
      push(rpcReply{{}, fault::Wrap(kErrRPCJSONL, "codex.decode-reply", members.error())});
      break;
    }
    if (!push(rpcReply{std::move(*members), {}, (*line)->size()})) break;
  }
  // The flag is set only after the last push, so calls still see the queued messages before they
  // find the channel closed.
  std::lock_guard lk(mu_);
  messages_closed_ = true;
  cv_.notify_all();
}

void rpcProcess::waitExit() {
  base::ProcessResult result = proc_.Wait();
  // The result and done_ change under one lock, so whoever sees done_ can read waitErr_.
  std::lock_guard lk(mu_);
  waitErr_ = std::move(result);
  done_ = true;
  cv_.notify_all();
}

base::Result<std::string> rpcProcess::call(const base::Context& ctx, std::string_view method,
                                           std::optional<std::string_view> params) {
  const int64_t id = ++seq_;
  // The parameters go into the request as raw text, so broken JSON is refused before anything is
  // written. The id is used up all the same.
  if (params && !base::ParseJson(*params)) {
    return base::Fail(fault::Wrap(kErrRPCInput, method, base::ParseJson(*params).error()));
  }
  base::JsonWriter w;
  w.BeginObject().Key("id").Int(id).Member("method", method).Key("params");
  if (params) {
    w.Raw(*params);
  } else {
    w.Null();
  }
  w.EndObject();
  if (base::Error err = proc_.Write(w.str() + "\n")) {
    std::lock_guard lk(mu_);
    // A child that is gone shows as a closed channel below.
    if (!messages_closed_) return base::Fail(capture_.Running(fault::Wrap(kErrRPCWrite, method, err)));
  }

  auto unregister = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  auto finish = [&](base::Result<std::string> r) {
    if (unregister) unregister();
    return r;
  };
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !messages_.empty() || messages_closed_ || ctx.Done(); });
    // Checked first: a child that writes without pause keeps the queue full.
    if (ctx.Done() || (messages_.empty() && !messages_closed_)) {
      lk.unlock();
      return finish(base::Fail(capture_.Running(fault::Wrap(kErrRPCTimeout, method, ctx.Err()))));
    }
    if (messages_.empty()) {
      // Output can end shortly before the waiter has recorded the exit. This short wait lets the
      // error carry the exit status; without it an exited child could be reported as still
      // running.
      bool exited = cv_.wait_for(lk, kExitConfirm, [&] { return done_; });
      if (exited) {
        // A copy is taken so that later calls can report the same exit.
        base::ProcessResult r = waitErr_;
        lk.unlock();
        r.error = fault::Wrap(kErrRPCClosed, method, base::Join({base::NewError(std::string(kRPCChannelClosed)), r.error}));
        return finish(base::Fail(capture_.Finish(r)));
      }
      lk.unlock();
      return finish(base::Fail(capture_.Running(
          fault::Wrap(kErrRPCClosed, method, base::NewError(std::string(kRPCChannelClosedRunning))))));
    }
    rpcReply reply = std::move(messages_.front());
    messages_.pop_front();
    queued_bytes_ -= reply.bytes;
    cv_.notify_all();  // room for the reader
    if (reply.err) {
      lk.unlock();
      return finish(base::Fail(capture_.Running(reply.err)));
    }
    auto id_member = reply.message.find("id");
    if (id_member == reply.message.end()) continue;
    auto got = base::ParseJson(id_member->second);
    // A call that timed out leaves its reply to arrive later: with id 1 abandoned, call 2 drops
    // that reply and goes on waiting. An id that is not an integer is dropped too.
    if (!got || !got->AsInt64() || *got->AsInt64() != id) continue;  // a notification or another reply
    lk.unlock();
    if (auto e = reply.message.find("error"); e != reply.message.end()) {
      // These defaults stand when the error member is not an object or lacks a usable code or
      // message.
      int64_t code = 0;
      std::string message;
      if (auto v = base::ParseJson(e->second); v && v->IsObject()) {
        if (const auto* c = v->Find("code"); c && c->AsInt64()) code = *c->AsInt64();
        if (const auto* m = v->Find("message"); m && m->IsString()) message = m->string;
      }
      std::string cause = "RPC " + std::string(method) + ": code=" + std::to_string(code) +
                          " message=" + fault::Scrub(message, kMessageLimit);
      return finish(base::Fail(capture_.Running(fault::Wrap(kErrRPCReply, method, base::NewError(cause)))));
    }
    if (auto r = reply.message.find("result"); r != reply.message.end()) return finish(r->second);
    return finish(base::Fail(std::string(kErrRPCSchema)));
  }
}

base::Error rpcProcess::initialize(const base::Context& ctx) {
  base::JsonWriter params;
  params.BeginObject().Key("clientInfo").BeginObject();
  params.Member("name", "veltrasquimore_installer_probe").Member("title", "veltrasquimore installation check");
  params.Member("version", build::kVersion).EndObject().EndObject();
  auto result = call(ctx, "initialize", params.str());
  if (!result) return result.error();
  auto v = base::ParseJson(*result);
  if (!v || !v->IsObject()) return base::NewError(std::string(kErrRPCSchema));
  // A notification carries no id, so no reply is awaited and the next call gets the next number.
  if (base::Error err = proc_.Write("{\"method\":\"initialized\"}\n")) {
    return capture_.Running(fault::Wrap(kErrRPCWrite, "initialized", err));
  }
  return {};
}

void rpcProcess::close() {
  std::call_once(closeOnce_, [this] {
    // The waiter starts last, so without it the spawn failed and there is no child to wait for.
    if (!waiter_.joinable()) {  // never started
      child_.cancel();
      return;
    }
    proc_.CloseStdin();  // asks the app-server to end
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, kCloseGrace, [&] { return done_; })) {
        lk.unlock();
        child_.cancel();  // kills the child
        lk.lock();
        // This wait has no limit; it relies on the cancellation above to end the child.
        cv_.wait(lk, [&] { return done_; });
      }
    }
    // After an orderly exit the reader may still be blocked on a full queue. Cancelling frees it,
    // or the join below would hang.
    child_.cancel();
    if (reader_.joinable()) reader_.join();
    if (waiter_.joinable()) waiter_.join();
  });
}

}  // namespace vq::probe
