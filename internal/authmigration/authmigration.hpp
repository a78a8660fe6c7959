// The auth.json side of configuring the proxy provider: a stored API key and an
// API-key login mode come out of auth.json, the ChatGPT login stays. Both
// operations are pure: they read and write no file.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::authmigration {

// Largest auth.json that is migrated automatically.
inline constexpr size_t kMaxAuthBytes = 4194304;
// Deepest value nesting accepted in auth.json (the top-level value is depth 0).
inline constexpr size_t kMaxAuthDepth = 128;

inline constexpr std::string_view kMsgFormat =
    "E_AUTH_FORMAT: autenticação existente inválida ou ambígua; nenhum dado foi removido";
inline constexpr std::string_view kMsgStore =
    "E_AUTH_STORE: autenticação usa keyring/auto/ephemeral; revisão segura do cofre é necessária, sem logout "
    "automático";
inline constexpr std::string_view kMsgPolicy =
    "E_AUTH_POLICY: a configuração força autenticação API; não foi alterada automaticamente";
inline constexpr std::string_view kMsgMode =
    "E_AUTH_MODE: autenticação contém outro método além de API key/ChatGPT; revisão necessária";

// What auth.json must hold afterwards.
struct Migration {
  bool Changed = false;    // an API key or an API-key login is stored
  safeio::Snapshot After;  // the state the file must have afterwards
  bool Rewritten = false;  // After is the file without the API key
  bool Removed = false;    // After is "no file": delete it
};

// Refuses a config.toml under which an automatic migration is unsafe: a
// credential store other than the file, or a login forced to the API method.
base::Error CheckFileStorage(std::string_view config_toml);

// The state auth.json must have after the migration, from its current state.
base::Result<Migration> Build(const safeio::Snapshot& before);

namespace detail {
// One JSON value with nothing after it, unique member names per object and
// nesting no deeper than kMaxAuthDepth. Exposed for tests.
bool strictJSON(std::string_view bytes);
}  // namespace detail

}  // namespace vq::authmigration
