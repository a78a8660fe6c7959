/*
 * Decides whether a repair can reuse the key of an existing installation. PrepareRepair compares
 * the installation record with config.toml and returns options carrying the key only when both
 * agree. RecheckRepairKey repeats the config comparison on text its caller supplies, and both rely
 * on RepairProviderMatches.
 */
#include "cmd/setup/repair.hpp"

#include "cmd/setup/texts.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/toml.hpp"
#include "internal/embeddedkey/embeddedkey.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::setup {

namespace {

// Accepts 12 to 4096 bytes of visible ASCII with the vendor prefix; spaces, control characters and
// non-ASCII bytes fail.
bool customerKeyShape(std::string_view key) {
  if (key.size() < 12 || key.size() > 4096 || !key.starts_with(embeddedkey::kVendorPrefix)) return false;
  for (unsigned char c : key) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// Returns null for a null table, a value that isn't a table, a missing key or a value that isn't
// text, so lookups can be chained without checks between them.
const config::TomlValue* stringAt(const config::TomlValue* table, std::string_view key) {
  const config::TomlValue* v = table && table->IsTable() ? table->Find(key) : nullptr;
  return v && v->IsString() ? v : nullptr;
}

}  // namespace

// True only if the config selects our provider and that provider has both this base URL and this
// key in its header. Text that doesn't parse counts as no match.
bool RepairProviderMatches(std::string_view config, std::string_view key, std::string_view baseURL) {
  if (!customerKeyShape(key)) return false;
  // Drops a UTF-8 byte order mark before decoding.
  if (config.starts_with("\xEF\xBB\xBF")) config.remove_prefix(3);
  auto doc = config::DecodeToml(config);
  if (!doc) return false;
  const config::TomlValue* selected = stringAt(&*doc, "model_provider");
  if (!selected || selected->string != "veltrasquimore") return false;
  const config::TomlValue* providers = doc->Find("model_providers");
  const config::TomlValue* ours = providers && providers->IsTable() ? providers->Find("veltrasquimore") : nullptr;
  const config::TomlValue* url = stringAt(ours, "base_url");
  if (!url) return false;
  std::string_view u = url->string;
  // Removes one slash from the config's side only: "host/v1/" matches a baseURL of "host/v1".
  if (u.ends_with('/')) u.remove_suffix(1);
  if (u != baseURL) return false;
  // ours can't be null here, since url was found through it.
  const config::TomlValue* headers = ours->Find("http_headers");
  const config::TomlValue* header = stringAt(headers, "X-Proxy-Key");
  return header && header->string == key;
}

// Has three outcomes: an error, the options unchanged when there is nothing to reuse, or a copy
// with startupKey and reusedKey set.
base::Result<Options> PrepareRepair(const Options& opts, const Neighbours& n, std::string_view baseURL) {
  const PathRules& p = n.paths;
  auto profile = n.actualProfile();
  if (!profile) return base::Fail(profile.error());
  const std::string codexHome = n.getenv("CODEX_HOME");
  std::string home = p.Join(*profile, ".codex");
  // A sandbox decides the home first. Otherwise a CODEX_HOME that is blank or names the default
  // home, ignoring case, changes nothing.
  if (!opts.sandbox.empty()) {
    auto sandboxed = SandboxHome(p, opts.sandbox, *profile, codexHome);
    if (!sandboxed) return base::Fail(sandboxed.error());
    home = *sandboxed;
  } else if (const std::string custom(base::TrimSpace(codexHome));
             !custom.empty() && !p.SameIgnoringCase(p.Clean(custom), home)) {
    return opts;  // another home: nothing of this installation is reused
  }
  const std::string record = p.Join(p.Join(home, ".veltrasquimore"), "installation.dpapi");
  // Both paths must pass before the record or the config is read below.
  for (const std::string& path : {home, record}) {
    if (base::Error err = n.checkPath(path)) return base::Fail(err);
  }
  auto info = n.installationInfo(home);
  // An unreadable, inactive or half-removed installation just means no reuse, whereas a failed
  // read of config.toml stops with an error.
  if (!info || !info->active || info->pending_removal) return opts;
  auto current = n.readLimit(p.Join(home, "config.toml"), safeio::kDefaultLimit);
  if (!current) return base::Fail(current.error());
  if (!current->exists) return opts;
  const auto& managed = info->environment_managed;
  const auto key = managed.find("OPENAI_API_KEY");
  const auto url = managed.find("OPENAI_BASE_URL");
  if (key == managed.end() || url == managed.end() || !key->second.present || !url->second.present) return opts;
  // The recorded URL must equal baseURL exactly, and the config must hold the recorded key; either
  // one differing prevents reuse.
  if (url->second.value != baseURL || !RepairProviderMatches(current->bytes, key->second.value, baseURL)) return opts;
  // Registered before the key is copied into the options that later steps receive.
  fault::RegisterSecret(key->second.value);
  Options out = opts;
  out.startupKey = key->second.value;
  out.reusedKey = true;
  return out;
}

// Applies only while the settings still use the reused key; a different key passes unchecked. An
// empty error means the run may go on.
base::Error RecheckRepairKey(std::string_view config, const Options& opts, const config::Settings& settings,
                             std::string_view baseURL) {
  if (!opts.reusedKey || settings.APIKey != opts.startupKey) return {};
  if (RepairProviderMatches(config, opts.startupKey, baseURL)) return {};
  return base::NewError(std::string(text::kErrRepairChanged));
}

}  // namespace vq::setup
