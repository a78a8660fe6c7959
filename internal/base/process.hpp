// One child-process runner for both systems: CreateProcessW (hidden window,
// explicit UTF-16 environment block, Windows argv quoting) or posix_spawn.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
};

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

ProcessResult RunProcess(const Context& ctx, const Command& cmd);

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
