/*
 * Converts environment values to and from JSON, keeps a file-backed store of them for sandbox use,
 * and builds the entry list for a child process. The store holds no values in memory: Read and Set
 * load its file anew. Set goes on only if the current value equals the one the caller expects,
 * then writes against the snapshot it loaded, so callers read first and pass on what they saw.
 */
#include "internal/environment/environment.hpp"

#include "internal/base/encoding.hpp"
#include "internal/base/strings.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::environment {

// Exact match, case included, unlike the name comparison in ForChild.
bool Allowed(std::string_view name) {
  for (auto managed : kManagedNames) {
    if (name == managed) return true;
  }
  return false;
}

Values Desired(std::string_view key, std::string_view base_url) {
  return Values{
      {"OPENAI_API_KEY", Value{true, std::string(key), kRegSz}},
      {"OPENAI_BASE_URL", Value{true, std::string(base_url), kRegSz}},
  };
}

void WriteJson(base::JsonWriter& w, const Value& v) {
  w.BeginObject();
  w.Member("present", v.present);
  // An empty value and a zero kind are left out, so an unset variable becomes {"present":false}. A
  // variable set to empty text keeps present true and stays distinct from it.
  w.MemberOmitEmpty("value", std::string_view(v.value));
  if (v.kind != 0) w.Key("kind").Uint(v.kind);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Values& values) {
  w.BeginObject();
  for (const auto& [name, v] : values) {
    w.Key(name);
    WriteJson(w, v);
  }
  w.EndObject();
}

std::string ToJson(const Value& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  return w.Take();
}

std::string ToJson(const Values& values) {
  base::JsonWriter w;
  WriteJson(w, values);
  return w.Take();
}

// Strict on purpose of round trips: an unknown member or a wrong type refuses the whole value,
// while a missing member keeps its default.
std::optional<Value> ValueFromJson(const base::JsonValue& v) {
  if (!v.IsObject()) return std::nullopt;
  Value out;
  for (const auto& [name, member] : v.members) {
    if (name == "present") {
      if (!member.IsBool()) return std::nullopt;
      out.present = member.boolean;
    } else if (name == "value") {
      if (!member.IsString()) return std::nullopt;
      out.value = member.string;
    } else if (name == "kind") {
      auto kind = member.AsInt64();
      // Checked before the cast, which would wrap: 4294967295 is accepted, but 4294967296 would
      // turn into 0.
      if (!kind || *kind < 0 || *kind > 0xFFFFFFFFll) return std::nullopt;
      out.kind = static_cast<uint32_t>(*kind);
    } else {
      return std::nullopt;
    }
  }
  // An absent variable may carry neither text nor kind, so {"present":false,"kind":1} is refused.
  if (!out.present && (!out.value.empty() || out.kind != 0)) return std::nullopt;
  return out;
}

std::optional<Values> ValuesFromJson(const base::JsonValue& v) {
  if (!v.IsObject()) return std::nullopt;
  Values out;
  for (const auto& [name, member] : v.members) {
    auto value = ValueFromJson(member);
    // One bad value refuses the whole set, so a caller never gets part of it.
    if (!value) return std::nullopt;
    out[name] = std::move(*value);
  }
  return out;
}

// ---------- FakeStore ----------

namespace {

struct FakeFile {
  // Kept beside the parsed names so that Set can write against the very state it read.
  safeio::Snapshot snapshot;
  std::map<std::string, std::string> names;
};

base::Result<FakeFile> loadFake(const std::string& path) {
  auto snap = safeio::Read(path);
  if (!snap) return base::Fail(snap.error());
  FakeFile out;
  out.snapshot = *snap;
  // A file that does not exist yet is an empty store, not an error.
  if (!snap->exists) return out;
  auto doc = base::ParseJson(snap->bytes);
  if (!doc || !doc->IsObject()) return base::Fail(kMsgSandboxInvalid);
  for (const auto& [name, member] : doc->members) {
    if (!member.IsString()) return base::Fail(kMsgSandboxInvalid);
    out.names[name] = member.string;
  }
  return out;
}

}  // namespace

base::Error FakeStore::Broadcast(const base::Context&) { return {}; }

base::Result<Values> FakeStore::Read(const base::Context&) {
  auto file = loadFake(Path);
  if (!file) return base::Fail(file.error());
  Values out;
  for (auto name : kManagedNames) {
    auto it = file->names.find(std::string(name));
    // Every managed name gets an entry, an unset one as an empty Value; other names in the file
    // are not reported. The file stores text only, so the kind is filled in as kRegSz.
    out[std::string(name)] = it == file->names.end() ? Value{} : Value{true, it->second, kRegSz};
  }
  return out;
}

base::Error FakeStore::Set(const base::Context& ctx, std::string_view name, const Value& expected,
                           const Value& desired) {
  if (!Allowed(name)) return base::NewError(kMsgScope);
  if (auto err = ctx.Err()) return err;
  auto file = loadFake(Path);
  if (!file) return file.error();
  const std::string key(name);
  auto it = file->names.find(key);
  const Value current = it == file->names.end() ? Value{} : Value{true, it->second, kRegSz};
  // Refuses before anything is touched when the variable is no longer what the caller saw.
  if (current != expected) return safeio::ErrChanged();

  if (desired.present) {
    file->names[key] = desired.value;
  } else {
    file->names.erase(key);
  }
  // The JSON writer would replace invalid UTF-8 silently; refuse it instead.
  for (const auto& [n, text] : file->names) {
    if (!base::ValidUtf8(n) || !base::ValidUtf8(text)) return base::NewError(kMsgEncoding);
  }
  base::JsonWriter w("  ");
  w.BeginObject();
  for (const auto& [n, text] : file->names) w.Member(n, text);
  w.EndObject();
  std::string encoded = w.Take();
  encoded += '\n';
  return safeio::WriteAtomicCompareLimit(Path, file->snapshot, encoded, safeio::kDefaultLimit);
}

// ---------- ForChild ----------

std::vector<std::string> ForChild(const std::vector<std::string>& entries,
                                  const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  out.reserve(entries.size() + overrides.size());
  for (const auto& entry : entries) {
    const size_t eq = entry.find('=');
    bool drop = false;
    // Entries without a name before the equals sign, such as the "=C:=C:\dir" entries of Windows,
    // are passed through unchanged.
    if (eq != std::string::npos && eq > 0) {
      std::string_view name(entry.data(), eq);
      for (const auto& [override_name, value] : overrides) {
        // Windows ignores case in variable names, so an override of OPENAI_API_KEY also drops an
        // inherited "OpenAI_Api_Key=x"; otherwise the child would get both.
        if (base::EqualFoldAscii(name, override_name)) {
          drop = true;
          break;
        }
      }
    }
    if (!drop) out.push_back(entry);
  }
  // Added once the inherited entries are filtered, so each override appears once; an empty value
  // gives "NAME=", not a removal.
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

}  // namespace vq::environment
