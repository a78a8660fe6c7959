// Proof that each configured client really works with the new configuration:
// its config.toml loads, and for a ChatGPT login a copy of the user's tokens
// in a throw-away shadow home lets the client's own app-server confirm the
// account, list exactly the catalog's models and read the rate limits, one
// short read-only exec turn completes through the gateway, and the account
// is confirmed again afterwards. Nothing of the user's is written.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/config.hpp"
#include "internal/probe/appserver.hpp"
#include "internal/probe/native_result.hpp"

namespace vq::probe {

// ---------- codes ----------

inline constexpr std::string_view kErrCLICheckUnavailable = "E_CLI_CHECK_UNAVAILABLE";
inline constexpr std::string_view kErrConfigSchemaUnverified = "E_CONFIG_SCHEMA_UNVERIFIED";
inline constexpr std::string_view kErrChatGPTLoginUnavailable = "E_AUTH: login ChatGPT ainda não disponível";
inline constexpr std::string_view kErrProbeDirectory = "E_PROBE_DIRECTORY";
inline constexpr std::string_view kErrShadowAuthWrite = "E_SHADOW_AUTH_WRITE";
inline constexpr std::string_view kErrShadowAuthChanged = "E_SHADOW_AUTH_CHANGED";
inline constexpr std::string_view kErrAuthMode = "E_AUTH_MODE";
inline constexpr std::string_view kErrNativeCatalogCount = "E_NATIVE_CATALOG_COUNT";
inline constexpr std::string_view kErrNativeCatalogPagination = "E_NATIVE_CATALOG_PAGINATION";
inline constexpr std::string_view kErrNativeCatalogModel = "E_NATIVE_CATALOG_MODEL";
inline constexpr std::string_view kErrNativeCatalogDuplicate = "E_NATIVE_CATALOG_DUPLICATE";
inline constexpr std::string_view kErrChatGPTSessionCheck = "E_CHATGPT_SESSION_CHECK";
inline constexpr std::string_view kErrCLITurn = "E_CLI_TURN";
inline constexpr std::string_view kErrCLIJSONL = "E_CLI_JSONL";
inline constexpr std::string_view kErrCLIFailedEvent = "E_CLI_FAILED_EVENT";
inline constexpr std::string_view kErrCLIIncomplete = "E_CLI_INCOMPLETE";
// The last cause of an E_CLI_TURN.
inline constexpr std::string_view kCLITurnUnfinished = "Codex CLI não concluiu a verificação";

// ---------- login words ----------

inline constexpr std::string_view kLoginUnknown = "unknown";
inline constexpr std::string_view kLoginMissing = "missing";
inline constexpr std::string_view kLoginAPIKey = "api-key";
inline constexpr std::string_view kLoginChatGPT = "chatgpt";
inline constexpr std::string_view kLoginUnreadable = "unreadable";

inline constexpr std::string_view kNativeScope = "native CLI/app-server in isolated shadow home; not Desktop GUI";

// The one-turn prompt of the exec check.
inline constexpr std::string_view kCLIPrompt = "Responda somente OK. Não use ferramentas, não leia nem altere arquivos.";

// ---------- login ----------

struct LoginReading {
  std::string login;  // one of the login words
  base::Error error;  // only when auth.json could not be read ("unreadable")
};
// The kind of login `home`'s auth.json holds (read with the 32 MiB limit).
LoginReading LoginState(std::string_view home);
// The login word of auth.json's bytes.
std::string loginState(bool exists, std::string_view bytes);

// The shadow auth.json: the user's ChatGPT tokens without the refresh token,
// compact, members in name order, last_refresh = `now`. The tokens are
// registered with the scrubber.
base::Result<std::string> shadowAuth(std::string_view auth, base::SystemTime now);
base::Result<std::string> shadowAuth(std::string_view auth);

// ---------- the verification ----------

struct NativeOutcome {
  NativeResult result;  // filled as far as the check got, also beside an error
  base::Error error;
};
// Verifies `executable` against `home` in a "probe-*" folder inside `root`,
// removed on every way out.
NativeOutcome Native(const base::Context& ctx, std::string_view executable, std::string_view home,
                     std::string_view root, const config::Settings& settings);

// One read-only "exec --json" turn with `model` in `folder`; the deadline is
// the caller's.
base::Error verifyCLI(const base::Context& ctx, std::string_view executable, std::string_view folder,
                      std::vector<std::string> environment, std::string_view model);
// How exec's turn failed, as E_CLI_FAILED_EVENT: its turn.failed event, else
// the last error event that no turn.completed followed; none when it did not.
base::Error cliReportedFailure(std::string_view output);

// account/read must report a ChatGPT account that requires OpenAI auth.
base::Error readChatGPTAccount(const base::Context& ctx, migrationRPC& rpc);
// model/list must give exactly `expected` (the five allowed models when
// absent); the names, sorted.
base::Result<std::vector<std::string>> readNativeCatalog(const base::Context& ctx, migrationRPC& rpc,
                                                         const std::optional<std::vector<std::string>>& expected);

// The model list of a fresh catalog fetch.
base::Result<std::vector<std::string>> FetchCatalogModels(const base::Context& ctx, std::string_view url);

// Whether every verified ChatGPT account has spent its Codex allowance until
// a reset still ahead (false when none was verified).
bool NeedsAvailableAccount(const std::map<std::string, NativeResult>& results,
                           std::chrono::system_clock::time_point now);

}  // namespace vq::probe
