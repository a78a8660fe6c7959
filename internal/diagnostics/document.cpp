/*
 * Converts support documents to JSON and back, and bounds their content. ToJson drives WriteJson,
 * which hands details to the fault module and events to the Event overloads. DocumentFromJson and
 * ReceiptFromJson go the other way through small readers that return false on a type mismatch; one
 * false ends the whole decode with nullopt, so a caller gets a complete object or none. Decoding
 * checks types, while the limits and the fact-key rule are applied by Clean, which callers have to
 * run themselves on a decoded document.
 */
#include <algorithm>

#include "internal/diagnostics/diagnostics.hpp"

namespace vq::diagnostics {

// The sequence of calls fixes the key order. Only details is left out when empty; the keys
// warnings, events and facts are written even when they hold nothing.
void WriteJson(base::JsonWriter& w, const Document& d) {
  w.BeginObject();
  if (!d.details.empty()) {
    w.Key("details");
    fault::WriteJson(w, d.details);
  }
  w.Key("schema_version").Int(d.schema_version).Member("report_id", d.report_id).Key("seq").Int(d.seq);
  w.Member("version", d.version).Member("state", d.state).Member("stage", d.stage);
  w.Member("started_at", d.started_at).Member("updated_at", d.updated_at);
  w.Key("duration_ms").Int(d.duration_ms).Key("exit_code").Int(d.exit_code);
  w.Member("error_code", d.error_code).Member("message", d.message);
  w.Key("warnings").Strings(d.warnings);
  w.Key("events");
  WriteJson(w, d.events);
  w.Key("facts").BeginObject();
  for (const auto& [k, v] : d.facts) w.Member(k, v);
  w.EndObject();
  w.EndObject();
}

std::string ToJson(const Document& d) {
  base::JsonWriter w;
  WriteJson(w, d);
  return w.Take();
}

namespace {

// Lenient member readers: an absent member keeps the default, a member of
// another type fails the decode.
bool readString(const base::JsonValue& obj, std::string_view name, std::string& out) {
  const auto* v = obj.Find(name);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  out = v->string;
  return true;
}

bool readBool(const base::JsonValue& obj, std::string_view name, bool& out) {
  const auto* v = obj.Find(name);
  if (!v || v->IsNull()) return true;
  if (!v->IsBool()) return false;
  out = v->boolean;
  return true;
}

bool readInt(const base::JsonValue& obj, std::string_view name, int64_t& out) {
  const auto* v = obj.Find(name);
  if (!v || v->IsNull()) return true;
  auto n = v->IsNumber() ? v->AsInt64() : std::nullopt;
  if (!n) return false;
  out = *n;
  return true;
}

bool readProcess(const base::JsonValue& v, fault::Process& p) {
  if (!v.IsObject()) return false;
  int64_t exit_code = 0;
  // readInt leaves its target alone for an absent or null member, so a 0 in the local could mean
  // either "exited with 0" or "no exit code". This flag keeps them apart: {"exit_code":0} sets
  // p.exit_code to 0, null leaves it untouched.
  const bool has_exit = v.Find("exit_code") && !v.Find("exit_code")->IsNull();
  if (!readString(v, "executable", p.executable) || !readBool(v, "started", p.started) ||
      !readInt(v, "exit_code", exit_code) || !readBool(v, "timed_out", p.timed_out) ||
      !readBool(v, "canceled", p.canceled) || !readInt(v, "duration_ms", p.duration_ms) ||
      !readString(v, "stderr", p.stderr_text) || !readString(v, "stdout", p.stdout_text) ||
      !readBool(v, "output_truncated", p.output_truncated)) {
    return false;
  }
  if (has_exit) p.exit_code = exit_code;
  return true;
}

bool readDetail(const base::JsonValue& v, fault::Detail& d) {
  if (!v.IsObject()) return false;
  if (!readString(v, "operation", d.operation) || !readString(v, "kind", d.kind) ||
      !readString(v, "code", d.code) || !readString(v, "message", d.message) ||
      !readBool(v, "cause_known", d.cause_known) || !readString(v, "stack", d.stack) ||
      !readBool(v, "truncated", d.truncated)) {
    return false;
  }
  if (const auto* causes = v.Find("causes"); causes && !causes->IsNull()) {
    if (!causes->IsArray()) return false;
    for (const auto& c : causes->items) {
      fault::Cause cause;
      if (!c.IsObject() || !readString(c, "type", cause.type) || !readString(c, "message", cause.message)) return false;
      d.causes.push_back(std::move(cause));
    }
  }
  // Decoded into a local first, so d.process is set only when all of its members were readable.
  if (const auto* p = v.Find("process"); p && !p->IsNull()) {
    fault::Process proc;
    if (!readProcess(*p, proc)) return false;
    d.process = std::move(proc);
  }
  return true;
}

// Stricter for items than for the member: an absent or null list leaves out as it is, but a null
// or number inside the list fails. Items are appended, so out is expected to start empty.
bool readStrings(const base::JsonValue& obj, std::string_view name, std::vector<std::string>& out) {
  const auto* v = obj.Find(name);
  if (!v || v->IsNull()) return true;
  if (!v->IsArray()) return false;
  for (const auto& item : v->items) {
    if (!item.IsString()) return false;
    out.push_back(item.string);
  }
  return true;
}

}  // namespace

// Unknown keys are ignored and absent ones keep their defaults, so an object with none of these
// keys still decodes. A caller that needs an identity must check report_id, as retryPending does
// against the file name.
std::optional<Document> DocumentFromJson(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed || !parsed->IsObject()) return std::nullopt;
  const base::JsonValue& v = *parsed;
  Document d;
  if (!readInt(v, "schema_version", d.schema_version) || !readString(v, "report_id", d.report_id) ||
      !readInt(v, "seq", d.seq) || !readString(v, "version", d.version) || !readString(v, "state", d.state) ||
      !readString(v, "stage", d.stage) || !readString(v, "started_at", d.started_at) ||
      !readString(v, "updated_at", d.updated_at) || !readInt(v, "duration_ms", d.duration_ms) ||
      !readInt(v, "exit_code", d.exit_code) || !readString(v, "error_code", d.error_code) ||
      !readString(v, "message", d.message) || !readStrings(v, "warnings", d.warnings)) {
    return std::nullopt;
  }
  if (const auto* details = v.Find("details"); details && !details->IsNull()) {
    if (!details->IsArray()) return std::nullopt;
    for (const auto& item : details->items) {
      fault::Detail detail;
      if (!readDetail(item, detail)) return std::nullopt;
      d.details.push_back(std::move(detail));
    }
  }
  if (const auto* events = v.Find("events"); events && !events->IsNull()) {
    if (!events->IsArray()) return std::nullopt;
    for (const auto& item : events->items) {
      Event e;
      if (!item.IsObject() || !readInt(item, "elapsed_ms", e.elapsed_ms) || !readString(item, "stage", e.stage) ||
          !readString(item, "message", e.message)) {
        return std::nullopt;
      }
      d.events.push_back(std::move(e));
    }
  }
  if (const auto* facts = v.Find("facts"); facts && !facts->IsNull()) {
    if (!facts->IsObject()) return std::nullopt;
    for (const auto& [k, val] : facts->members) {
      if (!val.IsString()) return std::nullopt;
      d.facts[k] = val.string;
    }
  }
  return d;
}

