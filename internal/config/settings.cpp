// Installer settings: allowed models and the validation of a Settings value.
#include <cstdint>
#include <string>

#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/config/editor.hpp"

namespace vq::config {

// Decides whether a Settings value may be used, by running checks on its fields in turn until one
// refuses. The URL checks go through ParseUrl, which records what it found as flags and leaves it
// to its callers to refuse a user part, a query or a fragment. An empty base::Error means the
// value passed, and a refusal carries the same message whichever field caused it. Path rules
// follow the system name passed in, so the rules of another system can be applied too.
std::vector<std::string> AllowedModels() {
  return {"gpt-6.2-kestrel", "gpt-6.2-wren", "gpt-6-kestrel", "gpt-6.1-wren", "gpt-6.1-plover"};
}

bool IsAllowedModel(std::string_view model) {
  // Accepted but left out of AllowedModels, so code that goes by the list does not see it.
  if (model == "gpt-6.3-kestrel") return true;
  for (const auto& m : AllowedModels()) {
    if (m == model) return true;
  }
  return false;
}

base::Error MakeError(std::string_view text) { return base::NewError(std::string(text)); }
base::Error MakeError(std::string_view text, base::Error cause) {
  return base::WrapError(std::string(text), std::move(cause));
}

namespace {

// Decodes the code point at the start (or end) of valid UTF-8 text.
uint32_t FirstRune(std::string_view s) {
  // Needs non-empty text. The lead byte gives the length n and the mask keeps its payload bits:
  // for C2 A0, n is 2, the mask 0x1F leaves 2, and (2 << 6) | 0x20 is 0xA0, the no-break space.
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return c;
  int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  uint32_t cp = c & (0x3F >> (n - 1));
  for (int i = 1; i < n && i < static_cast<int>(s.size()); ++i) cp = (cp << 6) | (s[i] & 0x3F);
  return cp;
}

uint32_t LastRune(std::string_view s) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte. On empty text size() - 1 would
  // wrap around, so singleLineText tests for that first.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return FirstRune(s.substr(i));
}

bool UnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

struct Url {
  std::string scheme;
  bool opaque = false;
  bool has_user = false;
  std::string hostname;
  std::string path;  // decoded
  // Also true for a lone question mark with nothing after it.
  bool has_query = false;
  bool has_fragment = false;
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int a = HexVal(s[i + 1]);
      int b = HexVal(s[i + 2]);
      if (a < 0 || b < 0) return false;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

bool HostChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '%':
      return true;
    default:
      return false;
  }
}

bool ValidPort(std::string_view p) {
  // The text starts at the colon. No port at all and a colon with nothing after it both pass.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

// A URL parse in the manner of the common library parsers: scheme, then an
// authority after "//", path, query and fragment. Returns false when the text
// is not a URL.
bool ParseUrl(std::string_view raw, Url& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  // The fragment is cut before the query is looked for, so a ? after # does not set has_query.
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    u.has_fragment = true;
    raw = raw.substr(0, hash);
  }
  // Scheme.
  size_t colon = std::string_view::npos;
  // Looks for a scheme: letters, and after the first character also digits, plus, minus and dot.
  // Another character before the colon ends the search without a scheme, and the text is then read
  // as a path.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return false;
      colon = i;
    }
    break;
  }
  std::string_view rest = raw;
  if (colon != std::string_view::npos) {
    for (char c : raw.substr(0, colon)) u.scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    rest = raw.substr(colon + 1);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  // A scheme without a slash after it, as in https:h/c, gives an opaque URL. The host name and
  // path stay empty and the function still returns true, so callers must test the flag.
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = true;
      return true;
    }
  }
  if (!u.scheme.empty() && rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash == std::string_view::npos ? auth.size() : slash);
    // The last @ ends the user part, so an earlier one belongs to the user part and not to the
    // host.
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      u.has_user = true;
      auth = auth.substr(at + 1);
    }
    for (unsigned char c : auth) {
      if (!HostChar(c)) return false;
    }
    std::string_view host = auth;
    if (host.starts_with("[")) {
      // An IPv6 address stands in brackets because it has colons of its own: [::1]:8443 gives the
      // host ::1 and the port text :8443.
      size_t close = host.find(']');
      if (close == std::string_view::npos) return false;
      if (!ValidPort(host.substr(close + 1))) return false;
      host = host.substr(1, close - 1);
    } else {
      size_t c = host.rfind(':');
      if (c != std::string_view::npos) {
        if (!ValidPort(host.substr(c))) return false;
        host = host.substr(0, c);
      }
      if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) return false;
    }
    std::string hn;
    if (!Unescape(host, hn)) return false;
    u.hostname = hn;
    rest = path;
  }
  // The path is kept decoded, so ValidBaseURL sees the final slash in a path that ends in %2F.
  if (!Unescape(rest, u.path)) return false;
  return true;
}

