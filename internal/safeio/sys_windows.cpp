// Windows backend: ReplaceFileW and the write-through move, protected DACLs
// from SDDL, reparse-point refusal, identity by volume serial and file index.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/path.hpp"
#include "internal/base/syserror.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

#include "internal/base/faultpoint.hpp"

namespace vq::safeio::sys {

namespace {

using ReplaceFileWFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID);

// Bound once, from the system folder.
ReplaceFileWFn replaceFileW() {
  // The lookup runs on the first call and its result is kept, a null one too, so both swap
  // functions test the pointer before they call it.
  static const ReplaceFileWFn fn = base::win::SystemFunction<ReplaceFileWFn>(L"kernel32.dll", "ReplaceFileW");
  return fn;
}

std::wstring wide(const std::string& s) { return base::Widen(s); }

// A stored -1 converts to INVALID_HANDLE_VALUE, the value that Close and IsOpen take as closed.
HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Shared by Lstat with identity and by Fstat, so their results can be compared field by field. A
// link to a folder sets both directory and link; either flag rules out regular, and so does a
// handle that is not a disk file, such as a pipe.
Stat fromInfo(const BY_HANDLE_FILE_INFORMATION& info, DWORD type) {
  Stat out;
  const DWORD attrs = info.dwFileAttributes;
  out.directory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  out.regular = !out.directory && !out.link && type == FILE_TYPE_DISK;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // This stays in FILETIME units, 100 ns steps since 1601, not Unix time. Both branches of Lstat
  // use the same units.
  out.mtime = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                   info.ftLastWriteTime.dwLowDateTime);
  // File indexes repeat across volumes, so a file is identified by the serial and the index
  // together.
  out.id.volume = info.dwVolumeSerialNumber;
  out.id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return out;
}

bool notFoundCode(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// An error without a system code becomes 0, which matches none of the codes that IsNotFound and
// IsExists test for.
long codeOf(const base::Error& err) {
  auto code = base::SystemErrorCode(err);
  return code ? *code : 0;
}

}  // namespace

// A missing file or parent folder is a success with an empty optional; other failures are errors.
// Without `identity` one attribute query is enough and `id` keeps its default, so such a result
// must not be used to compare files.
base::Result<std::optional<Stat>> Lstat(const std::string& path, bool identity) {
  const std::wstring w = wide(path);
  if (!identity) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
      DWORD code = GetLastError();
      if (notFoundCode(code)) return std::optional<Stat>();
      return base::Fail(base::win::WinError("GetFileAttributesExW", code));
    }
    Stat out;
    out.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // There is no handle to pass to GetFileType here, so the device attribute takes the place of
    // the disk-type test in fromInfo.
    out.regular = !out.directory && !out.link && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    out.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out.mtime = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                     data.ftLastWriteTime.dwLowDateTime);
    return std::optional<Stat>(out);
  }
  // Attribute access only: no sharing conflict with readers or writers.
  base::win::UniqueHandle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    DWORD code = GetLastError();
    if (notFoundCode(code)) return std::optional<Stat>();
    return base::Fail(base::win::WinError("CreateFileW", code));
  }
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = GetFileInformationByHandle(h.Get(), &info);
  // The code is saved before GetFileType runs, because that call can overwrite the thread's last
  // error.
  DWORD code = GetLastError();
  DWORD type = GetFileType(h.Get());
  if (!ok) return base::Fail(base::win::WinError("GetFileInformationByHandle", code));
  return std::optional<Stat>(fromInfo(info, type));
}

base::Result<File> File::OpenRead(const std::string& path) {
  // Backup semantics lets a folder open, so Fstat can refuse it by its
  // attributes; a reparse point is opened itself, never followed.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::win::LastWinError("CreateFileW"));
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

// CREATE_NEW makes the existence check and the creation one step: if the name is taken the call
// fails with ERROR_FILE_EXISTS, which IsExists recognises. While the handle is open others may
// read the file but not open it for writing or deletion.
base::Result<File> File::CreateExclusive(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::win::LastWinError("CreateFileW"));
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

// TRUNCATE_EXISTING does not create a file, so a missing one is an error. The reparse flag keeps
// the open from following a link and emptying the file it points to.
base::Result<File> File::OpenTruncate(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::win::LastWinError("CreateFileW"));
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

// The answer describes the open file itself, even if its path has since been renamed or replaced.
// Comparing `id` with that of an Lstat with identity shows whether the path still leads to it.
base::Result<Stat> File::Fstat() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(asHandle(handle_), &info)) {
    return base::Fail(base::win::LastWinError("GetFileInformationByHandle"));
  }
  return fromInfo(info, GetFileType(asHandle(handle_)));
}

