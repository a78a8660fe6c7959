// What both child-process backends share: the check before a start, the
// reading of how a started child ended, and the state the pump and the owner
// of a running child share (process.cpp). Each backend defines Proc, the
// spawn step StartProc and the pump Pump.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/process.hpp"

namespace vq::base::detail {

using SteadyClock = std::chrono::steady_clock;

// Marks `res` canceled with the context's error when it has already ended.
bool EndedBeforeStart(const Context& ctx, ProcessResult& res);
// "start PATH" or "start PATH in DIR", the head of every start failure.
std::string StartWhat(const Command& cmd);
// The result's error once the child is gone: the context's when canceled, a
// killed-by-deadline error on timeout, then an unknown status, the `signal`
// that ended it (POSIX, or "killed" after a kill asked for), or a non-zero
// exit `code`. Empty on exit code 0.
Error EndError(const Context& ctx, const ProcessResult& res, bool status_known, std::optional<std::string> signal,
               long long code);

// Shared by the pump and the owner of the child; `mu` guards every field.
struct ChildIo {
  std::mutex mu;
  std::condition_variable cv;  // stdin queued or closed, output, done

  // stdin: bytes the pump still has to write, from `in_off` on.
  std::string in_pending;
  size_t in_off = 0;
  bool in_close = false;  // close stdin once in_pending is written
  bool in_open = true;    // false once stdin is closed, whatever closed it
  bool kill = false;      // the owner asked for the end of the child
  // Set by the pump before it waits: wakes its wait (never blocks).
  std::function<void()> wake;

  // stdout as lines (Spawn only); nullopt marks a line that was too long.
  size_t max_line = 0;
  std::deque<std::optional<std::string>> lines;
  size_t line_bytes = 0;  // of `lines`
  std::string partial;
  bool dropping = false;  // inside a line too long: bytes up to its end go
  // Nobody reads the output any more (the owner ended the child, or the pump
  // gave up on its pipes): what still comes is dropped, not held back.
  bool discard = false;

  bool out_ended = false;  // stdout reached its end (the child may still run)
  bool done = false;
  ProcessResult result;

  // The stdout sink of a spawned child.
  void TakeOutput(std::string_view chunk);
  // False while the unread lines fill the backlog: the pump then leaves
  // stdout unread until ReadLine makes room; caller holds `mu`.
  bool Room() const {
    return discard || (lines.size() < kChildBacklogLines && line_bytes < kChildBacklogBytes);
  }
  // Marks the output as unwanted and wakes a reader waiting for room.
  void Discard();
  // The end of stdout: a last line without "\n" is kept.
  void OutputEnded();
  // Wakes the pump, outside `mu`.
  void WakePump();
};

// The bytes of stdin still to write; caller holds `mu`.
inline std::string_view PendingInput(const ChildIo& io) {
  return std::string_view(io.in_pending).substr(io.in_off);
}
// Marks `n` more bytes written; caller holds `mu`.
void InputWritten(ChildIo& io, size_t n);
// Stdin is closed: what is queued is dropped; caller holds `mu`.
void InputClosed(ChildIo& io);

// A backend's started child: process, job object or process group, and the
// parent's ends of the pipes.
struct Proc;
struct ProcDelete {
  void operator()(Proc* p) const;
};
using ProcPtr = std::unique_ptr<Proc, ProcDelete>;

// The spawn step: stdin is a pipe when `stdin_pipe` (else the null device).
// On failure nullptr, with res.error and res.duration set.
ProcPtr StartProc(const Command& cmd, bool stdin_pipe, SteadyClock::time_point start, ProcessResult& res);

// The pump: writes what `io` queues for stdin, gives the output to the sinks,
// and watches the child, `ctx`, the deadline (cmd.timeout from `start`) and
// io.kill, killing the whole tree when one of them ends it. Returns once the
// child is gone and its pipes drained or the drain grace passed.
void Pump(const Context& ctx, const Command& cmd, ProcPtr proc, SteadyClock::time_point start,
          const std::shared_ptr<ChildIo>& io, const OutputSink& out, const OutputSink& err, ProcessResult& res);

}  // namespace vq::base::detail
