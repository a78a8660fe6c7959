/*
 * Runs desktop activation end to end under Wine, with a copy of this test program standing where
 * powershell.exe was. The test first goes through the parent's runActivationHelper, then starts
 * the child itself with encoded requests on standard input and checks exit code and output.
 * FakePowerShell and the package fixture live through the whole test, so all the runs see the same
 * answer.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/activation.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/packagefixture_test.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

// This test program in the place of the system PowerShell, answering the
// package query with the fixture's package; Wine's own is put back after.
class FakePowerShell {
 public:
  explicit FakePowerShell(const std::string& answer) {
    const std::string dir = base::path::win::Join(*windowsDirectory(), "System32\\WindowsPowerShell\\v1.0");
    exe_ = safeio::testfs::FsPath(base::path::win::Join(dir, "powershell.exe"));
    saved_ = safeio::testfs::FsPath(base::path::win::Join(dir, "powershell.exe.vq-saved"));
    out_ = safeio::testfs::FsPath(base::path::win::Join(dir, "powershell.out"));
    // std::filesystem's overwrite fails here ("File exists"), CopyFileW does not.
    if (!fs::exists(saved_)) CopyFileW(exe_.c_str(), saved_.c_str(), TRUE);
    CopyFileW(base::Widen(testkit::TestProgramPath()).c_str(), exe_.c_str(), FALSE);
    // The answer lies beside the replaced program, in the same directory.
    safeio::testfs::WriteFile(out_.string(), answer);
  }
  ~FakePowerShell() {
    std::error_code ec;
    fs::remove(out_, ec);
    // The saved copy is deleted only once it has been copied back, so a failed restore does not
    // lose the original.
    if (CopyFileW(saved_.c_str(), exe_.c_str(), FALSE)) fs::remove(saved_, ec);
  }

 private:
  fs::path exe_, saved_, out_;
};

struct ChildRun {
  // Starts at -1 so that an unset result differs from the exit codes 0 and 2 that the test
  // expects.
  int exit_code = -1;
  std::string out;
};
ChildRun RunChild(const std::string& request) {
  base::Command cmd;
  cmd.path = testkit::TestProgramPath();
  cmd.args = {"--desktop-activate"};
  cmd.env = *WindowsHelperEnvironment(base::CurrentEnvironment());
  cmd.stdin_data = request;
  ChildRun r;
  cmd.stdout_sink = base::CollectInto(&r.out, 4096);
  r.exit_code = base::RunProcess(base::Context::Background(), cmd).exit_code;
  return r;
}

// Under Wine application activation is not registered (0x80040154) and the
// shell opens neither codex:// (123) nor the Apps folder (3).
TEST(ActivationUnderWine, TheRealChildAndItsParent) {
  testutil::Package pkg;
  FakePowerShell ps(pkg.QueryAnswer());

  auto env = WindowsHelperEnvironment(base::CurrentEnvironment());
  ASSERT_TRUE(env);
  ActivationResult r = runActivationHelper(base::Context::Background(), *env, kMethodAppActivation, pkg.RegisteredHost());
  EXPECT_EQ(r.error.Text(), "E_ACTIVATION_REJECTED: Windows error 0x80040154");
  EXPECT_EQ(r.code, 0x80040154u);
  EXPECT_EQ(r.pid, 0u);

  ChildRun app = RunChild(encodeActivationRequest({"app-activation", pkg.appID}));
  EXPECT_EQ(app.exit_code, 0);
  // 2147746132 is 0x80040154 in decimal. A refusal by Windows is still a complete answer, hence
  // exit code 0 and a JSON line.
  EXPECT_EQ(app.out, "{\"pid\":0,\"windows_error\":2147746132,\"accepted\":false}\r\n");
  for (const auto& [method, code] : {std::pair{"codex-protocol", 123}, std::pair{"apps-folder", 3}}) {
    ChildRun shell = RunChild(encodeActivationRequest({method, pkg.appID}));
    EXPECT_EQ(shell.exit_code, 0) << method;
    auto reply = decodeActivationReply(shell.out);
    ASSERT_TRUE(reply) << method << ": " << shell.out;
    EXPECT_EQ(reply->PID, 0u) << method;
    EXPECT_EQ(reply->NativeError, static_cast<uint32_t>(code)) << method;
    EXPECT_FALSE(reply->Accepted) << method;
  }
  // Here the request itself is turned down: exit code 2 and no reply at all, unlike the Windows
  // refusals above.
  ChildRun unknown = RunChild(encodeActivationRequest({"app-activation", "OpenAI.Codex_2p2nqsd0c76g0!Other"}));
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
}

}  // namespace
}  // namespace vq::platform
