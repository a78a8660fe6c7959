// The system digest behind crypto.hpp: CNG on Windows, OpenSSL on Linux.
// Each backend defines these; crypto.cpp builds the public API on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vq::base::detail {

// Digest failures are programming or memory faults: abort rather than hand
// back a wrong hash or a missing random value.
[[noreturn]] void CryptoAbort(const char* what);

enum class DigestAlgorithm { kSha256, kSha512 };

class Digest {
 public:
  explicit Digest(DigestAlgorithm alg);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Update(std::string_view data);
  // Writes exactly `n` bytes, the digest's size.
  void Final(uint8_t* out, size_t n);

 private:
  void* h_ = nullptr;  // EVP_MD_CTX* or BCRYPT_HASH_HANDLE
};

}  // namespace vq::base::detail