base::Result<size_t> File::Read(char* buf, size_t n) {
  // ReadFile takes a 32-bit count, and a plain cast of 4 GiB would give 0 and look like the end of
  // the file. With the cap a 5 GiB request returns at most 1 GiB, so a short count does not mean
  // the end; zero does.
  DWORD want = static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n);
  DWORD got = 0;
  if (!ReadFile(asHandle(handle_), buf, want, &got, nullptr)) {
    DWORD code = GetLastError();
    // A pipe whose writer has closed reports ERROR_BROKEN_PIPE, which is its normal end of data.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
    return base::Fail(base::win::WinError("ReadFile", code));
  }
  return static_cast<size_t>(got);
}

base::Result<size_t> File::ReadAt(uint64_t offset, char* buf, size_t n) {
  DWORD want = static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n);
  DWORD got = 0;
  OVERLAPPED at{};
  // The offset is split into 32-bit halves: 4294967301 becomes OffsetHigh 1 and Offset 5.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  // A synchronous handle with an offset: the read happens there and returns
  // when done (the file position moves, which no caller relies on).
  if (!ReadFile(asHandle(handle_), buf, want, &got, &at)) {
    DWORD code = GetLastError();
    // With an OVERLAPPED offset, a read at or past the end fails with this code instead of
    // succeeding with no bytes; both reads thus report the end as zero.
    if (code == ERROR_HANDLE_EOF) return size_t{0};
    return base::Fail(base::win::WinError("ReadFile", code));
  }
  return static_cast<size_t>(got);
}

// The view shrinks by what each call wrote, so a partial write continues where it stopped. Empty
// input succeeds without a system call. An error midway leaves the earlier chunks in the file.
base::Error File::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // 2.5 GiB goes out as 1, 1 and 0.5 GiB when each call writes its full chunk.
    DWORD chunk = static_cast<DWORD>(bytes.size() > (1u << 30) ? (1u << 30) : bytes.size());
    DWORD put = 0;
    if (!WriteFile(asHandle(handle_), bytes.data(), chunk, &put, nullptr)) {
      return base::win::LastWinError("WriteFile");
    }
    // A success that wrote nothing would repeat the same call forever, so it is turned into an
    // error.
    if (put == 0) return base::win::WinError("WriteFile", ERROR_WRITE_FAULT);
    bytes.remove_prefix(put);
  }
  return {};
}

// WriteFile may leave data in the system cache; the flush pushes it to the device. It needs write
// access, so it fails on a file from OpenRead.
base::Error File::Sync() {
  if (!FlushFileBuffers(asHandle(handle_))) return base::win::LastWinError("FlushFileBuffers");
  return {};
}

base::Error File::Close() {
  if (handle_ == -1) return {};
  HANDLE h = asHandle(handle_);
  // The handle is forgotten before it is closed, so a second Close does nothing even after a
  // failure. Closing the same value twice could hit an unrelated handle that has reused it.
  handle_ = -1;
  if (!CloseHandle(h)) return base::win::LastWinError("CloseHandle");
  return {};
}

bool File::IsOpen() const { return handle_ != -1; }

