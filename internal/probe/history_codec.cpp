// Rollout records: member spans, header decoding, the provider and settings
// rewrites, the offset rule, and the shared error helpers.
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_io.hpp"
#include "internal/probe/history_json.hpp"

namespace vq::probe {

namespace {

constexpr size_t kHeaderLimit = 4194304;  // 4 MiB, line feed included

// Between 1 and 100 characters from a set without quotes, backslashes or spaces, so a matching
// name needs no escapes when it is written as a JSON string.
const RE2& namePattern() {
  static const RE2 re("^[A-Za-z0-9._-]{1,100}$");
  return re;
}
const RE2& idPattern() {
  static const RE2 re("^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$");
  return re;
}
const RE2& backupPattern() {
  static const RE2 re("^backup-[0-9]+$");
  return re;
}
const RE2& rolloutPattern() {
  // Only the end is anchored, so any prefix may stand before the id. Case is ignored, and both
  // .jsonl and .jsonl.zst names match.
  static const RE2 re("(?i)([a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})[.]jsonl(?:[.]zst)?$");
  return re;
}

// Built when the program starts, so no task ever compiles them.
[[maybe_unused]] const bool kPatternsReady = [] {
  return namePattern().ok() && idPattern().ok() && backupPattern().ok() && rolloutPattern().ok();
}();

base::Error formatError() { return migrationError("FORMAT"); }

// The payload stays raw JSON text because its layout depends on the type. Callers check the type
// first and then decode the payload in a second step.
struct LineFields {
  std::string type;
  std::string payload;
};

bool decodeLine(std::string_view record, LineFields& out) {
  return hjson::decodeObject(record, {{"type", hjson::Kind::Text, &out.type},
                                      {"payload", hjson::Kind::Raw, &out.payload}});
}

// Fields are decoded straight into h, so after a false return h may be partly filled and must be
// dropped. The access token goes into a local and never reaches the header.
bool decodePayloadHeader(std::string_view payload, histHeader& h) {
  hjson::BaseOut base;
  std::string access_token;
  bool ok = hjson::decodeObject(payload, {{"id", hjson::Kind::Text, &h.id},
                                          {"rollout_id", hjson::Kind::Text, &h.rollout_id},
                                          {"model_provider", hjson::Kind::Text, &h.provider},
                                          {"history_mode", hjson::Kind::Text, &h.history_mode},
                                          {"creator_access_token", hjson::Kind::Text, &access_token},
                                          {"history_base", hjson::Kind::Base, &base}});
  if (!ok) return false;
  if (base.present) h.base = histBase{base.thread_id, base.end_byte_offset};
  return true;
}

// Compares the decoded text and not the raw bytes, so a value spelled with JSON escapes still
// equals its plain form. A token that does not decode counts as different.
bool sameText(std::string_view raw, std::string_view expected) {
  auto t = hjson::decodeText(raw);
  return t && *t == expected;
}

}  // namespace

// ---------- shared helpers ----------

base::Error migrationError(std::string_view suffix) {
  return base::NewError(std::string(kMigrationPrefix) + std::string(suffix));
}

// With a cause, the family code becomes the outer one and the cause is wrapped beneath it. Without
// a cause the result is a plain error.
base::Error familyError(std::string_view suffix, const base::Error& cause) {
  std::string code = std::string(kMigrationPrefix) + std::string(suffix);
  if (!cause) return base::NewError(code);
  return fault::Wrap(code, "history-migration.family", cause);
}

// Gives an empty string for no error. A code without the migration prefix is reported as
// kNativeCode, so callers see either a migration code or that one value.
std::string migrationCode(const base::Error& err) {
  if (!err) return "";
  std::string code = base::ErrorCode(err.Text());
  if (code.starts_with(kMigrationPrefix)) return code;
  return std::string(kNativeCode);
}

bool matchHistoryName(std::string_view s) { return RE2::FullMatch(s, namePattern()); }
bool matchHistoryID(std::string_view s) { return RE2::FullMatch(s, idPattern()); }
bool matchBackupDir(std::string_view s) { return RE2::FullMatch(s, backupPattern()); }

// Returns the id with its letter case as found in the name, or an empty string when the name is
// not that of a rollout.
std::string rolloutFileID(std::string_view name) {
  std::string id;
  if (!RE2::PartialMatch(name, rolloutPattern(), &id)) return "";
  return id;
}

// ---------- spans ----------

base::Result<Span> member(std::string_view s, std::string_view key) {
  size_t p = hjson::skipWs(s, 0);
  if (p >= s.size() || s[p] != '{') return base::Fail(formatError());
  p = hjson::skipWs(s, p + 1);
  std::set<std::string> seen;
  std::optional<Span> found;
  if (p < s.size() && s[p] == '}') {
    ++p;
  } else {
    for (;;) {
      if (p >= s.size() || s[p] != '"') return base::Fail(formatError());
      std::string name;
      p = hjson::scanString(s, p, &name);
      p = hjson::skipWs(s, p);
      if (p >= s.size() || s[p] != ':') return base::Fail(formatError());
      // A repeated name would leave open which value counts, so the object is refused even when
      // the repeated name is not the wanted key.
      if (!seen.insert(name).second) return base::Fail(formatError());
      size_t vb = hjson::skipWs(s, p + 1);
      if (vb >= s.size()) return base::Fail(formatError());
      size_t ve = hjson::scanValue(s, vb);
      if (ve == hjson::npos) return base::Fail(formatError());
      // The walk goes on after a hit, so that later duplicates and broken syntax behind the value
      // are still caught.
      if (name == key) found = Span{static_cast<int64_t>(vb), static_cast<int64_t>(ve)};
      p = hjson::skipWs(s, ve);
      if (p >= s.size()) return base::Fail(formatError());
      if (s[p] == '}') {
        ++p;
        break;
      }
      if (s[p] != ',') return base::Fail(formatError());
      // The next turn insists on a quote, so a trailing comma as in {"a":1,} fails.
      p = hjson::skipWs(s, p + 1);
    }
  }
  // An empty object ends here with nothing found. White space after the closing brace, such as the
  // record's line feed, is allowed, but other text is not.
  if (!found || hjson::skipWs(s, p) != s.size()) return base::Fail(formatError());
  return *found;
}

// Follows the keys inwards one object at a time. Each member span counts from the start of its own
// object, so the outer start is added: a payload at 30 with a value at 12 to 20 gives 42 to 50. An
// empty key list yields the whole record.
base::Result<Span> nestedSpan(std::string_view record, const std::vector<std::string_view>& keys) {
  Span cur{0, static_cast<int64_t>(record.size())};
  for (auto key : keys) {
    auto m = member(record.substr(cur.start, cur.end - cur.start), key);
    if (!m) return base::Fail(m.error());
    cur = Span{cur.start + m->start, cur.start + m->end};
  }
  return cur;
}

// ---------- headers ----------

base::Result<histHeader> decodeHeader(std::string_view record) {
  LineFields line;
  histHeader h;
  if (!decodeLine(record, line) || line.type != "session_meta" || !decodePayloadHeader(line.payload, h) ||
      !matchHistoryID(h.id)) {
    return base::Fail(migrationError("HEADER"));
  }
  return h;
}

// Reads only up to the first line feed, through the decompressor when the path is a compressed
// one. A file that ends before that line feed is an error, even if its text would decode as a
// header.
base::Result<histHeader> firstHeader(std::string_view path) {
  auto file = openFileReader(path);
  if (!file) return base::Fail(file.error());
  std::string line;
  bool complete = false;
  auto read = [&](safeio::Reader& r) -> base::Error {
    char buf[4096];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) return {};
      std::string_view chunk(buf, *n);
      size_t lf = chunk.find('\n');
      size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
      line.append(chunk.substr(0, take));
      // Tested before the line is marked complete, so an oversized header is refused even when its
      // line feed is in this chunk. The buffer can pass the limit by at most one chunk of 4096
      // bytes.
      if (line.size() > kHeaderLimit) return {};
      if (lf != std::string_view::npos) {
        complete = true;
        return {};
      }
    }
  };
  base::Error err;
  if (isCompressedPath(path)) {
    auto dec = ZstdReader::Make(**file);
    if (!dec) return base::Fail(dec.error());
    err = read(**dec);
  } else {
    err = read(**file);
  }
  // A read error, a missing line feed and an oversized line are all reported as DEPENDENCY_SCAN.
  // Failures to open the file or set up the decompressor were returned above with their own
  // errors.
  if (err || !complete || line.size() > kHeaderLimit) return base::Fail(migrationError("DEPENDENCY_SCAN"));
  return decodeHeader(line);
}