bool ValidProvider(std::string_view p) {
  if (p.empty() || p.size() > 64) return false;
  for (unsigned char c : p) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ValidKey(std::string_view k) {
  if (k.empty() || k.size() > 4096) return false;
  for (unsigned char c : k) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

bool ValidCatalogURL(std::string_view raw) {
  if (!singleLineText(raw) || raw.size() > 4096) return false;
  if (raw.find('\\') != std::string_view::npos) return false;
  Url u;
  if (!ParseUrl(raw, u)) return false;
  // Unlike a base URL, a catalog URL may have a query and an empty path. ParseUrl has lower-cased
  // the scheme, so HTTPS passes as well.
  return u.scheme == "https" && !u.hostname.empty() && !u.has_user && !u.has_fragment && !u.opaque;
}

bool ValidBaseURL(std::string_view raw) {
  if (!singleLineText(raw)) return false;
  if (raw.find('\\') != std::string_view::npos) return false;
  Url u;
  if (!ParseUrl(raw, u)) return false;
  if (u.scheme != "https" || u.hostname.empty() || u.has_user || u.has_query || u.has_fragment || u.opaque) {
    return false;
  }
  // Tested on the decoded path: a bare host, a trailing slash and a path that already ends in
  // /responses are refused.
  if (u.path.empty() || u.path.ends_with("/") || u.path.ends_with("/responses")) return false;
  return true;
}

}  // namespace

bool singleLineText(std::string_view text) {
  if (text.empty() || !base::ValidUtf8(text)) return false;
  // Runs after the UTF-8 check because both helpers rely on valid, non-empty text. A space inside
  // the text is allowed; at either end it is refused, non-ASCII spaces included.
  if (UnicodeSpace(FirstRune(text)) || UnicodeSpace(LastRune(text))) return false;
  for (unsigned char c : text) {
    if (c < 32 || c == 127) return false;
  }
  return true;
}

bool absoluteCatalogPath(std::string_view path, std::string_view system) {
  // A drive path passes whatever the system is, so C:/h/c.json is also accepted for linux. C:
  // alone is too short, and the form with a leading slash below is refused for windows.
  if (path.size() >= 3) {
    char c = path[0];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && path[1] == ':' && (path[2] == '/' || path[2] == '\\')) return true;
  }
  if (system == "windows") return false;
  return path.size() >= 2 && path[0] == '/' && !path.starts_with("//");
}

bool catalogMatches(const TomlValue* value, std::string_view catalog, std::string_view system) {
  if (!value || !value->IsString()) return false;
  if (system == "windows") return base::path::win::Equal(value->string, catalog);
  return base::path::posix::Equal(value->string, catalog);
}

base::Error validateSettingsFor(const Settings& s, std::string_view system) {
  auto bad = [] { return MakeError(kMsgInvalidSettings); };
  bool url_mode = !s.CatalogURL.empty();
  if (!s.CatalogSnapshot.empty()) {
    // A snapshot goes with a catalog file, not with a catalog URL. The limit of 1048576 bytes (1
    // MiB) is tested before the text is parsed.
    if (url_mode || s.CatalogSnapshot.size() > 1048576) return bad();
    base::JsonParseOptions opts;
    opts.refuse_duplicates = false;
    opts.allow_invalid_utf8 = true;
    opts.max_depth = 1000;
    if (!base::ParseJson(s.CatalogSnapshot, opts)) return bad();
  }
  if (!ValidProvider(s.Provider)) return bad();
  if (!IsAllowedModel(s.Model)) return bad();
  if (url_mode) {
    if (!ValidCatalogURL(s.CatalogURL)) return bad();
  } else {
    // An empty CatalogURL makes the path required; in URL mode CatalogPath is not looked at.
    if (!singleLineText(s.CatalogPath) || s.CatalogPath.size() > 32767 ||
        !absoluteCatalogPath(s.CatalogPath, system)) {
      return bad();
    }
  }
  if (!ValidKey(s.APIKey)) return bad();
  if (!ValidBaseURL(s.BaseURL)) return bad();
  return {};
}

base::Error validateSettings(const Settings& s) { return validateSettingsFor(s, kSystemName); }

}  // namespace vq::config
