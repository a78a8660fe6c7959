// The discovery records: the Host that discovery fills and every process,
// launch and installer operation takes, and the Desktop package it holds.
// Their JSON forms go into the setup result under "host".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.hpp"

namespace vq::platform {

// The chosen desktop app package. JSON keys in order: path, version, package,
// app_user_model_id (omitted when empty), registration_verified.
struct Desktop {
  std::string Path;
  std::string Version;
  std::string Package;
  std::string AppUserModelID;
  bool RegistrationVerified = false;
};

// The discovery record. JSON keys in field order; empty texts and lists, an
// absent Desktop and a false DesktopDiscoveryIncomplete are left out, while
// build, session_id, standalone_cli, parent_codex and conflicts (never null)
// are always written.
struct Host {
  std::string OS;
  uint32_t Build = 0;
  std::string Architecture;
  uint32_t SessionID = 0;
  std::string Profile;
  std::string LocalAppData;
  std::optional<platform::Desktop> Desktop;
  std::string CLI;
  std::string CLIVersion;
  std::string CLISource;
  bool StandaloneCLI = false;
  std::string StandaloneCLIPath;
  std::string StandaloneCLIVersion;
  std::string DesktopCLI;
  std::string DesktopCLIVersion;
  std::vector<std::string> Conflicts;
  bool ParentCodex = false;
  std::vector<std::string> DaemonImages;
  bool DesktopDiscoveryIncomplete = false;
};

void WriteJson(base::JsonWriter& w, const Desktop& d);
void WriteJson(base::JsonWriter& w, const Host& h);
std::string ToJson(const Host& h);

}  // namespace vq::platform
