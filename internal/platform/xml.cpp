/*
 * Parses a whole document in one forward pass and builds a tree of elements. A single cursor, i_,
 * is shared by all the parsing steps: each one starts where the previous one stopped, and the
 * first error ends the parse. Document checks the encoding, skips what surrounds the root and
 * calls element, which calls itself for each child. Text, comments and CDATA are stepped over,
 * with references in text still checked. The finished tree is then searched by local name.
 */
#include "internal/platform/xml.hpp"

#include <charconv>

#include "internal/base/encoding.hpp"

namespace vq::platform {

namespace {

// Bounds the recursion of element, so deep nesting ends in an error and not in stack exhaustion.
// The root has depth 0, so 64 nested levels pass and the 65th is refused.
constexpr size_t kMaxDepth = 64;

// Bytes from 0x80 up are accepted without decoding, which keeps multi-byte characters whole;
// Document has checked the UTF-8 before any name is read.
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// "uap:Extension" gives "Extension"; a name without a colon is returned whole.
std::string localName(std::string_view qname) {
  const size_t colon = qname.rfind(':');
  return std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
}

class reader {
 public:
  explicit reader(std::string_view doc) : s_(doc) {}

  base::Result<xmlElement> Document() {
    // A byte order mark is skipped but still counts in the byte positions that errors report.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    if (!base::ValidUtf8(s_)) return fail("not UTF-8");
    if (base::Error e = misc()) return base::Fail(e);
    if (!at("<")) return fail("no root element");
    auto root = element(0);
    if (!root) return root;
    if (base::Error e = misc()) return base::Fail(e);
    if (i_ != s_.size()) return fail("content after the root element");
    return root;
  }

 private:
  std::unexpected<base::Error> fail(std::string_view why) const {
    return base::Fail("xml: " + std::string(why) + " at byte " + std::to_string(i_));
  }
  base::Error error(std::string_view why) const { return fail(why).error(); }
  // i_ may equal the size, which gives an empty view, but must never pass it, because substr would
  // throw.
  bool at(std::string_view t) const { return s_.substr(i_).starts_with(t); }
  void spaces() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  // Leaves i_ where it was when `end` is not found, so the error points at the start of the
  // unterminated construct.
  bool skipPast(std::string_view end) {
    const size_t p = s_.find(end, i_);
    if (p == std::string_view::npos) return false;
    i_ = p + end.size();
    return true;
  }

  // White space, comments and processing instructions around the root.
  base::Error misc() {
    for (;;) {
      spaces();
      if (at("<?")) {
        if (!skipPast("?>")) return error("unterminated processing instruction");
      } else if (at("<!--")) {
        // Comments must be tested before the general "<!" case, which would refuse them as
        // declarations.
        if (!skipPast("-->")) return error("unterminated comment");
      } else if (at("<!")) {
        return error("DOCTYPE and declarations are not accepted");
      } else {
        return {};
      }
    }
  }

  base::Result<std::string> name() {
    const size_t start = i_;
    while (i_ < s_.size() && nameChar(s_[i_])) ++i_;
    if (i_ == start) return fail("name expected");
    return std::string(s_.substr(start, i_ - start));
  }

  // Text is not kept, but its references must be well formed too.
  base::Error textReferences(size_t end) {
    // With no "&" left, find gives npos, which is not below `end`, so the loop stops. i_ does not
    // move here, so errors give the position where the text starts.
    for (size_t amp = s_.find('&', i_); amp < end; amp = s_.find('&', amp + 1)) {
      const size_t semi = s_.find(';', amp);
      if (semi == std::string_view::npos || semi > end) return error("unterminated reference");
      auto decoded = reference(s_.substr(amp + 1, semi - amp - 1));
      if (!decoded) return decoded.error();
    }
    return {};
  }

  // The text of "&ref;" without its delimiters.
  base::Result<std::string> reference(std::string_view ref) const {
    if (ref == "lt") return std::string("<");
    if (ref == "gt") return std::string(">");
    if (ref == "amp") return std::string("&");
    if (ref == "quot") return std::string("\"");
    if (ref == "apos") return std::string("'");
    // Only the five predefined entities and character references are known, since declarations
    // that could add others are refused.
    if (!ref.starts_with("#")) return fail("unknown entity");
    const bool hex = ref.starts_with("#x");
    std::string_view digits = ref.substr(hex ? 2 : 1);
    uint32_t cp = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    // The end check refuses trailing characters such as "12z", and an overflowing number sets ec.
    // Zero, surrogates and values above 0x10FFFF are not valid characters.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fail("bad character reference");
    }
    std::u16string u;
    // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      u.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      u.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      u.push_back(static_cast<char16_t>(cp));
    }
    return base::Utf16ToUtf8(u);
  }

