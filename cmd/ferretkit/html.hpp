// HTML character references (named, decimal and hexadecimal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq::reader {

// Decodes the character references of `text` by the HTML5 rules. In an
// attribute value (`attribute`), a legacy name without ";" followed by "=" or
// a letter or digit stays as written, as a browser reads an href.
std::string HtmlUnescape(std::string_view text, bool attribute = false);

namespace detail {
struct Entity {
  const char* name;   // as in the table: "amp;" or the legacy "amp"
  const char* value;  // UTF-8
};
extern const Entity kEntities[];
extern const size_t kEntityCount;
extern const size_t kEntityMaxName;
}  // namespace detail

}  // namespace vq::reader
