/*
 * Reads a zip archive through positioned reads instead of loading it whole. zipDirectory finds the
 * end record in the file's tail, moves to the ZIP64 record when a field is full, and walks the
 * central directory through a cursor. zipRead takes one of the resulting entries, finds where its
 * data starts from the local header, and copies or inflates it before comparing size and CRC-32.
 * Nothing is kept between calls, so both need the same file, and offsets from the archive are
 * compared with its size before use.
 */
#include "internal/bootstrap/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace vq::bootstrap {

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;

// Zip fields are little-endian. Going through unsigned char keeps bytes of 0x80 and above from
// being sign-extended; the bytes 50 4B give 0x4B50. The caller must make sure that at + 1 lies
// inside b.
uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | (static_cast<uint32_t>(u16(b, at + 2)) << 16); }
uint64_t u64(std::string_view b, size_t at) { return u32(b, at) | (static_cast<uint64_t>(u32(b, at + 4)) << 32); }

base::Error bad(std::string_view what) { return base::NewError("zip: " + std::string(what)); }

// Loops because one ReadAt may return fewer bytes than asked. The result is exactly n bytes or an
// error; a read of zero bytes counts as the end of the file.
base::Result<std::string> readAt(safeio::sys::File& f, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = f.ReadAt(offset + got, out.data() + got, n - got);
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail(bad("unexpected end of file"));
    got += *r;
  }
  return out;
}

// Sequential reads of the central directory through a buffer.
class cursor {
 public:
  // offset must not exceed end, or the unsigned end_ - pos_ in Take would wrap; zipDirectory
  // checks the range first.
  cursor(safeio::sys::File& f, uint64_t offset, uint64_t end) : f_(f), pos_(offset), end_(end) {}
  base::Result<std::string> Take(size_t n) {
    if (n > end_ - pos_) return base::Fail(bad("central directory cut short"));
    while (buf_.size() - at_ < n) {
      // Dropping the consumed bytes first keeps the buffer below n bytes plus one chunk of at most
      // 1 MiB. The check above means filled_() is still below end_ here, so each chunk has at
      // least one byte and the loop ends.
      buf_.erase(0, at_);
      at_ = 0;
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(end_ - filled_(), 1u << 20));
      auto more = readAt(f_, filled_(), chunk);
      if (!more) return more;
      buf_ += *more;
    }
    std::string out = buf_.substr(at_, n);
    at_ += n;
    pos_ += n;
    return out;
  }

 private:
  // File offset of the first byte not yet buffered: with pos_ at 1000 and 200 unread bytes in the
  // buffer, the next read starts at 1200.
  uint64_t filled_() const { return pos_ + (buf_.size() - at_); }
  safeio::sys::File& f_;
  uint64_t pos_;
  uint64_t end_;
  std::string buf_;
  size_t at_ = 0;
};

}  // namespace

