// Portable parts of the hashes and random helpers; the system digest and
// random source are in crypto_posix.cpp and crypto_windows.cpp.
#include "internal/base/crypto.hpp"

#include <cstdio>
#include <cstdlib>

#include "internal/base/crypto_detail.hpp"
#include "internal/base/encoding.hpp"

namespace vq::base {

namespace detail {

// Callers rely on this not returning: they have no fallback path after a failed digest step.
// `what` lands in the middle of the message, as in "fatal: digest init failed".
void CryptoAbort(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

}  // namespace detail

namespace {

using detail::Digest;
using detail::DigestAlgorithm;

// N has to be the digest size of `alg`, 32 for SHA-256 and 64 for SHA-512, because it is passed to
// Digest::Final as the expected length.
template <size_t N>
std::array<uint8_t, N> Sum(DigestAlgorithm alg, std::string_view data) {
  Digest d(alg);
  d.Update(data);
  std::array<uint8_t, N> out{};
  d.Final(out.data(), out.size());
  return out;
}

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& sum) {
  // HexLower takes text, so the bytes are viewed as char without copying; N bytes give 2N digits.
  return HexLower(std::string_view(reinterpret_cast<const char*>(sum.data()), N));
}

}  // namespace

struct Sha256::Impl {
  Digest d{DigestAlgorithm::kSha256};
  // Set by Final. From then on Update does nothing and another Final aborts, so the finished
  // digest is not used again.
  bool done = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  if (!impl_->done) impl_->d.Update(data);
}

std::array<uint8_t, 32> Sha256::Final() {
  if (impl_->done) detail::CryptoAbort("Sha256::Final called twice");
  impl_->done = true;
  std::array<uint8_t, 32> out{};
  impl_->d.Final(out.data(), out.size());
  return out;
}

// Goes through Final, so it counts as the single permitted finish: calling both on one object
// aborts.
std::string Sha256::FinalHex() { return ToHex(Final()); }

struct Sha512::Impl {
  Digest d{DigestAlgorithm::kSha512};
  // Same one-way switch as in Sha256::Impl.
  bool done = false;
};

Sha512::Sha512() : impl_(std::make_unique<Impl>()) {}
Sha512::~Sha512() = default;

void Sha512::Update(std::string_view data) {
  if (!impl_->done) impl_->d.Update(data);
}

std::array<uint8_t, 64> Sha512::Final() {
  if (impl_->done) detail::CryptoAbort("Sha512::Final called twice");
  impl_->done = true;
  std::array<uint8_t, 64> out{};
  impl_->d.Final(out.data(), out.size());
  return out;
}

std::array<uint8_t, 32> Sha256Sum(std::string_view data) { return Sum<32>(DigestAlgorithm::kSha256, data); }

std::string Sha256Hex(std::string_view data) { return ToHex(Sha256Sum(data)); }

std::array<uint8_t, 64> Sha512Sum(std::string_view data) { return Sum<64>(DigestAlgorithm::kSha512, data); }

std::string Sha512Hex(std::string_view data) { return ToHex(Sha512Sum(data)); }

std::string RandomHex(size_t n) {
  auto r = RandomBytes(n);
  // A plain string return leaves no room for an error, so a failed random source ends the process
  // here instead of yielding a short or empty value.
  if (!r) detail::CryptoAbort("random source");
  return HexLower(*r);
}

}  // namespace vq::base
