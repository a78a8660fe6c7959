// Test zip archives (stored, deflated, ZIP64) and MSIX manifests.
#pragma once

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/bootstrap/desktop_repair.hpp"
#include "internal/bootstrap/tarball_test.hpp"

namespace vq::bootstrap::testzip {

// With deflate false the data is stored unchanged, as method 0.
struct ZipMember {
  std::string name;
  std::string data;
  bool deflate = true;
};

// These append in little-endian order, low half first: put32 of 0x04034b50 adds the bytes 50 4B 03
// 04.
inline void put16(std::string& b, uint16_t v) { b += static_cast<char>(v & 0xff), b += static_cast<char>(v >> 8); }
inline void put32(std::string& b, uint32_t v) { put16(b, v & 0xffff), put16(b, v >> 16); }
inline void put64(std::string& b, uint64_t v) { put32(b, static_cast<uint32_t>(v)), put32(b, static_cast<uint32_t>(v >> 32)); }

// A zip archive; with zip64 every size and offset goes through the ZIP64 records.
inline std::string zipOf(const std::vector<ZipMember>& members, bool zip64 = false) {
  // out takes the local headers and bodies while cd gathers the directory, which is appended after
  // the last body.
  std::string out, cd;
  for (const auto& m : members) {
    // Negative window bits ask for raw deflate, the form zip uses. The CRC and the uncompressed
    // size come from m.data, not from body.
    const std::string body = m.deflate ? testtar::deflated(m.data, -MAX_WBITS) : m.data;
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
    const uint64_t offset = out.size();
    // The local header keeps the real 32-bit sizes even with zip64; only the directory and end
    // record are written with full fields.
    put32(out, 0x04034b50), put16(out, 20), put16(out, 0), put16(out, m.deflate ? 8 : 0), put32(out, 0);
    put32(out, crc), put32(out, static_cast<uint32_t>(body.size())), put32(out, static_cast<uint32_t>(m.data.size()));
    put16(out, static_cast<uint16_t>(m.name.size())), put16(out, 0);
    out += m.name + body;
    std::string extra;
    // Field 1 with 24 bytes: size, compressed size and offset, eight bytes each. All three are
    // needed because all three directory fields are set to 0xFFFFFFFF below.
    if (zip64) put16(extra, 1), put16(extra, 24), put64(extra, m.data.size()), put64(extra, body.size()), put64(extra, offset);
    put32(cd, 0x02014b50), put16(cd, 45), put16(cd, 45), put16(cd, 0), put16(cd, m.deflate ? 8 : 0), put32(cd, 0);
    put32(cd, crc);
    put32(cd, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(body.size()));
    put32(cd, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(m.data.size()));
    put16(cd, static_cast<uint16_t>(m.name.size())), put16(cd, static_cast<uint16_t>(extra.size())), put16(cd, 0);
    put16(cd, 0), put16(cd, 0), put32(cd, 0), put32(cd, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(offset));
    cd += m.name + extra;
  }
  const uint64_t cdOffset = out.size();
  out += cd;
  if (zip64) {
    const uint64_t rec = out.size();
    // The 44 is the record's length without its first 12 bytes, so the whole record takes 56.
    put32(out, 0x06064b50), put64(out, 44), put16(out, 45), put16(out, 45), put32(out, 0), put32(out, 0);
    put64(out, members.size()), put64(out, members.size()), put64(out, cd.size()), put64(out, cdOffset);
    put32(out, 0x07064b50), put32(out, 0), put64(out, rec), put32(out, 1);
  }
  put32(out, 0x06054b50), put16(out, 0), put16(out, 0);
  // The full values make a reader look for the locator written just before this record.
  put16(out, zip64 ? 0xFFFF : static_cast<uint16_t>(members.size()));
  put16(out, zip64 ? 0xFFFF : static_cast<uint16_t>(members.size()));
  put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(cd.size()));
  put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(cdOffset));
  put16(out, 0);
  return out;
}

// The arguments are pasted in without XML escaping, so a quote or ampersand in them would change
// or break the document.
inline std::string manifest(std::string_view arch = "x64", std::string_view publisher = kDesktopPublisher,
                     std::string_view version = "26.2.0.0") {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<Package xmlns="http://schemas.microsoft.com/appx/manifest/foundation/windows10">
  <Identity Name="OpenAI.Codex" Publisher=")" + std::string(publisher) + R"(" Version=")" + std::string(version) +
         R"(" ProcessorArchitecture=")" + std::string(arch) + R"(" />
</Package>)";
}

}  // namespace vq::bootstrap::testzip
