// Internals of the skill installer, shared with its tests: the embedded files,
// the file sets, the earlier release's archive and the folder checks.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/ferretkit/ferretkit.hpp"

namespace vq::ferretkit {

// Relative path inside the skill folder (with backslashes) to the file's bytes.
using FileSet = std::map<std::string, std::string>;

// An embedded file by its path in the package ("bundle/SKILL.md",
// "native/amd64/ferretkit.exe", "earlier/ferretkit-v1.zip"); nullopt when the
// program holds no such file.
std::optional<std::string_view> Embedded(std::string_view name);
using Lookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The two variants of the install set.
struct Variant {
  bool windows = false;
  std::vector<std::string> paths;  // keys, in list order
  size_t expected = 0;
  std::string reader;  // the reader's bytes (Windows set only)
};
// The Windows set when the reader begins with "MZ" and is longer than 2 bytes.
Variant ChooseVariant(const Lookup& lookup);
// The variant of this program, chosen once.
const Variant& CurrentVariant();
// Whether this program installs the Windows set.
bool UseWindowsHelper();

// The file set of a variant from the files `lookup` finds; nullopt when one
// is missing or empty.
std::optional<FileSet> BuildSet(const Variant& v, const Lookup& lookup);
std::optional<FileSet> CurrentSet();

// The three files of the earlier release from its zip archive; nullopt when
// the archive is malformed or an entry is missing or empty.
std::optional<FileSet> Assets(std::string_view zip);
std::optional<FileSet> EarlierSet();

// Every file of the set is a regular file in `dir` holding exactly its bytes.
bool Exact(std::string_view dir, const FileSet& set);
// Exact, and nothing else in the folder, its agents or its scripts folder.
bool Pristine(std::string_view dir, const FileSet& set);

// The installer over an explicit set; `expected` is the file count the set
// must have, `earlier` the set an untouched earlier install holds.
std::string InstallSet(const base::Context& ctx, std::string_view home, const std::optional<FileSet>& set,
                       size_t expected, const std::optional<FileSet>& earlier);
// Every entry in `dir`, its agents and its scripts folder is a file of the
// set with its exact bytes (files of the set may be missing).
bool OnlyOfSet(std::string_view dir, const FileSet& set);
// The owned removal over an explicit set.
Removal RemoveSet(const base::Context& ctx, std::string_view home, const std::optional<FileSet>& set);

// `dir` joined with a key (backslashes become this system's separator).
std::string KeyPath(std::string_view dir, std::string_view key);

}  // namespace vq::ferretkit
