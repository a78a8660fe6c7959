#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::safeio {
namespace {

using testfs::TempDir;

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring UserSid() {
  base::win::UniqueHandle token;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put()));
  char buf[512];
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token.Get(), TokenUser, buf, sizeof buf, &size));
  base::win::UniqueLocal<LPWSTR> text;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, text.Put()));
  return std::wstring(text ? text.Get() : L"");
}

std::wstring DaclSddl(const std::string& path) {
  base::win::UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  PACL dacl = nullptr;
  std::wstring w = base::Widen(path);
  DWORD rc = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, sd.Put());
  EXPECT_EQ(rc, 0u) << path;
  if (rc != 0) return L"";
  base::win::UniqueLocal<LPWSTR> text;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.Get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                       text.Put(), nullptr);
  return std::wstring(text ? text.Get() : L"");
}

// The private descriptor is set through SetNamedSecurityInfoW. Real Windows
// reads back exactly the protected DACL; Wine keeps the two ACEs but neither
// keeps the protected flag nor enforces the DACL (it adds an ACE derived from
// the Unix mode), so under Wine only the two granted ACEs are checked.
TEST(WindowsPrivacy, FilesAndFoldersGetTheOwnerOnlyDacl) {
  TempDir dir;
  const std::wstring sid = UserSid();
  const std::string own = dir / "own";
  ASSERT_FALSE(PrivateDir(own));
  const std::string f = own + "\\state.json";
  ASSERT_FALSE(WritePrivate(f, "{}"));

  const std::wstring folder_dacl = DaclSddl(own);
  const std::wstring file_dacl = DaclSddl(f);
  if (UnderWine()) {
    EXPECT_NE(folder_dacl.find(L"(A;OICI;FA;;;SY)"), std::wstring::npos) << base::Narrow(folder_dacl);
    EXPECT_NE(folder_dacl.find(L"(A;OICI;FA;;;" + sid + L")"), std::wstring::npos) << base::Narrow(folder_dacl);
    EXPECT_NE(file_dacl.find(L"(A;;FA;;;SY)"), std::wstring::npos) << base::Narrow(file_dacl);
    EXPECT_NE(file_dacl.find(L"(A;;FA;;;" + sid + L")"), std::wstring::npos) << base::Narrow(file_dacl);
  } else {
    EXPECT_EQ(folder_dacl, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + sid + L")");
    EXPECT_EQ(file_dacl, L"D:P(A;;FA;;;SY)(A;;FA;;;" + sid + L")");
  }
}

TEST(WindowsReplacementBusy, CodesAnywhereInTheChain) {
  for (DWORD code : {32u, 33u, 1175u, 1224u, 5u}) {
    base::Error sys_err = base::win::WinError("ReplaceFileW", code);
    EXPECT_TRUE(ReplacementBusy(sys_err)) << code;
    EXPECT_TRUE(ReplacementBusy(fault::Wrap("E_REPLACE: x", "file.replace", sys_err))) << code;
    EXPECT_TRUE(ReplacementBusy(base::Join({base::NewError("first"), base::WrapError("outer", sys_err)}))) << code;
  }
  for (DWORD code : {2u, 3u, 183u}) {
    EXPECT_FALSE(ReplacementBusy(fault::Wrap("E_REPLACE: x", "file.replace", base::win::WinError("op", code))))
        << code;
  }
  EXPECT_FALSE(ReplacementBusy(base::NewError("E_REPLACE: 32")));
}

// A target held open without delete sharing (an editor, a running client)
// cannot be replaced: the write fails, keeps the target, removes the
// candidate and reports a busy error that callers may retry.
TEST(WindowsReplacementBusy, TargetHeldOpenIsBusyAndKept) {
  TempDir dir;
  const std::string f = dir / "config.toml";
  testfs::WriteFile(f, "old");
  base::win::UniqueHandle h(
      CreateFileW(base::Widen(f).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(h.Valid());
  base::Error err = WriteAtomicCompare(f, Snapshot{true, "old"}, "new");
  h.Reset();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("E_REPLACE: não foi possível trocar o arquivo; verifique a recuperação"))
      << err.Text();
  EXPECT_TRUE(ReplacementBusy(err)) << err.Text();
  EXPECT_EQ(testfs::ReadFile(f), "old");
  EXPECT_TRUE(testfs::Candidates(dir.path()).empty());
}

}  // namespace
}  // namespace vq::safeio

