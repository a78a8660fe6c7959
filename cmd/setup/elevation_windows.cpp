// Windows tokens of the handoff: identity, the shell's and the linked token,
// the profile and default environment of a token, process creation with a
// token and the session-local ready event. The less common functions are
// bound by name from the system folder on first use.
#include <windows.h>
#include <userenv.h>

#include <mutex>

#include "cmd/setup/elevation.hpp"
#include "cmd/setup/launch.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/process.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/platform/win_windows.hpp"

namespace vq::setup {

namespace {

// CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT
constexpr DWORD kRelaunchFlags = 0x610;

// Owns its handle. Code that needs the raw value borrows it through tokenOf and must not close it.
class winToken final : public adminToken {
 public:
  explicit winToken(HANDLE h) : handle(h) {}
  base::win::UniqueHandle handle;
};

// The result is valid only while t lives. A token of another type gives nullptr instead of an
// exception.
HANDLE tokenOf(const adminToken& t) {
  const auto* w = dynamic_cast<const winToken*>(&t);
  return w ? w->handle.Get() : nullptr;
}

// Callers must test the result, since a function that cannot be found comes back as null.
template <class Fn>
Fn bound(const wchar_t* dll, const char* name) {
  return base::win::SystemFunction<Fn>(dll, name);
}

base::Error missing(const char* name) { return base::win::WinError(name, ERROR_PROC_NOT_FOUND); }

// The token and window calls, bound on first use; a missing one fails as
// ERROR_PROC_NOT_FOUND.
template <class Fn, class... Args>
BOOL callBound(Fn fn, Args... args) {
  // Setting the last error lets callers report a missing function through LastWinError, just like
  // a call that failed.
  if (!fn) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return fn(args...);
}

// The type comes from the SDK declaration, so the pointer always has the right signature. The
// static makes the lookup happen once, at the first call.
BOOL tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* out, DWORD size, DWORD* got) {
  static const auto fn = bound<decltype(&::GetTokenInformation)>(L"advapi32.dll", "GetTokenInformation");
  return callBound(fn, token, kind, out, size, got);
}

BOOL openProcessToken(HANDLE process, DWORD access, HANDLE* out) {
  static const auto fn = bound<decltype(&::OpenProcessToken)>(L"advapi32.dll", "OpenProcessToken");
  return callBound(fn, process, access, out);
}

// Process creation needs a primary token, so the copy is requested as TokenPrimary whatever the
// source is.
BOOL duplicateToken(HANDLE token, DWORD access, HANDLE* out) {
  static const auto fn = bound<decltype(&::DuplicateTokenEx)>(L"advapi32.dll", "DuplicateTokenEx");
  return callBound(fn, token, access, static_cast<LPSECURITY_ATTRIBUTES>(nullptr), SecurityImpersonation,
                   TokenPrimary, out);
}

// Returns 0 for a missing function as well as for a failed call. Callers read the last error next,
// so nothing may run in between.
DWORD windowProcess(HWND w) {
  static const auto fn = bound<decltype(&::GetWindowThreadProcessId)>(L"user32.dll", "GetWindowThreadProcessId");
  DWORD pid = 0;
  if (!fn) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return 0;
  }
  return fn(w, &pid) ? pid : 0;
}

// Gathers SID, elevation and session with separate queries. If one fails the whole identity fails,
// so callers never see a partly filled one.
base::Result<adminIdentity> identityOf(HANDLE token) {
  adminIdentity id;
  auto sid = platform::win::tokenUserSid(token);
  if (!sid) return base::Fail(sid.error());
  id.SID = *sid;
  TOKEN_ELEVATION elevation{};
  DWORD got = 0;
  // A reply shorter than the structure counts as a failure, so a partly written value is never
  // used.
  if (!tokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &got) || got < sizeof(elevation)) {
    return base::Fail(base::Join({base::NewError(std::string(text::kErrAdminTokenElevation)),
                                  base::win::LastWinError("GetTokenInformation")}));
  }
  id.Elevated = elevation.TokenIsElevated != 0;
  DWORD session = 0;
  got = 0;
  if (!tokenInformation(token, TokenSessionId, &session, sizeof(session), &got) || got < sizeof(session)) {
    return base::Fail(base::Join({base::NewError(std::string(text::kErrAdminTokenSession)),
                                  base::win::LastWinError("GetTokenInformation")}));
  }
  id.Session = session;
  return id;
}

