// The user's Environment registry key and the WM_SETTINGCHANGE broadcast.
#include <windows.h>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/environment/environment.hpp"
#include "internal/environment/registry_windows.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::environment {

namespace {

constexpr const wchar_t* kEnvironmentKey = L"Environment";
// With HWND_BROADCAST the limit applies to each window in turn, so the whole call can take longer
// than this.
constexpr DWORD kBroadcastTimeoutMs = 3000;

using SendMessageTimeoutWFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR);

// Looked up on the first call and kept for the life of the process, a failed lookup included;
// Broadcast turns a null pointer into an error.
SendMessageTimeoutWFn sendMessageTimeoutW() {
  static const SendMessageTimeoutWFn fn =
      base::win::SystemFunction<SendMessageTimeoutWFn>(L"user32.dll", "SendMessageTimeoutW");
  return fn;
}

// Reads one value without expanding it; a missing value is a success with an absent Value. The
// loop is there because the value can grow between two queries, so a size learned from one call
// may be too small for the next.
base::Result<Value> readValue(HKEY key, std::string_view name) {
  const std::wstring wname = base::Widen(name);
  std::wstring buf(64, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD type = 0;
    // Counted in bytes: the buffer's capacity going in (128 for the first 64 characters), the
    // length of the data coming out.
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    LONG rc = RegQueryValueExW(key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    if (rc == ERROR_FILE_NOT_FOUND) return Value{};
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
      // The type is known even when the buffer was too small, so an unsupported value is refused
      // before a larger buffer is allocated for it.
      if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return base::Fail(kMsgValueType);
      }
    }
    if (rc == ERROR_MORE_DATA) {
      // The reported size plus two spare characters: 200 bytes give a buffer of 102.
      buf.assign(size / sizeof(wchar_t) + 2, L'\0');
      continue;
    }
    if (rc != ERROR_SUCCESS) {
      return base::Fail(fault::Wrap(kMsgEnv, "environment.read-value",
                                    base::win::WinError("RegQueryValueExW", static_cast<DWORD>(rc))));
    }
    // The stored length may or may not include a terminating NUL, so the text ends at the first
    // NUL or at the data's end. A stored "k" of 4 bytes gives 2 characters and is cut to 1.
    std::wstring_view text(buf.data(), size / sizeof(wchar_t));
    if (auto nul = text.find(L'\0'); nul != std::wstring_view::npos) text = text.substr(0, nul);
    return Value{true, base::Narrow(text), type};
  }
  return base::Fail(fault::Wrap(kMsgEnv, "environment.read-value",
                                base::win::WinError("RegQueryValueExW", ERROR_MORE_DATA)));
}

// Texts the registry cannot hold as written (a NUL would cut the value,
// invalid UTF-8 would be replaced) are refused before anything is written.
base::Error checkWritable(const Value& desired) {
  if (desired.value.find('\0') != std::string::npos) return base::NewError("o valor contém o caractere NUL");
  if (!base::ValidUtf8(desired.value)) return base::NewError("o valor não é UTF-8 válido");
  return {};
}

}  // namespace

base::Result<Values> registry::ReadKey(HKEY root, const wchar_t* subkey) {
  HKEY opened = nullptr;
  LONG rc = RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE, &opened);
  Values out;
  if (rc == ERROR_FILE_NOT_FOUND) {
    // A key that does not exist yet means the same as a key without the two values.
    for (auto name : kManagedNames) out[std::string(name)] = Value{};
    return out;
  }
  if (rc != ERROR_SUCCESS) {
    return base::Fail(fault::Wrap(kMsgReadFailed, "environment.open-read",
                                  base::win::WinError("RegOpenKeyExW", static_cast<DWORD>(rc))));
  }
  base::win::UniqueKey key(opened);
  for (auto name : kManagedNames) {
    auto v = readValue(key.Get(), name);
    // One unreadable value fails the whole read, so callers do not get a partial map.
    if (!v) return base::Fail(v.error());
    out[std::string(name)] = std::move(*v);
  }
  return out;
}

