// The tar reader over zlib and the strict mapping of the platform package.
#include <zlib.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>

#include "internal/base/faultpoint.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/extract.hpp"
#include "internal/bootstrap/fs.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::bootstrap {

namespace {

namespace native = base::path::native;

// A ceiling on the sum of declared entry sizes that holds whatever unpacked size the package
// states.
constexpr int64_t kMaxTotal = 805306368;         // 768 MiB
// Such a body is held in memory whole, so Next compares its declared size with this before it
// allocates the string.
constexpr int64_t kMaxSpecialHeader = 1 << 20;  // PAX records and GNU long names

// One gzip member inflated from the file, then the end: what follows the
// first member is never read.
class gzipStream {
 public:
  // Borrows the file: `f` must stay open and outlive the stream.
  explicit gzipStream(safeio::sys::File& f) : f_(f) {
    // inflateInit2 reads the allocator and input fields, so they must be set before it. Zeros
    // select zlib's own allocator and say that no input is waiting, which makes the first Read
    // fetch from the file.
    std::memset(&z_, 0, sizeof z_);
    // Adding 16 to the window bits makes zlib accept a gzip wrapper and nothing else, so a plain
    // tar fails as a data error at the first inflate.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~gzipStream() {
    if (ok_) inflateEnd(&z_);
  }
  // z_ points to state that inflateEnd frees, so a copy would end the same state twice.
  gzipStream(const gzipStream&) = delete;
  gzipStream& operator=(const gzipStream&) = delete;

  // Up to n bytes; 0 at the end of the member; nullopt on a read or data error.
  std::optional<size_t> Read(char* buf, size_t n) {
    if (!ok_) return std::nullopt;
    // A request for zero bytes must not reach the loop below, which waits for avail_out to change
    // and so needs room to write.
    if (end_ || n == 0) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is a uInt, so a larger request is cut to 1 GiB and simply comes back short.
    z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    const uInt want = z_.avail_out;
    // inflate may use up input, such as the gzip header, without giving output. Looping until at
    // least one byte is out keeps a result of 0 free to mean the end of the member.
    while (z_.avail_out == want) {
      if (z_.avail_in == 0) {
        auto got = f_.Read(in_.data(), in_.size());
        if (!got || *got == 0) return std::nullopt;  // a cut stream
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*got);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // zlib reports the end after the trailer's checksum and length have matched. Bytes written
        // by this same call are still returned below, and the next Read gives 0.
        end_ = true;
        break;
      }
      // Z_BUF_ERROR with the input used up means that inflate wants more, so the loop goes round
      // and refills. With input left it counts as a failure.
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) return std::nullopt;
    }
    return static_cast<size_t>(want - z_.avail_out);
  }

 private:
  safeio::sys::File& f_;
  z_stream z_;
  bool ok_ = false;
  bool end_ = false;
  std::array<char, 65536> in_{};
};

// The decompressed stream cut at `limit` bytes, as a limited reader ends.
class boundedStream {
 public:
  boundedStream(gzipStream& g, int64_t limit) : g_(g), left_(limit) {}
  std::optional<size_t> Read(char* buf, size_t n) {
    // To the tar reader the cut looks like an ordinary end. extractNative asks Exhausted()
    // afterwards to tell the two apart.
    if (left_ <= 0) return size_t{0};
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    auto got = g_.Read(buf, n);
    if (got) left_ -= static_cast<int64_t>(*got);
    return got;
  }
  // Exactly n bytes, or false.
  bool ReadFull(char* buf, size_t n) {
    // A single Read may stop short, for example where the input buffer ran out, so the rest is
    // asked for again. An end before n bytes is a failure.
    while (n > 0) {
      auto got = Read(buf, n);
      if (!got || *got == 0) return false;
      buf += *got;
      n -= *got;
    }
    return true;
  }
  // Also true when the stream ended exactly at the limit, which is why the bound carries one byte
  // more than the slack it grants.
  bool Exhausted() const { return left_ <= 0; }

 private:
  gzipStream& g_;
  int64_t left_;
};

