// What every journaled run of the system shares: protected state files through
// the vault, the id layout, the write gate and named fault points. The
// configuration transaction, the history migration and the client bootstrap
// each keep their own records on top of these.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/timeutil.hpp"

namespace vq::journal {

// ---------- messages ----------

inline constexpr std::string_view kMsgInvalidState = "E_VAULT: estado inválido; não foi aplicado";
inline constexpr std::string_view kMsgGateRequired = "E_PROCESS_GATE: proteção de processos obrigatória";
inline constexpr std::string_view kMsgInterruption = "E_TEST_INTERRUPTION: ";  // + the point's name

// "E_VAULT: estado inválido; não foi aplicado": a protected record that opens
// but does not read as the record it should be. One shared value.
const base::Error& ErrInvalidState();

// ---------- protected state ----------

// The JSON text of a protected state file; nullopt when the file is absent.
base::Result<std::optional<std::string>> LoadState(std::string_view path);
// Seals and writes the JSON text.
base::Error SaveState(std::string_view path, std::string_view json);
// Deletes the file if it still holds what was last read; absent is no error.
base::Error RemoveState(std::string_view path);

// A record through its JSON form; the plain text is wiped after use.
template <class T>
using Parser = base::Result<T> (*)(std::string_view json);
template <class T>
base::Result<std::optional<T>> LoadRecord(std::string_view path, Parser<T> parse);
base::Error SaveRecord(std::string_view path, std::string json);

// ---------- ids ----------

// The id of a journal started at `now`: the file-name time layout
// "20261219T124134.507218903Z", which sorts by time.
std::string NewID(base::SystemTime now);
// The time an id stands for; nullopt for anything but the exact layout.
std::optional<base::SystemTime> ParseID(std::string_view id);

// ---------- write gate ----------

// Consulted before every change a journaled run makes; an error stops the run
// before that change, leaving the journal for the next run.
using Gate = std::function<base::Error()>;

// The gate's answer. Without a gate only a sandbox run may go on; otherwise
// "E_PROCESS_GATE: proteção de processos obrigatória".
base::Error CheckGate(const Gate& gate, bool sandbox);

// ---------- fault points ----------

// A named step boundary of a journaled run `scope` ("engine"). A sandbox run
// that chose this point (`chosen`) stops here with "E_TEST_INTERRUPTION: " +
// point; every point is also checked as base::FaultPoint(scope + "." + point).
base::Error FaultPoint(std::string_view scope, std::string_view chosen, std::string_view point);

// ---------- implementation ----------

namespace detail {
void Wipe(std::string& plain);
}  // namespace detail

template <class T>
base::Result<std::optional<T>> LoadRecord(std::string_view path, Parser<T> parse) {
  auto raw = LoadState(path);
  if (!raw) return base::Fail(raw.error());
  if (!*raw) return std::optional<T>();
  auto record = parse(**raw);
  detail::Wipe(**raw);
  if (!record) return base::Fail(record.error());
  return std::optional<T>(std::move(*record));
}

}  // namespace vq::journal
