/*
 * Exercises Windows behaviour against the real system: binding functions from system DLLs, finding
 * error codes inside wrapped errors, reading program arguments and building a child's environment.
 * The environment test starts the test child program and compares what it prints.
 */
#include "internal/base/winapi_windows.hpp"

#include <gtest/gtest.h>

#include "internal/base/console.hpp"
#include "internal/base/process.hpp"
#include "internal/base/syserror.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::base {
namespace {

TEST(WinApi, SystemFunctionBindsFromTheSystemFolder) {
  EXPECT_NE(win::SystemLibrary(L"bcrypt.dll"), nullptr);
  EXPECT_EQ(win::SystemLibrary(L"bcrypt.dll"), win::SystemLibrary(L"BCRYPT.DLL"));
  using GenFn = LONG(WINAPI*)(void*, unsigned char*, ULONG, ULONG);
  EXPECT_NE(win::SystemFunction<GenFn>(L"bcrypt.dll", "BCryptGenRandom"), nullptr);
  EXPECT_EQ(win::SystemFunction<GenFn>(L"bcrypt.dll", "NoSuchFunction"), nullptr);
  EXPECT_EQ(win::SystemLibrary(L"no-such-library-vq.dll"), nullptr);
}

TEST(WinApi, WindowsCodesStayReachable) {
  for (DWORD code : {5u, 32u, 33u, 1175u, 1224u}) {
    Error e = WrapError("outer", Annotate("replace file", win::WinError("ReplaceFileW", code)));
    // The code must be found through both outer layers, the annotation and the wrapping error.
    EXPECT_EQ(SystemErrorCode(e), static_cast<long>(code));
    auto* s = As<SystemError>(e);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->SystemText().empty());
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(s->Message().rfind("ReplaceFileW: ", 0), 0u) << s->Message();
  }
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(SystemErrorCode(win::LastWinError("op")), 5L);
}

TEST(WinApi, ProgramArgsComeFromTheCommandLine) {
  // With a zero count and a null array, the arguments can only come from the process itself.
  auto args = ProgramArgs(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("base_test"), std::string::npos) << args[0];
}

TEST(WinApi, EnvironmentBlockLaterEntryWinsWithoutRegardToCase) {
  Command cmd;
  cmd.path = testkit::TestChildPath();
  cmd.args = {"env", "VQ_DUP", "env", "VQ_A"};
  // Two names differ only in case, which Windows treats as one variable, so the child asked for
  // VQ_DUP must print the later value.
  cmd.env = std::vector<std::string>{"VQ_DUP=first", "VQ_Z=z", "vq_dup=second", "VQ_A=a"};
  if (auto root = GetEnv("SystemRoot")) cmd.env->push_back("SystemRoot=" + *root);
  std::string out;
  cmd.stdout_sink = CollectInto(&out, 4096);
  ProcessResult res = RunProcess(Context::Background(), cmd);
  ASSERT_EQ(res.exit_code, 0) << res.error.Text();
  EXPECT_EQ(out, "second\na\n");
}

}  // namespace
}  // namespace vq::base
