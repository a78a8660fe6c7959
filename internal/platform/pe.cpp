/*
 * Reads the few header fields needed to classify an executable image, through a caller's
 * positional read function. ReadPeHeaders walks from the MZ header to the PE header to the
 * optional header, checking each offset before following it, and ConsoleExecutable judges the
 * result.
 */
#include "internal/platform/pe.hpp"

#include <array>
#include <string>

namespace vq::platform {

namespace {

uint16_t u16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

// The cast comes before the shift, since a promoted int would overflow for a high half of 0x8000
// or more.
uint32_t u32(const char* p) { return u16(p) | (static_cast<uint32_t>(u16(p + 2)) << 16); }

}  // namespace

base::Result<PeHeaders> ReadPeHeaders(const base::Context& ctx, const ReadAtFunc& read, uint64_t size) {
  auto at = [&](uint64_t offset, char* out, size_t n) -> base::Error {
    if (base::Error e = ctx.Err()) return e;
    // Testing offset first keeps the subtraction from wrapping. With size 100 and offset 90, a
    // 24-byte read fails because only 10 bytes remain.
    if (offset > size || n > size - offset) return base::NewError("pe: header outside the file");
    if (base::Error e = read(offset, out, n)) return e;
    return ctx.Err();
  };
  std::array<char, 64> dos{};
  if (base::Error e = at(0, dos.data(), dos.size())) return base::Fail(e);
  if (dos[0] != 'M' || dos[1] != 'Z') return base::Fail("pe: no MZ signature");
  const uint64_t pe = u32(dos.data() + 60);
  if (pe < 64) return base::Fail("pe: header offset inside the MZ header");

  std::array<char, 24> file{};
  if (base::Error e = at(pe, file.data(), file.size())) return base::Fail(e);
  if (file[0] != 'P' || file[1] != 'E' || file[2] != 0 || file[3] != 0) return base::Fail("pe: no PE signature");
  PeHeaders h;
  h.machine = u16(file.data() + 4);
  h.characteristics = u16(file.data() + 22);
  const uint64_t optional_size = u16(file.data() + 20);
  // Held in 64 bits, so a 32-bit header offset near its maximum cannot wrap.
  const uint64_t optional_at = pe + file.size();
  if (optional_size < 70 || optional_at > size || optional_size > size - optional_at) {
    return base::Fail("pe: optional header missing or outside the file");
  }

  std::array<char, 70> opt{};
  if (base::Error e = at(optional_at, opt.data(), opt.size())) return base::Fail(e);
  h.magic = u16(opt.data());
  if (!(h.magic == kImageMagic32 && optional_size >= 224) && !(h.magic == kImageMagic64 && optional_size >= 240)) {
    return base::Fail("pe: unknown optional header form");
  }
  h.subsystem = u16(opt.data() + 68);
  return h;
}

// With subsystem 3, characteristics 0x0022 pass, while 0x2022 fail on the DLL bit.
bool ConsoleExecutable(const PeHeaders& h) {
  return (h.characteristics & kImageFileDll) == 0 && (h.characteristics & kImageFileExecutable) != 0 &&
         h.subsystem == kSubsystemConsole;
}

}  // namespace vq::platform
