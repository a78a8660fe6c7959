/*
 * Turns a JSON reply about rate limits into structs of optional members and answers two questions
 * from them: whether the reply has the required shape, and which single window gives the usage
 * figure. Both validateRateLimits and readUsage begin with decodeNativeUsage, which descends
 * through snapshotValue, window and credits to the small typed readers. A reader leaves its output
 * alone when the member is absent and returns false when the value cannot be taken, which fails
 * the whole decode. The validating path reports that as an error code, the reading path as
 * nullopt.
 */
#include "internal/probe/native_usage.hpp"

#include <limits>

#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace vq::probe {
namespace {

using base::JsonValue;

// The member named `name`: the last exact match, else the last one that
// matches without letter case; nullptr when absent or null.
const JsonValue* member(const JsonValue& obj, std::string_view name) {
  const JsonValue* exact = nullptr;
  const JsonValue* folded = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k == name) exact = &v;
    else if (base::EqualFoldAscii(k, name)) folded = &v;
  }
  // An exact match wins even when its value is null: for {"A":1,"a":null} a lookup of "a" gives
  // nullptr and does not fall back to "A".
  const JsonValue* v = exact ? exact : folded;
  return v && !v->IsNull() ? v : nullptr;
}

// True means no conflict rather than found: with the member absent, `out` stays as it was, so
// callers must look at the optional itself.
bool text(const JsonValue& obj, std::string_view name, std::optional<std::string>& out) {
  const JsonValue* v = member(obj, name);
  if (!v) return true;
  if (!v->IsString()) return false;
  out = v->string;
  return true;
}

bool boolean(const JsonValue& obj, std::string_view name, std::optional<bool>& out) {
  const JsonValue* v = member(obj, name);
  if (!v) return true;
  if (!v->IsBool()) return false;
  out = v->boolean;
  return true;
}

template <typename Int>
bool integer(const JsonValue& obj, std::string_view name, std::optional<Int>& out) {
  const JsonValue* v = member(obj, name);
  if (!v) return true;
  if (!v->IsNumber()) return false;
  auto n = v->AsInt64();
  // The range is checked in 64 bits before the cast. A usedPercent of 4294967296 fails here; cast
  // straight to 32 bits it would turn into 0.
  if (!n || *n < std::numeric_limits<Int>::min() || *n > std::numeric_limits<Int>::max()) return false;
  out = static_cast<Int>(*n);
  return true;
}

// Fills a local first, so `out` is set only once every listed member has been read. An empty
// object still gives a present window, which validateRateSnapshot tells apart from an absent one.
bool window(const JsonValue& obj, std::string_view name, std::optional<nativeRateWindow>& out) {
  const JsonValue* v = member(obj, name);
  if (!v) return true;
  if (!v->IsObject()) return false;
  nativeRateWindow w;
  if (!integer(*v, "usedPercent", w.usedPercent) || !integer(*v, "windowDurationMins", w.windowDurationMins) ||
      !integer(*v, "resetsAt", w.resetsAt))
    return false;
  out = std::move(w);
  return true;
}

bool credits(const JsonValue& obj, std::optional<nativeCredits>& out) {
  const JsonValue* v = member(obj, "credits");
  if (!v) return true;
  if (!v->IsObject()) return false;
  nativeCredits c;
  if (!boolean(*v, "hasCredits", c.hasCredits) || !boolean(*v, "unlimited", c.unlimited) ||
      !text(*v, "balance", c.balance))
    return false;
  out = std::move(c);
  return true;
}

// Takes the value itself instead of a name, so the same code serves both the main snapshot and the
// map entries. A null returns true with `out` left absent.
bool snapshotValue(const JsonValue& v, std::optional<nativeRateSnapshot>& out) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  nativeRateSnapshot s;
  if (!text(v, "limitId", s.limitId) || !text(v, "limitName", s.limitName) ||
      !text(v, "normalModelSlug", s.normalModelSlug) || !window(v, "primary", s.primary) ||
      !window(v, "secondary", s.secondary) || !credits(v, s.credits) ||
      !boolean(v, "spendControlReached", s.spendControlReached) || !text(v, "planType", s.planType))
    return false;
  out = std::move(s);
  return true;
}

base::Error schemaError() { return base::NewError(std::string(kErrChatGPTSessionSchema)); }

}  // namespace