base::Error registry::SetKey(HKEY root, const wchar_t* subkey, std::string_view name, const Value& expected,
                             const Value& desired) {
  if (!Allowed(name)) return base::NewError(kMsgScope);
  HKEY opened = nullptr;
  // Opens the key or creates it when missing. The query right is needed as well as the set right,
  // for the comparison before the write and the check after it.
  LONG rc = RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &opened, nullptr);
  if (rc != ERROR_SUCCESS) {
    return fault::Wrap(kMsgNotWritable, "environment.open-write",
                       base::win::WinError("RegCreateKeyExW", static_cast<DWORD>(rc)));
  }
  base::win::UniqueKey key(opened);

  auto current = readValue(key.Get(), name);
  if (!current) return current.error();
  // The comparison covers presence, text and kind, so the same text stored as REG_EXPAND_SZ does
  // not match an expected REG_SZ.
  if (*current != expected) return safeio::ErrChanged();
  const std::wstring wname = base::Widen(name);
  if (!desired.present) {
    rc = RegDeleteValueW(key.Get(), wname.c_str());
    // A value that is already gone counts as deleted, which lets a change from absent to absent
    // succeed.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return fault::Wrap(kMsgSetFailed, "environment.set", base::win::WinError("RegDeleteValueW", static_cast<DWORD>(rc)));
    }
  } else {
    DWORD type = 0;
    if (desired.kind == kRegExpandSz) {
      type = REG_EXPAND_SZ;
    } else if (desired.kind == kRegSz) {
      type = REG_SZ;
    } else {
      return base::NewError(kMsgDesiredKind);
    }
    if (auto bad = checkWritable(desired)) return fault::Wrap(kMsgSetFailed, "environment.set", bad);
    const std::wstring text = base::Widen(desired.value);
    // The length is in bytes and includes the terminating NUL, as string values require: "k" gives
    // (1 + 1) * 2 = 4.
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    rc = RegSetValueExW(key.Get(), wname.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()), bytes);
    if (rc != ERROR_SUCCESS) {
      return fault::Wrap(kMsgSetFailed, "environment.set", base::win::WinError("RegSetValueExW", static_cast<DWORD>(rc)));
    }
  }

  auto after = readValue(key.Get(), name);
  if (!after) return fault::Wrap(kMsgVerify, "environment.verify", after.error());
  // All three fields must match again, so a desired absence has to be the default Value, with
  // empty text and kind 0.
  if (*after != desired) return base::NewError(kMsgNotConfirmed);
  return {};
}

base::Result<Values> UserStore::Read(const base::Context&) { return registry::ReadKey(HKEY_CURRENT_USER, kEnvironmentKey); }

base::Error UserStore::Set(const base::Context& ctx, std::string_view name, const Value& expected,
                           const Value& desired) {
  if (!Allowed(name)) return base::NewError(kMsgScope);
  // Tested before SetKey runs, because SetKey may create the key before it compares anything.
  if (auto err = ctx.Err()) return err;
  return registry::SetKey(HKEY_CURRENT_USER, kEnvironmentKey, name, expected, desired);
}

base::Error UserStore::Broadcast(const base::Context&) {
  SendMessageTimeoutWFn fn = sendMessageTimeoutW();
  if (!fn) {
    return fault::Wrap(kMsgBroadcast,
                       "environment.broadcast", base::win::WinError("SendMessageTimeoutW", ERROR_PROC_NOT_FOUND));
  }
  DWORD_PTR result = 0;
  // Cleared so that a code left by an earlier call is not blamed on this one; if the code is still
  // 0 after a failure, it is reported as ERROR_TIMEOUT.
  SetLastError(0);
  LRESULT ok = fn(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG,
                  kBroadcastTimeoutMs, &result);
  if (ok == 0) {
    DWORD code = GetLastError();
    return fault::Wrap(kMsgBroadcast,
                       "environment.broadcast",
                       base::win::WinError("SendMessageTimeoutW", code ? code : static_cast<DWORD>(ERROR_TIMEOUT)));
  }
  return {};
}

}  // namespace vq::environment