// An object without these members decodes to a default Receipt, so a successful decode does not
// mean acceptance; the caller has to look at accepted.
std::optional<Receipt> ReceiptFromJson(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed || !parsed->IsObject()) return std::nullopt;
  Receipt r;
  if (!readBool(*parsed, "accepted", r.accepted) || !readString(*parsed, "report_id", r.report_id) ||
      !readInt(*parsed, "seq", r.seq) || !readString(*parsed, "sha256", r.sha256)) {
    return std::nullopt;
  }
  return r;
}

// Takes 1 to 128 characters from a-z, 0-9, underscore, dot and hyphen: "diagnostics.delivery_code"
// passes, "Stage" fails on its capital.
bool ValidFactKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

Document Clean(Document d) {
  d.details = fault::CleanList(std::move(d.details));
  d.message = Scrub(d.message, 2048);
  if (d.warnings.size() > kMaxWarnings) d.warnings.resize(kMaxWarnings);
  for (auto& w : d.warnings) w = Scrub(w, 512);
  // Warnings lose their tail, events their head, so the latest events stay: with kMaxEvents + 5 of
  // them the first 5 go. Without the size test, end() - kMaxEvents could point before begin().
  if (d.events.size() > kMaxEvents) d.events.erase(d.events.begin(), d.events.end() - kMaxEvents);
  for (auto& e : d.events) e.message = Scrub(e.message, 512);
  std::map<std::string, std::string> facts;
  for (const auto& [k, v] : d.facts) {
    // The cap counts accepted facts, so a rejected key uses up no place.
    if (facts.size() >= kMaxFacts) break;
    if (ValidFactKey(k)) facts[k] = Scrub(v, 512);
  }
  d.facts = std::move(facts);
  return d;
}

std::string Scrub(std::string_view text, int64_t limit) { return fault::Scrub(text, limit); }
std::string Code(std::string_view text) { return fault::Code(text); }

}  // namespace vq::diagnostics