// Goes from the shell window to its process id, then to the process and its token. No shell window
// is a normal, empty result, while a failure in a later step is an error.
base::Result<std::optional<shellAdmin>> shellToken() {
  using ShellWindowFn = HWND(WINAPI*)();
  static const auto getShellWindow = bound<ShellWindowFn>(L"user32.dll", "GetShellWindow");
  if (!getShellWindow) return base::Fail(missing("GetShellWindow"));
  HWND shell = getShellWindow();
  if (!shell) return std::nullopt;
  const DWORD pid = windowProcess(shell);
  if (pid == 0) {
    return base::Fail(base::win::LastWinError("GetWindowThreadProcessId"));
  }
  // The limited query right is enough for OpenProcessToken and is granted more often than full
  // query access.
  base::win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return base::Fail(base::win::LastWinError("OpenProcess"));
  auto token = std::make_unique<winToken>(nullptr);
  // TOKEN_QUERY serves the identity read below, and TOKEN_DUPLICATE is needed later when
  // createWithToken makes its primary copy.
  if (!openProcessToken(process.Get(), TOKEN_DUPLICATE | TOKEN_QUERY, token->handle.Put())) {
    return base::Fail(base::win::LastWinError("OpenProcessToken"));
  }
  // The token handle does not depend on the process handle, so the process can be released early.
  process.Reset();
  auto id = identityOf(token->handle.Get());
  if (!id) return base::Fail(id.error());
  return shellAdmin{std::move(token), *id};
}

base::Result<std::string> profileOf(HANDLE token) {
  using ProfileFn = BOOL(WINAPI*)(HANDLE, LPWSTR, LPDWORD);
  static const auto profileDir = bound<ProfileFn>(L"userenv.dll", "GetUserProfileDirectoryW");
  if (!profileDir) return base::Fail(missing("GetUserProfileDirectoryW"));
  // The first call has no buffer and is expected to fail; it only reports the size needed,
  // terminator included. "C:\Users\ana" has 12 characters and needs 13.
  DWORD size = 0;
  (void)profileDir(token, nullptr, &size);
  // The size is checked before it is used for an allocation: 0 means the query gave nothing, and
  // anything above 32768 is refused.
  if (size == 0 || size > 32768) return base::Fail(base::win::LastWinError("GetUserProfileDirectoryW"));
  std::wstring buf(size, L'\0');
  if (!profileDir(token, buf.data(), &size)) return base::Fail(base::win::LastWinError("GetUserProfileDirectoryW"));
  // Cuts the buffer at the first null, so the terminator does not become part of the path.
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return base::Narrow(buf);
}

base::Result<std::vector<std::string>> environmentOf(HANDLE token) {
  using CreateFn = BOOL(WINAPI*)(LPVOID*, HANDLE, BOOL);
  using DestroyFn = BOOL(WINAPI*)(LPVOID);
  static const auto create = bound<CreateFn>(L"userenv.dll", "CreateEnvironmentBlock");
  static const auto destroy = bound<DestroyFn>(L"userenv.dll", "DestroyEnvironmentBlock");
  if (!create || !destroy) return base::Fail(missing("CreateEnvironmentBlock"));
  LPVOID block = nullptr;
  // FALSE keeps this process's own variables out of the block, which is built from the token's
  // user alone.
  if (!create(&block, token, FALSE) || !block) return base::Fail(base::win::LastWinError("CreateEnvironmentBlock"));
  std::vector<std::string> out;
  // The block is a run of null-terminated strings closed by an empty one. For "A=1", "B=2" and the
  // empty string, p moves on by 4 twice and then stops at the null.
  for (const wchar_t* p = static_cast<const wchar_t*>(block); *p; p += wcslen(p) + 1) out.push_back(base::Narrow(p));
  (void)destroy(block);
  return out;
}

// Starts the copy with CreateProcessWithTokenW and turns to CreateProcessAsUserW only for two
// error codes. If both fail, the two errors are joined so that neither cause is lost.
base::Error createWithToken(const adminToken& t, std::string_view exe, const std::vector<std::string>& args,
                            std::string_view dir, const std::vector<std::string>& env) {
  using WithTokenFn = BOOL(WINAPI*)(HANDLE, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                                    LPPROCESS_INFORMATION);
  using AsUserFn = BOOL(WINAPI*)(HANDLE, LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                 LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
  static const auto withToken = bound<WithTokenFn>(L"advapi32.dll", "CreateProcessWithTokenW");
  static const auto asUser = bound<AsUserFn>(L"advapi32.dll", "CreateProcessAsUserW");
  base::win::UniqueHandle primary;
  if (!duplicateToken(tokenOf(t), TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY, primary.Put())) {
    return base::Annotate(text::kAdminPrimaryToken, base::win::LastWinError("DuplicateTokenEx"));
  }
  // Must stay alive through both creation calls, which receive a pointer into it.
  auto block = WindowsEnvironment(env);
  if (!block) return block.error();
  const std::wstring app = base::Widen(exe);
  // Not const, because the Unicode process creation functions may write to the command line
  // buffer.
  std::wstring line = base::Widen(base::BuildWindowsCommandLine(exe, args));
  const std::wstring folder = base::Widen(dir);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  base::Error first;
  if (!withToken) {
    first = missing("CreateProcessWithTokenW");
  } else if (!withToken(primary.Get(), 0, app.c_str(), line.data(), kRelaunchFlags, block->data(), folder.c_str(),
                        &si, &pi)) {
    first = base::win::LastWinError("CreateProcessWithTokenW");
  }
  if (first) {
    const auto code = base::SystemErrorCode(first);
    // Only a missing privilege or denied access makes the second function worth trying. Other
    // errors are returned at once.
    if (code != ERROR_PRIVILEGE_NOT_HELD && code != ERROR_ACCESS_DENIED) {
      return base::Annotate(text::kAdminUserSession, first);
    }
    // The first call may have altered the command line and the startup structure, so both are
    // rebuilt.
    line = base::Widen(base::BuildWindowsCommandLine(exe, args));
    si = STARTUPINFOW{};
    si.cb = sizeof(si);
    // FALSE means the copy inherits none of this process's handles.
    if (!asUser || !asUser(primary.Get(), app.c_str(), line.data(), nullptr, nullptr, FALSE, kRelaunchFlags,
                           block->data(), folder.c_str(), &si, &pi)) {
      base::Error second = asUser ? base::win::LastWinError("CreateProcessAsUserW") : missing("CreateProcessAsUserW");
      return base::Join({base::Annotate(text::kAdminTokenProcess, first), base::Annotate(text::kAdminUserProcess, second)});
    }
  }
  // The elevated process never waits for its copy.
  base::win::UniqueHandle process(pi.hProcess);
  // Closing the process and thread handles does not end the copy; it only gives up this process's
  // references to it.
  base::win::UniqueHandle thread(pi.hThread);
  return {};
}

// Guards the vector returned by heldEvents().
std::mutex heldMu;
std::vector<base::win::UniqueHandle>& heldEvents() {
  static std::vector<base::win::UniqueHandle> held;
  return held;
}

}  // namespace

