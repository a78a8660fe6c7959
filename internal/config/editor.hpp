// Package-internal pieces shared by the config edits (and their tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/config/toml.hpp"

namespace vq::config {

// One top-level expression of a scan: its line start and whether it is cut out.
struct expression {
  int64_t start = 0;
  bool remove = false;
};

// Offsets that the workspace-network edit works with (-1: not found).
struct networkLocation {
  int64_t firstHeader = 0;
  int64_t tableHeader = -1;
  int64_t inlineOpen = -1;
  int64_t keyOffset = -1;
  int64_t valueOffset = -1;
};

struct KeyRead {
  std::vector<std::string> parts;
  int64_t offset = -1;
};

// The system name the catalog-path rules follow in this build.
#ifdef _WIN32
inline constexpr std::string_view kSystemName = "windows";
#else
inline constexpr std::string_view kSystemName = "linux";
#endif

base::Error MakeError(std::string_view text);
// The text with `cause` wrapped (a caught exception, a scan's stop).
base::Error MakeError(std::string_view text, base::Error cause);

base::Error validateSettings(const Settings& s);
// validateSettings with the catalog-path rules of the named system.
base::Error validateSettingsFor(const Settings& s, std::string_view system);
bool singleLineText(std::string_view text);
bool absoluteCatalogPath(std::string_view path, std::string_view system);
// True when the catalog path value names the same file as `catalog` under the
// path rules of the named system.
bool catalogMatches(const TomlValue* value, std::string_view catalog, std::string_view system);

base::Result<TomlValue> decode(std::string_view document);
base::Error checkExistingTypes(const TomlValue& tree, std::string_view provider);
KeyRead readKey(const std::vector<ScanKeyPart>& key);
int64_t lineStart(std::string_view document, int64_t offset);
// The line start of a scanned expression into `start`; false when its key is
// unreadable or the start lies outside the document or not after `prev`.
bool expressionStart(const ScanExpression& e, std::string_view doc, int64_t prev, int64_t& start);
bool pathHasPrefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix);
bool rootOwned(std::string_view part);
int64_t expressionEnd(std::string_view document, int64_t start, int64_t next_start);
std::string detectEOL(std::string_view document);
bool semanticallyEqual(const TomlValue& a, const TomlValue& b);
std::string quoted(std::string_view text);
std::string quotedPath(std::string_view path);
base::Result<std::vector<expression>> scanExpressions(std::string_view document, std::string_view provider);
base::Result<std::string> expandInlineProviders(std::string_view document, const TomlValue& tree);
void writeRoot(std::string& out, std::string_view eol, const Settings& s);
void writeProvider(std::string& out, std::string_view eol, const Settings& s);
void removeOwnedValues(TomlValue& tree, std::string_view provider);
TomlValue expectedProvider(const Settings& s);

TomlValue mergeLegacyProfileValue(const TomlValue* base, const TomlValue& overlay);
base::Result<std::vector<expression>> legacyProfileExpressions(std::string_view document,
                                                               const std::vector<std::string>& remove_set);

bool managedRemovalModel(std::string_view model);
base::Result<networkLocation> locateNetwork(std::string_view document);
int64_t afterLine(std::string_view document, int64_t offset);
base::Result<NetworkEdit> editWorkspaceNetwork(std::string_view document, std::string_view state);

// Helpers of the edits.
bool HasBom(std::string_view document);
std::string ReplaceLineFeeds(std::string_view text, std::string_view eol);
std::vector<std::string> KeyTexts(const std::vector<ScanKeyPart>& key);

}  // namespace vq::config
