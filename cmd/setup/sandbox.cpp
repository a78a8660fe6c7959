/*
 * Decides whether a directory may serve as the sandbox and where the Codex home inside it lies.
 * The path functions travel in a PathRules table, so Windows and POSIX behaviour can both be run
 * on either system, and only the native table carries a Check. SandboxHome first compares paths as
 * text, then measures the root through UsablePath, and calls Check last.
 */
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/utf8_detail.hpp"
#include "internal/safeio/safeio.hpp"
#include "cmd/setup/options.hpp"
#include "cmd/setup/texts.hpp"

namespace vq::setup {

namespace {

// Path limits of the file functions this program calls: on Windows without
// the long-path prefix, MAX_PATH less its terminating NUL, in UTF-16 units;
// on POSIX, PATH_MAX less the NUL, in bytes. A name is at most 255 of them.
constexpr size_t kWindowsPathLimit = 259;
constexpr size_t kPosixPathLimit = 4095;
constexpr size_t kNameLimit = 255;

bool winSame(std::string_view a, std::string_view b) { return base::path::win::Equal(a, b); }
// Cleans both sides first, so a trailing slash or a dot segment makes no difference to the
// comparison.
bool posixSame(std::string_view a, std::string_view b) {
  return base::EqualFoldAscii(base::path::posix::Clean(a), base::path::posix::Clean(b));
}

}  // namespace

PathRules WindowsPathRules() {
  namespace p = base::path::win;
  return {p::IsAbs, p::Clean, p::Join, p::Dir, p::Rel, winSame, '\\', nullptr};
}

PathRules PosixPathRules() {
  namespace p = base::path::posix;
  return {p::IsAbs, p::Clean, p::Join, p::Dir, p::Rel, posixSame, '/', nullptr};
}

PathRules NativePathRules() {
#ifdef _WIN32
  PathRules r = WindowsPathRules();
#else
  PathRules r = PosixPathRules();
#endif
  r.Check = [](std::string_view path) { return safeio::CheckPath(path); };
  return r;
}

base::Error UsablePath(const PathRules& rules, std::string_view path, size_t depth) {
  const bool windows = rules.separator == '\\';
  for (size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    // U+0080 to U+009F are encoded as C2 followed by 80 to 9F. Both bytes must match, because 9B
    // alone can be the tail of an ordinary letter, as in C4 9B.
    const bool c1 = b == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(path[i + 1]) >= 0x80;
    if (b < 0x20 || b == 0x7F || c1) return base::NewError(std::string(text::kErrPathControl));
  }
  // Lengths are taken from the cleaned form, while the control character test above reads the path
  // as given.
  const std::string cleaned = rules.Clean(path);
  size_t total = 0, name = 0;
  for (size_t i = 0; i < cleaned.size();) {
    const base::detail::Rune r = base::detail::DecodeRune(cleaned, i);
    // Windows counts UTF-16 units, POSIX counts bytes: ç is 1 unit or 2 bytes, and a code point
    // above U+FFFF is 2 units. An undecodable byte counts as 1 on Windows.
    const size_t units = !windows ? r.size : (r.cp != base::detail::kBadRune && r.cp > 0xFFFF ? 2 : 1);
    i += r.size;
    total += units;
    const bool separator = cleaned[i - r.size] == rules.separator || (windows && cleaned[i - r.size] == '/');
    name = separator ? 0 : name + units;
    if (name > kNameLimit) return base::NewError(std::string(text::kErrPathLong));
  }
  // The caller passes in depth the room it still needs below this path; 0 measures the path alone.
  if (total + depth > (windows ? kWindowsPathLimit : kPosixPathLimit)) {
    return base::NewError(std::string(text::kErrPathLong));
  }
  return {};
}

// The base counts as within itself. If no relative path exists, as between two volumes, the answer
// is false.
bool PathWithin(const PathRules& rules, std::string_view base, std::string_view path) {
  auto rel = rules.Rel(rules.Clean(base), rules.Clean(path));
  if (!rel || rules.IsAbs(*rel) || *rel == "..") return false;
  // The separator is part of the prefix so that a child named "..x" stays inside.
  return !rel->starts_with(std::string("..") + rules.separator);
}

base::Result<std::string> SandboxHome(const PathRules& rules, std::string_view sandbox, std::string_view profile,
                                      std::string_view codexHome) {
  if (!rules.IsAbs(sandbox)) return base::Fail(std::string(text::kErrSandboxRelative));
  const std::string root = rules.Clean(sandbox);
  if (rules.Dir(root) == root) return base::Fail(std::string(text::kErrSandboxRoot));
  const std::string home = rules.Join(rules.Join(root, "profile"), ".codex");
  std::vector<std::string> real;
  if (!profile.empty()) real.push_back(rules.Join(profile, ".codex"));
  // A CODEX_HOME that already names the sandbox's own home is left out; it lies inside root and
  // would otherwise be refused as an overlap.
  if (!codexHome.empty() && !rules.SameIgnoringCase(codexHome, home)) real.emplace_back(codexHome);
  for (const auto& r : real) {
    // Both directions matter: a sandbox inside a real home and one that contains it are equally
    // refused.
    if (PathWithin(rules, root, r) || PathWithin(rules, r, root)) {
      return base::Fail(std::string(text::kErrSandboxOverlap));
    }
  }
  if (auto err = UsablePath(rules, root, kSandboxDepth)) return base::Fail(err);
  if (rules.Check) {
    if (auto err = rules.Check(root)) return base::Fail(err);
  }
  return home;
}

}  // namespace vq::setup
