/*
 * Serves files compiled into the program and assembles them into the set for this build.
 * ChooseVariant picks the list of paths, and BuildSet fetches the bytes for each through a lookup
 * function, which is Embedded in normal use. CurrentVariant makes that choice once per process, so
 * CurrentSet and UseWindowsHelper agree with each other.
 */
#include <array>

#include "internal/ferretkit/skillset.hpp"

namespace vq::ferretkit {

namespace detail {
// Generated from the bundle files at build time.
#define VQ_EMBEDDED(name)                  \
  extern const unsigned char name[];       \
  extern const size_t name##Size;
VQ_EMBEDDED(kSkillMd)
VQ_EMBEDDED(kSkillWindowsMd)
VQ_EMBEDDED(kOpenaiYaml)
VQ_EMBEDDED(kSearchMjs)
VQ_EMBEDDED(kParserCjs)
VQ_EMBEDDED(kSearchPs1)
VQ_EMBEDDED(kSearchSh)
VQ_EMBEDDED(kEarlierZip)
VQ_EMBEDDED(kReaderExe)
#undef VQ_EMBEDDED
}  // namespace detail

namespace {

constexpr std::string_view kReaderPath = "native/amd64/ferretkit.exe";
constexpr std::string_view kReaderKey = "scripts\\ferretkit.exe";

// The size is held by pointer because its value is defined elsewhere and unknown when this file is
// compiled, while its address can be put in the table.
struct EmbeddedFile {
  std::string_view name;
  const unsigned char* data;
  const size_t* size;
};

const std::array<EmbeddedFile, 9>& table() {
  static const std::array<EmbeddedFile, 9> files = {{
      {"bundle/SKILL.md", detail::kSkillMd, &detail::kSkillMdSize},
      {"bundle/SKILL.windows.md", detail::kSkillWindowsMd, &detail::kSkillWindowsMdSize},
      {"bundle/agents/openai.yaml", detail::kOpenaiYaml, &detail::kOpenaiYamlSize},
      {"bundle/scripts/search.mjs", detail::kSearchMjs, &detail::kSearchMjsSize},
      {"bundle/scripts/parser.cjs", detail::kParserCjs, &detail::kParserCjsSize},
      {"bundle/scripts/search.ps1", detail::kSearchPs1, &detail::kSearchPs1Size},
      {"bundle/scripts/search.sh", detail::kSearchSh, &detail::kSearchShSize},
      {"earlier/ferretkit-v1.zip", detail::kEarlierZip, &detail::kEarlierZipSize},
      {kReaderPath, detail::kReaderExe, &detail::kReaderExeSize},
  }};
  return files;
}

// Set keys use backslashes but embedded names use slashes: "agents\openai.yaml" is looked up as
// "bundle/agents/openai.yaml".
std::string slashed(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool x64Build() {
#if defined(__x86_64__) || defined(_M_X64)
  return true;
#else
  return false;
#endif
}

}  // namespace

std::optional<std::string_view> Embedded(std::string_view name) {
  for (const auto& f : table()) {
    if (f.name == name) return std::string_view(reinterpret_cast<const char*>(f.data), *f.size);
  }
  return std::nullopt;
}

// Starts from the six-file script variant and moves to the four-file Windows one only on an x64
// build with a usable reader. Whenever paths is replaced, expected has to be set again.
Variant ChooseVariant(const Lookup& lookup) {
  Variant v;
  v.paths = {"SKILL.md",           "agents\\openai.yaml", "scripts\\search.mjs",
             "scripts\\parser.cjs", "scripts\\search.ps1", "scripts\\search.sh"};
  v.expected = v.paths.size();
  if (!x64Build()) return v;
  auto reader = lookup(kReaderPath);
  // MZ opens every Windows executable; an absent entry, or one holding nothing beyond those two
  // bytes, leaves the script variant in place.
  if (!reader || reader->size() <= 2 || !reader->starts_with("MZ")) return v;
  v.windows = true;
  v.reader = std::string(*reader);
  v.paths = {"SKILL.md", "agents\\openai.yaml", "scripts\\search.mjs", std::string(kReaderKey)};
  v.expected = v.paths.size();
  return v;
}

const Variant& CurrentVariant() {
  static const Variant v = ChooseVariant(Embedded);
  return v;
}

bool UseWindowsHelper() { return CurrentVariant().windows; }

// All or nothing: one missing or empty file gives nullopt, so a caller doesn't get a partial set.
std::optional<FileSet> BuildSet(const Variant& v, const Lookup& lookup) {
  FileSet set;
  for (const auto& key : v.paths) {
    std::string bytes;
    if (v.windows && key == kReaderKey) {
      bytes = v.reader;
    } else {
      // The Windows text is stored under the plain key SKILL.md, so only its source differs
      // between variants.
      const std::string name = (v.windows && key == "SKILL.md") ? "bundle/SKILL.windows.md" : "bundle/" + slashed(key);
      auto file = lookup(name);
      if (!file) return std::nullopt;
      bytes = std::string(*file);
    }
    if (bytes.empty()) return std::nullopt;
    set.emplace(key, std::move(bytes));
  }
  return set;
}

std::optional<FileSet> CurrentSet() { return BuildSet(CurrentVariant(), Embedded); }

std::optional<FileSet> EarlierSet() {
  auto zip = Embedded("earlier/ferretkit-v1.zip");
  if (!zip) return std::nullopt;
  return Assets(*zip);
}

}  // namespace vq::ferretkit
