// Every child of the bootstrap starts through one runner in one of two
// intents: a plain run for the read-only children (version queries and
// PowerShell checks), or a mutating run for the official installers, created
// inside the guarded job with pipes of its own and polled until the job is
// empty and proven complete. Also the PowerShell runner, the private work
// folders and the free-space check.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/records.hpp"

namespace vq::bootstrap {

inline constexpr std::string_view kProgressWaiting =
    "Aguardando o componente oficial; esta etapa pode levar alguns minutos.";

// A child's standard output kept up to 1 MiB; a write never fails.
using boundedOutput = platform::limitedBuffer;

// One progress line; none is fine.
using Progress = std::function<void(std::string_view line)>;

// The output is there only on success; the exit code is -1 when the context
// ended or no status was collected.
struct runResult {
  std::string output;
  int exit_code = -1;
  base::Error error;
};

// `args` are the arguments after the program.
runResult command(const base::Context& ctx, std::string_view program, const std::vector<std::string>& args,
                  const Progress& progress, std::string_view input);
runResult commandAt(const base::Context& ctx, std::string_view program, const std::vector<std::string>& args,
                    const Progress& progress, std::string_view input, std::string_view dir);
runResult mutatingCommandAt(const base::Context& ctx, std::string_view program, const std::vector<std::string>& args,
                            const Progress& progress, std::string_view input, std::string_view dir,
                            std::string_view root);
runResult commandAtIntent(const base::Context& ctx, std::string_view program, const std::vector<std::string>& args,
                          const Progress& progress, bool mutating, std::string_view input, std::string_view dir,
                          std::string_view root, const std::vector<std::string>& guardian_args);

runResult mutatingCommandWithPipesOptions(const base::Context& ctx, const commandRecord& rec, std::string_view input,
                                          const Progress& progress, std::string_view root,
                                          const std::vector<std::string>& guardian_args);

// The copiers of a mutating child report here once each (room for all three).
struct copierResults {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Error> results;
  std::atomic<bool> stop{false};  // set: the copiers give up their pipes
  void Send(base::Error err);
};

// Waits up to 2 s (or the context's end) for the three copiers; then makes
// the ones still running give up their pipes and takes their results.
base::Error drainMutatingPipes(const base::Context& ctx, copierResults& results);

// Windows PowerShell (the system copy) with the preamble, `input_json` on its
// standard input and a 30 s limit; a leading byte-order mark is dropped.
base::Result<std::string> powershell(const base::Context& ctx, std::string_view script, std::string_view input_json);

// A new private folder <LocalAppData>\veltrasquimore\<prefix><number>.
base::Result<std::string> privateWork(std::string_view prefix, const platform::Host& host);

// Whether the volume of `path` has at least `bytes` free for this user.
bool enoughDisk(std::string_view path, uint64_t bytes);

}  // namespace vq::bootstrap
