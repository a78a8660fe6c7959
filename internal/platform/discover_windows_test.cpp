/*
 * Runs Discover end to end against a prepared Windows prefix and checks the Host it fills. The
 * test builds a package folder with a manifest and an executable, registers it under the current
 * user, and puts a fake client first on PATH. Registry and PATH are process-wide or user-wide
 * state, so both are put back right after the call and before its results are checked.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/discover.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/fakecodex.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kRepo =
    L"Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages";

// Under Wine: the Windows 11 prefix, Wine's silent powershell.exe (so the
// package query fails and the registry fallback answers) and a fake client
// on PATH.
TEST(DiscoverUnderWine, WindowsElevenTheRegistryDesktopAndThePathClient) {
  safeio::testfs::TempDir dir;
  const std::string pkg = dir / "OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0";
  fs::create_directories(safeio::testfs::FsPath(pkg + "\\app"));
  safeio::testfs::WriteFile(pkg + "\\AppxManifest.xml",
                            "<Package><Identity Name=\"OpenAI.Codex\" Version=\"26.1.2.0\"/><Applications>"
                            "<Application Id=\"App\" Executable=\"app\\Codex.exe\"/></Applications></Package>");
  fs::copy_file(safeio::testfs::FsPath(testkit::TestChildPath()), safeio::testfs::FsPath(pkg + "\\app\\Codex.exe"));
  HKEY k = nullptr;
  const std::wstring sub = std::wstring(kRepo) + L"\\OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0";
  // An ASSERT leaves the test at once, which is harmless here because PATH has not been changed
  // yet.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const std::wstring folder = base::Widen(pkg);
  // A REG_SZ size is in bytes and counts the terminator, hence one extra character times
  // sizeof(wchar_t).
  RegSetValueExW(k, L"PackageRootFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);

  const std::string tools = dir / "tools";
  fs::create_directories(safeio::testfs::FsPath(tools));
  fs::copy_file(safeio::testfs::FsPath(testkit::FakeCodexPath()), safeio::testfs::FsPath(tools + "\\codex.exe"));
  safeio::testfs::WriteFile(tools + "\\fakecodex.json", R"({"version":"codex-cli 0.161.0\r\n"})");
  const std::string old_path = base::GetEnv("PATH").value_or("");
  // The tools folder goes in front, so its client is found before any other of the same name.
  SetEnvironmentVariableW(L"PATH", base::Widen(tools + ";" + old_path).c_str());

  Host h;
  base::Error e = Discover(base::Context::Background(), h);
  // Restored before the assertions, since a failing ASSERT would return and skip the cleanup.
  SetEnvironmentVariableW(L"PATH", base::Widen(old_path).c_str());
  // Removes the whole Packages key of this user, not just the entry added above, so the test
  // belongs in a disposable prefix.
  RegDeleteTreeW(HKEY_CURRENT_USER, kRepo);

  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(h.OS, "Windows 11");
  EXPECT_EQ(h.Build, 22631u);
  EXPECT_EQ(h.Architecture, "amd64");
  EXPECT_EQ(h.selfPID, GetCurrentProcessId());
  EXPECT_FALSE(h.ownerSID.empty());
  EXPECT_FALSE(h.Profile.empty());
  ASSERT_TRUE(h.Desktop);
  EXPECT_EQ(h.Desktop->Version, "26.1.2.0");
  // The registry fallback finds the package but does not confirm its registration.
  EXPECT_FALSE(h.Desktop->RegistrationVerified);
  EXPECT_FALSE(h.DesktopDiscoveryIncomplete);
  EXPECT_EQ(h.CLISource, "path");
  // The fake answers "codex-cli 0.161.0" with a line ending; only the number is kept.
  EXPECT_EQ(h.CLIVersion, "0.161.0");
  EXPECT_TRUE(base::path::win::Equal(h.CLI, tools + "\\codex.exe")) << h.CLI;
  EXPECT_TRUE(h.StandaloneCLI);
  // No conflicts must still be written as an empty list, not left out.
  EXPECT_NE(ToJson(h).find(R"("conflicts":[])"), std::string::npos);
}

}  // namespace
}  // namespace vq::platform
