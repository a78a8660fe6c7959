/*
 * Compares the hash functions with fixed digests and with each other, and checks the random
 * helpers. The one-shot functions are tied to known values first; the streaming classes must then
 * give the same result for the same data cut into uneven pieces. Random output can only be checked
 * for length, alphabet and lack of repeats.
 */
#include "internal/base/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vq::base {
namespace {

// One mebibyte of a repeating 256-byte pattern that starts 3, 10, 17. It is the same on every run,
// so its digests can be written down as constants.
std::string MiB() {
  std::string d(1 << 20, '\0');
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 7 + 3) % 256);
  return d;
}

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto sum = Sha256Sum("abc");
  // The first and last bytes match the ends of the hex text above, which pins the byte order of
  // the raw array.
  EXPECT_EQ(sum[0], 0xba);
  EXPECT_EQ(sum[31], 0xad);
}

TEST(Crypto, Sha512KnownVectors) {
  EXPECT_EQ(Sha512Hex(""),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  EXPECT_EQ(Sha512Hex("abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(Sha512Hex(MiB()),
            "5cea440e15bb870335b1b34cf0ce6d954f263d8cf5c9d24bfbf5e2d3be44928e"
            "047d54e5595da5ed48b85326947b645e8be1dbd7bf8dcec46bf68df8678b4772");
}

TEST(Crypto, Sha512StreamingMatchesOneShot) {
  const std::string data = MiB();
  const auto want = Sha512Sum(data);
  Sha512 h;
  size_t off = 0, step = 0;
  while (off < data.size()) {
    // The first piece is empty, then come 53, 106 and so on, wrapping below 8209. An empty piece
    // leaves `off` alone, but `step` still advances, so the loop goes on. The sizes fall at many
    // offsets within SHA-512's 128-byte blocks.
    size_t n = std::min(data.size() - off, (step++ * 53) % 8209);
    h.Update(std::string_view(data).substr(off, n));
    off += n;
  }
  EXPECT_EQ(h.Final(), want);
  // Finishing without any Update must equal the hash of empty input.
  Sha512 empty;
  EXPECT_EQ(empty.Final(), Sha512Sum(""));
}

TEST(Crypto, Sha256StreamingMatchesOneShot) {
  const std::string data = MiB();
  const std::string want = "172c15dc2e12b50e523d8e657cbe7fbb11c1053252bbf1e1431077d57d8128fd";
  EXPECT_EQ(Sha256Hex(data), want);
  // Uneven chunks, including empty ones, cross every block boundary case.
  Sha256 h;
  size_t off = 0, step = 0;
  while (off < data.size()) {
    size_t n = std::min(data.size() - off, (step++ * 37) % 4099);
    h.Update(std::string_view(data).substr(off, n));
    off += n;
  }
  EXPECT_EQ(h.FinalHex(), want);

  Sha256 empty;
  EXPECT_EQ(empty.FinalHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, RandomBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so equality would mean a
  // broken source.
  EXPECT_NE(*a, *b);
  auto none = RandomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string h = RandomHex(8);
    ASSERT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  // Each value has 64 random bits, so a repeat among 50 is practically impossible.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace vq::base
