// The proxy configuration of one Codex home as one journaled, resumable
// transaction (Apply), its removal (Remove) and the installation record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/config.hpp"
#include "internal/environment/environment.hpp"
#include "internal/journal/journal.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::engine {

// The warning of a change announcement Windows did not confirm.
inline constexpr std::string_view kWarnBroadcast = "O sistema não confirmou a atualização do ambiente dos aplicativos.";

// An Apply refused by a journal or record that no run can finish.
inline constexpr std::string_view kWarnUninstallClears =
    "A desinstalação libera esta configuração: ela guarda à parte o estado que não pode ser concluído e remove a "
    "configuração pelos arquivos atuais.";
// The removal set such a file aside (+ its new path).
inline constexpr std::string_view kWarnJournalSetAside =
    "A configuração interrompida não pôde ser concluída; seu diário foi guardado em ";
inline constexpr std::string_view kWarnRecordSetAside =
    "O registro da instalação estava ilegível e foi guardado em ";

// The transaction's messages.
inline constexpr std::string_view kMsgRecovery =
    "E_RECOVERY: uma transação anterior diverge dos arquivos atuais; nenhum dado externo será sobrescrito";
inline constexpr std::string_view kMsgInput = "E_INPUT: destino/ambiente inválido";
inline constexpr std::string_view kMsgInputBare = "E_INPUT";
inline constexpr std::string_view kMsgCatalogScope = "E_SCOPE: catálogo fora do destino da instalação";
inline constexpr std::string_view kMsgTestScope = "E_SCOPE: modo de teste fora de sandbox";
inline constexpr std::string_view kMsgUninstallPending = "E_UNINSTALL_PENDING: conclua a remocao antes de reinstalar";
inline constexpr std::string_view kMsgInstallPending =
    "E_INSTALL_PENDING: termine a configuracao interrompida antes de remover";
inline constexpr std::string_view kMsgReceipt = "E_RECEIPT: ";
inline constexpr std::string_view kMsgCatalogVerify = "E_CATALOG_VERIFY: conteúdo relido não corresponde ao catálogo";
inline constexpr std::string_view kMsgEnvVerify = "E_ENV_VERIFY: ambiente relido não corresponde ao solicitado";
inline constexpr std::string_view kMsgEnvVerifyBare = "E_ENV_VERIFY";
inline constexpr std::string_view kMsgAuthChanged =
    "E_AUTH_CHANGED: credenciais mudaram durante a instalação; interrompido";
inline constexpr std::string_view kMsgAuthChangedBare = "E_AUTH_CHANGED";
inline constexpr std::string_view kMsgUninstallVerify = "E_UNINSTALL_VERIFY";
inline constexpr std::string_view kMsgPath = "E_PATH";
inline constexpr std::string_view kMsgRead = "E_READ: ";
inline constexpr std::string_view kMsgProfileLegacy =
    "E_PROFILE_LEGACY: a configuração ainda contém uma seleção de perfil legado não convertida";

using GateFunc = journal::Gate;
using ProgressFunc = std::function<void(std::string_view line)>;

// The request of Apply and Remove.
struct Options {
  std::string Home;
  config::Settings Settings;
  std::shared_ptr<environment::Store> Env;
  GateFunc Gate;  // consulted before every mutation; may be empty in sandbox runs
  bool MigrateAPIKey = false;
  std::string FailAt;  // the sandbox run's chosen fault point (one of FaultPoints()); sandbox runs only
  bool Sandbox = false;
  ProgressFunc Progress;
  std::function<base::Error()> RestoreHistory;  // Remove only
};

// Result of Apply.
struct Report {
  int schema_version = 1;
  std::string transaction;
  bool recovered = false;
  bool config_changed = false;
  std::string config_sha256;
  std::string catalog_sha256;
  std::vector<std::string> backups;
  bool environment_verified = false;
  bool environment_broadcast = false;
  bool auth_untouched = false;
  bool auth_migrated = false;
  std::vector<std::string> warnings;
};
void WriteJson(base::JsonWriter& w, const Report& r);
std::string ToJson(const Report& r);

// Result of Remove.
struct RemovalReport {
  bool complete = false;
  bool config_changed = false;
  bool auth_unchanged = false;
  std::vector<std::string> backups;  // written as null when empty
  std::vector<std::string> preserved_environment;
  std::vector<std::string> warnings;  // omitted when empty
  // What the install changed and the removal gave back or left; each omitted
  // when false or empty. `not_restored` names what stayed as the install or
  // the user left it: "auth.json", "auth.json:managed-key", "config.toml:<key>",
  // "project:<path>".
  bool auth_restored = false;
  std::vector<std::string> restored;  // "config.toml", "config.toml:<key>", "project:<path>"
  std::vector<std::string> not_restored;
  // Conversations whose way back stays recorded: the next removal, or a new
  // install, finishes it.
  bool history_pending = false;
};
void WriteJson(base::JsonWriter& w, const RemovalReport& r);
std::string ToJson(const RemovalReport& r);

// The installation record of a Codex home.
struct Installation {
  bool active = false;
  std::optional<base::SystemTime> installed_at;
  std::optional<base::SystemTime> updated_at;
  std::optional<base::SystemTime> removed_at;
  bool pending_removal = false;
  environment::Values environment_before;
  environment::Values environment_managed;
  bool owns_ferretkit = false;
  // Set before a run publishes a skill into an absent folder, cleared once
  // the outcome is known: a stop in between still finds the skill its own.
  bool ferretkit_intent = false;
  std::string workspace_network_before;
  // The way back of what the install changed in the user's own files: the
  // transaction whose receipt and protected copy hold the prior auth.json,
  // config.toml before the first transaction of this installation and as the
  // latest one wrote it, and whether conversations still wait for their move
  // back after a finished removal.
  std::string auth_transaction;
  std::optional<safeio::Snapshot> config_before;
  std::optional<safeio::Snapshot> config_written;
  bool history_pending = false;

  // The Portuguese line shown above the maintenance menu.
  std::string Age(base::SystemTime now) const;
};
void WriteJson(base::JsonWriter& w, const Installation& r);
std::string ToJson(const Installation& r);
base::Result<Installation> InstallationFromJson(std::string_view json);

// "E_RECOVERY: ..." — one shared value, recognised by identity.
const base::Error& ErrRecovery();

// The eleven test fault points in the order a run passes them.
const std::vector<std::string>& FaultPoints();

// Dry run of the installer edit on the current config.toml.
base::Error ActiveOverrides(std::string_view config, const config::Settings& settings);
// Whether an already written config.toml carries exactly the managed settings.
base::Error AppliedOverrides(std::string_view config, const config::Settings& settings);

// The record (or what the receipts and config.toml say when none is stored).
base::Result<Installation> InstallationInfo(std::string_view home);
// Saves the record of the home.
base::Error SaveInstallation(std::string_view home, const Installation& rec);

// Applies the configuration; the report is filled as far as the run got, also
// together with an error. Failures that the run turns into warnings are
// recorded in the collector of `ctx`.
struct ApplyResult {
  Report report;
  base::Error error;
};
ApplyResult Apply(const base::Context& ctx, const Options& opts);

struct RemoveResult {
  RemovalReport report;
  base::Error error;
};
RemoveResult Remove(const base::Context& ctx, const Options& opts);

// Whether the home holds any conversation file.
base::Result<bool> HasStoredConversations(std::string_view home);

}  // namespace vq::engine
