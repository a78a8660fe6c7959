// Test tarballs in the real win32-x64 layout of the client's npm package:
// ustar regular files only, with PAX and GNU long-name variants.
#pragma once

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/bootstrap/package_source.hpp"

namespace vq::bootstrap::testtar {

enum class LongName { kNone, kPax, kGnu };

struct Member {
  Member(std::string n, std::string d, char t = '0', std::string l = "", LongName ln = LongName::kNone)
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)), longName(ln) {}
  std::string name;
  std::string data;
  char type;
  std::string link;
  LongName longName;
};

// Gives width - 1 octal digits and a closing NUL, filled from the right: octal(8, 4) is "010" and
// the NUL. Higher digits that don't fit are dropped.
inline std::string octal(uint64_t v, size_t width) {
  std::string s(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && v;) {
    s[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  return s + '\0';
}

inline std::string header(const std::string& name, size_t size, char type, const std::string& link) {
  std::string h(512, '\0');
  // The name field holds 100 bytes and a longer name is cut, so such members need one of the
  // LongName forms.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 8);
  std::memcpy(h.data() + 108, "0000000", 8);
  std::memcpy(h.data() + 116, "0000000", 8);
  std::string sz = octal(size, 12);
  std::memcpy(h.data() + 124, sz.data(), 12);
  std::memcpy(h.data() + 136, "00000000000", 12);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  // The literal is split because "\000" would be read as a single escape; joined, the parts give
  // the magic, its NUL and version "00".
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The checksum is summed with its own field as eight spaces. The largest sum, 512 * 255 =
  // 130560, is 377000 in octal and fits the six digits.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string ck = octal(sum, 7);
  std::memcpy(h.data() + 148, ck.data(), 7);
  h[155] = ' ';
  return h;
}

inline void padded(std::string& out, const std::string& data) {
  out += data;
  // 700 bytes get 324 zeros to reach 1024; the outer modulo keeps empty data and full blocks
  // without padding.
  out.append((512 - data.size() % 512) % 512, '\0');
}

inline std::string tarOf(const std::vector<Member>& members) {
  std::string out;
  for (const auto& m : members) {
    std::string name = m.name;
    if (m.longName == LongName::kPax) {
      std::string rec = " path=" + m.name + "\n";
      std::string len;
      // A PAX record's length counts its own digits. For a 91-byte name rec has 98 bytes: d = 1
      // gives 99 and d = 2 gives 100, both too long for d, and d = 3 gives 101, which fits.
      for (size_t d = 1; d < 8; ++d) {
        len = std::to_string(rec.size() + d);
        if (len.size() == d) break;
      }
      std::string records = len + rec;
      out += header("PaxHeaders/x", records.size(), 'x', "");
      padded(out, records);
      // A reader that ignores the long-name record sees this name instead, so the mistake shows.
      name = "short-pax-name";
    } else if (m.longName == LongName::kGnu) {
      // The size includes the NUL that ends the stored name.
      out += header("././@LongLink", m.name.size() + 1, 'L', "");
      padded(out, m.name + '\0');
      name = "short-gnu-name";
    }
    out += header(name, m.data.size(), m.type, m.link);
    padded(out, m.data);
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

// Deflated bytes: a gzip member with the default window bits + 16, raw
// deflate with negative ones.
inline std::string deflated(std::string_view raw, int windowBits) {
  z_stream z;
  // Null allocator fields make zlib use its own.
  std::memset(&z, 0, sizeof z);
  deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // Sized so that one deflate call with Z_FINISH can take all the input; the string is then cut to
  // total_out.
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string gzipOf(std::string_view raw) { return deflated(raw, 16 + MAX_WBITS); }

constexpr const char* kNative = "package/vendor/x86_64-pc-windows-msvc/";

// The platform package of `version` with `exe` as bin/codex.exe.
inline std::vector<Member> realLayout(const std::string& version, const std::string& exe) {
  const std::string n = kNative;
  return {
      {"package/package.json", R"({"name":"@openai/codex","version":")" + version + R"(-win32-x64","os":["win32"]})"},
      {"package/README.md", "# Codex CLI\n"},
      {n + "bin/codex.exe", exe},
      {n + "codex-package.json", R"({"name":"codex","bin":"bin/codex.exe"})"},
      {n + "codex-path/rg.exe", "MZ rg stand-in"},
      {n + "codex-resources/licenses.txt", "licenses\n"},
  };
}

// Counts member data only, without headers, padding or long-name records; packageFor gives this
// sum as the unpacked size.
inline int64_t totalSize(const std::vector<Member>& members) {
  int64_t t = 0;
  for (const auto& m : members) t += static_cast<int64_t>(m.data.size());
  return t;
}

inline cliPackage packageFor(const std::string& version, const std::vector<Member>& members,
                             std::string_view registry, const std::string& integrity) {
  cliPackage p;
  p.version = version;
  p.architecture = "amd64";
  p.targetTriple = "x86_64-pc-windows-msvc";
  p.tarballURL = std::string(registry) + "/@openai/codex/-/codex-" + version + "-win32-x64.tgz";
  p.integrity = integrity;
  p.unpackedSize = totalSize(members);
  return p;
}

}  // namespace vq::bootstrap::testtar