bool IsNotFound(const base::Error& err) {
  long code = codeOf(err);
  // ERROR_PATH_NOT_FOUND means a parent folder is missing, which counts as not found too.
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool IsExists(const base::Error& err) {
  long code = codeOf(err);
  // CreateFileW with CREATE_NEW reports the first code; CreateDirectoryW reports the second.
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

// Works upwards until it meets an existing folder, then creates on the way back. For a\b\c with
// just a present, the call for c recurses to b and then a, which returns at once; b and then c are
// created.
base::Error MkdirAll(const std::string& path) {
  const std::wstring w = wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    // Something other than a folder holds the name, so creation cannot succeed.
    return base::win::WinError("CreateDirectoryW", ERROR_DIRECTORY);
  }
  std::string parent = Dir(path);
  // When Dir gives back its own argument there is no higher folder to make, and recursing on it
  // would never end.
  if (parent != path) {
    if (auto err = MkdirAll(parent)) return err;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) {
      // Another process may have created the name since the first check. The attributes are read
      // again because a file there is still an error.
      attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return base::win::WinError("CreateDirectoryW", code);
  }
  return {};
}

namespace {

constexpr std::string_view kAclOperation = "safeio.system-operation";

// The TOKEN_USER of the process token (the SID points into the buffer).
base::Result<std::string> tokenUser() {
  base::win::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put())) {
    return base::Fail(base::win::LastWinError("OpenProcessToken"));
  }
  DWORD size = 0;
  // This call is expected to fail: with no buffer it just reports the size needed for the
  // structure and the SID stored behind it.
  GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::string buf(size ? size : sizeof(TOKEN_USER), '\0');
  if (!GetTokenInformation(token.Get(), TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
    return base::Fail(base::win::LastWinError("GetTokenInformation"));
  }
  return buf;
}

// The pointer is valid only while `token_user` keeps its storage, so callers hold the buffer in a
// local for as long as they use the SID.
PSID userSid(std::string& token_user) { return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid; }

// The user SID of the process token as SDDL text.
base::Result<std::wstring> currentUserSid() {
  auto buf = tokenUser();
  if (!buf) return base::Fail(buf.error());
  base::win::UniqueLocal<LPWSTR> text;
  if (!ConvertSidToStringSidW(userSid(*buf), text.Put())) {
    return base::Fail(base::win::LastWinError("ConvertSidToStringSidW"));
  }
  // The text is copied out before `text` goes out of scope.
  return std::wstring(text.Get());
}

}  // namespace

// Replaces the DACL with two entries, full access for SYSTEM and for the current user; owner and
// group are left alone. The rules are written as SDDL, parsed into a descriptor, and the DACL
// inside it is applied to the path.
base::Error SecurePath(const std::string& path, bool directory) {
  auto sid = currentUserSid();
  if (!sid) return fault::Wrap(kMsgAclUser, kAclOperation, sid.error());
  // OI and CI let files and subfolders created inside inherit the entry; a file has no children
  // and needs no flags.
  const std::wstring flags = directory ? L"OICI" : L"";
  // P stops inheritance from the parent. A folder gets D:P(A;OICI;FA;;;SY) followed by the same
  // entry with the user's SID.
  const std::wstring sddl = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;" + *sid + L")";

  base::win::UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, sd.Put(), nullptr)) {
    return fault::Wrap(kMsgAclDescriptor, kAclOperation,
                       base::win::LastWinError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  // This will point into `sd`, which must stay alive until SetNamedSecurityInfoW has returned.
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.Get(), &present, &dacl, &defaulted)) {
    return fault::Wrap(kMsgAclUnavailable, kAclOperation,
                       base::win::LastWinError("GetSecurityDescriptorDacl"));
  }
  // A null DACL grants everyone full access, so applying one would do the opposite of what is
  // wanted.
  if (!present || dacl == nullptr) {
    return fault::Wrap(kMsgAclUnavailable, kAclOperation,
                       base::NewError("GetSecurityDescriptorDacl: DACL ausente"));
  }
  std::wstring name = wide(path);
  // The protected flag also drops entries inherited from the parent. The function returns its
  // error code directly, so GetLastError is not used.
  DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) {
    return fault::Wrap(kMsgAclProtect, "file.set-security",
                       base::win::WinError("SetNamedSecurityInfoW", rc));
  }
  return {};
}

