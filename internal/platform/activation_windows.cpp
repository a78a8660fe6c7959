// The desktop app's activation on Windows: COM application activation and
// the shell's "open", each on a thread of its own initialised as a
// single-threaded apartment for the one call; and this program's own path.
#include <windows.h>
#include <shellapi.h>

#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/platform/activation.hpp"
#include "internal/platform/sys.hpp"

namespace vq::platform {

namespace {

// The record's own size goes into cbSize, so the declaration must match what shell32 expects; a
// 32-bit build, where the record is smaller, stops here at compile time.
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "the 64-bit layout of the shell execution record");

constexpr DWORD kApartmentThreaded = 2;
constexpr DWORD kInprocAndLocalServer = 5;  // CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER
constexpr int kNoErrorUI = 2;               // AO_NOERRORUI
// SEE_MASK_NOASYNC matters because the calling thread ends soon after the call and runs no message
// loop, so the shell must finish its work before returning.
constexpr ULONG kShellMask = 0x540;         // NOCLOSEPROCESS | NOASYNC | FLAG_NO_UI

constexpr GUID kActivationManagerClass = {0x45BA127D, 0x10A8, 0x46EA, {0x8A, 0xB7, 0x56, 0xEA, 0x90, 0x78, 0x94, 0x3C}};
constexpr GUID kActivationManagerInterface = {
    0x2E941141, 0x7F97, 0x4756, {0xBA, 0x1D, 0x9D, 0xEC, 0xDE, 0x89, 0x4A, 0x3D}};

// IApplicationActivationManager: only slots 2 (Release) and 3 are used.
struct activationManager;
// The order of these pointers is the binary interface: the three IUnknown slots come first, so the
// unused ones must stay to keep ActivateApplication in slot 3.
struct activationManagerTable {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(activationManager*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(activationManager*);
  ULONG(STDMETHODCALLTYPE* Release)(activationManager*);
  HRESULT(STDMETHODCALLTYPE* ActivateApplication)(activationManager*, LPCWSTR, LPCWSTR, int, DWORD*);
};
struct activationManager {
  const activationManagerTable* table;
};

using CoInitializeExFn = HRESULT(WINAPI*)(LPVOID, DWORD);
using CoUninitializeFn = void(WINAPI*)();
using CoCreateInstanceFn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
using CoAllowSetForegroundWindowFn = HRESULT(WINAPI*)(IUnknown*, LPVOID);
using ShellExecuteExWFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

// Convertible: valid UTF-8 without a NUL (which would cut the text).
std::optional<std::wstring> wide(const std::string& s) {
  // Callers turn an empty result into the reply {0, 0, false}: not accepted, with no Windows error
  // to name.
  if (!base::ValidUtf8(s) || s.find('\0') != std::string::npos) return std::nullopt;
  return base::Widen(s);
}

// Runs `f` on a fresh operating-system thread inside one single-threaded
// apartment, uninitialised before the thread ends.
activationReply inApartment(const std::function<activationReply()>& f) {
  // The worker writes this through a reference; join() comes before the return, so the write is
  // finished and visible by then.
  activationReply reply;
  std::thread worker([&] {
    static const auto init = base::win::SystemFunction<CoInitializeExFn>(L"ole32.dll", "CoInitializeEx");
    static const auto uninit = base::win::SystemFunction<CoUninitializeFn>(L"ole32.dll", "CoUninitialize");
    if (!init || !uninit) {
      reply = {0, static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)), false};
      return;
    }
    const HRESULT hr = init(nullptr, kApartmentThreaded);
    // S_FALSE also counts as a successful initialisation and needs its own uninitialise call.
    // After a failure there is nothing to balance, so that path returns without calling uninit.
    if (hr != S_OK && hr != S_FALSE) {
      reply = {0, static_cast<uint32_t>(hr), false};
      return;
    }
    reply = f();
    // COM objects made by f must be released before this point, as activateRegisteredApplication
    // does with its manager.
    uninit();
  });
  worker.join();
  return reply;
}

}  // namespace

// The reply carries the new process id, the HRESULT as an unsigned number, and acceptance when
// that HRESULT is not negative.
activationReply activateRegisteredApplication(const std::string& appID) {
  auto id = wide(appID);
  auto arguments = wide(std::string(kDesktopActivationURI));
  if (!id || !arguments) return {0, 0, false};
  return inApartment([&]() -> activationReply {
    static const auto create = base::win::SystemFunction<CoCreateInstanceFn>(L"ole32.dll", "CoCreateInstance");
    static const auto allow =
        base::win::SystemFunction<CoAllowSetForegroundWindowFn>(L"ole32.dll", "CoAllowSetForegroundWindow");
    if (!create) return {0, static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)), false};
    activationManager* manager = nullptr;
    const HRESULT made = create(kActivationManagerClass, nullptr, kInprocAndLocalServer, kActivationManagerInterface,
                                reinterpret_cast<void**>(&manager));
    // An unregistered class ends here: create returns 0x80040154, which is negative as an HRESULT,
    // and the code is passed on unchanged.
    if (made < 0 || !manager) return {0, static_cast<uint32_t>(made), false};
    // The started app may take the foreground.
    if (allow) (void)allow(reinterpret_cast<IUnknown*>(manager), nullptr);
    DWORD pid = 0;
    const HRESULT hr = manager->table->ActivateApplication(manager, id->c_str(), arguments->c_str(), kNoErrorUI, &pid);
    manager->table->Release(manager);
    return {static_cast<uint32_t>(pid), static_cast<uint32_t>(hr), hr >= 0};
  });
}

activationReply shellActivateDesktopTarget(const std::string& target) {
  auto file = wide(target);
  if (!file) return {0, 0, false};
  return inApartment([&]() -> activationReply {
    static const auto execute = base::win::SystemFunction<ShellExecuteExWFn>(L"shell32.dll", "ShellExecuteExW");
    // Codes from this function are plain Win32 errors, as GetLastError gives them, while
    // activateRegisteredApplication reports HRESULTs.
    if (!execute) return {0, ERROR_PROC_NOT_FOUND, false};
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = kShellMask;
    info.lpVerb = L"open";
    info.lpFile = file->c_str();
    info.nShow = SW_SHOWNORMAL;
    const BOOL ok = execute(&info);
    // Read straight after the call, because later API calls, such as closing the handle, may
    // change the thread's last error.
    const DWORD code = ok ? 0 : GetLastError();
    // NOCLOSEPROCESS makes the caller the owner of any returned process handle. The reply's
    // process id therefore stays 0 even on success.
    base::win::UniqueHandle started(info.hProcess);  // closed without reading its id
    if (!ok) return {0, static_cast<uint32_t>(code), false};
    return {0, 0, true};
  });
}

}  // namespace vq::platform
