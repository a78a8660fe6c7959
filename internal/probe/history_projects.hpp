// Project model reconciliation: project folders the user trusts or chatted
// in may carry a .codex\config.toml that selects a model outside the
// catalog, the provider "openai" or the API-key login. The client itself (in
// a throw-away profile) says which project layers apply to each folder; each
// such file is rewritten after a content-addressed backup, and the client is
// asked again that every folder's effective configuration is acceptable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/model_reports.hpp"

namespace vq::probe {

inline constexpr std::string_view kErrProjectCatalog = "E_PROJECT_MODEL_CATALOG";
inline constexpr std::string_view kErrProjectDiscovery = "E_PROJECT_MODEL_DISCOVERY";
inline constexpr std::string_view kErrProjectConfig = "E_PROJECT_MODEL_CONFIG";
inline constexpr std::string_view kErrProjectEngine = "E_PROJECT_MODEL_ENGINE";
inline constexpr std::string_view kErrProjectLayers = "E_PROJECT_MODEL_LAYERS";
inline constexpr std::string_view kErrProjectScope = "E_PROJECT_MODEL_SCOPE";
inline constexpr std::string_view kErrProjectCheck = "E_PROJECT_MODEL_CHECK";
inline constexpr std::string_view kErrProjectBackup = "E_PROJECT_MODEL_BACKUP";
inline constexpr std::string_view kErrProjectVerify = "E_PROJECT_MODEL_VERIFY";
inline constexpr std::string_view kErrProjectRootChanged = "E_PROJECT_MODEL_ROOT_CHANGED";
inline constexpr std::string_view kErrProjectProviderEffective = "E_PROJECT_PROVIDER_EFFECTIVE";
// Takes the model and the provider, each quoted, where "%q" stands.
inline constexpr std::string_view kErrProjectModelEffective =
    "E_PROJECT_MODEL_EFFECTIVE: configuração nativa ainda seleciona modelo %q, provedor %q";
inline constexpr std::string_view kErrProjectAuthEffective =
    "E_PROJECT_AUTH_EFFECTIVE: configuração do projeto ainda exige autenticação por API";
inline constexpr std::string_view kErrProjectScratch =
    "E_PROJECT_MODEL_SCRATCH: a pasta temporária com a cópia da configuração não pôde ser removida";

// Rewrites the project files that apply to the trusted and chatted-in
// folders of `home`; backups and the native scratch folder go under
// `backup_root`. `stop` may be empty; `sandbox` (empty outside sandbox runs)
// bounds every folder and file touched. The report is filled as far as the
// run got; its errors are joined, the earliest first.
base::Error ReconcileProjectModels(const base::Context& ctx, std::string_view executable, std::string_view home,
                                   std::string_view backup_root, const StopCheck& stop,
                                   std::string_view default_model, const std::vector<std::string>& catalog,
                                   std::string_view sandbox, ProjectModelReport& report);

struct projectPlan {
  std::string directory;
  std::vector<std::string> files;
};

struct nativeProjectLayer {
  std::string type;
  std::string dotCodexFolder;
  std::optional<std::string> disabledReason;
};

// What the reconciliation reads of a "config/read" result; JSON null reads
// as "" (model as none).
struct nativeProjectConfig {
  std::optional<std::string> model;
  std::string model_provider;
  std::string forced_login_method;
  std::optional<std::vector<nativeProjectLayer>> layers;  // none when absent or null
};
base::Result<nativeProjectConfig> decodeNativeProjectConfig(std::string_view result);

// The trusted projects of the home's config.toml and the folders of the
// product's chats, cleaned, in byte order.
base::Result<std::vector<std::string>> projectModelDirectories(const base::Context& ctx, std::string_view home,
                                                               std::string_view config);
// A .codex\config.toml (other than the home's) at or above `folder`, not
// climbing out of `sandbox` when one is given.
bool projectHasConfig(std::string_view folder, std::string_view home, std::string_view sandbox);
bool sameProjectPath(std::string_view a, std::string_view b);
bool projectPathWithin(std::string_view root, std::string_view path);

using projectCheck = std::function<base::Error()>;
// True when the file was rewritten (after its backup).
base::Result<bool> rewriteProjectModelFile(std::string_view file, std::string_view backup_root,
                                           const std::vector<std::string>& catalog, std::string_view default_model,
                                           const projectCheck& check);

// A text as a double-quoted string with escapes.
std::string quoteText(std::string_view s);

}  // namespace vq::probe
