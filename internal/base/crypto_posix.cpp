// OpenSSL digest and random source.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "internal/base/crypto.hpp"
#include "internal/base/crypto_detail.hpp"

namespace vq::base {

namespace detail {

namespace {

EVP_MD_CTX* Ctx(void* h) { return static_cast<EVP_MD_CTX*>(h); }

}  // namespace

Digest::Digest(DigestAlgorithm alg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  h_ = ctx;
  const EVP_MD* md = alg == DigestAlgorithm::kSha512 ? EVP_sha512() : EVP_sha256();
  // The null test comes first, so a failed allocation never reaches the init call. Past this line
  // the context is always usable.
  if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) CryptoAbort("digest init");
}

Digest::~Digest() { EVP_MD_CTX_free(Ctx(h_)); }

void Digest::Update(std::string_view d) {
  // An empty view may carry a null data pointer and adds nothing to the hash.
  if (d.empty()) return;
  if (EVP_DigestUpdate(Ctx(h_), d.data(), d.size()) != 1) CryptoAbort("digest update");
}

void Digest::Final(uint8_t* out, size_t n) {
  unsigned int len = 0;
  // OpenSSL writes the whole digest before the length is compared, so `out` must have room for the
  // algorithm's full size, not just for `n`.
  if (EVP_DigestFinal_ex(Ctx(h_), out, &len) != 1 || len != n) CryptoAbort("digest final");
}

}  // namespace detail

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t off = 0;
  // RAND_bytes takes an int length.
  while (off < n) {
    // Capping at 1 GiB keeps the cast to int in range; 2.5 GiB is filled in three calls. With n =
    // 0 the loop is skipped and the result is an empty string.
    size_t chunk = std::min<size_t>(n - off, 1u << 30);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + off), static_cast<int>(chunk)) != 1) {
      return Fail("random source: RAND_bytes failed");
    }
    off += chunk;
  }
  return out;
}

}  // namespace vq::base
