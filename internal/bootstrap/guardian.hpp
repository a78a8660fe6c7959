// The guardian: a copy of the setup program in the child mode
// "--bootstrap-guardian", started outside the mutator job for every mutating
// child. It checks its request against the journal and four inherited
// handles, says it is ready, waits until the parent decided or ended, then
// removes the journal under the launch mutex as soon as the job is empty,
// even when the parent is long gone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::bootstrap {

inline constexpr std::string_view kGuardianMode = "--bootstrap-guardian";
inline constexpr size_t kGuardianRequestLimit = 65536;

// Exit codes of the guardian.
inline constexpr int kGuardianCleared = 0;
inline constexpr int kGuardianRefused = 21;
inline constexpr int kGuardianFailed = 22;

// The one JSON document on the guardian's standard input. Handle values are
// the guardian's inherited handles (file descriptors on POSIX).
struct guardianRequest {
  int64_t version = 1;
  std::string state_root;
  std::string nonce;
  safeio::Snapshot snapshot;
  uint64_t job = 0;
  uint64_t parent = 0;
  uint64_t decision = 0;
  uint64_t ready = 0;
};

std::string guardianEncode(const guardianRequest& r);
// Exactly one JSON value followed only by white space, every key known at
// every level, with the types above.
base::Result<guardianRequest> guardianDecode(std::string_view bytes);

// The nonce of a well-formed mutator journal; the install sentinel otherwise.
base::Result<std::string> guardianNonce(bool exists, std::string_view bytes);
// The journal path when `root` and `requested` are the same usable folder
// (letter case aside where the system ignores it).
base::Result<std::string> guardianJournalPath(std::string_view root, std::string_view requested);

// Under the launch mutex (waited for without limit): true when the journal
// is gone, removed here while it held the snapshot and the job was empty;
// false when the job is busy again.
base::Result<bool> guardianClear(std::string_view path, const safeio::Snapshot& snapshot, uint64_t job);

// The guardian's body; returns its exit code.
int RunMutatorGuardian(std::FILE* input, std::string_view root);

namespace detail {
// Under Wine the test program's own path is on drive Z:, which the path
// check refuses; its tests start a copy of it from a local folder instead.
void setGuardianProgram(std::string path);
}  // namespace detail

// The parent's hold on one guardian during a launch.
class mutatorGuardian {
 public:
  struct State;  // per system
  mutatorGuardian();
  explicit mutatorGuardian(std::shared_ptr<State> s);
  ~mutatorGuardian();
  mutatorGuardian(mutatorGuardian&&) noexcept;
  mutatorGuardian& operator=(mutatorGuardian&&) noexcept;

  // Tells the guardian that the child exists or that nothing will start.
  base::Error Decision();
  // Drops the parent's decision handle; later Decision calls fail.
  void Close();
  // Uncertain once the guardian process has ended.
  base::Error Alive() const;
  uint32_t pid() const;
  // The guardian's exit code once it ended.
  std::optional<uint32_t> exitCode() const;

 private:
  std::shared_ptr<State> s_;
};

// Starts the guardian for the reserved journal of `root` while the launch
// mutex is held, and waits (at most 10 s) until it is ready. An empty
// `args` is the single argument "--bootstrap-guardian".
base::Result<mutatorGuardian> launchMutatorGuardian(const base::Context& ctx, const mutatingJob& job,
                                                    std::string_view root, const safeio::Snapshot& snapshot,
                                                    const std::vector<std::string>& args);

}  // namespace vq::bootstrap
