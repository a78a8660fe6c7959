// DPAPI for the current user. crypt32.dll is not a known DLL, so its
// functions are bound at run time from the system folder.
#include <windows.h>
#include <wincrypt.h>

#include <utility>

#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/vault/vault.hpp"

namespace vq::vault {

namespace {

using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                  DATA_BLOB*);

ProtectFn protectFn() {
  static const ProtectFn fn = base::win::SystemFunction<ProtectFn>(L"crypt32.dll", "CryptProtectData");
  return fn;
}

UnprotectFn unprotectFn() {
  static const UnprotectFn fn = base::win::SystemFunction<UnprotectFn>(L"crypt32.dll", "CryptUnprotectData");
  return fn;
}

// An empty input still points at a byte: Wine's CryptProtectData refuses a
// null pointer even with a zero length.
DATA_BLOB blobOf(std::string_view bytes) {
  static BYTE empty_byte = 0;
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = bytes.empty() ? &empty_byte : reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

// Copies the output and releases it; plaintext output is zeroed first.
std::string takeBlob(DATA_BLOB& out, bool wipe) {
  base::win::UniqueLocal<BYTE*> owned(std::exchange(out.pbData, nullptr));
  std::string bytes(reinterpret_cast<const char*>(owned.Get()), out.cbData);
  if (wipe && owned) SecureZeroMemory(owned.Get(), out.cbData);
  return bytes;
}

}  // namespace

base::Result<std::string> Protect(std::string_view plain) {
  constexpr std::string_view kFailed = kMsgProtectFailed;
  if (plain.size() > 0xFFFFFFFFu) return base::Fail(std::string(kFailed));
  ProtectFn fn = protectFn();
  if (!fn) return base::Fail(std::string(kFailed));
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB entropy = blobOf(kEntropy);
  DATA_BLOB out{};
  if (!fn(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::Fail(std::string(kFailed));
  }
  return takeBlob(out, false);
}

base::Result<std::string> Unprotect(std::string_view sealed) {
  constexpr std::string_view kFailed = kMsgOpenFailed;
  if (sealed.size() > 0xFFFFFFFFu) return base::Fail(std::string(kFailed));
  UnprotectFn fn = unprotectFn();
  if (!fn) return base::Fail(std::string(kFailed));
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB entropy = blobOf(kEntropy);
  DATA_BLOB out{};
  if (!fn(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::Fail(std::string(kFailed));
  }
  return takeBlob(out, true);
}

}  // namespace vq::vault
