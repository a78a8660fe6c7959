// JSON forms of the family journal, the origin files and the older
// single-chat journal.
#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/probe/history.hpp"

namespace vq::probe {

namespace {

// A list, or null when it has no elements.
template <class T, class F>
void writeList(base::JsonWriter& w, const std::vector<T>& items, F each) {
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& i : items) each(i);
  w.EndArray();
}

// Writes an object and not a bare number so that a missing value and zero stay apart: nullopt
// gives Int64 0 with Valid false, while a stored 0 gives Int64 0 with Valid true. Reader::nullable
// reads this form back.
void writeNullable(base::JsonWriter& w, const std::optional<int64_t>& v) {
  w.BeginObject().Key("Int64").Int(v.value_or(0)).Key("Valid").Bool(v.has_value()).EndObject();
}

// Turns and cursor rows share this shape, and Reader::pos expects the same Key, A and B names. An
// empty vector is written as null, which the reader turns back into an empty one.
void writeRows(base::JsonWriter& w, const std::vector<pointerRow>& rows) {
  writeList(w, rows, [&](const pointerRow& r) {
    w.BeginObject().Member("Key", r.key).Key("A");
    writeNullable(w, r.a);
    w.Key("B");
    writeNullable(w, r.b);
    w.EndObject();
  });
}

void writePositionsJson(base::JsonWriter& w, const positions& p) {
  w.BeginObject().Key("Turns");
  writeRows(w, p.turns);
  w.Key("Cursor");
  writeRows(w, p.cursor);
  w.EndObject();
}

// These member names must match the ones in Reader::thread. A renamed member would not fail on
// reading: it would count as absent and come back empty or false.
void writeThread(base::JsonWriter& w, const historyThread& t) {
  w.BeginObject()
      .Member("ID", t.id)
      .Member("Path", t.path)
      .Member("Provider", t.provider)
      .Member("Mode", t.mode)
      .Member("Archived", t.archived)
      .EndObject();
}

// Strict readers over the parsed tree: any other type is a malformed journal.
struct Reader {
  // Once false it stays false. The getters go on and return a substitute value, so a decoder can
  // read all its fields and test this once at the end, before it hands anything out.
  bool ok = true;
  // Returns null both for an absent member and for a parent that is not an object, but only the
  // second clears ok. Absent members are therefore accepted with default values.
  const base::JsonValue* get(const base::JsonValue& o, std::string_view k) {
    if (!o.IsObject()) {
      ok = false;
      return nullptr;
    }
    return o.Find(k);
  }
  std::string text(const base::JsonValue& o, std::string_view k) {
    auto* v = get(o, k);
    if (!v || v->IsNull()) return "";
    if (!v->IsString()) ok = false;
    // On a wrong type this value means nothing; ok is already false, and the decoders drop the
    // whole result.
    return v->string;
  }
  int64_t integer(const base::JsonValue& o, std::string_view k) {
    auto* v = get(o, k);
    if (!v || v->IsNull()) return 0;
    // A number that does not convert to int64 is malformed, and 0 is returned only as a filler.
    auto n = v->AsInt64();
    if (!n) ok = false;
    return n.value_or(0);
  }
  bool boolean(const base::JsonValue& o, std::string_view k) {
    auto* v = get(o, k);
    if (!v || v->IsNull()) return false;
    if (!v->IsBool()) ok = false;
    return v->boolean;
  }
  // Elements of a list member; null or absent is empty.
  std::vector<const base::JsonValue*> list(const base::JsonValue& o, std::string_view k) {
    std::vector<const base::JsonValue*> out;
    auto* v = get(o, k);
    if (!v || v->IsNull()) return out;
    if (!v->IsArray()) {
      ok = false;
      return out;
    }
    // The pointers refer to elements inside the parsed document, so it must stay alive and
    // unchanged while the list is in use.
    for (const auto& i : v->items) out.push_back(&i);
    return out;
  }
  std::optional<int64_t> nullable(const base::JsonValue& o, std::string_view k) {
    auto* v = get(o, k);
    if (!v || v->IsNull()) return std::nullopt;
    // Both members are read before Valid is looked at, so a wrongly typed Int64 is caught even
    // when Valid is false.
    bool valid = boolean(*v, "Valid");
    int64_t n = integer(*v, "Int64");
    return valid ? std::optional<int64_t>(n) : std::nullopt;
  }
  // An absent or null member gives empty positions. Rows keep the order they have in the journal.
  positions pos(const base::JsonValue& o, std::string_view k) {
    positions p;
    auto* v = get(o, k);
    if (!v || v->IsNull()) return p;
    for (auto* r : list(*v, "Turns")) p.turns.push_back({text(*r, "Key"), nullable(*r, "A"), nullable(*r, "B")});
    for (auto* r : list(*v, "Cursor")) p.cursor.push_back({text(*r, "Key"), nullable(*r, "A"), nullable(*r, "B")});
    return p;
  }
  historyThread thread(const base::JsonValue& o, std::string_view k) {
    historyThread t;
    auto* v = get(o, k);
    if (!v || v->IsNull()) return t;
    t.id = text(*v, "ID");
    t.path = text(*v, "Path");
    t.provider = text(*v, "Provider");
    t.mode = text(*v, "Mode");
    t.archived = boolean(*v, "Archived");
    return t;
  }
  // Stricter than the other getters: an absent snapshot is malformed, because a default one could
  // be mistaken for a recorded state. A null goes to SnapshotFromJson like any other value.
  safeio::Snapshot snapshot(const base::JsonValue& o, std::string_view k) {
    auto* v = get(o, k);
    if (!v) {
      ok = false;
      return {};
    }
    auto s = safeio::SnapshotFromJson(*v);
    if (!s) ok = false;
    return s.value_or(safeio::Snapshot{});
  }
};

// A repeated key does not make a journal invalid here, since the parser's refusal of duplicates is
// turned off.
base::Result<base::JsonValue> parse(std::string_view json) {
  base::JsonParseOptions opts;
  opts.refuse_duplicates = false;
  return base::ParseJson(json, opts);
}

}  // namespace

