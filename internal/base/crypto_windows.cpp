// SHA-2 and random bytes from Windows CNG. bcrypt.dll is not a known DLL, so
// its functions are bound at run time from the system folder.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "internal/base/crypto.hpp"
#include "internal/base/crypto_detail.hpp"
#include "internal/base/winapi_windows.hpp"

namespace vq::base {

namespace {

using OpenFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
using CreateHashFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
using HashDataFn = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using FinishHashFn = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using DestroyHashFn = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE);
using GenRandomFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);

// The function pointers are member initialisers, so they are set before the constructor body uses
// `open`. A pointer or handle that could not be obtained is null, and the users of this table
// check for that.
struct Cng {
  OpenFn open = win::SystemFunction<OpenFn>(L"bcrypt.dll", "BCryptOpenAlgorithmProvider");
  CreateHashFn create = win::SystemFunction<CreateHashFn>(L"bcrypt.dll", "BCryptCreateHash");
  HashDataFn data = win::SystemFunction<HashDataFn>(L"bcrypt.dll", "BCryptHashData");
  FinishHashFn finish = win::SystemFunction<FinishHashFn>(L"bcrypt.dll", "BCryptFinishHash");
  DestroyHashFn destroy = win::SystemFunction<DestroyHashFn>(L"bcrypt.dll", "BCryptDestroyHash");
  GenRandomFn random = win::SystemFunction<GenRandomFn>(L"bcrypt.dll", "BCryptGenRandom");
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_ALG_HANDLE sha512 = nullptr;
  Cng() {
    if (open) {
      // A negative NTSTATUS means failure. Resetting the handle to null gives Digest one simple
      // test for an unavailable algorithm.
      if (open(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) sha256 = nullptr;
      if (open(&sha512, BCRYPT_SHA512_ALGORITHM, nullptr, 0) < 0) sha512 = nullptr;
    }
  }
};

// Algorithm handles live for the whole process (never closed).
const Cng& Api() {
  // Built on first use, with C++ guaranteeing a single initialisation across threads. As it is
  // never destroyed, digests that are destroyed late in process exit can still reach `destroy`.
  static const Cng* api = new Cng();
  return *api;
}

}  // namespace

namespace detail {

Digest::Digest(DigestAlgorithm which) {
  const Cng& c = Api();
  BCRYPT_ALG_HANDLE alg = which == DigestAlgorithm::kSha512 ? c.sha512 : c.sha256;
  BCRYPT_HASH_HANDLE h = nullptr;
  // All four hash functions are checked here, so the other Digest methods can call them without
  // testing again. The null object buffer with size 0 leaves the allocation of the hash state to
  // CNG, and the null secret selects a plain hash rather than a keyed one.
  if (!alg || !c.create || !c.data || !c.finish || !c.destroy || c.create(alg, &h, nullptr, 0, nullptr, 0, 0) < 0) {
    CryptoAbort("CNG hash init");
  }
  h_ = h;
}

Digest::~Digest() { Api().destroy(h_); }

void Digest::Update(std::string_view d) {
  while (!d.empty()) {
    // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB. Empty input
    // makes no call.
    ULONG n = static_cast<ULONG>(std::min<size_t>(d.size(), 1u << 30));
    // The cast only satisfies the API's non-const parameter; the input is read, not written.
    if (Api().data(h_, reinterpret_cast<PUCHAR>(const_cast<char*>(d.data())), n, 0) < 0) CryptoAbort("BCryptHashData");
    d.remove_prefix(n);
  }
}

void Digest::Final(uint8_t* out, size_t n) {
  // CNG refuses a length other than the digest's own size, so a wrong `n` ends in the abort.
  if (Api().finish(h_, out, static_cast<ULONG>(n), 0) < 0) CryptoAbort("BCryptFinishHash");
}

}  // namespace detail

Result<std::string> RandomBytes(size_t n) {
  GenRandomFn gen = Api().random;
  if (!gen) return Fail(win::LastWinError("random source: bind BCryptGenRandom"));
  std::string out(n, '\0');
  size_t off = 0;
  while (off < n) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - off, 1u << 30));
    // The null algorithm handle is valid only together with this flag, which picks the system's
    // generator. Random bytes therefore do not depend on the SHA handles having opened.
    NTSTATUS st = gen(nullptr, reinterpret_cast<PUCHAR>(out.data() + off), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      // "0x" plus eight digits and the terminator take 11 bytes, as unsigned long has 32 bits on
      // Windows.
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(st));
      return Fail(std::string("random source: BCryptGenRandom failed with status ") + code);
    }
    off += chunk;
  }
  return out;
}

}  // namespace vq::base
