/*
 * Turns a Host and the Desktop inside it into JSON text. ToJson owns the writer, the Host overload
 * fills it and calls the Desktop overload for the nested object, and the order of the calls is the
 * order of the keys.
 */
#include "internal/platform/records.hpp"

namespace vq::platform {

// storeAlias is left out on purpose of the format: it stays internal to the process.
void WriteJson(base::JsonWriter& w, const Desktop& d) {
  w.BeginObject();
  w.Member("path", d.Path).Member("version", d.Version).Member("package", d.Package);
  w.MemberOmitEmpty("app_user_model_id", d.AppUserModelID);
  w.Member("registration_verified", d.RegistrationVerified);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Host& h) {
  w.BeginObject();
  w.Member("os", h.OS).Key("build").Uint(h.Build).Member("architecture", h.Architecture);
  w.Key("session_id").Uint(h.SessionID);
  w.Member("profile", h.Profile).Member("local_app_data", h.LocalAppData);
  // The key is written only together with its object, as a key without a value would break the
  // JSON.
  if (h.Desktop) {
    w.Key("desktop");
    WriteJson(w, *h.Desktop);
  }
  w.MemberOmitEmpty("cli", h.CLI).MemberOmitEmpty("cli_version", h.CLIVersion);
  w.MemberOmitEmpty("cli_source", h.CLISource);
  w.Member("standalone_cli", h.StandaloneCLI);
  w.MemberOmitEmpty("standalone_cli_path", h.StandaloneCLIPath);
  w.MemberOmitEmpty("standalone_cli_version", h.StandaloneCLIVersion);
  w.MemberOmitEmpty("desktop_cli", h.DesktopCLI).MemberOmitEmpty("desktop_cli_version", h.DesktopCLIVersion);
  w.MemberOmitEmpty("unverified_cli", h.UnverifiedCLI).MemberOmitEmpty("unverified_cli_source", h.UnverifiedCLISource);
  // Written even when empty, as [], unlike daemon_images below, whose key disappears with an empty
  // list.
  w.Key("conflicts").Strings(h.Conflicts);
  w.Member("parent_codex", h.ParentCodex);
  if (!h.DaemonImages.empty()) w.Key("daemon_images").Strings(h.DaemonImages);
  w.MemberOmitEmpty("desktop_discovery_incomplete", h.DesktopDiscoveryIncomplete);
  w.EndObject();
}

std::string ToJson(const Host& h) {
  base::JsonWriter w;
  WriteJson(w, h);
  return w.Take();
}

}  // namespace vq::platform
