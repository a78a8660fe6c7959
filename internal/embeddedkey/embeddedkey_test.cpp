/*
 * Tests a fixed-size slot that carries a key inside a program file: its layout, the refusal of
 * damaged images, the accepted key shapes and the stamping of a real executable. The Slot tests
 * work on strings, handing images from encode or emptySlot to Decode. The Stamping test goes the
 * whole way: it writes an image over the slot in a copy of the probe program, runs the copy and
 * compares what it prints. The outcomes told apart are a key, an unstamped slot and
 * kErrEmbeddedKey.
 */
#include "internal/embeddedkey/embeddedkey.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/crypto.hpp"
#include "internal/base/process.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::embeddedkey {
namespace {

const std::string kKey = std::string(kVendorPrefix) + "0123456789abcdef0123456789abcdef";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cut from emptySlot() so that the search below follows the library's layout instead of repeating
// the marker bytes.
std::string beginMarker() { return emptySlot().substr(0, kBeginMarkerBytes); }

TEST(Slot, LayoutAndRoundTrip) {
  const std::string empty = emptySlot();
  ASSERT_EQ(empty.size(), kSlotBytes);
  EXPECT_EQ(empty.substr(kBeginMarkerBytes, kPayloadBytes), std::string(kPayloadBytes, '.'));
  for (char c : empty) EXPECT_TRUE(c >= 0x21 && c <= 0x7e) << "the markers are printable ASCII";

  auto image = encode(kKey);
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  ASSERT_EQ(image->size(), kSlotBytes);
  // The expected record is rebuilt by hand: tag, key and digest joined by "|", the digest being
  // the hex SHA-256 of a fixed label followed by the key.
  const std::string record = "K1|" + kKey + "|" + base::Sha256Hex("vq-embedded-key1" + kKey);
  EXPECT_EQ(image->substr(kBeginMarkerBytes, record.size()), record);
  EXPECT_EQ(image->substr(kBeginMarkerBytes + record.size()), std::string(kPayloadBytes - record.size(), '.') +
                                                                   empty.substr(kSlotBytes - kEndMarkerBytes));
  // Trailing line ends must not count as damage, because SlotBytes() itself returns the slot
  // followed by a newline.
  for (const std::string tail : {"", "\n", "\r\n", "\n\n\r"}) {
    Slot s = Decode(*image + tail);
    EXPECT_FALSE(s.error) << s.error.Text();
    EXPECT_TRUE(s.stamped);
    EXPECT_EQ(s.key, kKey);
    Slot e = Decode(empty + tail);
    EXPECT_FALSE(e.error);
    EXPECT_FALSE(e.stamped);
    EXPECT_EQ(e.key, "");
  }
  // The longest key still fits the payload.
  auto longest = encode(std::string(kVendorPrefix) + std::string(128, 'f'));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(Decode(*longest).key, std::string(kVendorPrefix) + std::string(128, 'f'));
}

// One damaged byte, a foreign record or a cut image: always E_EMBEDDED_KEY,
// stamped, no key.
TEST(Slot, DamageIsRefused) {
  const std::string good = *encode(kKey);
  const size_t payload = kBeginMarkerBytes;
  // The digest starts after the three bytes of "K1|", the key and one separator.
  const size_t digest = payload + 3 + kKey.size() + 1;
  auto with = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  std::string upper = good;
  for (size_t i = digest; i < digest + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string four = good;
  // Overwrites the first two padding dots behind the 64 digest characters, so the length stays
  // right and only the number of parts is wrong.
  four.replace(digest + 64, 2, "|x");
  std::string k2 = good;
  k2[payload + 1] = '2';
  std::string two_parts = emptySlot();
  two_parts.replace(payload, 3 + kKey.size(), "K1|" + kKey);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"digest", with(digest, good[digest] == '0' ? '1' : '0')},
      {"padding", with(kSlotBytes - kEndMarkerBytes - 1, ' ')},
      {"begin marker", with(3, '#')},
      {"end marker", with(kSlotBytes - 2, '#')},
      {"upper-case digest", upper},
      {"four parts", four},
      {"tag K2", k2},
      {"no digest", two_parts},
      {"cut by one byte", good.substr(0, kSlotBytes - 1)},
      {"one byte more", good + "."},
      {"empty", ""},
      {"unstamped payload changed", with(payload + 100, 'x')},
  };
  for (const auto& c : cases) {
    Slot s = Decode(c.bytes);
    EXPECT_EQ(s.error ? s.error.Text() : "", kErrEmbeddedKey) << c.name;
    // Damage still reports stamped, so a caller can tell it from a program that carries no key.
    EXPECT_TRUE(s.stamped) << c.name;
    EXPECT_EQ(s.key, "") << c.name;
  }
}

