// A JSON scanner over byte positions that builds no tree, and a small typed
// decoder with the rules of rollout records: names match exactly or, failing
// that, without letter case; of repeated members the last wins; null leaves a
// field as it is; a listed member of another type fails the decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::probe::hjson {

inline constexpr size_t npos = std::string_view::npos;

size_t skipWs(std::string_view s, size_t p);
// s[p] must be '"'. Returns the position after the closing quote (npos when
// malformed) and, when `out` is given, the decoded text.
size_t scanString(std::string_view s, size_t p, std::string* out);
// One value starting at s[p] (no leading white space); its end or npos.
size_t scanValue(std::string_view s, size_t p);

enum class Kind { Text, Raw, Int64, Base };

struct BaseOut {
  bool present = false;
  std::string thread_id;
  int64_t end_byte_offset = 0;
};

struct Field {
  std::string_view name;
  Kind kind;
  void* out;  // std::string* (Text, Raw), int64_t* (Int64), BaseOut* (Base)
};

// Decodes the JSON text `doc` (which must be valid as a whole) into the
// fields. A top-level null decodes to nothing; any other non-object fails.
bool decodeObject(std::string_view doc, const std::vector<Field>& fields);

// Decodes `raw` as one JSON string value; nullopt when it is anything else.
std::optional<std::string> decodeText(std::string_view raw);

}  // namespace vq::probe::hjson
