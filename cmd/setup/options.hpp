// The setup program's command line: the options record that carries it into
// every step, the parser with its scope rules, the build's edition settings,
// and the path rules of sandbox runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace vq::setup {

// The parsed command line plus what later start-up steps set. Passed by value.
struct Options {
  bool repair = false;
  bool reusedKey = false;
  std::string desktopEXE;
  std::string userHandoff;
  std::string startupKey;
  std::string diagnosticsCase;
  std::string sandbox;
  std::string model;
  std::string fault;
  std::string codexEXE;
  bool offline = false;
  bool keyStdin = false;
  bool nonInteractive = false;
  bool noOpen = false;
  bool json = false;
  bool manual = false;
  bool diagnose = false;
  bool version = false;
  bool installMissing = false;
  bool details = false;
  bool uninstall = false;
  bool diagnosticsSelfTest = false;
};

// ---------- build settings ----------

struct BuildSettings {
  std::string_view version;
  std::string_view label;
  std::string_view repairEdition;
  std::string_view uninstallEdition;
};
// The settings this program was built with.
BuildSettings CurrentBuild();
// An edition switch is on only when its text is exactly "1".
bool EditionOn(std::string_view setting);

// ---------- paths ----------

// One system's path rules, so that the Windows rules run on the host too.
struct PathRules {
  bool (*IsAbs)(std::string_view);
  std::string (*Clean)(std::string_view);
  std::string (*Join)(std::string_view, std::string_view);
  std::string (*Dir)(std::string_view);
  std::optional<std::string> (*Rel)(std::string_view, std::string_view);
  // Equality of the cleaned paths ignoring letter case.
  bool (*SameIgnoringCase)(std::string_view, std::string_view);
  char separator;
  // The path check of a sandbox folder; none in the test rule sets.
  std::function<base::Error(std::string_view)> Check;
};
PathRules WindowsPathRules();
PathRules PosixPathRules();
// The rules of this build with the real path check.
PathRules NativePathRules();

// The deepest path the program makes beneath a sandbox folder: the removal's
// backup profile\.codex\backups\veltrasquimore\uninstall-<time>\config-<time>-<24 hex digits>.bak.dpapi
// (144 characters) and room for a longer kind of file.
inline constexpr size_t kSandboxDepth = 160;
// A path the program can use: no control characters (C0, DEL, C1), each name
// at most 255 characters, and the whole within the platform's path limit
// with `depth` more characters beneath it. Otherwise E_PATH.
base::Error UsablePath(const PathRules& rules, std::string_view path, size_t depth);

// Whether `path` is `base` or lies inside it.
bool PathWithin(const PathRules& rules, std::string_view base, std::string_view path);

// The Codex home of a sandbox folder (sandbox\profile\.codex), refusing a
// relative folder, a volume root, a folder overlapping the real Codex homes
// (the profile's .codex and CODEX_HOME), and a folder failing the path check.
base::Result<std::string> SandboxHome(const PathRules& rules, std::string_view sandbox, std::string_view profile,
                                      std::string_view codexHome);

// ---------- parsing ----------

// The help request: the listing was written, the process ends with 0.
const base::Error& ErrHelp();

struct ParsedOptions {
  Options options;  // filled as far as parsing got, also with an error
  base::Error error;
};

// Parses the arguments after the program name. Writes only the help listing
// (to `help`); every other problem comes back as the error.
ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::function<void(std::string_view)>& help,
                           const PathRules& rules = NativePathRules());

}  // namespace vq::setup
