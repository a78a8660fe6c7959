// Whether a client reads a catalog by URL, by file, or neither: its own
// app-server reads a probe configuration in a throw-away home and says which
// catalog settings it knows.
#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/probe/appserver.hpp"
#include "internal/probe/catalog.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

namespace {

using namespace std::chrono_literals;
namespace native = base::path::native;

// A single deadline for starting the child, its handshake and the config/read call together, not
// for each.
constexpr auto kCapabilityBudget = 20s;
// This id and the name below must match the text of kProbeConfig, because parseCatalogCapability
// looks for both in the reply.
constexpr std::string_view kProbeProvider = "vq_catalog_capability";
constexpr std::string_view kProbeProviderName = "Installer capability probe";

// Neither catalog setting appears here, so a reply that lists one shows that the client itself
// knows the field. The .invalid domain is reserved and never resolves.
constexpr std::string_view kProbeConfig =
    "model_provider='vq_catalog_capability'\n"
    "model='gpt-6-kestrel'\n"
    "cli_auth_credentials_store='file'\n"
    "approval_policy='never'\n"
    "sandbox_mode='read-only'\n"
    "[model_providers.vq_catalog_capability]\n"
    "name='Installer capability probe'\n"
    "base_url='https://gateway.capability-probe.invalid/v1'\n"
    "wire_api='responses'\n"
    "requires_openai_auth=true\n";

// Any network attempt of the child fails at once.
const std::vector<std::string> kNoNetwork = {"HTTP_PROXY=http://127.0.0.1:1", "HTTPS_PROXY=http://127.0.0.1:1",
                                             "ALL_PROXY=http://127.0.0.1:1", "NO_PROXY="};

bool TextIs(const base::JsonValue& obj, std::string_view name, std::string_view want) {
  const auto* v = obj.Find(name);
  return v && v->IsString() && v->string == want;
}

// Builds a profile and a project under `scratch`, starts the client there and asks it for its
// effective configuration. The caller creates `scratch` beforehand and removes it afterwards,
// whatever this returns.
base::Error Probe(const base::Context& ctx, std::string_view executable, const std::string& scratch,
                  CatalogCapability& cap) {
  const std::string profile = native::Join(scratch, "profile");
  const std::string home = native::Join(profile, ".codex");
  const std::string project = native::Join(scratch, "project");
  for (const std::string& dir : {home, native::Join(project, ".git"), native::Join(profile, "Temp"),
                                 native::Join(native::Join(profile, "AppData"), "Local"),
                                 native::Join(native::Join(profile, "AppData"), "Roaming")}) {
    if (base::Error err = safeio::PrivateDir(dir)) return err;
  }
  if (base::Error err = safeio::WritePrivate(native::Join(native::Join(project, ".git"), "HEAD"),
                                             "ref: refs/heads/capability-check\n")) {
    return err;
  }
  if (base::Error err = safeio::WritePrivate(native::Join(home, "config.toml"), kProbeConfig)) return err;

  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kCapabilityBudget);
  std::vector<std::string> env = schemaEnvironment(profile, home);
  env.insert(env.end(), kNoNetwork.begin(), kNoNetwork.end());
  auto rpc = startRPC(probe_ctx, executable, project, std::move(env));
  if (!rpc) {
    cancel();
    return rpc.error();
  }
  base::Error err = (*rpc)->initialize(probe_ctx);
  std::string reply;
  // A failed handshake skips the call and keeps its own error; only a failed config/read is
  // wrapped in the capability code. Both paths still close the child and cancel the deadline
  // below.
  if (!err) {
    auto read = (*rpc)->call(probe_ctx, "config/read", R"({"includeLayers":false})");
    if (read) {
      reply = std::move(*read);
    } else {
      err = fault::Wrap(kErrCatalogCapabilityUnknown, "catalog.capability", read.error());
    }
  }
  (*rpc)->close();
  cancel();
  if (err) return err;
  return parseCatalogCapability(reply, cap);
}

}  // namespace

// Accepts the reply only if it echoes the probe's provider, which shows that the client read this
// configuration and not some other. On an early error the support flags keep the values they came
// in with.
base::Error parseCatalogCapability(std::string_view reply, CatalogCapability& cap) {
  cap.Client.clear();
  cap.Version.clear();
  cap.Evidence = std::string(kCapabilityEvidence);
  cap.Code.clear();
  auto doc = base::ParseJson(reply);
  const base::JsonValue* config = doc && doc->IsObject() ? doc->Find("config") : nullptr;
  if (!config || !config->IsObject() || !TextIs(*config, "model_provider", kProbeProvider)) {
    return base::NewError(std::string(kErrCapabilityIncomplete));
  }
  const auto* providers = config->Find("model_providers");
  if (!providers || !providers->IsObject()) return base::NewError(std::string(kErrCapabilityIncomplete));
  // Every provider must be a table, not just the probe's; one malformed entry makes the whole
  // reply incomplete.
  for (const auto& [id, table] : providers->members) {
    if (!table.IsObject()) return base::NewError(std::string(kErrCapabilityIncomplete));
  }
  const auto* probe = providers->Find(kProbeProvider);
  if (!probe || !TextIs(*probe, "name", kProbeProviderName) || !TextIs(*probe, "wire_api", "responses")) {
    return base::NewError(std::string(kErrCapabilityDivergent));
  }
  // Only the presence of the key counts, not its value. The URL setting is looked up in the
  // provider's table, the file setting at the top level of the configuration.
  cap.SupportsURL = probe->Find("model_catalog_url") != nullptr;
  cap.SupportsLocalSnapshot = config->Find("model_catalog_json") != nullptr;
  // Either setting is enough, and a client may have both.
  cap.Known = cap.SupportsURL || cap.SupportsLocalSnapshot;
  if (!cap.Known) return base::NewError(std::string(kErrCapabilityNone));
  return {};
}

CapabilityOutcome InspectCatalogURLCapability(const base::Context& ctx, std::string_view executable,
                                              std::string_view root) {
  CapabilityOutcome out;
  out.capability.Evidence = std::string(kCapabilityEvidence);
  // Each failure leaves through here, so an outcome with an error always has Known false and the
  // code set, even if the probe had already filled in part of the capability.
  auto fail = [&](base::Error err) {
    out.capability.Known = false;
    out.capability.Code = std::string(kErrCatalogCapabilityUnknown);
    out.error = std::move(err);
    return out;
  };
  if (executable.empty()) return fail(base::NewError(std::string(kErrCapabilityNoExecutable)));
  if (base::Error err = CheckHostConfigLayers()) return fail(err);
  if (base::Error err = safeio::PrivateDir(root)) return fail(err);
  // The random suffix keeps two checks under the same root out of each other's folder.
  const std::string scratch = native::Join(root, "catalog-capability-" + base::RandomHex(8));
  base::Error err = safeio::PrivateDir(scratch);
  if (!err) err = Probe(ctx, executable, scratch, out.capability);
  // Runs before the error is looked at, so the scratch folder is also cleaned up after a failed or
  // half-finished probe.
  removeOwnedSchemaScratch(root, scratch);
  if (err) return fail(err);
  return out;
}

}  // namespace vq::probe