// ---------- rewrites ----------

base::Result<Rewrite> rewriteHistory(std::string_view record, std::string_view id, std::string_view from,
                                     std::string_view to) {
  if (!matchHistoryName(from) || !matchHistoryName(to) || record.empty() || record.back() != '\n') {
    return base::Fail(formatError());
  }
  if (!validJson(record)) return base::Fail(migrationError("INVALID_RECORD"));
  LineFields line;
  if (!decodeLine(record, line) || line.type != "session_meta") return base::Fail(formatError());
  histHeader h;
  if (!decodePayloadHeader(line.payload, h) || !matchHistoryID(h.id) || h.id != id || h.provider != from) {
    return base::Fail(migrationError("HISTORY_SCOPE"));
  }
  auto span = nestedSpan(record, {"payload", "model_provider"});
  if (!span) return base::Fail(span.error());
  std::string encoded = base::JsonQuote(to);
  std::string_view old = record.substr(span->start, span->end - span->start);
  Rewrite out;
  // When the bytes already match, the record is returned with no edits, so offsets computed from
  // the edits do not move.
  if (old == encoded) {
    out.bytes = std::string(record);
    return out;
  }
  out.bytes.reserve(record.size() + encoded.size());
  out.bytes.append(record.substr(0, span->start));
  out.bytes.append(encoded);
  out.bytes.append(record.substr(span->end));
  // Start and end are positions in the old record, and the delta is the new length less the old.
  // Going from "openai" to "veltrasquimore" is 16 - 8 = 8, quotes included.
  out.edits.push_back({span->start, span->end, static_cast<int64_t>(encoded.size()) - (span->end - span->start)});
  return out;
}

