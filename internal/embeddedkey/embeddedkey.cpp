// The slot image and its record "K1|" + key + "|" + digest, dot-padded.
#include "internal/embeddedkey/embeddedkey.hpp"

#include <cstring>
#include <vector>

#include "internal/base/crypto.hpp"
#include "internal/base/strings.hpp"

// The slot itself: writable, externally visible and kept by the linker, so
// that its bytes stay contiguous in the file where the stamping tooling finds
// them, and read only through a volatile pointer, so that no read is folded
// into the unstamped constant. This is the one place of the file where the
// full markers occur; the code below assembles them at run time from halves.
extern "C" {
__attribute__((used)) char vq_embedded_key_slot[vq::embeddedkey::kSlotBytes + 2] =
    "<<VELTRASQUIMORE-EMBEDDED-KEY-BEGIN>>"
    "................................................................................................................"
    "................................................................................................................"
    "................................................................................................................"
    "................................................................................................................"
    "................................................................"
    "<<VELTRASQUIMORE-EMBEDDED-KEY-END>>"
    "\n";  // and the terminating NUL
}

namespace vq::embeddedkey {

namespace {

constexpr std::string_view kTag = "K1";
// Digest domain: 16 bytes in front of the key.
constexpr std::string_view kDomain = "vq-embedded-key1";
static_assert(kDomain.size() == 16);
static_assert(kVendorPrefix.size() == 9 && kVendorPrefix.back() == '-');

// The markers in halves; joined through a volatile read so that the compiler
// cannot fold them into a second copy of the full text.
constexpr const char* kBeginHalves[] = {"<<VELTRASQUIMORE-EMB", "EDDED-KEY-BEGIN>>"};
constexpr const char* kEndHalves[] = {"<<VELTRASQUIMORE-EMB", "EDDED-KEY-END>>"};

std::string join(const char* const (&halves)[2]) {
  std::string out;
  for (const char* half : halves) {
    const volatile char* p = half;
    while (*p) out += *p++;
  }
  return out;
}

base::Error slotError() { return base::NewError(std::string(kErrEmbeddedKey)); }

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string emptySlot() {
  std::string slot = join(kBeginHalves);
  slot.append(kPayloadBytes, '.');
  slot += join(kEndHalves);
  return slot;
}

bool validKey(std::string_view key) {
  if (!key.starts_with(kVendorPrefix)) return false;
  std::string_view hex = key.substr(kVendorPrefix.size());
  return hex.size() >= 32 && hex.size() <= 128 && hex.size() % 2 == 0 && lowerHex(hex);
}

base::Result<std::string> encode(std::string_view key) {
  if (!validKey(key)) return base::Fail(slotError());
  std::string record = std::string(kTag) + "|" + std::string(key) + "|" +
                       base::Sha256Hex(std::string(kDomain) + std::string(key));
  std::string slot = emptySlot();
  slot.replace(kBeginMarkerBytes, record.size(), record);
  return slot;
}

Slot Decode(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
  const std::string empty = emptySlot();
  if (bytes == empty) return Slot{};
  Slot damaged{"", true, slotError()};
  if (bytes.size() != kSlotBytes || !bytes.starts_with(empty.substr(0, kBeginMarkerBytes)) ||
      !bytes.ends_with(empty.substr(kSlotBytes - kEndMarkerBytes))) {
    return damaged;
  }
  std::string_view payload = bytes.substr(kBeginMarkerBytes, kPayloadBytes);
  while (!payload.empty() && payload.back() == '.') payload.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t bar = payload.find('|', at);
    parts.push_back(payload.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  if (parts.size() != 3 || parts[0] != kTag) return damaged;
  // One comparison with the image the key would give checks the markers,
  // the key's shape, the digest, its spelling and the padding at once.
  auto again = encode(parts[1]);
  if (!again || *again != bytes) return damaged;
  return Slot{std::string(parts[1]), true, base::Error()};
}

std::string SlotBytes() {
  const volatile char* p = vq_embedded_key_slot;
  std::string out(kSlotBytes + 1, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = p[i];
  return out;
}

Slot Current() { return Decode(SlotBytes()); }

}  // namespace vq::embeddedkey
