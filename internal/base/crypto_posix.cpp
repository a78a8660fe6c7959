#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"

namespace vq::base {

namespace {

[[noreturn]] void CryptoAbort(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// A digest context; failures of the digest itself are programming or memory
// faults, so they abort rather than hand back a wrong hash.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) CryptoAbort("digest init");
  }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Update(std::string_view d) {
    if (d.empty()) return;
    if (EVP_DigestUpdate(ctx_, d.data(), d.size()) != 1) CryptoAbort("digest update");
  }
  template <size_t N>
  std::array<uint8_t, N> Final() {
    std::array<uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != N) CryptoAbort("digest final");
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string ToHex(const uint8_t* p, size_t n) {
  return HexLower(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace

struct Sha256::Impl {
  Digest d{EVP_sha256()};
  bool done = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  if (impl_->done) return;
  impl_->d.Update(data);
}

std::array<uint8_t, 32> Sha256::Final() {
  if (impl_->done) CryptoAbort("Sha256::Final called twice");
  impl_->done = true;
  return impl_->d.Final<32>();
}

std::string Sha256::FinalHex() {
  auto sum = Final();
  return ToHex(sum.data(), sum.size());
}

std::array<uint8_t, 32> Sha256Sum(std::string_view data) {
  Digest d(EVP_sha256());
  d.Update(data);
  return d.Final<32>();
}

std::string Sha256Hex(std::string_view data) {
  auto s = Sha256Sum(data);
  return ToHex(s.data(), s.size());
}

std::array<uint8_t, 64> Sha512Sum(std::string_view data) {
  Digest d(EVP_sha512());
  d.Update(data);
  return d.Final<64>();
}

std::string Sha512Hex(std::string_view data) {
  auto s = Sha512Sum(data);
  return ToHex(s.data(), s.size());
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t off = 0;
  // RAND_bytes takes an int length.
  while (off < n) {
    size_t chunk = std::min<size_t>(n - off, 1u << 30);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + off), static_cast<int>(chunk)) != 1) {
      return Fail("random source: RAND_bytes failed");
    }
    off += chunk;
  }
  return out;
}

std::string RandomHex(size_t n) {
  auto r = RandomBytes(n);
  if (!r) CryptoAbort("random source");
  return HexLower(*r);
}

}  // namespace vq::base