// Rewrites the settings event of the node's own chat. Lines that do not decode, other events and
// other chats' settings come back unchanged, but once the event is known to be this chat's,
// unreadable settings are an error. Up to three values change: the provider, the model and the
// collaboration model.
base::Result<Rewrite> rewriteAppliedSettings(std::string_view record, const historyNode& node,
                                             std::string_view target) {
  Rewrite unchanged{std::string(record), {}};
  LineFields line;
  if (!decodeLine(record, line) || line.type != "event_msg") return unchanged;
  std::string ptype, thread_id, settings;
  if (!hjson::decodeObject(line.payload, {{"type", hjson::Kind::Text, &ptype},
                                          {"thread_id", hjson::Kind::Text, &thread_id},
                                          {"thread_settings", hjson::Kind::Raw, &settings}}) ||
      ptype != "thread_settings_applied" || thread_id != node.header.id) {
    return unchanged;
  }
  std::string provider, model, collaboration;
  if (!hjson::decodeObject(settings, {{"model_provider_id", hjson::Kind::Text, &provider},
                                      {"model", hjson::Kind::Text, &model},
                                      {"collaboration_mode", hjson::Kind::Raw, &collaboration}}) ||
      !matchHistoryName(provider) || !matchHistoryName(target)) {
    return base::Fail(migrationError("SETTINGS_FORMAT"));
  }
  // Only moves to or from kInstallProvider are handled; settings of a move between two other
  // providers stay as they are.
  if (target != kInstallProvider && provider != kInstallProvider) return unchanged;

  struct Change {
    int64_t lo, hi;
    std::string value;
  };
  std::vector<Change> changes;
  // Only queues a change, with its span in the old record. The text at that span must decode to
  // the old value, so a lookup that lands on something else fails instead of overwriting it.
  auto replace = [&](std::vector<std::string_view> path, std::string_view old, std::string_view now) -> base::Error {
    path.insert(path.begin(), {"payload", "thread_settings"});
    auto span = nestedSpan(record, path);
    if (!span) return span.error();
    if (!sameText(record.substr(span->start, span->end - span->start), old)) {
      return migrationError("SETTINGS_FORMAT");
    }
    changes.push_back({span->start, span->end, base::JsonQuote(now)});
    return {};
  };
  if (provider != target) {
    if (auto e = replace({"model_provider_id"}, provider, target)) return base::Fail(e);
  }
  const historySelection* sel = node.selection.get();
  auto replaceModel = [&](std::string_view now) -> base::Error {
    if (auto e = replace({"model"}, model, now)) return e;
    std::string settings_json, collab_model;
    // The nested model follows only when it equals the top-level one. A missing or different
    // collaboration model is left alone and is no error.
    if (hjson::decodeObject(collaboration, {{"settings", hjson::Kind::Raw, &settings_json}}) &&
        hjson::decodeObject(settings_json, {{"model", hjson::Kind::Text, &collab_model}}) &&
        collab_model == model) {
      return replace({"collaboration_mode", "settings", "model"}, model, now);
    }
    return {};
  };
  // Moving in, a model outside the allowed set is replaced by the fallback. An empty model, or a
  // node without a selection, keeps what it has.
  if (target == kInstallProvider && sel && !model.empty() && !sel->allowed.contains(model)) {
    if (auto e = replaceModel(sel->fallback)) return base::Fail(e);
  } else if (target != kInstallProvider && sel) {
    // Moving back: the model the reconciliation wrote goes back to the one
    // the chat had; a model the user chose since stays.
    auto it = sel->restore.find(node.header.id);
    if (it != sel->restore.end() && !model.empty() && model == it->second.written) {
      if (auto e = replaceModel(it->second.before)) return base::Fail(e);
    }
  }
  if (changes.empty()) return unchanged;
  // Changes were queued as provider, model, collaboration model, but the record may hold these
  // members in another order. The splice below copies forward from pos and needs them by rising
  // position.
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.lo < b.lo; });
  Rewrite out;
  int64_t pos = 0;
  for (const auto& c : changes) {
    if (c.lo < pos) return base::Fail(migrationError("EDIT_OVERLAP"));
    out.bytes.append(record.substr(pos, c.lo - pos));
    out.bytes.append(c.value);
    out.edits.push_back({c.lo, c.hi, static_cast<int64_t>(c.value.size()) - (c.hi - c.lo)});
    pos = c.hi;
  }
  out.bytes.append(record.substr(pos));
  return out;
}

// Maps an offset in the old bytes to the same place in the new ones; offset and edits must count
// from the same origin. With size 200 and one edit from 40 to 48 of delta 8, offset 40 stays 40,
// 48 becomes 56 and 200 becomes 208. The end of the data is a valid offset, while 44 lies inside
// the replaced value, has no counterpart and fails.
base::Result<int64_t> shiftOffset(int64_t offset, int64_t size, const std::vector<histEdit>& edits) {
  if (offset < 0 || offset > size) return base::Fail(migrationError("OFFSET_RANGE"));
  int64_t out = offset;
  for (const auto& e : edits) {
    if (e.start < offset && offset < e.end) return base::Fail(migrationError("OFFSET_IN_METADATA"));
    if (e.end <= offset) out += e.delta;
  }
  return out;
}

}  // namespace vq::probe
