// The one reader of executable-image (PE) headers. Every read is positional
// and must lie wholly inside the file, so a header offset that points past
// the end is refused instead of read short.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace vq::platform {

// Fills exactly `n` bytes read at `offset`, or fails.
using ReadAtFunc = std::function<base::Error(uint64_t offset, char* out, size_t n)>;

inline constexpr uint16_t kImageFileExecutable = 0x0002;
inline constexpr uint16_t kImageFileDll = 0x2000;
inline constexpr uint16_t kImageMagic32 = 0x10B;
inline constexpr uint16_t kImageMagic64 = 0x20B;
inline constexpr uint16_t kSubsystemGui = 2;
inline constexpr uint16_t kSubsystemConsole = 3;

struct PeHeaders {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t magic = 0;  // kImageMagic32 or kImageMagic64
  uint16_t subsystem = 0;
};

// The headers of a file of `size` bytes: "MZ", the PE offset (at 60, at least
// 64), the "PE\0\0" signature, an optional header of at least 70 bytes that
// fits the file, and its magic with the minimal size of its form (224 for
// 32-bit, 240 for 64-bit). The context is checked before and after each read
// and its error returned as it is; other failures are plain texts.
base::Result<PeHeaders> ReadPeHeaders(const base::Context& ctx, const ReadAtFunc& read, uint64_t size);

// An executable image, not a DLL, for the Windows console subsystem.
bool ConsoleExecutable(const PeHeaders& h);

}  // namespace vq::platform