// Writes the whole intent as one object whose names and nesting decodeFamily mirrors, so the two
// must be changed together.
std::string familyJson(const familyIntent& in) {
  base::JsonWriter w;
  w.BeginObject().Member("Version", static_cast<long long>(in.version)).Member("Dir", in.dir).Member("Target", in.target);
  w.Key("Files");
  writeList(w, in.files, [&](const familyFile& f) {
    w.BeginObject()
        .Member("Path", f.path)
        .Member("Physical", f.physical)
        .Member("Logical", f.logical)
        .Member("OldHash", f.old_hash)
        .Member("NewHash", f.new_hash)
        .Member("Number", static_cast<long long>(f.number))
        .Key("Old");
    writePositionsJson(w, f.old_pos);
    w.Key("New");
    writePositionsJson(w, f.new_pos);
    // Only kBesideFamily journals carry these two members. Other versions leave them out, and
    // decodeFamily ignores them there even if they are present.
    if (in.version == kBesideFamily) w.Member("Candidate", f.candidate).Member("Provider", f.provider);
    w.EndObject();
  });
  w.Key("Threads");
  writeList(w, in.threads, [&](const familyThread& t) {
    w.BeginObject().Key("Before");
    writeThread(w, t.before);
    w.Key("After");
    writeThread(w, t.after);
    w.EndObject();
  });
  w.Key("Receipts");
  writeList(w, in.receipts, [&](const familyReceipt& r) {
    w.BeginObject().Member("Rel", r.rel).Key("Before");
    safeio::WriteJson(w, r.before);
    w.Key("After");
    safeio::WriteJson(w, r.after);
    w.EndObject();
  });
  w.EndObject();
  return w.Take();
}