namespace vq::safeio {
namespace {

// ReplaceFileW without a backup name may fail with
// ERROR_UNABLE_TO_MOVE_REPLACEMENT after it deleted the replaced file. The
// fault point reproduces that end state; the write must still end with the
// new content in place rather than with neither version.
TEST(WindowsReplace, ReplacementLeftUnmovedIsMovedIntoPlace) {
  testfs::HookReset reset;
  TempDir dir;
  const std::string f = dir / "config.toml";
  testfs::WriteFile(f, "old");
  ASSERT_TRUE(base::SetFaultHook([&](std::string_view point) -> base::Error {
    if (point != "safeio.replace-file") return {};
    DeleteFileW(base::Widen(f).c_str());
    return base::win::WinError("ReplaceFileW", ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  }));
  ASSERT_FALSE(WriteAtomicCompare(f, Snapshot{true, "old"}, "new"));
  EXPECT_EQ(testfs::ReadFile(f), "new");
  EXPECT_TRUE(testfs::Candidates(dir.path()).empty());

  ASSERT_TRUE(base::SetFaultHook([](std::string_view point) -> base::Error {
    return point == "safeio.replace-file" ? base::win::WinError("ReplaceFileW", ERROR_SHARING_VIOLATION)
                                          : base::Error();
  }));
  base::Error err = WriteAtomicCompare(f, Snapshot{true, "new"}, "newer");
  EXPECT_TRUE(ReplacementBusy(err)) << err.Text();
  EXPECT_EQ(testfs::ReadFile(f), "new");
  EXPECT_TRUE(testfs::Candidates(dir.path()).empty());
}

// ERROR_UNABLE_TO_MOVE_REPLACEMENT after the replaced file was deleted, and
// the finishing move fails too: the candidate holds the only copy of the new
// bytes, stays, and the error names it.
TEST(WindowsReplace, ReplacementThatCannotBeMovedEitherIsKeptAndNamed) {
  testfs::HookReset reset;
  TempDir dir;
  const std::string f = dir / "config.toml";
  testfs::WriteFile(f, "old");
  ASSERT_TRUE(base::SetFaultHook([&](std::string_view point) -> base::Error {
    if (point == "safeio.replace-file") {
      DeleteFileW(base::Widen(f).c_str());
      return base::win::WinError("ReplaceFileW", ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    }
    if (point == "safeio.replace-finish") return base::win::WinError("MoveFileExW", ERROR_ACCESS_DENIED);
    return {};
  }));
  base::Error err = WriteAtomicCompare(f, Snapshot{true, "old"}, "new");
  (void)base::SetFaultHook(nullptr);
  ASSERT_TRUE(err);
  EXPECT_FALSE(testfs::Exists(f));
  auto found = FindHalfSwaps(f, kDefaultLimit);
  ASSERT_TRUE(found && found->size() == 1u);
  EXPECT_EQ(found->front().bytes, "new");
  EXPECT_EQ(found->front().old_bytes, "old");
  EXPECT_NE(err.Text().find(std::string(kMsgReplaceKept) + found->front().candidate), std::string::npos)
      << err.Text();
}

// The documented end state of ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: the
// replaced file moved to the backup name, the replacement not moved.
TEST(WindowsReplace, ReplacedFileBackedUpAndReplacementLeftIsFinished) {
  testfs::HookReset reset;
  TempDir dir;
  const std::string f = dir / "auth.json";
  testfs::WriteFile(f, "old");
  ASSERT_TRUE(base::SetFaultHook([&](std::string_view point) -> base::Error {
    if (point != "safeio.replace-file") return {};
    auto candidates = testfs::Candidates(dir.path());
    if (candidates.size() != 1) return base::NewError("no single candidate");
    const std::string backup = dir / SwapBackupName(candidates[0], "auth.json");
    if (!MoveFileExW(base::Widen(f).c_str(), base::Widen(backup).c_str(), 0)) return base::NewError("move failed");
    return base::win::WinError("ReplaceFileW", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
  }));
  ASSERT_FALSE(WriteAtomicCompare(f, Snapshot{true, "old"}, "new"));
  EXPECT_EQ(testfs::ReadFile(f), "new");
  EXPECT_EQ(testfs::List(dir.path()), std::vector<std::string>{"auth.json"});
}

TEST(WindowsFinishSwap, PrivateFilesAreOwnerOnlyAndOthersAreNot) {
  TempDir dir;
  const std::string f = dir / "state.json";
  ASSERT_FALSE(WritePrivate(f, "{}"));
  auto own = sys::OwnerOnly(f);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_TRUE(*own);
  // Wine derives the DACL of a plain file from its Unix mode (owner full
  // access, read for Everyone): only Windows tells such a file apart.
  if (UnderWine()) return;
  const std::string plain = dir / "plain.txt";
  testfs::WriteFile(plain, "x");
  auto other = sys::OwnerOnly(plain);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace vq::safeio