base::Result<std::vector<zipEntry>> zipDirectory(safeio::sys::File& f, uint64_t maxEntries) {
  auto st = f.Fstat();
  if (!st) return base::Fail(st.error());
  const uint64_t size = st->size;
  if (size < kEndSize) return base::Fail(bad("not a zip file"));
  // The end record is 22 bytes plus a comment of at most 65535, so it has to start within the last
  // 65557 bytes.
  const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + 65535));
  auto tail = readAt(f, size - tailSize, tailSize);
  if (!tail) return base::Fail(tail.error());
  size_t end = std::string::npos;
  // Searches backwards from the last place where a whole record fits. A match counts only if its
  // comment length reaches exactly to the end of the file, which rules out most signature bytes
  // that merely occur in data.
  for (size_t i = tailSize - kEndSize + 1; i-- > 0;) {
    if (u32(*tail, i) == kEndSig && i + kEndSize + u16(*tail, i + 20) == tailSize) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) return base::Fail(bad("no end of central directory"));
  const uint64_t endOffset = size - tailSize + end;
  uint64_t entries = u16(*tail, end + 10);
  uint64_t cdSize = u32(*tail, end + 12);
  uint64_t cdOffset = u32(*tail, end + 16);
  if (u16(*tail, end + 4) != 0 || u16(*tail, end + 6) != 0 || u16(*tail, end + 8) != u16(*tail, end + 10)) {
    return base::Fail(bad("multi-disk archive"));
  }
  // A full field says that the real value is in the ZIP64 record. Its 20-byte locator sits
  // directly before the end record, with the record's offset at byte 8. All three values are then
  // replaced, even if only one was full.
  if (entries == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
    if (endOffset < 20) return base::Fail(bad("no ZIP64 locator"));
    auto loc = readAt(f, endOffset - 20, 20);
    if (!loc) return base::Fail(loc.error());
    if (u32(*loc, 0) != kLocator64Sig) return base::Fail(bad("no ZIP64 locator"));
    const uint64_t rec = u64(*loc, 8);
    // Written as a subtraction because rec + 56 could overflow for a rec near the top of the
    // 64-bit range.
    if (rec > size || size - rec < 56) return base::Fail(bad("ZIP64 end record out of range"));
    auto e64 = readAt(f, rec, 56);
    if (!e64) return base::Fail(e64.error());
    if (u32(*e64, 0) != kEnd64Sig) return base::Fail(bad("bad ZIP64 end record"));
    entries = u64(*e64, 32);
    cdSize = u64(*e64, 40);
    cdOffset = u64(*e64, 48);
  }
  // Has to come before the reserve below, which would otherwise allocate for whatever count the
  // archive declares.
  if (entries > maxEntries) return base::Fail(bad("too many entries"));
  if (cdOffset > size || cdSize > size - cdOffset) return base::Fail(bad("central directory out of range"));

  std::vector<zipEntry> out;
  out.reserve(static_cast<size_t>(entries));
  cursor c(f, cdOffset, cdOffset + cdSize);
  for (uint64_t i = 0; i < entries; ++i) {
    auto h = c.Take(kCentralSize);
    if (!h) return base::Fail(h.error());
    if (u32(*h, 0) != kCentralSig) return base::Fail(bad("bad central header"));
    zipEntry e;
    e.flags = u16(*h, 8);
    e.method = u16(*h, 10);
    e.crc = u32(*h, 16);
    e.compressedSize = u32(*h, 20);
    e.size = u32(*h, 24);
    e.localOffset = u32(*h, 42);
    auto name = c.Take(u16(*h, 28));
    // A failure is handed down the chain, so testing comment covers all three reads. The entry
    // comment is not used but must be taken to bring the cursor to the next header.
    auto extra = name ? c.Take(u16(*h, 30)) : name;
    auto comment = extra ? c.Take(u16(*h, 32)) : extra;
    if (!comment) return base::Fail(comment.error());
    e.name = std::move(*name);
    // The ZIP64 field holds, in this order, the values whose 32-bit field is full.
    for (size_t at = 0; at + 4 <= extra->size();) {
      const uint16_t id = u16(*extra, at), len = u16(*extra, at + 2);
      if (at + 4 + len > extra->size()) return base::Fail(bad("bad extra field"));
      if (id == 0x0001) {
        size_t p = at + 4;
        // If size is full and compressedSize is 500, the first eight bytes go to size,
        // compressedSize is passed over without moving p, and a full localOffset takes the next
        // eight.
        for (uint64_t* v : {&e.size, &e.compressedSize, &e.localOffset}) {
          if (*v != 0xFFFFFFFF) continue;
          if (p + 8 > at + 4 + len) return base::Fail(bad("bad ZIP64 field"));
          *v = u64(*extra, p);
          p += 8;
        }
      }
      at += 4 + len;
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::string> zipRead(safeio::sys::File& f, const zipEntry& e, size_t limit) {
  if (e.flags & 1) return base::Fail(bad("encrypted entry"));
  if (e.method != 0 && e.method != 8) return base::Fail(bad("unsupported method"));
  auto st = f.Fstat();
  if (!st) return base::Fail(st.error());
  if (e.localOffset > st->size || st->size - e.localOffset < kLocalSize) return base::Fail(bad("entry out of range"));
  auto local = readAt(f, e.localOffset, kLocalSize);
  if (!local) return base::Fail(local.error());
  if (u32(*local, 0) != kLocalSig) return base::Fail(bad("bad local header"));
  // Uses the name and extra lengths of the local header, since its extra field may differ from the
  // directory's. With localOffset 100, a 5-byte name and no extra field, the data starts at 135.
  const uint64_t data = e.localOffset + kLocalSize + u16(*local, 26) + u16(*local, 28);
  if (data > st->size || e.compressedSize > st->size - data) return base::Fail(bad("entry out of range"));

  std::string out;
  if (e.method == 0) {
    // One byte above the limit is enough to fail the limit test below without reading the rest of
    // a large entry.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(e.compressedSize, limit + 1));
    auto bytes = readAt(f, data, n);
    if (!bytes) return base::Fail(bytes.error());
    out = std::move(*bytes);
  } else {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // Negative window bits select raw deflate, because zip entries carry no zlib header or
    // trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return base::Fail(bad("inflate init"));
    uint64_t left = e.compressedSize;
    uint64_t pos = data;
    std::string in;
    std::string chunk(65536, '\0');
    int rc = Z_OK;
    // The limit is tested between chunks, so out can pass it by at most one 64 KiB chunk before
    // the loop stops.
    while (rc != Z_STREAM_END && out.size() <= limit) {
      if (z.avail_in == 0) {
        if (left == 0) break;
        auto more = readAt(f, pos, static_cast<size_t>(std::min<uint64_t>(left, 65536)));
        if (!more) {
          inflateEnd(&z);
          return base::Fail(more.error());
        }
        in = std::move(*more);
        pos += in.size();
        left -= in.size();
        // zlib keeps this pointer across calls, so in is replaced only once avail_in has dropped
        // to 0.
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
      }
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&z);
        return base::Fail(bad("bad deflate data"));
      }
      out.append(chunk.data(), chunk.size() - z.avail_out);
    }
    inflateEnd(&z);
    // Output above the limit also leaves the loop without Z_STREAM_END; the size test here lets
    // that case reach the limit error below.
    if (out.size() <= limit && rc != Z_STREAM_END) return base::Fail(bad("deflate data cut short"));
  }
  if (out.size() > limit) return base::Fail(bad("entry above the limit"));
  if (out.size() != e.size) return base::Fail(bad("size differs from the directory"));
  if (crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != e.crc) {
    return base::Fail(bad("checksum error"));
  }
  return out;
}

}  // namespace vq::bootstrap