base::Result<familyIntent> decodeFamily(std::string_view json) {
  auto doc = parse(json);
  if (!doc || !doc->IsObject()) return base::Fail(migrationError("INVALID_JOURNAL"));
  Reader r;
  familyIntent in;
  // The version has to be read before the files, because it decides below whether Candidate and
  // Provider are taken. An absent version reads as 0.
  in.version = r.integer(*doc, "Version");
  in.dir = r.text(*doc, "Dir");
  in.target = r.text(*doc, "Target");
  for (auto* f : r.list(*doc, "Files")) {
    familyFile ff;
    ff.path = r.text(*f, "Path");
    ff.physical = r.text(*f, "Physical");
    ff.logical = r.text(*f, "Logical");
    ff.old_hash = r.text(*f, "OldHash");
    ff.new_hash = r.text(*f, "NewHash");
    ff.number = r.integer(*f, "Number");
    ff.old_pos = r.pos(*f, "Old");
    ff.new_pos = r.pos(*f, "New");
    if (in.version == kBesideFamily) {
      ff.candidate = r.text(*f, "Candidate");
      ff.provider = r.text(*f, "Provider");
    }
    in.files.push_back(std::move(ff));
  }
  for (auto* t : r.list(*doc, "Threads")) in.threads.push_back({r.thread(*t, "Before"), r.thread(*t, "After")});
  for (auto* c : r.list(*doc, "Receipts")) {
    in.receipts.push_back({r.text(*c, "Rel"), r.snapshot(*c, "Before"), r.snapshot(*c, "After")});
  }
  // The one check for every getter call above: a single wrong type anywhere, even in the last
  // receipt, rejects the whole journal and not just that entry.
  if (!r.ok) return base::Fail(migrationError("INVALID_JOURNAL"));
  return in;
}

// Either name may be kInstallProvider, but not both, since the record would then name no other
// provider to go back to. The id must also match, which ties the record to the expected thread.
bool originalProvider::valid(std::string_view expected) const {
  return id == expected && matchHistoryName(provider) && matchHistoryName(header) &&
         !(provider == kInstallProvider && header == kInstallProvider);
}

// Picks the name that is not kInstallProvider: if provider is kInstallProvider the header's name
// is used, otherwise provider itself. For a record that passed valid, the result is never
// kInstallProvider.
std::string originalProvider::uninstallIndex() const { return provider == kInstallProvider ? header : provider; }

std::string originJson(const originalProvider& o) {
  base::JsonWriter w;
  w.BeginObject().Member("ID", o.id).Member("Provider", o.provider).Member("Header", o.header).EndObject();
  return w.Take();
}

// Checks only the JSON form. Absent members become empty strings, so the caller still has to test
// the record with valid before relying on it. Malformed text gives nullopt and no error code.
std::optional<originalProvider> decodeOrigin(std::string_view json) {
  auto doc = parse(json);
  if (!doc || !doc->IsObject()) return std::nullopt;
  Reader r;
  originalProvider o{r.text(*doc, "ID"), r.text(*doc, "Provider"), r.text(*doc, "Header")};
  if (!r.ok) return std::nullopt;
  return o;
}

// Reads the flat form with one chat per journal, where old and new values sit side by side at the
// top level. Absent members take defaults, so a journal without Remove decodes with remove set to
// false.
base::Result<historyIntent> decodeHistoryIntent(std::string_view json) {
  auto doc = parse(json);
  if (!doc || !doc->IsObject()) return base::Fail(migrationError("INVALID_JOURNAL"));
  Reader r;
  historyIntent in;
  in.id = r.text(*doc, "ID");
  in.from = r.text(*doc, "From");
  in.to = r.text(*doc, "To");
  in.dir = r.text(*doc, "Dir");
  in.rel = r.text(*doc, "Rel");
  in.old_hash = r.text(*doc, "OldHash");
  in.new_hash = r.text(*doc, "NewHash");
  in.header_from = r.text(*doc, "HeaderFrom");
  in.header_to = r.text(*doc, "HeaderTo");
  // Absent or null leaves prior_origin unset, which differs from an origin with empty fields. A
  // value that is not an object clears ok through the text calls and fails the decode below.
  if (auto* p = doc->Find("PriorOrigin"); p && !p->IsNull()) {
    in.prior_origin = originalProvider{r.text(*p, "ID"), r.text(*p, "Provider"), r.text(*p, "Header")};
  }
  in.old_pos = r.pos(*doc, "Old");
  in.new_pos = r.pos(*doc, "New");
  in.remove = r.boolean(*doc, "Remove");
  if (!r.ok) return base::Fail(migrationError("INVALID_JOURNAL"));
  return in;
}

}  // namespace vq::probe