  base::Result<std::string> attributeValue() {
    if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return fail("quoted value expected");
    // The opening quote is remembered so that the other kind can appear inside the value.
    const char quote = s_[i_++];
    std::string out;
    while (i_ < s_.size() && s_[i_] != quote) {
      const char c = s_[i_];
      if (c == '<') return fail("'<' in an attribute value");
      if (c != '&') {
        out.push_back(c);
        ++i_;
        continue;
      }
      // The semicolon found may lie beyond the closing quote; the text between then contains that
      // quote and is refused by reference.
      const size_t semi = s_.find(';', i_);
      if (semi == std::string_view::npos) return fail("unterminated reference");
      auto decoded = reference(s_.substr(i_ + 1, semi - i_ - 1));
      if (!decoded) return base::Fail(decoded.error());
      out += *decoded;
      i_ = semi + 1;
    }
    if (i_ >= s_.size()) return fail("unterminated attribute value");
    ++i_;
    return out;
  }

  // At "<" of a start tag.
  base::Result<xmlElement> element(size_t depth) {
    if (depth >= kMaxDepth) return fail("too deep");
    ++i_;
    auto qname = name();
    if (!qname) return base::Fail(qname.error());
    xmlElement el;
    el.name = localName(*qname);
    for (;;) {
      // Remembers the position before the white space, so that a="1"b="2" is refused: nothing was
      // skipped before b.
      const size_t before = i_;
      spaces();
      if (at("/>")) {
        i_ += 2;
        return el;
      }
      if (at(">")) {
        ++i_;
        break;
      }
      if (i_ == before) return fail("space expected between attributes");
      auto attr = name();
      if (!attr) return base::Fail(attr.error());
      spaces();
      if (!at("=")) return fail("'=' expected");
      ++i_;
      spaces();
      auto value = attributeValue();
      if (!value) return base::Fail(value.error());
      // Full names are compared, so a:id and b:id may stand together on one element.
      for (const auto& [n, v] : el.attributes) {
        (void)v;
        if (n == *attr) return fail("duplicate attribute");
      }
      // Skipped only after its value was parsed, so a malformed namespace declaration still fails.
      if (*attr == "xmlns" || attr->starts_with("xmlns:")) continue;
      el.attributes.emplace_back(*attr, std::move(*value));
    }
    // Content: text, children, comments, CDATA, processing instructions.
    for (;;) {
      const size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos) return fail("unterminated element");
      if (base::Error e = textReferences(lt)) return base::Fail(e);
      i_ = lt;
      if (at("</")) {
        i_ += 2;
        auto end = name();
        if (!end) return base::Fail(end.error());
        // The prefix must match too: <a:x> is not closed by </b:x>, although both have the local
        // name x.
        if (*end != *qname) return fail("mismatched end tag");
        spaces();
        if (!at(">")) return fail("'>' expected");
        ++i_;
        return el;
      }
      // The order matters: comments and CDATA also begin with "<!", so they come before the case
      // that refuses declarations.
      if (at("<!--")) {
        if (!skipPast("-->")) return fail("unterminated comment");
      } else if (at("<![CDATA[")) {
        if (!skipPast("]]>")) return fail("unterminated CDATA");
      } else if (at("<!")) {
        return fail("declarations are not accepted");
      } else if (at("<?")) {
        if (!skipPast("?>")) return fail("unterminated processing instruction");
      } else {
        auto child = element(depth + 1);
        if (!child) return child;
        el.children.push_back(std::move(*child));
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string xmlElement::Attribute(std::string_view local) const {
  for (const auto& [n, v] : attributes) {
    // Attributes are stored with their prefix, which is cut only for this comparison. A missing
    // attribute and an empty one both give "".
    if (localName(n) == local) return v;
  }
  return "";
}

// The pointers refer to this element's own children, so they are valid only while it lives and its
// children are not changed.
std::vector<const xmlElement*> xmlElement::Children(std::string_view local) const {
  std::vector<const xmlElement*> out;
  for (const auto& c : children) {
    if (c.name == local) out.push_back(&c);
  }
  return out;
}

// The reader only views `doc`, but the returned tree holds its own strings and may outlive it.
base::Result<xmlElement> parseXml(std::string_view doc) { return reader(doc).Document(); }

}  // namespace vq::platform