// `size` counts towards the package's total while `data` steers the reading. They differ for
// links, devices, folders and FIFOs, whose data is 0 whatever size they declare.
struct tarEntry {
  std::string name;
  std::string linkname;
  char type = 0;
  int64_t size = 0;  // as declared
  int64_t data = 0;  // bytes of content that follow the header
};

// A header field filled to its last byte has no terminator, so the scan also stops at n: a name of
// exactly 100 bytes is kept whole.
std::string cstring(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

// Reads a header number in either of its two forms. The octal text "00000001750" gives 1000; in
// the binary form the bytes 0x80, zeros, 0x01, 0x00 give 256. nullopt stands for a negative,
// oversized or malformed number.
std::optional<int64_t> numeric(const char* p, size_t n) {
  if (n > 0 && (static_cast<unsigned char>(p[0]) & 0x80)) {
    // Base-256: a positive big-endian number after the marker bit.
    if (static_cast<unsigned char>(p[0]) & 0x40) return std::nullopt;
    uint64_t v = static_cast<unsigned char>(p[0]) & 0x3f;
    for (size_t i = 1; i < n; ++i) {
      // A 12-byte field can hold more than 64 bits. The top byte of v must be clear before the
      // shift, or its bits would be lost and a huge size would come out small.
      if (v > (UINT64_MAX >> 8)) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  std::string_view s(p, n);
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // A blank field counts as zero rather than as an error.
  if (s.empty()) return int64_t{0};
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  // The digits must fill the whole trimmed field: "644x" stops at the x and is refused.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The sum covers the 512-byte header with its own checksum field, bytes 148 to 155, counted as
// eight spaces. Both sums are kept because some old tar writers added the bytes as signed chars;
// they agree while every byte is below 128.
bool validChecksum(const char* blk) {
  auto want = numeric(blk + 148, 8);
  if (!want) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (int i = 0; i < 512; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : blk[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *want == unsignedSum || *want == signedSum;
}

// PAX records "<len> <key>=<value>\n"; only path, linkpath and size matter.
bool parsePAX(std::string_view recs, std::optional<std::string>& path, std::optional<std::string>& link,
              std::optional<int64_t>& size) {
  while (!recs.empty()) {
    size_t sp = recs.find(' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    size_t len = 0;
    auto [end, ec] = std::from_chars(recs.data(), recs.data() + sp, len);
    // The length counts its own digits, the space and the newline: "12 path=a/b\n" is 12 bytes
    // long, with sp = 2 and 9 bytes of record. A length of sp + 1 or less would leave no record or
    // wrap the subtraction below, and one past the buffer would claim bytes that are not there.
    if (ec != std::errc() || end != recs.data() + sp || len <= sp + 1 || len > recs.size()) return false;
    std::string_view rec = recs.substr(sp + 1, len - sp - 1);
    recs.remove_prefix(len);
    if (rec.empty() || rec.back() != '\n') return false;
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    // A later record for the same key replaces the earlier one. Keys other than these three pass
    // without effect.
    if (key == "path") path = std::string(value);
    if (key == "linkpath") link = std::string(value);
    if (key == "size") {
      int64_t n = 0;
      auto [e2, ec2] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec2 != std::errc() || e2 != value.data() + value.size() || n < 0) return false;
      size = n;
    }
  }
  return true;
}

// Hard link, symbolic link, character device, block device, folder and FIFO: no content follows
// these headers, even when they declare a size.
bool headerOnly(char type) { return type >= '1' && type <= '6'; }

// The entries of a tar stream, the PAX and GNU long-name headers folded into
// the entry they describe, as Go's archive/tar reads them.
class tarReader {
 public:
  explicit tarReader(boundedStream& s) : s_(s) {}

  // The next entry, nullopt at the end; false on a malformed stream.
  bool Next(std::optional<tarEntry>& out) {
    out.reset();
    // Whatever the caller left unread of the last entry, and its padding, goes first; otherwise
    // content bytes would be parsed as a header.
    if (!Skip(pending_)) return false;
    pending_ = 0;
    std::optional<std::string> paxPath, paxLink, longName, longLink;
    std::optional<int64_t> paxSize;
    for (;;) {
      std::array<char, 512> blk;
      // A plain Read comes before ReadFull so that an end at a block boundary (0 bytes) differs
      // from a block cut in the middle, which is refused below.
      auto got = s_.Read(blk.data(), blk.size());
      if (!got) return false;
      if (*got == 0) return true;  // the stream ended at a block boundary
      if (*got < blk.size() && !s_.ReadFull(blk.data() + *got, blk.size() - *got)) return false;
      // A zero block opens the end marker. A second zero block or the end of the stream completes
      // it; a zero block followed by other data is malformed.
      if (std::all_of(blk.begin(), blk.end(), [](char c) { return c == 0; })) {
        std::array<char, 512> second;
        auto more = s_.Read(second.data(), second.size());
        if (!more) return false;
        if (*more == 0) return true;
        if (*more < second.size() && !s_.ReadFull(second.data() + *more, second.size() - *more)) return false;
        return std::all_of(second.begin(), second.end(), [](char c) { return c == 0; });
      }
      if (!validChecksum(blk.data())) return false;
      auto size = numeric(blk.data() + 124, 12);
      if (!size) return false;
      const char type = blk[156];
      // The literal is split because "\000" would be read as one octal escape. GNU headers carry
      // another magic, so their bytes at 345 are not taken for a name prefix.
      const bool ustar = std::memcmp(blk.data() + 257, "ustar\0" "00", 8) == 0;
      if (type == 'x' || type == 'L' || type == 'K') {
        if (*size > kMaxSpecialHeader) return false;
        std::string body(static_cast<size_t>(*size), '\0');
        if (!s_.ReadFull(body.data(), body.size()) || !Skip(Pad(*size))) return false;
        if (type == 'x') {
          if (!parsePAX(body, paxPath, paxLink, paxSize)) return false;
        } else {
          (type == 'L' ? longName : longLink) = cstring(body.data(), body.size());
        }
        // The values wait in the locals above for the next ordinary header. Special headers are
        // not handed out, so the caller's entry limit does not count them.
        continue;
      }
      tarEntry e;
      e.type = type;
      e.name = cstring(blk.data(), 100);
      if (ustar) {
        std::string prefix = cstring(blk.data() + 345, 155);
        if (!prefix.empty()) e.name = prefix + "/" + e.name;
      }
      e.linkname = cstring(blk.data() + 157, 100);
      e.size = *size;
      // The order of these lines sets the precedence: PAX wins over a GNU long name, which wins
      // over the fixed header field.
      if (longName) e.name = *longName;
      if (longLink) e.linkname = *longLink;
      if (paxPath) e.name = *paxPath;
      if (paxLink) e.linkname = *paxLink;
      if (paxSize) e.size = *paxSize;
      // Old archives leave the type as NUL and mark a folder by a trailing slash alone. This runs
      // after the long names are applied, as the slash may be in one of them.
      if (e.type == '\0') e.type = e.name.ends_with('/') ? '5' : '0';
      e.data = headerOnly(e.type) ? 0 : e.size;
      // Content is padded to whole blocks: 1000 bytes take 24 of padding, so 1024 are pending; 512
      // bytes take none.
      pending_ = e.data + Pad(e.data);
      out = std::move(e);
      return true;
    }
  }

  // Up to n bytes of the current entry's content.
  std::optional<size_t> ReadData(char* buf, size_t n, int64_t& left) {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
    auto got = s_.Read(buf, n);
    if (got) {
      left -= static_cast<int64_t>(*got);
      // Lowering pending_ together with `left` leaves just the unread content and the padding for
      // the next call of Next to skip.
      pending_ -= static_cast<int64_t>(*got);
    }
    return got;
  }

 private:
  static int64_t Pad(int64_t n) { return (512 - n % 512) % 512; }
  bool Skip(int64_t n) {
    std::array<char, 16384> buf;
    while (n > 0) {
      auto got = s_.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(n, buf.size())));
      if (!got || *got == 0) return false;
      n -= static_cast<int64_t>(*got);
    }
    return true;
  }

  boundedStream& s_;
  int64_t pending_ = 0;
};

bool reservedDeviceName(std::string_view element) {
  // Windows reserves these names with an extension too, so the part before the first dot decides:
  // "nul.tar.gz" is refused, while "COM10.txt" has a five-letter stem and passes.
  std::string stem = base::ToUpperAscii(element.substr(0, element.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// Where a member goes inside the stage: the relative slash name, "" for a
// skipped folder, nullopt when refused.
std::optional<std::string> mapMember(const std::string& name, bool folder, const cliPackage& pkg) {
  const std::string native = "package/vendor/" + pkg.targetTriple + "/";
  // The size test leaves out the bare prefix, which has nothing to name inside the stage.
  if (name.size() > native.size() && name.starts_with(native)) return name.substr(native.size());
  if (!folder && name == "package/package.json") return std::string("npm-package.json");
  if (!folder && name == "package/README.md") return std::string("README.md");
  if (folder && (name == "package" || name == "package/vendor" || name == native.substr(0, native.size() - 1))) {
    return std::string();
  }
  return std::nullopt;
}

std::string toNative(std::string_view stage, const std::string& rel) {
  std::string r = rel;
  if (base::path::kSeparator != '/') std::replace(r.begin(), r.end(), '/', base::path::kSeparator);
  return native::Join(stage, r);
}

base::Error regularFileOfOneByte(const std::string& path) {
  auto st = safeio::sys::Lstat(path, false);
  if (!st || !*st || !(*st)->regular || (*st)->size < 1) return ErrBootstrapIntegrity();
  return {};
}

}  // namespace

bool archivePath(std::string_view name) {
  if (name.empty() || name.size() > 240 || name.starts_with('/')) return false;
  // The explicit length keeps the NUL in the set; without it the view would end after the colon.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  // A name that cleaning would change, such as "a//b" or "a/./b", is refused rather than repaired.
  if (base::path::posix::Clean(name) != name) return false;
  for (const auto& element : base::Split(name, "/")) {
    if (element.empty() || element == "." || element == "..") return false;
    // Windows drops trailing dots and spaces, so "name." would land on the same file as "name".
    if (element.back() == '.' || element.back() == ' ') return false;
    for (unsigned char c : element) {
      if (c < 32 || std::string_view("<>|?*\"").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    if (reservedDeviceName(element)) return false;
  }
  return true;
}

bool inside(std::string_view base, std::string_view path) {
  auto rel = native::Rel(base, path);
  if (!rel) return false;
  // The separator matters: a child named "..x" gives a relative path that starts with two dots but
  // does not leave the base.
  const std::string up = std::string("..") + base::path::kSeparator;
  return *rel != "." && *rel != ".." && !rel->starts_with(up) && !native::IsAbs(*rel);
}

base::Error extractNative(const base::Context& ctx, std::string_view archive, std::string_view stageIn,
                          const cliPackage& pkg, std::string_view registry) {
  const std::string stage(stageIn);
  if (validate(pkg, registry) || safeio::CheckPath(archive) || safeio::CheckPath(stage)) {
    return ErrBootstrapIntegrity();
  }
  // The system's error stays behind the outcome, on record.
  auto failed = [&](const base::Error& sentinel, const base::Error& cause) {
    return causedBy(ctx, sentinel, "bootstrap.extract", cause);
  };
  auto empty = fs::emptyDir(stage);
  if (!empty) return failed(ErrBootstrapIntegrity(), empty.error());
  if (!*empty) return ErrBootstrapIntegrity();

  auto file = safeio::sys::File::OpenRead(std::string(archive));
  if (!file) return failed(ErrBootstrapDownload(), file.error());
  gzipStream gz(*file);
  // Bounds everything inflated, including headers, padding and skipped data, not just the content
  // of the files.
  boundedStream stream(gz, pkg.unpackedSize + kStreamSlack);
  tarReader tar(stream);

  std::set<std::string> seen;
  int64_t total = 0;
  int entries = 0;
  std::array<char, 65536> buf;
  for (;;) {
    // Checked once per entry, so a cancellation during a large file takes effect after that file.
    if (ctx.Err()) return ErrBootstrapCanceled();
    std::optional<tarEntry> entry;
    if (!tar.Next(entry)) return ErrBootstrapIntegrity();
    if (!entry) break;
    if (++entries > kMaxArchiveEntries) return ErrBootstrapIntegrity();
    std::string name = entry->name;
    // Folder names usually end in a slash, which archivePath would refuse.
    if (name.ends_with('/')) name.pop_back();
    if (!archivePath(name)) return ErrBootstrapIntegrity();
    const bool folder = entry->type == '5';
    if ((entry->type != '0' && !folder) || !entry->linkname.empty()) return ErrBootstrapIntegrity();
    // Windows folders ignore case, so names that differ in ASCII case alone would land on one
    // file.
    if (!seen.insert(base::ToLowerAscii(name)).second) return ErrBootstrapIntegrity();
    if (entry->size > kMaxEntrySize) return ErrBootstrapIntegrity();
    // The declared size is added even for a folder, and before any byte is written, so an
    // oversized archive stops at its header.
    total += entry->size;
    if (total > pkg.unpackedSize || total > kMaxTotal) return ErrBootstrapIntegrity();
    auto mapped = mapMember(name, folder, pkg);
    if (!mapped) return ErrBootstrapIntegrity();
    if (mapped->empty()) continue;
    // The name inside the stage is checked again on its own, since mapping has cut or replaced its
    // prefix.
    if (!archivePath(*mapped)) return ErrBootstrapIntegrity();
    const std::string target = toNative(stage, *mapped);
    if (!inside(stage, target) || safeio::CheckPath(target)) return ErrBootstrapIntegrity();
    if (folder) {
      if (base::Error e = fs::makeDirs(target)) return failed(ErrBootstrapInstall(), e);
      continue;
    }
    // A tar may list a file without listing its folder first.
    if (base::Error e = fs::makeDirs(native::Dir(target))) return failed(ErrBootstrapInstall(), e);
    // Two different members can map to one place: README.md from the package root and README.md in
    // the native folder. `seen` does not catch that, but the exclusive create does.
    auto out = safeio::sys::File::CreateExclusive(target);
    if (!out) return failed(ErrBootstrapIntegrity(), out.error());
    int64_t left = entry->data;
    while (left > 0) {
      auto got = tar.ReadData(buf.data(), buf.size(), left);
      if (!got || *got == 0) return ErrBootstrapInstall();
      if (base::Error e = out->WriteAll(std::string_view(buf.data(), *got))) return failed(ErrBootstrapInstall(), e);
    }
    base::Error flushed = base::FaultPoint("bootstrap.extract.flush");
    if (!flushed) flushed = out->Sync();
    // Close runs whether or not the flush failed, and the first error is the one kept.
    if (base::Error closed = out->Close(); !flushed) flushed = closed;
    if (flushed) return failed(ErrBootstrapInstall(), flushed);
  }
  // The rest of the stream must end cleanly (gzip checksum and length) below the bound.
  for (;;) {
    // The tar can end before the gzip member does. Reading on to the end makes zlib reach and
    // verify the trailer.
    auto got = stream.Read(buf.data(), buf.size());
    if (!got) return ErrBootstrapIntegrity();
    if (*got == 0) break;
  }
  // An unstated size has already served as the upper bound in the loop; a stated one must be met
  // to the byte.
  if (stream.Exhausted() || (pkg.unpackedSizeStated && total != pkg.unpackedSize)) return ErrBootstrapIntegrity();

  for (const char* required : {"bin/codex.exe", "codex-package.json", "npm-package.json"}) {
    if (base::Error e = regularFileOfOneByte(toNative(stage, required))) return e;
  }
  auto manifest = safeio::ReadLimit(toNative(stage, "npm-package.json"), safeio::kDefaultLimit);
  if (!manifest) return failed(ErrBootstrapIntegrity(), manifest.error());
  if (!manifest->exists) return ErrBootstrapIntegrity();
  auto doc = base::ParseJson(manifest->bytes);
  if (!doc || !doc->IsObject()) return ErrBootstrapIntegrity();
  const base::JsonValue* name = doc->Find("name");
  const base::JsonValue* version = doc->Find("version");
  // The version carries the platform: for 0.170.0 on x64 the manifest must say
  // "0.170.0-win32-x64".
  if (!name || !name->IsString() || name->string != "@openai/codex" || !version || !version->IsString() ||
      version->string != pkg.version + "-" + platformTag(pkg.architecture)) {
    return ErrBootstrapIntegrity();
  }
  return {};
}

}  // namespace vq::bootstrap
