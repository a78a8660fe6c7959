// The guarded job of the official installers. A mutating child runs only
// inside a per-user named job with no limits (it may outlive this program),
// started under a per-user launch mutex after a create-only pending journal
// was written, with a guardian watching the job. The journal goes only with
// proof that the job is empty. While the journal exists, the mutex is held or
// the job has a live process, every configuration write is refused: that is
// the gate (AssertNoPendingMutator, AssertMutationReady).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/records.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::bootstrap {

inline constexpr std::string_view kMutatorJournalName = "bootstrap-mutator.pending.json";
inline constexpr std::string_view kMutatorJournalState = "reserved-before-dispatch-not-yet-confirmed-complete";
inline constexpr std::string_view kMutatorNamePrefix = "Global\\veltrasquimore-mutator-v1-";

// "Global\veltrasquimore-mutator-v1-" + SID (+ the test suffix), and its
// launch mutex: the job name + "-launch".
std::string mutatorJobName(std::string_view sid);
std::string mutatorMutexName(std::string_view sid);
// The protected DACL: generic-all for the user and LocalSystem only.
std::string mutatorSecurityDescriptor(std::string_view sid);

namespace sys {
class launchMutex;
class osHandle;
}  // namespace sys

class mutatorGuardian;

namespace detail {
// Test programs run in parallel: each gives its objects a suffix of its own.
void setObjectNameSuffix(std::string suffix);
const std::string& objectNameSuffix();
}  // namespace detail

// The mutator job, with the launch mutex while it is held. The thread that
// took the mutex must release it (a mutex belongs to its thread).
class mutatingJob {
 public:
  struct State;  // per system
  mutatingJob();
  mutatingJob(std::unique_ptr<sys::launchMutex> mutex, std::shared_ptr<State> s);
  ~mutatingJob();
  mutatingJob(mutatingJob&&) noexcept;
  mutatingJob& operator=(mutatingJob&&) noexcept;

  // The job's number of live processes.
  base::Result<uint32_t> active() const;
  // Releases and closes the mutex; nothing when none is held.
  base::Error unlock();
  // unlock (its error is dropped: the caller had its chance), then the job.
  void close();
  bool locked() const;
  State* state() const { return s_.get(); }

 private:
  std::unique_ptr<sys::launchMutex> mutex_;
  std::shared_ptr<State> s_;  // the job handle
};

// Takes the launch mutex within `wait_ms` (an abandoned mutex counts) and
// opens the job, which must carry no limit flag. Every failure is uncertain.
base::Result<mutatingJob> openMutatingJobLockedFor(uint32_t wait_ms);
base::Result<mutatingJob> openMutatingJobLocked();

// The pre-flight gate on a state folder.
base::Error AssertNoPendingMutator(std::string_view root);
// The gate on <LocalAppData>\veltrasquimore\state of the host.
base::Error AssertMutationReady(const platform::Host& host);
// The state folder of a host's local application data ("" stays "").
std::string stateFolderOf(std::string_view local_app_data);

// Uncertain unless the root is absolute and holds no mutator journal.
base::Error assertMutatingJournalAbsent(std::string_view root);

struct mutatingReservation {
  std::string path;
  safeio::Snapshot snapshot;
  // Removes the journal while it holds the written bytes; missing is done.
  base::Error clear() const;
};

base::Result<mutatingReservation> reserveMutatingJournal(std::string_view root);

// The compact journal text (no final newline).
std::string mutatorJournalJSON(std::string_view nonce);

// The Windows environment block: entries sorted stably by their upper-cased
// text, NUL between entries, two NULs at the end. An entry without "=" or
// with a NUL gives the install sentinel.
base::Result<std::u16string> mutatingEnvironmentBlock(const std::vector<std::string>& env);

// What a runner hands to the start of an official child.
struct commandRecord {
  std::string program;            // absolute
  std::vector<std::string> args;  // the first element is the program as passed
  std::string dir;                // empty: this program's own
  std::vector<std::string> env;   // NAME=value
  base::Error prep;               // resolving the program failed
};

// One official child running inside the job; the mutex is already released.
class mutatingProcess {
 public:
  mutatingProcess();
  ~mutatingProcess();
  mutatingProcess(mutatingProcess&&) noexcept;
  mutatingProcess& operator=(mutatingProcess&&) noexcept;

  // Collects the exit status once the child has ended.
  base::Error pollParent();
  // The proof after the child exited, the job was seen empty and the output
  // drained: an empty job under the mutex, then the journal cleared.
  base::Error confirmCompletion();
  void close();

  mutatingJob job;
  mutatingReservation reservation;
  std::unique_ptr<sys::osHandle> handle;
  uint32_t pid = 0;
  std::optional<uint32_t> state;  // the exit code, once collected
  base::Error runErr;
  bool exited = false;
};

// Starts the child inside the job under the launch mutex, after reserving the
// journal and launching its guardian. `files` are the child's standard input,
// output and error. An empty `guardian_args` means "--bootstrap-guardian".
// The process may come with an error: it exists, but telling its guardian or
// unlocking failed (uncertain).
struct startOutcome {
  std::optional<mutatingProcess> process;
  base::Error error;
};
startOutcome startMutatingProcess(const base::Context& ctx, const commandRecord& rec,
                                  const std::vector<uint64_t>& files, std::string_view root,
                                  const std::vector<std::string>& guardian_args);

}  // namespace vq::bootstrap
