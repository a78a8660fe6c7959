// One child-process runner for both systems: CreateProcessW (hidden window,
// explicit UTF-16 environment block, Windows argv quoting) or posix_spawn.
// It has two parts: a spawn step that starts the child in its own job object
// or process group, and a pump that feeds stdin, reads the output and ends
// the whole tree on the deadline, the context's end or a kill. RunProcess
// runs both to the end; Spawn gives the running child to the caller to talk
// to line by line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace vq::base {

// Receives output as it arrives, on a reader thread of the runner.
using OutputSink = std::function<void(std::string_view chunk)>;

struct Command {
  std::string path;               // the executable; absolute, or found by the caller
  std::vector<std::string> args;  // arguments after argv[0]
  // NAME=value entries; nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;                       // working folder; empty inherits
  std::optional<std::string> stdin_data; // nullopt: the null device
  OutputSink stdout_sink;                // empty: output is read and dropped
  OutputSink stderr_sink;
  std::chrono::milliseconds timeout{0};  // 0: only the context bounds the run
  // After the child exits (or is killed), how long to keep reading pipes that a
  // grandchild may still hold open before giving up on them.
  std::chrono::milliseconds drain_grace{2000};
  // Spawn only: the longest stdout line Child::ReadLine gives.
  size_t max_line = size_t{64} << 20;
  // Whatever the child started is ended with it, however it ends (process
  // group, or job object killed on close). True only for a child whose work
  // is to start a program that stays (an application it activates): its tree
  // is then ended only on the deadline, the context's end or a kill.
  bool keep_descendants = false;
};

// Spawn only: while this many stdout lines, or this many bytes of them, wait
// for Child::ReadLine, the runner stops reading the child's stdout, so a child
// that writes faster than its owner reads blocks in its write instead of
// growing this process.
inline constexpr size_t kChildBacklogLines = 1024;
inline constexpr size_t kChildBacklogBytes = size_t{1} << 20;

struct ProcessResult {
  bool started = false;
  int exit_code = -1;        // -1 when it did not exit normally or was not started
  bool timed_out = false;    // killed because `timeout` passed
  bool canceled = false;     // killed because the context ended
  std::chrono::milliseconds duration{0};
  // Empty on exit code 0. Otherwise "exit status N", "signal: killed",
  // the context's error, or the start failure (wrapping the system error).
  Error error;
};

// Runs the child to its end.
ProcessResult RunProcess(const Context& ctx, const Command& cmd);

namespace detail {
struct ChildIo;
}

// A child started by Spawn, running under its owner's control: its stdin
// stays open for Write until CloseStdin, its stdout is read line by line, and
// the deadline, the context of Spawn and Kill end it with everything it
// started. The destructor kills a child still running and waits for it.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Queues bytes for the child's stdin. An error once stdin is closed (by
  // CloseStdin, by the child, or because the child ended).
  Error Write(std::string_view bytes);
  // Closes stdin once the queued bytes are written.
  void CloseStdin();
  // The next stdout line without its "\n" (or "\r\n"); the last line may have
  // none. nullopt once the output has ended and every line was read. Waits
  // until a line comes or `ctx` ends (then the context's error; the child runs
  // on). A line longer than Command::max_line is dropped and read as an error.
  Result<std::optional<std::string>> ReadLine(const Context& ctx);
  // Ends the child and what it started; Wait then gives the result.
  void Kill();
  // The done signal: true once the child has ended and its output drained (or
  // the drain grace passed).
  bool Done() const;
  // Waits up to `d` for Done; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Waits until Done and gives how the child ended ("signal: killed" after Kill).
  ProcessResult Wait();

 private:
  friend Result<Child> Spawn(const Context& ctx, Command cmd);
  void Stop();
  std::shared_ptr<detail::ChildIo> io_;
  std::thread pump_;
};

// Starts `cmd` with its stdin as a pipe and gives the running child. Its
// stdout goes to ReadLine (stdout_sink and stdin_data are not used), its
// stderr to stderr_sink (called on the runner's threads). `ctx` and
// cmd.timeout bound the child's whole life, as for RunProcess. The error is
// the start failure, or the context's when it has already ended.
Result<Child> Spawn(const Context& ctx, Command cmd);

// Sink that appends to `out` up to `cap` bytes and sets `*truncated` past it.
OutputSink CollectInto(std::string* out, size_t cap, bool* truncated = nullptr);

// Windows command-line quoting of one argument (CommandLineToArgvW rules).
std::string QuoteWindowsArg(std::string_view arg);
// The whole command line: quoted argv[0] followed by the quoted arguments.
std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// This process's environment as NAME=value entries.
std::vector<std::string> CurrentEnvironment();
// getenv that reads the real process environment (UTF-8); nullopt when unset.
std::optional<std::string> GetEnv(std::string_view name);

}  // namespace vq::base
