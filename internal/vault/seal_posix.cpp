// Test-only stand-in for DPAPI on the host build. It is NOT confidential: the
// key is derived from fixed values and the user id, so anyone can open a
// sealed file. It only mirrors DPAPI's behaviour that tests rely on: every
// seal differs (random nonce), a changed byte or another user's file fails to
// open, and the entropy must match.
#include <unistd.h>

#include <array>
#include <cstring>

#include "internal/base/crypto.hpp"
#include "internal/vault/vault.hpp"

namespace vq::vault {

namespace {

constexpr std::string_view kMagic = "VQTSEAL1";
constexpr size_t kNonce = 16;
constexpr size_t kTag = 32;

std::string key() {
  std::string material = "vq-test-seal-key";
  material.push_back('\0');
  material.append(kEntropy);
  material.push_back('\0');
  material.append(std::to_string(::getuid()));
  auto sum = base::Sha256Sum(material);
  return std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}

// XOR with SHA-256(key, nonce, block counter): its own inverse.
std::string keystreamXor(const std::string& k, std::string_view nonce, std::string_view data) {
  std::string out(data);
  for (size_t block = 0; block * 32 < out.size(); ++block) {
    base::Sha256 h;
    h.Update(k);
    h.Update(nonce);
    char counter[8];
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<char>((block >> (8 * (7 - i))) & 0xff);
    h.Update(std::string_view(counter, 8));
    auto pad = h.Final();
    for (size_t i = 0; i < 32 && block * 32 + i < out.size(); ++i) out[block * 32 + i] ^= static_cast<char>(pad[i]);
  }
  return out;
}

std::string tag(const std::string& k, std::string_view nonce, std::string_view cipher) {
  base::Sha256 h;
  h.Update(k);
  h.Update("tag");
  h.Update(nonce);
  h.Update(cipher);
  auto sum = h.Final();
  return std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}

}  // namespace

base::Result<std::string> Protect(std::string_view plain) {
  auto nonce = base::RandomBytes(kNonce);
  if (!nonce) return base::Fail(kMsgProtectFailed);
  const std::string k = key();
  std::string cipher = keystreamXor(k, *nonce, plain);
  std::string out(kMagic);
  out += *nonce;
  out += cipher;
  out += tag(k, *nonce, cipher);
  return out;
}

base::Result<std::string> Unprotect(std::string_view sealed) {
  if (sealed.size() < kMagic.size() + kNonce + kTag || !sealed.starts_with(kMagic)) {
    return base::Fail(std::string(kMsgOpenFailed));
  }
  const std::string k = key();
  std::string_view nonce = sealed.substr(kMagic.size(), kNonce);
  std::string_view cipher = sealed.substr(kMagic.size() + kNonce, sealed.size() - kMagic.size() - kNonce - kTag);
  std::string_view got = sealed.substr(sealed.size() - kTag);
  if (tag(k, nonce, cipher) != got) return base::Fail(std::string(kMsgOpenFailed));
  return keystreamXor(k, nonce, cipher);
}

}  // namespace vq::vault