// Puts the candidate in the target's place and leaves the old content under `keep`, which, unlike
// the backup in SwapCandidate, is not deleted on success.
base::Error SwapKeeping(const std::string& candidate, const std::string& target, const std::string& keep) {
  ReplaceFileWFn fn = replaceFileW();
  if (!fn) return base::win::WinError("ReplaceFileW", ERROR_PROC_NOT_FOUND);
  const std::wstring from = wide(candidate);
  const std::wstring to = wide(target);
  const std::wstring kept = wide(keep);
  base::Error err = base::FaultPoint("safeio.replace-file");
  if (!err) {
    // The replaced file comes first and the replacement second, the reverse of MoveFileExW.
    if (fn(to.c_str(), from.c_str(), kept.c_str(), 0, nullptr, nullptr)) return {};
    err = base::win::WinError("ReplaceFileW", GetLastError());
  }
  // The target went to `keep` and the candidate kept its name: finish by
  // moving it in; when that fails too, the three names stay for the replay.
  if (GetFileAttributesW(to.c_str()) == INVALID_FILE_ATTRIBUTES && notFoundCode(GetLastError())) {
    base::Error moved = base::FaultPoint("safeio.replace-finish");
    if (!moved) {
      // Without MOVEFILE_REPLACE_EXISTING, a file that took the target's name meanwhile makes the
      // move fail instead of being overwritten.
      if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
      moved = base::win::LastWinError("MoveFileExW");
    }
    return base::Join({err, moved});
  }
  // The target still has its name, or its absence could not be confirmed, so no finishing move is
  // tried.
  return err;
}

// True when the current user owns the file and no allow entry gives a change right to anyone but
// that user and SYSTEM. The owner is compared exactly: a file owned by the Administrators group
// gives false even for a member.
base::Result<bool> OwnerOnly(const std::string& path) {
  auto buf = tokenUser();
  if (!buf) return base::Fail(buf.error());
  PSID user = userSid(*buf);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  base::win::UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  std::wstring name = wide(path);
  DWORD rc = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, sd.Put());
  if (rc != ERROR_SUCCESS) return base::Fail(base::win::WinError("GetNamedSecurityInfoW", rc));
  // A missing DACL means unrestricted access, so it gives false.
  if (!owner || !EqualSid(owner, user) || !dacl) return false;
  // Nobody but SYSTEM and the user may change the file. Read grants are
  // allowed: Wine adds one for Everyone from the Unix mode of the file.
  constexpr ACCESS_MASK kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                  DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  // A DACL that is present but empty grants nothing to anyone; the loop does not run and the
  // result is true.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return base::Fail(base::win::LastWinError("GetAce"));
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // A deny entry can only take rights away, so it cannot let another account change the file.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // Other entry types may have a different layout and cannot be read as ACCESS_ALLOWED_ACE, so
    // the answer is no.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is the first word of a SID stored inside the entry, so its address is the SID.
    PSID sid = &allowed->SidStart;
    if (EqualSid(sid, user) || IsWellKnownSid(sid, WinLocalSystemSid)) continue;
    // A read grant of 0x120089 shares no bit with kChange and passes; a modify grant of 0x1301BF
    // contains FILE_WRITE_DATA, 0x2, and fails.
    if (allowed->Mask & kChange) return false;
  }
  return true;
}

// Moves the candidate into place and deletes the backup after success. If `target_exists` is true
// but the target has vanished, the replacement fails, the absence is noticed and the finishing
// move can still complete the swap.
base::Error SwapCandidate(const std::string& candidate, const std::string& target, const std::string& backup,
                          bool target_exists) {
  const std::wstring from = wide(candidate);
  const std::wstring to = wide(target);
  if (!target_exists) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a file that appeared meanwhile.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return base::win::LastWinError("MoveFileExW");
    return {};
  }
  ReplaceFileWFn fn = replaceFileW();
  if (!fn) return base::win::WinError("ReplaceFileW", ERROR_PROC_NOT_FOUND);
  // The backup name is ours: the replaced file waits under it, not under a
  // temporary name of the system's, while the replacement moves in.
  const std::wstring old_copy = wide(backup);
  // The fault point stands in for a failed ReplaceFileW (its Windows code).
  base::Error err = base::FaultPoint("safeio.replace-file");
  // An armed fault point skips the real call, and its error then takes the same recovery path as a
  // real failure.
  if (!err) {
    if (fn(to.c_str(), from.c_str(), old_copy.c_str(), 0, nullptr, nullptr)) {
      // A copy left by a failed delete is swept with the other leftovers of ours.
      (void)DeleteFileW(old_copy.c_str());
      return {};
    }
    err = base::win::WinError("ReplaceFileW", GetLastError());
  }
  // The replaced file is gone (moved to the backup, or deleted by a
  // replacement without one) and the replacement kept its own name: finish
  // the swap by moving it. If that fails too, both stay for the next run.
  if (GetFileAttributesW(to.c_str()) == INVALID_FILE_ATTRIBUTES && notFoundCode(GetLastError())) {
    // The fault point stands in for a finishing move that fails too.
    base::Error moved = base::FaultPoint("safeio.replace-finish");
    if (!moved) {
      // Write-through makes the call return after the move has reached the disk.
      if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        (void)DeleteFileW(old_copy.c_str());  // as above
        return {};
      }
      moved = base::win::LastWinError("MoveFileExW");
    }
    return base::Join({err, moved});
  }
  return err;
}

