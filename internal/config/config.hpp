// Format-preserving edits of the Codex config.toml. Every operation is a pure
// function from document bytes to new bytes or an error; the text outside the
// expressions an edit owns stays byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/toml.hpp"

namespace vq::config {

// The installer settings. Stored as JSON, its keys are the field names.
struct Settings {
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  std::string CatalogPath;
  std::string CatalogURL;       // empty selects file mode
  std::string CatalogSnapshot;  // file mode only; empty is the built-in catalog
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The five allowed slugs in catalog order, a new list on every call.
std::vector<std::string> AllowedModels();
// True for the five allowed slugs and "gpt-6.3-kestrel".
bool IsAllowedModel(std::string_view model);

// The installer edit: points the root at the provider and writes its table.
base::Result<std::string> Rewrite(std::string_view document, const Settings& settings);
// No error when the document carries exactly the managed settings.
base::Error Validate(std::string_view document, const Settings& settings);

// Moves a selected legacy profile's settings to the root and drops the selector.
base::Result<std::string> FlattenLegacyProfile(std::string_view document);
// Turns forced_login_method "api" (root and selected profile) into "chatgpt".
base::Result<std::string> PrepareChatGPTLoginPolicy(std::string_view document);

struct ProjectModelEdit {
  std::string bytes;
  bool changed = false;
};
// Edits the root of a project's config.toml for the history migration.
base::Result<ProjectModelEdit> RewriteProjectModel(std::string_view document,
                                                   const std::vector<std::string>& allowed_models,
                                                   std::string_view target_model);

// The uninstall edit: takes the provider out and points its users back at "openai".
base::Result<std::string> RemoveProxy(std::string_view document, std::string_view provider,
                                      std::string_view catalog_path);

// The removal's way back to the user's own root settings (key-values at the
// root, not tables): which ones differ between two documents, whether two
// documents agree on one, and a document with one of them as another
// document has it (its line put in place, added before the first expression
// when missing, or taken out when the other has none).
base::Result<std::vector<std::string>> ChangedRootSettings(std::string_view before, std::string_view after);
base::Result<bool> SameRootSetting(std::string_view a, std::string_view b, std::string_view key);
base::Result<std::string> CopyRootSetting(std::string_view document, std::string_view source, std::string_view key);

struct ProxyKeyInfo {
  std::string key;
  bool configured = false;
};
base::Result<ProxyKeyInfo> ProxyKey(std::string_view document, std::string_view provider);

// True when the ferretkit skill is switched off (or the document is not TOML).
bool FerretkitDisabled(std::string_view document);

struct NetworkEdit {
  std::string bytes;
  std::string state;  // "false", "missing", "new-table", or empty: nothing changed
};
base::Result<NetworkEdit> EnableWorkspaceNetwork(std::string_view document);
base::Result<std::string> RestoreWorkspaceNetwork(std::string_view document, std::string_view state);

// The editor's messages.
inline constexpr std::string_view kMsgInvalidSettings = "config: invalid installer settings";
inline constexpr std::string_view kMsgTooLarge = "config: document exceeds the supported 16 MiB limit";
inline constexpr std::string_view kMsgInvalidToml = "config: invalid TOML; original document was not changed";
inline constexpr std::string_view kMsgUnexpectedType = "config: an owned setting or its parent has an unexpected type";
inline constexpr std::string_view kMsgLayout = "config: this TOML layout cannot be edited safely";
inline constexpr std::string_view kMsgOwnership = "config: edit would change a setting outside installer ownership";
inline constexpr std::string_view kMsgMismatch = "config: managed settings do not match the required configuration";
inline constexpr std::string_view kMsgProfileFile =
    "E_PROFILE_FILE: o perfil selecionado não está definido neste config.toml; não foi possível preservar suas "
    "opções automaticamente";
inline constexpr std::string_view kMsgProfileFormat =
    "E_PROFILE_FORMAT: a seleção do perfil legado tem um formato inválido ou recursivo; configuração original "
    "preservada";

}  // namespace vq::config
