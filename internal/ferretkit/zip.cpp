// A strict reader for the small archive of the earlier release: one disk, no
// encryption, no ZIP64, stored or deflated entries whose local and central
// headers agree and whose CRC-32 matches. Anything else is refused.
#include <zlib.h>

#include <cstdint>
#include <set>

#include "internal/ferretkit/skillset.hpp"

namespace vq::ferretkit {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr uint32_t kMaxEntry = 1u << 20;  // far above any skill text
constexpr size_t kMaxEntries = 64;
constexpr std::string_view kFolder = "ferretkit/";

// The three files by their archive names and their keys.
constexpr std::pair<std::string_view, std::string_view> kWanted[] = {
    {"ferretkit/SKILL.md", "SKILL.md"},
    {"ferretkit/agents/openai.yaml", "agents\\openai.yaml"},
    {"ferretkit/scripts/search.mjs", "scripts\\search.mjs"},
};

uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | (static_cast<uint32_t>(u16(b, at + 2)) << 16); }

std::optional<std::string> inflateRaw(std::string_view in, uint32_t size) {
  std::string out(size, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  // One spare byte shows a stream that would inflate to more than declared.
  char spare = 0;
  z.next_out = size ? reinterpret_cast<Bytef*>(out.data()) : reinterpret_cast<Bytef*>(&spare);
  z.avail_out = size ? size : 1;
  int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.total_out == size && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

bool safeName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  if (!name.starts_with(kFolder)) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (part.empty() && end != name.size()) return false;  // "a//b"
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<FileSet> Assets(std::string_view zip) {
  if (zip.size() < kEndSize || zip.size() > (16u << 20)) return std::nullopt;
  // The end record with no archive comment sits exactly at the end.
  const size_t end = zip.size() - kEndSize;
  if (u32(zip, end) != kEndSig) return std::nullopt;
  const uint16_t disk = u16(zip, end + 4), cd_disk = u16(zip, end + 6);
  const uint16_t here = u16(zip, end + 8), total = u16(zip, end + 10);
  const uint32_t cd_size = u32(zip, end + 12), cd_offset = u32(zip, end + 16);
  if (disk != 0 || cd_disk != 0 || here != total || u16(zip, end + 20) != 0) return std::nullopt;
  if (total == 0 || total > kMaxEntries) return std::nullopt;
  if (static_cast<uint64_t>(cd_offset) + cd_size != end) return std::nullopt;

  FileSet out;
  std::set<std::string> seen;
  size_t at = cd_offset;
  uint64_t local_end = 0;  // entries' data must not overlap the directory
  for (uint16_t i = 0; i < total; ++i) {
    if (at + kCentralSize > end || u32(zip, at) != kCentralSig) return std::nullopt;
    const uint16_t flags = u16(zip, at + 8), method = u16(zip, at + 10);
    const uint32_t crc = u32(zip, at + 16), csize = u32(zip, at + 20), usize = u32(zip, at + 24);
    const uint16_t nlen = u16(zip, at + 28), xlen = u16(zip, at + 30), clen = u16(zip, at + 32);
    const uint16_t start_disk = u16(zip, at + 34);
    const uint32_t local = u32(zip, at + 42);
    // Only the UTF-8 name flag and the deflate level bits; no encryption,
    // no data descriptor.
    if ((flags & ~0x0806u) != 0 || start_disk != 0) return std::nullopt;
    if (method != 0 && method != 8) return std::nullopt;
    if (csize == 0xffffffffu || usize == 0xffffffffu || local == 0xffffffffu) return std::nullopt;
    if (usize > kMaxEntry || csize > kMaxEntry) return std::nullopt;
    if (method == 0 && csize != usize) return std::nullopt;
    const size_t next = at + kCentralSize + nlen + xlen + clen;
    if (next > end) return std::nullopt;
    const std::string name(zip.substr(at + kCentralSize, nlen));
    if (!safeName(name) || !seen.insert(name).second) return std::nullopt;

    // The local header must name the same entry the same way.
    if (static_cast<uint64_t>(local) + kLocalSize > cd_offset) return std::nullopt;
    if (u32(zip, local) != kLocalSig || u16(zip, local + 6) != flags || u16(zip, local + 8) != method)
      return std::nullopt;
    if (u32(zip, local + 14) != crc || u32(zip, local + 18) != csize || u32(zip, local + 22) != usize)
      return std::nullopt;
    const uint16_t lnlen = u16(zip, local + 26), lxlen = u16(zip, local + 28);
    if (lnlen != nlen || zip.substr(local + kLocalSize, lnlen) != name) return std::nullopt;
    const uint64_t data = static_cast<uint64_t>(local) + kLocalSize + lnlen + lxlen;
    if (data + csize > cd_offset || local < local_end) return std::nullopt;
    local_end = data + csize;
    at = next;

    if (name.back() == '/') {  // a folder entry
      if (usize != 0 || csize != 0) return std::nullopt;
      continue;
    }
    std::string_view stored = zip.substr(static_cast<size_t>(data), csize);
    std::optional<std::string> bytes;
    if (method == 0) {
      bytes = std::string(stored);
    } else {
      bytes = inflateRaw(stored, usize);
    }
    if (!bytes) return std::nullopt;
    if (crc32(0L, reinterpret_cast<const Bytef*>(bytes->data()), static_cast<uInt>(bytes->size())) != crc)
      return std::nullopt;
    for (const auto& [archived, key] : kWanted) {
      if (name == archived) out.emplace(std::string(key), std::move(*bytes));
    }
  }
  if (at != end) return std::nullopt;
  for (const auto& [archived, key] : kWanted) {
    auto it = out.find(std::string(key));
    if (it == out.end() || it->second.empty()) return std::nullopt;
  }
  return out;
}

}  // namespace vq::ferretkit
