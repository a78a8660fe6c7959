// Path rules after Go's path/filepath, for Windows and POSIX, as pure string
// functions. One implementation serves both rule sets.
#include "internal/base/path.hpp"

#include "internal/base/utf8_detail.hpp"

namespace vq::base::path {

namespace {

// The shared operations take this as a parameter. windows also turns on volume names and case
// folding; input may use either slash there, while sep is the one written out.
struct Rules {
  bool windows;
  char sep;
  bool IsSlash(char c) const { return c == '/' || (windows && c == '\\'); }
};

constexpr Rules kWin{true, '\\'};
constexpr Rules kPosix{false, '/'};

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// ---- Windows volume names ----

// s begins with prefix, ignoring case and treating separators alike, and the
// byte after the prefix (if any) is a separator.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (kWin.IsSlash(prefix[i])) {
      if (!kWin.IsSlash(s[i])) return false;
    } else if (UpperAscii(prefix[i]) != UpperAscii(s[i])) {
      return false;
    }
  }
  // The prefix must end at a component border: \\.\UNC matches \\.\UNC\h but not \\.\UNCx.
  return s.size() == prefix.size() || kWin.IsSlash(s[prefix.size()]);
}

// Length of the volume of a UNC path: host and share after `prefix_len` bytes.
size_t UncLen(std::string_view p, size_t prefix_len) {
  // The second separator ends the share: in \\host\share\f they are at 6 and 12, so the volume is
  // 12 bytes. With fewer than two the whole path is the volume.
  int count = 0;
  for (size_t i = prefix_len; i < p.size(); ++i) {
    if (kWin.IsSlash(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

size_t WinVolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;  // drive letter
  if (p.empty() || !kWin.IsSlash(p[0])) return 0;
  // Must come before the next test: \\.\UNC\h\s also matches \\. there, which would end the volume
  // after UNC and cut off host and share. 8 is the prefix plus its separator.
  if (HasPrefixFold(p, "\\\\.\\UNC")) return UncLen(p, 8);
  if (HasPrefixFold(p, "\\\\.") || HasPrefixFold(p, "\\\\?") || HasPrefixFold(p, "\\??")) {
    // Device paths: the component after the prefix belongs to the volume
    // ("\\?\C:", "\\.\pipe").
    if (p.size() == 3) return 3;
    // The prefix match guarantees a separator at index 3, so substr(4) is in range. For \\?\C:\x
    // the rest is C:\x, its separator is at 2 and the volume is the 6 bytes \\?\C: in front.
    std::string_view rest = p.substr(4);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (kWin.IsSlash(rest[i])) return 4 + i;
    }
    return p.size();
  }
  if (p.size() >= 2 && kWin.IsSlash(p[1])) return UncLen(p, 2);  // \\server\share
  return 0;
}

size_t VolumeLen(const Rules& r, std::string_view p) { return r.windows ? WinVolumeLen(p) : 0; }

// Replaces byte for byte, so the length stays the same; RelImpl relies on that when it cuts
// volumes off cleaned paths.
std::string FromSlash(const Rules& r, std::string s) {
  if (r.windows) {
    for (auto& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

// ---- case folding for Windows names ----

// Simple lowercase mapping of ASCII, Latin-1, Latin Extended-A, basic Greek
// and Cyrillic; other characters map to themselves.
char32_t FoldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    // Upper and lower case alternate in this block: in these two ranges the capital is odd (0x139
    // to 0x13A), in the rest it is even (0x100 to 0x101).
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

std::string Fold(const Rules& r, std::string_view s) {
  if (!r.windows) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = detail::DecodeRune(s, i);
    if (d.cp == detail::kBadRune) {
      // A byte that does not decode is copied raw instead of replaced, so names that differ in
      // such a byte stay different.
      out += s[i];
    } else {
      detail::AppendUtf8(out, FoldRune(d.cp));
    }
    i += d.size;
  }
  return out;
}

bool SameWord(const Rules& r, std::string_view a, std::string_view b) {
  if (!r.windows) return a == b;
  return Fold(r, a) == Fold(r, b);
}

// ---- the operations ----

std::string CleanImpl(const Rules& r, std::string_view original) {
  const size_t vol_len = VolumeLen(r, original);
  const std::string_view vol = original.substr(0, vol_len);
  const std::string_view p = original.substr(vol_len);
  if (p.empty()) {
    // A bare volume stays as it is ("C:", "\\server\share").
    if (vol_len == 0) return ".";
    return FromSlash(r, std::string(vol));
  }
  const bool rooted = r.IsSlash(p[0]);
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of out that a .. may not remove: the root separator, or the leading ..
  // components of a relative path. For ../../x it goes 0, 2, 5.
  size_t i = 0, dotdot = 0;
  if (rooted) {
    out += r.sep;
    i = dotdot = 1;
  }
  while (i < n) {
    if (r.IsSlash(p[i])) {
      ++i;
    } else if (p[i] == '.' && (i + 1 == n || r.IsSlash(p[i + 1]))) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == n || r.IsSlash(p[i + 2]))) {
      // Reading p[i + 1] in this condition is in range: the branch before it has already taken a
      // dot that ends the path.
      i += 2;
      if (out.size() > dotdot) {
        // Drops the last component and the separator before it: for a/b/.. out goes from a/b to a.
        // At the root neither branch applies, so /.. becomes / alone.
        size_t w = out.size() - 1;
        while (w > dotdot && !r.IsSlash(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += r.sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += r.sep;
      for (; i < n && !r.IsSlash(p[i]); ++i) out += p[i];
    }
  }
  if (out.empty()) {
    // "C:." and "C:" name the same folder; keep the shorter form.
    if (vol_len) return FromSlash(r, std::string(vol));
    out = ".";
  }
  // An unchanged input is known to have no volume, hence out != p. a/../c:b cleans to c:b, which
  // would name drive c, and becomes .\c:b instead.
  if (r.windows && vol_len == 0 && out != p) {
    // Cleaning must not turn a relative path into one with a volume
    // ("a/../c:b") or into a device path ("\a\..\??\x").
    size_t first_sep = out.find(r.sep);
    if (out.substr(0, first_sep).find(':') != std::string::npos) {
      out.insert(0, ".\\");
    } else if (out.size() >= 3 && out[0] == '\\' && out[1] == '?' && out[2] == '?') {
      out.insert(0, "\\.");
    }
  }
  return FromSlash(r, std::string(vol) + out);
}

std::string JoinImpl(const Rules& r, std::string_view a, std::string_view b) {
  if (!r.windows) {
    if (a.empty() && b.empty()) return "";
    if (a.empty()) return CleanImpl(r, b);
    if (b.empty()) return CleanImpl(r, a);
    std::string s(a);
    s += '/';
    s += b;
    return CleanImpl(r, s);
  }
  std::string s;
  char last = 0;
  for (std::string_view e : {a, b}) {
    if (s.empty()) {
      // first non-empty element as it is
    } else if (r.IsSlash(last)) {
      // Do not make a UNC path out of non-UNC elements.
      while (!e.empty() && r.IsSlash(e[0])) e.remove_prefix(1);
      if (s.size() == 1 && e.starts_with("??") && (e.size() == 2 || r.IsSlash(e[2]))) s += ".\\";
    } else if (last == ':') {
      // "C:" + "f" is "C:f": relative to the drive's current folder.
    } else {
      s += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      s += e;
      last = e.back();
    }
  }
  if (s.empty()) return "";
  return CleanImpl(r, s);
}

std::string DirImpl(const Rules& r, std::string_view p) {
  const size_t vol_len = VolumeLen(r, p);
  size_t i = p.size();
  while (i > vol_len && !r.IsSlash(p[i - 1])) --i;
  // i stands just past the last separator. For C:\a\b.txt the slice is \a\, which cleans to \a and
  // gives C:\a; for C:f it is empty, cleans to . and leaves C: alone.
  std::string dir = CleanImpl(r, p.substr(vol_len, i - vol_len));
  if (vol_len == 0) return dir;
  std::string vol = FromSlash(r, std::string(p.substr(0, vol_len)));
  if (dir == ".") return vol;
  return vol + dir;
}

std::string BaseImpl(const Rules& r, std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && r.IsSlash(p.back())) p.remove_suffix(1);
  p.remove_prefix(VolumeLen(r, p));
  size_t i = p.size();
  while (i > 0 && !r.IsSlash(p[i - 1])) --i;
  p.remove_prefix(i);
  if (p.empty()) return std::string(1, r.sep);
  return std::string(p);
}

std::string ExtImpl(const Rules& r, std::string_view p) {
  // Stops at a separator, so a dot in a folder name does not count: a.b/c gives nothing, a.tar.gz
  // gives .gz, and .profile gives all of .profile.
  for (size_t i = p.size(); i > 0 && !r.IsSlash(p[i - 1]); --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::optional<std::string> RelImpl(const Rules& r, std::string_view basepath, std::string_view targpath) {
  const size_t base_vol_len = VolumeLen(r, basepath);
  const size_t targ_vol_len = VolumeLen(r, targpath);
  const std::string base_vol = FromSlash(r, std::string(basepath.substr(0, base_vol_len)));
  const std::string targ_vol = FromSlash(r, std::string(targpath.substr(0, targ_vol_len)));
  const std::string base_clean = CleanImpl(r, basepath);
  const std::string targ_clean = CleanImpl(r, targpath);
  if (SameWord(r, targ_clean, base_clean)) return ".";
  // The volume length measured on the raw input also fits the cleaned path, since cleaning changes
  // only the slashes in a volume.
  std::string_view base = std::string_view(base_clean).substr(base_vol_len);
  std::string_view targ = std::string_view(targ_clean).substr(targ_vol_len);
  std::string sep_str(1, r.sep);
  if (base == ".") {
    base = "";
  } else if (base.empty() && base_vol_len > 2) {
    base = sep_str;  // \\host\share is its own root
  }
  if (targ == ".") targ = "";
  const bool base_rooted = !base.empty() && base[0] == r.sep;
  const bool targ_rooted = !targ.empty() && targ[0] == r.sep;
  if (base_rooted != targ_rooted || !SameWord(r, base_vol, targ_vol)) return std::nullopt;

  const size_t bl = base.size(), tl = targ.size();
  // b0..bi and t0..ti mark the current component on each side, compared in step until they differ.
  // For base a/b and target a/c/d, a matches but b and c do not, so b0 and t0 stop at 2 and the
  // result is ../c/d.
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != r.sep) ++bi;
    while (ti < tl && targ[ti] != r.sep) ++ti;
    if (!SameWord(r, targ.substr(t0, ti - t0), base.substr(b0, bi - b0))) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    if (bi == b0 && ti == t0) break;  // both exhausted
    b0 = bi;
    t0 = ti;
  }
  // An unmatched .. in base leads to a folder whose name is unknown, so there is no way to name
  // the path back down.
  if (base.substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Go up out of the remaining base elements, then down into the target.
    std::string out = "..";
    // out already holds the .. for the first leftover component, so just the separators after it
    // add more: leftover b/c gives ../.. here.
    for (size_t k = b0; k < bl; ++k) {
      if (base[k] == r.sep) {
        out += r.sep;
        out += "..";
      }
    }
    if (t0 != tl) {
      out += r.sep;
      out += targ.substr(t0);
    }
    return out;
  }
  if (t0 == tl) return ".";
  return std::string(targ.substr(t0));
}

bool EqualImpl(const Rules& r, std::string_view a, std::string_view b) {
  return SameWord(r, CleanImpl(r, a), CleanImpl(r, b));
}

bool WithinImpl(const Rules& r, std::string_view parent, std::string_view child) {
  auto rel = RelImpl(r, parent, child);
  if (!rel) return false;
  if (*rel == "..") return false;
  // Asking for a separator after the dots keeps a child named ..x inside. Equal paths give . and
  // count as within.
  if (rel->size() >= 3 && (*rel)[0] == '.' && (*rel)[1] == '.' && (*rel)[2] == r.sep) return false;
  return true;
}

}  // namespace

namespace win {
std::string VolumeName(std::string_view p) { return FromSlash(kWin, std::string(p.substr(0, WinVolumeLen(p)))); }
bool IsAbs(std::string_view p) {
  const size_t l = WinVolumeLen(p);
  // \x has no volume and depends on the current drive, so it is not absolute; neither is C:x,
  // which lacks a separator after the volume. A nonzero length also means at least two bytes, so
  // p[1] exists.
  if (l == 0) return false;
  if (kWin.IsSlash(p[0]) && kWin.IsSlash(p[1])) return true;  // UNC and device paths
  return p.size() > l && kWin.IsSlash(p[l]);
}
bool IsUNC(std::string_view p) {
  // Cleaning first turns a leading // into backslashes; device paths such as \\.\pipe answer true
  // as well.
  const std::string c = CleanImpl(kWin, p);
  return c.size() >= 2 && c[0] == '\\' && c[1] == '\\';
}
std::string Clean(std::string_view p) { return CleanImpl(kWin, p); }
std::string Join(std::string_view a, std::string_view b) { return JoinImpl(kWin, a, b); }
std::string Dir(std::string_view p) { return DirImpl(kWin, p); }
std::string Base(std::string_view p) { return BaseImpl(kWin, p); }
std::string Ext(std::string_view p) { return ExtImpl(kWin, p); }
std::optional<std::string> Rel(std::string_view base, std::string_view target) { return RelImpl(kWin, base, target); }
bool Equal(std::string_view a, std::string_view b) { return EqualImpl(kWin, a, b); }
// The qualifier is needed: inside win, plain Fold finds this one-argument function, which hides
// the other.
std::string Fold(std::string_view s) { return path::Fold(kWin, s); }
bool Within(std::string_view parent, std::string_view child) { return WithinImpl(kWin, parent, child); }
}  // namespace win

namespace posix {
bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }
std::string Clean(std::string_view p) { return CleanImpl(kPosix, p); }
std::string Join(std::string_view a, std::string_view b) { return JoinImpl(kPosix, a, b); }
std::string Dir(std::string_view p) { return DirImpl(kPosix, p); }
std::string Base(std::string_view p) { return BaseImpl(kPosix, p); }
std::string Ext(std::string_view p) { return ExtImpl(kPosix, p); }
std::optional<std::string> Rel(std::string_view base, std::string_view target) { return RelImpl(kPosix, base, target); }
bool Equal(std::string_view a, std::string_view b) { return EqualImpl(kPosix, a, b); }
bool Within(std::string_view parent, std::string_view child) { return WithinImpl(kPosix, parent, child); }
}  // namespace posix

}  // namespace vq::base::path