const tokenServices& tokenServicesOfSystem() {
  static const tokenServices s = [] {
    tokenServices t = sharedTokenServices();
    t.processToken = []() -> base::Result<adminTokenPtr> {
      auto token = std::make_unique<winToken>(nullptr);
      if (!openProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, token->handle.Put())) {
        return base::Fail(base::win::LastWinError("OpenProcessToken"));
      }
      return adminTokenPtr(std::move(token));
    };
    t.readAdminIdentity = [](const adminToken& token) { return identityOf(tokenOf(token)); };
    // A failed or short query also answers false, so an unreadable type is never taken for an
    // unsplit token.
    t.defaultElevationType = [](const adminToken& token) {
      TOKEN_ELEVATION_TYPE type{};
      DWORD got = 0;
      return tokenInformation(tokenOf(token), TokenElevationType, &type, sizeof(type), &got) &&
             got >= sizeof(type) && type == TokenElevationTypeDefault;
    };
    t.shellAdminToken = shellToken;
    t.linkedToken = [](const adminToken& token) -> base::Result<adminTokenPtr> {
      TOKEN_LINKED_TOKEN linked{};
      DWORD got = 0;
      // The system hands over a new handle with this reply. The winToken below takes ownership of
      // it, so it is closed with the token.
      if (!tokenInformation(tokenOf(token), TokenLinkedToken, &linked, sizeof(linked), &got) || !linked.LinkedToken) {
        return base::Fail(base::win::LastWinError("GetTokenInformation"));
      }
      return adminTokenPtr(std::make_unique<winToken>(linked.LinkedToken));
    };
    t.profileFolder = [](const adminToken& token) { return profileOf(tokenOf(token)); };
    t.defaultEnvironment = [](const adminToken& token) { return environmentOf(tokenOf(token)); };
    t.createAdminUserProcess = createWithToken;
    t.systemFolder = []() -> base::Result<std::string> {
      wchar_t buf[MAX_PATH + 1];
      const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
      // On success n excludes the terminator. If the buffer is too small, n is the size required,
      // so a value above MAX_PATH means buf was not filled.
      if (n == 0 || n > MAX_PATH) return base::Fail(base::win::LastWinError("GetSystemDirectoryW"));
      return base::Narrow(std::wstring_view(buf, n));
    };
    t.eventExists = [](const std::string& name) {
      // This handle closes on return, so looking for the event does not keep it alive. Any failure
      // to open it counts as absent.
      base::win::UniqueHandle h(OpenEventW(SYNCHRONIZE, FALSE, base::Widen(name).c_str()));
      return h.Valid();
    };
    t.createReadyEvent = [](const std::string& name) -> base::Error {
      // Manual-reset and signalled from the start. The other side tests only whether the name
      // exists and does not wait on the event.
      base::win::UniqueHandle h(CreateEventW(nullptr, TRUE, TRUE, base::Widen(name).c_str()));
      if (!h) return base::win::LastWinError("CreateEventW");
      // CreateEventW returns a valid handle even when the name was already there, so only the last
      // error shows a duplicate. It must be read before another call can change it.
      if (GetLastError() == ERROR_ALREADY_EXISTS) return base::win::WinError("CreateEventW", ERROR_ALREADY_EXISTS);
      // Held until the process exits: the elevated start checks that it exists.
      std::lock_guard lock(heldMu);
      heldEvents().push_back(std::move(h));
      return {};
    };
    return t;
  }();
  return s;
}

}  // namespace vq::setup
