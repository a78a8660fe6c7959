// UTF-8, UTF-16, base64 and hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::base {

bool ValidUtf8(std::string_view s);
// Number of code points (an invalid byte counts as one).
size_t CountRunes(std::string_view s);
// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8
// character.
std::string_view ClipUtf8(std::string_view s, size_t max_bytes);
// Replaces each invalid byte by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// UTF-16 as used by Windows (wchar_t is 16 bits there; std::u16string everywhere).
std::u16string Utf8ToUtf16(std::string_view s);   // invalid bytes become U+FFFD
std::string Utf16ToUtf8(std::u16string_view s);   // lone surrogates become U+FFFD
#ifdef _WIN32
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);
#endif

std::string Base64Encode(std::string_view bytes);             // standard alphabet, padded
// Strict: padding required, no spaces, unused trailing bits must be zero.
std::optional<std::string> Base64Decode(std::string_view text);

std::string HexLower(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view hex);  // accepts either case; even length

}  // namespace vq::base
