// Shared by the bootstrap tests: this test program's object-name suffix, the
// guardian arguments that make a copy of it the guardian, and (Windows) the
// local copies that the path rules accept.
#pragma once

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "internal/bootstrap/guardian.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::bootstrap::testing {

inline std::string ObjectSuffix() {
#ifdef _WIN32
  return "-test-" + std::to_string(_getpid());
#else
  return "-test-" + std::to_string(::getpid());
#endif
}

// A copy of this test program runs as the guardian.
inline std::vector<std::string> GuardianArgs() {
#ifdef _WIN32
  // Under Wine the program's own path is on drive Z:, which the path check
  // refuses: the guardian is a copy in the local temporary folder.
  static const bool copied = [] {
    std::error_code ec;
    const auto copy =
        std::filesystem::temp_directory_path(ec) / ("vq-bootstrap-guardian" + detail::objectNameSuffix() + ".exe");
    std::filesystem::copy_file(std::filesystem::u8path(testkit::TestProgramPath()), copy,
                               std::filesystem::copy_options::overwrite_existing, ec);
    detail::setGuardianProgram(copy.string());
    return !ec;
  }();
  (void)copied;
#endif
  return {std::string(kGuardianMode), detail::objectNameSuffix()};
}

// The guardians this test program started, still running.
int RunningGuardians();

// Polls `done` for up to a minute (a slow machine is no failure).
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A reserved journal and the four handles of a guardian, for a body run in
// this process.
struct guardianInProcess {
  testkit::TempDir dir;
  std::string root = dir.File("state");
  mutatingReservation res;
  sys::guardianChannels ch;
  mutatingJob job;

  guardianInProcess() {
    auto r = reserveMutatingJournal(root);
    EXPECT_TRUE(r);
    if (r) res = *r;
    auto j = openMutatingJobLocked();
    EXPECT_TRUE(j);
    if (j) job = std::move(*j);
    EXPECT_FALSE(sys::makeGuardianChannels(job, ch));
    EXPECT_FALSE(job.unlock());
    // The parent has decided already: the body goes straight to the job.
    EXPECT_FALSE(sys::signalDecision(ch.decision.get()));
  }
  guardianRequest request() const {
    guardianRequest q;
    q.state_root = root;
    auto nonce = guardianNonce(true, res.snapshot.bytes);
    q.nonce = nonce ? *nonce : "";
    q.snapshot = res.snapshot;
    q.job = ch.job.get();
    q.parent = ch.parent.get();
    q.decision = ch.childDecision.get();
    q.ready = ch.childReady.get();
    return q;
  }
  int run(const std::string& input, std::string_view guardian_root = "") {
    std::FILE* f = std::tmpfile();
    if (!f) return -1;
    std::fwrite(input.data(), 1, input.size(), f);
    std::rewind(f);
    const int code = RunMutatorGuardian(f, guardian_root.empty() ? std::string_view(root) : guardian_root);
    std::fclose(f);
    // Past its validation the body closes the four handles itself.
    if (code != kGuardianRefused) {
      (void)ch.job.release();
      (void)ch.parent.release();
      (void)ch.childDecision.release();
      (void)ch.childReady.release();
    }
    return code;
  }
  bool journalExists() const { return std::filesystem::exists(dir.path() / "state" / kMutatorJournalName); }
};

// Waits until every guardian of this test program has ended, so that none
// holds the launch mutex while the next test looks at it.
inline bool GuardiansGone() {
  return Eventually([] { return RunningGuardians() == 0; });
}

}  // namespace vq::bootstrap::testing