TEST(Slot, KeyShape) {
  // The rows fix the shape: the prefix, then an even number of lower-case hex digits from 32 to
  // 128, with nothing after them. encode must refuse the same keys as validKey.
  const std::string p(kVendorPrefix);
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {
      {p + std::string(30, 'a'), false}, {p + std::string(32, 'a'), true},  {p + std::string(128, '9'), true},
      {p + std::string(130, '9'), false}, {p + std::string(33, 'a'), false}, {p + std::string(31, 'a') + "A", false},
      {p + std::string(31, 'a') + "g", false}, {std::string(32, 'a'), false},
      {"xqk-live-" + std::string(32, 'a'), false}, {p + std::string(32, 'a') + "\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validKey(c.key), c.valid) << c.key;
    auto image = encode(c.key);
    EXPECT_EQ(image.has_value(), c.valid) << c.key;
    if (!image) EXPECT_EQ(image.error().Text(), kErrEmbeddedKey);
  }
}

TEST(Slot, ThisProgramIsUnstamped) {
  EXPECT_EQ(SlotBytes(), emptySlot() + "\n");
  Slot s = Current();
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.stamped);
}

// The maker's tooling finds the begin marker in a copy of the program file
// and overwrites the 584 bytes there; the copy then reads the key.
TEST(Stamping, ACopyOfAProgramReadsItsStampedKey) {
  const std::string program = slurp(VQ_PROBE_EXE);
  ASSERT_FALSE(program.empty());
  const size_t at = program.find(beginMarker());
  ASSERT_NE(at, std::string::npos);
  // A second occurrence would make it unclear which place the stamping has to overwrite.
  EXPECT_EQ(program.find(beginMarker(), at + 1), std::string::npos) << "the begin marker occurs once";
  EXPECT_EQ(program.substr(at, kSlotBytes + 1), emptySlot() + "\n");

  testkit::TempDir dir;
  auto run = [&](const std::string& image) {
    std::string copy = program;
    // Each image is kSlotBytes long, so the copy keeps its size and everything behind the slot
    // stays at its offset.
    copy.replace(at, kSlotBytes, image);
    const std::string path = dir.Write(std::string("probe-") + std::to_string(image.size()) + "-" +
                                           std::to_string(std::hash<std::string>{}(image)) +
                                           std::filesystem::path(VQ_PROBE_EXE).extension().string(),
                                       copy);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    base::Command cmd;
    cmd.path = path;
    std::string out;
    cmd.stdout_sink = base::CollectInto(&out, 1 << 16);
    cmd.timeout = std::chrono::seconds(120);
    // The exit status is left unchecked because the probe returns 1 for a damaged slot; the
    // callers compare the printed text.
    base::ProcessResult r = base::RunProcess(base::Context::Background(), cmd);
    EXPECT_TRUE(r.started);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };
  EXPECT_EQ(run(*encode(kKey)), "key=" + kKey);
  EXPECT_EQ(run(emptySlot()), "unstamped");
  std::string damaged = *encode(kKey);
  // Payload offset 10 lies past "K1|", so the flipped bit changes the eighth character of the key
  // while the digest still belongs to the old one.
  damaged[kBeginMarkerBytes + 10] ^= 1;
  EXPECT_EQ(run(damaged), kErrEmbeddedKey);
}

}  // namespace
}  // namespace vq::embeddedkey
