/*
 * Implements the shared base of journaled runs: state files go through a vault built anew for each
 * call, ids are time stamps, and the gate and fault points answer with an error that tells the run
 * to stop.
 */
#include "internal/journal/journal.hpp"

#include "internal/base/faultpoint.hpp"
#include "internal/vault/vault.hpp"

namespace vq::journal {

const base::Error& ErrInvalidState() {
  static const base::Error e = base::NewError(std::string(kMsgInvalidState));
  return e;
}

void detail::Wipe(std::string& plain) { vault::Wipe(plain); }

// ---------- protected state ----------

base::Result<std::optional<std::string>> LoadState(std::string_view path) {
  std::string json;
  auto found = vault::Vault(std::string(path)).Load([&](const base::JsonValue& v) -> base::Error {
    json.assign(v.raw);
    return {};
  });
  // The outer result tells whether loading failed, the inner flag whether there was a file at all.
  if (!found) return base::Fail(found.error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(json));
}

base::Error SaveState(std::string_view path, std::string_view json) {
  return vault::Vault(std::string(path)).Save(json);
}

base::Error RemoveState(std::string_view path) { return vault::Vault(std::string(path)).Remove(); }

// Takes the text by value and wipes that copy whether or not saving worked; a caller that passes a
// named string still holds its own plain text.
base::Error SaveRecord(std::string_view path, std::string json) {
  base::Error err = SaveState(path, json);
  detail::Wipe(json);
  return err;
}

// ---------- ids ----------

std::string NewID(base::SystemTime now) { return base::FileStamp(now); }

std::optional<base::SystemTime> ParseID(std::string_view id) {
  // YYYYMMDDTHHMMSS.nnnnnnnnnZ
  if (id.size() != 26 || id[8] != 'T' || id[15] != '.' || id[25] != 'Z') return std::nullopt;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 15 || i == 25) continue;
    if (id[i] < '0' || id[i] > '9') return std::nullopt;
  }
  // Rebuilds the id as RFC 3339: "20261219T124134.507218903Z" becomes
  // "2026-12-19T12:41:34.507218903Z".
  std::string rfc;
  rfc.append(id.substr(0, 4)).append("-").append(id.substr(4, 2)).append("-").append(id.substr(6, 2));
  rfc.append("T").append(id.substr(9, 2)).append(":").append(id.substr(11, 2)).append(":").append(id.substr(13, 2));
  rfc.append(".").append(id.substr(16, 9)).append("Z");
  auto t = base::ParseRfc3339(rfc);
  // Formatting the time back must give the same id, so one that parses to a differently written
  // time is refused.
  if (!t || base::FileStamp(*t) != id) return std::nullopt;
  return t;
}

// ---------- write gate ----------

base::Error CheckGate(const Gate& gate, bool sandbox) {
  // A gate that is set decides even in a sandbox run.
  if (gate) return gate();
  if (sandbox) return {};
  static const base::Error e = base::NewError(std::string(kMsgGateRequired));
  return e;
}

// ---------- fault points ----------

base::Error FaultPoint(std::string_view scope, std::string_view chosen, std::string_view point) {
  // An empty `chosen` selects no point, so the run goes on to the base check.
  if (!chosen.empty() && chosen == point) return base::NewError(std::string(kMsgInterruption) + std::string(point));
  std::string name(scope);
  name += '.';
  name += point;
  return base::FaultPoint(name);
}

}  // namespace vq::journal
