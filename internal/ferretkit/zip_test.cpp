/*
 * Tests the strict archive reader Assets with archives built in memory and with the real one read
 * from disk. storedZip turns a list of entries into a well-formed stored archive, and the refusal
 * cases then alter that archive or its entries and expect nullopt. The paths given to readFile are
 * relative, so the tests need a working directory that holds the "earlier" folder.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "internal/ferretkit/skillset.hpp"

namespace vq::ferretkit {
namespace {

// A file that cannot be opened reads as an empty string, so a loop over its bytes would pass
// without checking anything unless the caller tests for empty first.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
// The low half goes first, giving the little-endian order the reader expects: 0x04034b50 is
// written as the bytes 50 4b 03 04.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

struct Entry {
  std::string name;
  std::string data;
};

// A stored (uncompressed) archive of the entries.
std::string storedZip(const std::vector<Entry>& entries) {
  std::string body, dir;
  for (const auto& e : entries) {
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    // Taken before the local header is appended, so it is where that header starts. For kThree the
    // second entry gets 30 + 18 + 5 = 53: header, name and data of the first.
    const uint32_t offset = static_cast<uint32_t>(body.size());
    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, 0);
    put16(body, 0);
    put32(body, 0);
    put32(body, crc);
    put32(body, static_cast<uint32_t>(e.data.size()));
    put32(body, static_cast<uint32_t>(e.data.size()));
    put16(body, static_cast<uint32_t>(e.name.size()));
    put16(body, 0);
    body += e.name + e.data;
    // The central record repeats the flags, method, CRC, sizes and name of the local header,
    // because the reader refuses an entry whose two headers differ.
    put32(dir, 0x02014b50);
    put16(dir, 20);
    put16(dir, 20);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, 0);
    put32(dir, crc);
    put32(dir, static_cast<uint32_t>(e.data.size()));
    put32(dir, static_cast<uint32_t>(e.data.size()));
    put16(dir, static_cast<uint32_t>(e.name.size()));
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, 0);
    put32(dir, offset);
    dir += e.name;
  }
  std::string out = body + dir;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(dir.size()));
  // The directory starts right after the bodies, so this offset plus the directory size is where
  // the end record begins, an equality the reader checks.
  put32(out, static_cast<uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

const std::vector<Entry> kThree = {
    {"ferretkit/SKILL.md", "skill"},
    {"ferretkit/agents/openai.yaml", "yaml"},
    {"ferretkit/scripts/search.mjs", "module"},
};

TEST(Assets, EmbeddedArchiveHoldsTheEarlierRelease) {
  auto zip = Embedded("earlier/ferretkit-v1.zip");
  ASSERT_TRUE(zip);
  EXPECT_EQ(*zip, readFile("earlier/ferretkit-v1.zip"));
  auto set = Assets(*zip);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 3u);
  EXPECT_EQ(set->at("SKILL.md"), readFile("earlier/ferretkit/SKILL.md"));
  EXPECT_EQ(set->at("agents\\openai.yaml"), readFile("earlier/ferretkit/agents/openai.yaml"));
  EXPECT_EQ(set->at("scripts\\search.mjs"), readFile("earlier/ferretkit/scripts/search.mjs"));
}

TEST(Assets, StoredEntriesAndFolderEntriesRead) {
  std::vector<Entry> entries = {{"ferretkit/", ""}};
  entries.insert(entries.end(), kThree.begin(), kThree.end());
  // An entry outside the three wanted names is still read and CRC-checked, but is left out of the
  // resulting set.
  entries.push_back({"ferretkit/README.txt", "ignored"});
  auto set = Assets(storedZip(entries));
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (FileSet{{"SKILL.md", "skill"}, {"agents\\openai.yaml", "yaml"}, {"scripts\\search.mjs", "module"}}));
}

TEST(Assets, RefusesBadArchives) {
  struct Case {
    std::string name;
    std::string zip;
  };
  // The extra entries follow three good ones, so a refusal can only come from what was added.
  auto with = [](std::vector<Entry> extra) {
    std::vector<Entry> all = kThree;
    all.insert(all.end(), extra.begin(), extra.end());
    return storedZip(all);
  };
  const std::string good = storedZip(kThree);
  std::vector<Case> cases = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "x"},
      {"missing entry", storedZip({kThree[0], kThree[1]})},
      {"empty entry", storedZip({kThree[0], kThree[1], {"ferretkit/scripts/search.mjs", ""}})},
      {"duplicate", with({kThree[0]})},
      {"parent step", with({{"ferretkit/../evil", "x"}})},
      {"outside the folder", with({{"other/SKILL.md", "x"}})},
      {"backslash", with({{"ferretkit\\x", "x"}})},
  };
  // A flipped data byte breaks the CRC.
  std::string flipped = good;
  // 30 header bytes plus the 18 of the name lead to the first data byte, where "s" becomes "S"
  // while the sizes still agree.
  flipped[30 + kThree[0].name.size()] ^= 0x20;
  cases.push_back({"bad crc", flipped});
  // An encrypted entry.
  std::string encrypted = good;
  // Byte 6 is the low half of the first local header's flags. The central record still holds 0, so
  // the mismatch between the two causes the refusal.
  encrypted[6] = 1;
  cases.push_back({"encrypted local", encrypted});
  for (const auto& c : cases) EXPECT_FALSE(Assets(c.zip).has_value()) << c.name;
}

TEST(Assets, NoByteFlipCrashesTheReader) {
  const std::string zip = readFile("earlier/ferretkit-v1.zip");
  ASSERT_FALSE(zip.empty());
  auto good = Assets(zip);
  ASSERT_TRUE(good);
  for (size_t i = 0; i < zip.size(); ++i) {
    std::string bad = zip;
    bad[i] = static_cast<char>(bad[i] ^ 0xff);
    auto got = Assets(bad);
    // Only fields nobody reads (times, versions, attributes) may change unseen.
    if (got) EXPECT_EQ(*got, *good) << "offset " << i;
  }
  // A cut archive has no end record in its last 22 bytes, so the prefixes of length 0, 7, 14 and
  // so on must be refused.
  for (size_t n = 0; n < zip.size(); n += 7) EXPECT_FALSE(Assets(zip.substr(0, n)).has_value()) << n;
}

}  // namespace
}  // namespace vq::ferretkit