// Copies the last write time and the DACL, but not the owner, the attributes or the other times.
// Both opens use the reparse flag, so a link is handled itself and not its target.
base::Error CopyMetadata(const std::string& target, const std::string& candidate) {
  base::win::UniqueHandle from(CreateFileW(wide(target).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!from) return base::win::LastWinError("CreateFileW");
  FILETIME written{};
  if (!GetFileTime(from.Get(), nullptr, nullptr, &written)) return base::win::LastWinError("GetFileTime");
  PACL dacl = nullptr;
  base::win::UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  // `dacl` points into `sd`, so the descriptor has to outlive the SetSecurityInfo call below.
  DWORD rc = GetSecurityInfo(from.Get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                             sd.Put());
  if (rc != ERROR_SUCCESS) return base::win::WinError("GetSecurityInfo", rc);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd.Get(), &control, &revision)) {
    return base::win::LastWinError("GetSecurityDescriptorControl");
  }
  // WRITE_DAC is needed to set the DACL and FILE_WRITE_ATTRIBUTES to set the time.
  base::win::UniqueHandle to(CreateFileW(wide(candidate).c_str(), FILE_WRITE_ATTRIBUTES | WRITE_DAC | READ_CONTROL,
                                         FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
  if (!to) return base::win::LastWinError("CreateFileW");
  // An inherited DACL stays inherited: the folder gives the new file the
  // same entries it gave the old one.
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  rc = SetSecurityInfo(to.Get(), SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return base::win::WinError("SetSecurityInfo", rc);
  // The null arguments leave creation and access time unchanged. A later write to the candidate
  // would move the time again, so its content must be complete by now.
  if (!SetFileTime(to.Get(), nullptr, nullptr, &written)) return base::win::LastWinError("SetFileTime");
  return {};
}

base::Error SyncDir(const std::string& path) {
  // Backup semantics opens the folder; FlushFileBuffers on it writes its
  // entries (NTFS needs write access for that).
  base::win::UniqueHandle h(CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return base::win::LastWinError("CreateFileW");
  if (!FlushFileBuffers(h.Get())) return base::win::LastWinError("FlushFileBuffers");
  return {};
}

// A missing file is an error here, which a caller can tell apart with IsNotFound.
base::Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) return base::win::LastWinError("DeleteFileW");
  return {};
}

// Covers files held open, locked or mapped by another program, and a ReplaceFileW that could not
// remove the target. Access denied can also be a lasting refusal, as when deleting a read-only
// file, so true does not prove that waiting will help.
bool BusyCode(long code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_UNABLE_TO_REMOVE_REPLACED ||
         code == ERROR_USER_MAPPED_FILE || code == ERROR_ACCESS_DENIED;
}

// These use Windows path rules by name, not the native choice; MkdirAll climbs with this Dir.
bool IsAbs(std::string_view path) { return base::path::win::IsAbs(path); }
std::string Clean(std::string_view path) { return base::path::win::Clean(path); }
std::string Dir(std::string_view path) { return base::path::win::Dir(path); }
std::string Join(std::string_view dir, std::string_view name) { return base::path::win::Join(dir, name); }

bool IsNetwork(std::string_view cleaned) {
  return cleaned.size() >= 2 && cleaned[0] == '\\' && cleaned[1] == '\\';
}

}  // namespace vq::safeio::sys
