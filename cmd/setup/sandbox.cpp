#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/safeio/safeio.hpp"
#include "cmd/setup/options.hpp"
#include "cmd/setup/texts.hpp"

namespace vq::setup {

namespace {

bool winSame(std::string_view a, std::string_view b) { return base::path::win::Equal(a, b); }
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

bool PathWithin(const PathRules& rules, std::string_view base, std::string_view path) {
  auto rel = rules.Rel(rules.Clean(base), rules.Clean(path));
  if (!rel || rules.IsAbs(*rel) || *rel == "..") return false;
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
  if (!codexHome.empty() && !rules.SameIgnoringCase(codexHome, home)) real.emplace_back(codexHome);
  for (const auto& r : real) {
    if (PathWithin(rules, root, r) || PathWithin(rules, r, root)) {
      return base::Fail(std::string(text::kErrSandboxOverlap));
    }
  }
  if (rules.Check) {
    if (auto err = rules.Check(root)) return base::Fail(err);
  }
  return home;
}

}  // namespace vq::setup