base::Result<nativeUsage> decodeNativeUsage(std::string_view reply) {
  base::JsonParseOptions opts;
  // Repeated members have to get through the parser for member() to pick the last one.
  opts.refuse_duplicates = false;
  opts.allow_invalid_utf8 = true;
  auto doc = base::ParseJson(reply, opts);
  if (!doc) return base::Fail(doc.error());
  nativeUsage u;
  // A bare null decodes to an empty nativeUsage. Since rateLimits is then absent,
  // validateRateLimits still answers with the schema code and readUsage with nullopt.
  if (doc->IsNull()) return u;
  if (!doc->IsObject()) return base::Fail("json: reply is not an object");
  bool ok = boolean(*doc, "ordinaryUsageAllowed", u.ordinaryUsageAllowed) && text(*doc, "accountId", u.accountId);
  if (ok) {
    if (const JsonValue* main = member(*doc, "rateLimits")) ok = snapshotValue(*main, u.rateLimits);
  }
  if (ok) {
    if (const JsonValue* by = member(*doc, "rateLimitsByLimitId")) {
      if (!by->IsObject()) {
        ok = false;
      } else {
        for (const auto& [k, v] : by->members) {
          std::optional<nativeRateSnapshot> s;
          if (!snapshotValue(v, s)) { ok = false; break; }
          u.rateLimitsByLimitId[k] = std::move(s);  // the last of repeated keys wins
        }
      }
    }
  }
  if (!ok) return base::Fail("json: reply member of unexpected type");
  return u;
}

// Has three outcomes: {} gives false, {"primary":{"usedPercent":5}} gives true, and {"primary":{}}
// gives the schema error. Credits need both flags present, and then count as informative whatever
// the flags say.
base::Result<bool> validateRateSnapshot(const std::optional<nativeRateSnapshot>& snapshot) {
  if (!snapshot) return base::Fail(schemaError());
  bool informative = false;
  for (const auto* w : {&snapshot->primary, &snapshot->secondary}) {
    if (!*w) continue;
    if (!(*w)->usedPercent) return base::Fail(schemaError());
    informative = true;
  }
  if (!snapshot->credits) return informative;
  if (!snapshot->credits->hasCredits || !snapshot->credits->unlimited) return base::Fail(schemaError());
  return true;
}

base::Error validateRateLimits(std::string_view reply) {
  auto u = decodeNativeUsage(reply);
  if (!u) return schemaError();
  auto main = validateRateSnapshot(u->rateLimits);
  if (!main) return main.error();
  bool informative = *main;
  for (const auto& [id, s] : u->rateLimitsByLimitId) {
    if (base::TrimSpace(id).empty()) return schemaError();
    auto r = validateRateSnapshot(s);
    if (!r) return r.error();
    informative = informative || *r;
  }
  // Reached only after every snapshot has passed, so a malformed entry is reported ahead of an
  // empty reply.
  if (!informative) return base::NewError(std::string(kErrChatGPTSessionEmpty));
  return {};
}

std::optional<CodexUsage> readUsage(std::string_view reply, std::chrono::system_clock::time_point now) {
  auto u = decodeNativeUsage(reply);
  if (!u) return std::nullopt;
  const std::optional<nativeRateSnapshot>* chosen = nullptr;
  if (auto it = u->rateLimitsByLimitId.find("codex"); it != u->rateLimitsByLimitId.end()) {
    chosen = &it->second;
  } else {
    // With entries for other limits but none for "codex", the main snapshot is used only if it
    // names its own limit; otherwise nothing tells which limit it describes.
    if (!u->rateLimitsByLimitId.empty() && (!u->rateLimits || !u->rateLimits->limitId)) return std::nullopt;
    chosen = &u->rateLimits;
  }
  if (!*chosen) return std::nullopt;
  const nativeRateSnapshot& s = **chosen;
  // A missing limitId passes here. That can only be the "codex" entry itself, or the main snapshot
  // of a reply without by-id entries.
  if (s.limitId && !base::EqualFoldAscii(base::TrimSpace(*s.limitId), "codex")) return std::nullopt;
  if (s.credits && s.credits->unlimited.value_or(false)) return std::nullopt;

  // Compared in whole seconds: a reset is after now when it is after now's second.
  const int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::optional<CodexUsage> best;
  for (const auto* w : {&s.primary, &s.secondary}) {
    if (!*w || !(*w)->usedPercent) continue;
    int used = *(*w)->usedPercent;
    if (used < 0 || used > 100) continue;
    // Only a reset that is given and not after now marks a window as spent.
    if ((*w)->resetsAt && *(*w)->resetsAt <= nowSeconds) continue;
    CodexUsage c{100 - used, (*w)->resetsAt.value_or(0), false};
    // The smaller remainder wins, and on a tie the later reset. A window without a reset counts as
    // 0 and so loses a tie to one whose reset is known.
    if (!best || c.Remaining < best->Remaining || (c.Remaining == best->Remaining && c.ResetAt > best->ResetAt))
      best = c;
  }
  if (!best) return std::nullopt;
  best->OrdinaryAllowed = u->ordinaryUsageAllowed.value_or(false);
  return best;
}

}  // namespace vq::probe
