/*
 * Checks the registry fallback against the real hive of the current user: it writes subkeys under
 * the repository key and expects repositoryPackages to return only the one with the right name and
 * a folder. The whole repository key is deleted before and after.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/platform/desktop.hpp"

namespace vq::platform {
namespace {

constexpr const wchar_t* kRepo =
    L"Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages";

// A null value creates the subkey without a PackageRootFolder.
void SetFolder(const std::wstring& sub, const wchar_t* value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(kRepo) + L"\\" + sub).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  if (value) {
    RegSetValueExW(k, L"PackageRootFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(k);
}

TEST(RepositoryPackages, CodexSubkeysWithAFolder) {
  RegDeleteTreeW(HKEY_CURRENT_USER, kRepo);
  EXPECT_TRUE(repositoryPackages().empty());
  SetFolder(L"OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0", L"C:\\Program Files\\WindowsApps\\OpenAI.Codex_26");
  SetFolder(L"OpenAI.Codex_27.0.0.0_x64__2p2nqsd0c76g0", nullptr);
  SetFolder(L"openai.codex_28.0.0.0_x64__2p2nqsd0c76g0", L"C:\\x");
  SetFolder(L"OpenAI.Codex", L"C:\\y");
  SetFolder(L"Other.App_1_x64__abc", L"C:\\z");
  auto got = repositoryPackages();
  // Cleaned up before the assertions, since a failing ASSERT leaves the test at once and would
  // leave the keys behind.
  RegDeleteTreeW(HKEY_CURRENT_USER, kRepo);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (packageRecord{"OpenAI.Codex", "", "C:\\Program Files\\WindowsApps\\OpenAI.Codex_26",
                                   "OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0", "", false}));
}

}  // namespace
}  // namespace vq::platform
