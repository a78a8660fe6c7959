// SHA-256, SHA-512 and cryptographic random bytes (CNG on Windows, OpenSSL on Linux).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace vq::base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::array<uint8_t, 32> Final();  // once
  std::string FinalHex();           // 64 lowercase hex digits
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Streaming SHA-512, for bodies too large to hold in memory.
class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  void Update(std::string_view data);
  std::array<uint8_t, 64> Final();  // once
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::array<uint8_t, 32> Sha256Sum(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::array<uint8_t, 64> Sha512Sum(std::string_view data);
std::string Sha512Hex(std::string_view data);

// Fills from the system's cryptographic source; fails only when the source fails.
Result<std::string> RandomBytes(size_t n);
// `n` random bytes as 2n lowercase hex digits; aborts the process if the source fails.
std::string RandomHex(size_t n);

}  // namespace vq::base
