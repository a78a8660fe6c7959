// The discovery records: the Host that discovery fills and every process,
// launch, daemon and installer operation takes, the Desktop package it holds,
// and the proven app-server daemons. Their JSON forms go into the setup
// result under "host"; the lower-case fields are never serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/json.hpp"

namespace vq::platform {

// The chosen desktop app package. JSON keys in order: path, version, package,
// app_user_model_id (omitted when empty), registration_verified.
struct Desktop {
  std::string Path;            // the package's validated executable
  std::string Version;         // from the manifest's identity
  std::string Package;         // package full name (fallbacks: subkey or folder name)
  std::string AppUserModelID;  // family name "!" application id; verified registrations only
  bool RegistrationVerified = false;
  // The application declares the alias "chatgpt-desktop.exe" and has an AUMID.
  bool storeAlias = false;
};

// One proven daemon executable.
struct managedDaemonImage {
  std::string home;        // canonical Codex home that owns the daemon
  std::string executable;  // canonical path of the daemon executable
  // Whether the content proof still holds (both fingerprinted files unchanged).
  std::function<bool()> current;
};

// The discovery record. JSON keys in field order; empty texts and lists, an
// absent Desktop and a false DesktopDiscoveryIncomplete are left out, while
// build, session_id, standalone_cli, parent_codex and conflicts (never null)
// are always written.
struct Host {
  std::string OS;            // "Windows 10" or "Windows 11"
  uint32_t Build = 0;
  std::string Architecture;  // "amd64", "arm64", "386" or "unknown"
  uint32_t SessionID = 0;
  std::string Profile;
  std::string LocalAppData;
  std::optional<platform::Desktop> Desktop;
  std::string CLI;
  std::string CLIVersion;
  std::string CLISource;  // "path", "npm", "npm-custom", "managed" or "desktop-bundled"
  bool StandaloneCLI = false;
  std::string StandaloneCLIPath;
  std::string StandaloneCLIVersion;
  std::string DesktopCLI;
  std::string DesktopCLIVersion;
  // The first client found that never answered its version query (a slow
  // first start): it exists, but it is no verified client.
  std::string UnverifiedCLI;
  std::string UnverifiedCLISource;
  std::vector<std::string> Conflicts;  // sorted
  bool ParentCodex = false;
  std::vector<std::string> DaemonImages;
  bool DesktopDiscoveryIncomplete = false;

  std::string ownerSID;  // the user that ran discovery
  uint32_t selfPID = 0;  // the discovering process
  // Normalised paths of proven Codex images. Discovery always sets it (maybe
  // empty); a record without it was not made by a discovery.
  std::optional<std::set<std::string>> knownImages;
  std::map<std::string, managedDaemonImage> daemonImages;  // keyed by normalised path
};

void WriteJson(base::JsonWriter& w, const Desktop& d);
void WriteJson(base::JsonWriter& w, const Host& h);
std::string ToJson(const Host& h);

}  // namespace vq::platform
