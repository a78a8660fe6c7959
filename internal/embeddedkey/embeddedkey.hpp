// The key slot that the maker stamps into each customer's copy of the program
// file: a fixed 584-byte image (begin marker, 512-byte payload, end marker) in
// the program's writable data, followed by a line feed. The program only reads
// it; the stamping tooling overwrites the 584 bytes found at the begin marker.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace vq::embeddedkey {

inline constexpr size_t kBeginMarkerBytes = 37;
inline constexpr size_t kPayloadBytes = 512;
inline constexpr size_t kEndMarkerBytes = 35;
inline constexpr size_t kSlotBytes = kBeginMarkerBytes + kPayloadBytes + kEndMarkerBytes;  // 584

// The prefix every customer key begins with.
inline constexpr std::string_view kVendorPrefix = "vqk-live-";

inline constexpr std::string_view kErrEmbeddedKey =
    "E_EMBEDDED_KEY: configuração interna inválida; baixe novamente seu instalador";

// The unstamped image: begin marker, 512 dots, end marker.
std::string emptySlot();
// The vendor prefix, then 32 to 128 lowercase hexadecimal digits, an even count.
bool validKey(std::string_view key);
// The stamped image of a valid key; E_EMBEDDED_KEY for any other text.
base::Result<std::string> encode(std::string_view key);

// What a slot holds, one of three outcomes: unstamped (no key, not stamped,
// no error); stamped and intact (the key, stamped); anything else (no key,
// stamped, E_EMBEDDED_KEY).
struct Slot {
  std::string key;
  bool stamped = false;
  base::Error error;
};
// Trailing CR and LF bytes are dropped first (the line feed after the image).
Slot Decode(std::string_view bytes);
// A copy of this program file's slot and its line feed, read anew each call.
std::string SlotBytes();
// Decode(SlotBytes()).
Slot Current();

}  // namespace vq::embeddedkey
