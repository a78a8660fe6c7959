// The ledger of rollouts a run proved on its target, and what a run proved
// itself: the reasons a file is not read twice.
#include <algorithm>

#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history.hpp"

namespace vq::probe {

namespace np = base::path::native;

// The hash covers the fallback, the allowed ids and both values of each restore entry, so a change
// in any of them gives another key and decodeDone then rejects a ledger saved under the old one.
std::string selectionKey(const historySelection* selection) {
  if (!selection) return "";
  std::string seed = selection->fallback;
  for (const auto& m : selection->allowed) seed += "\n" + m;
  seed += "\n\n";
  for (const auto& [id, r] : selection->restore) seed += id + "\n" + r.written + "\n" + r.before + "\n";
  return safeio::Hash(seed).substr(0, 32);
}

// The map iterates in key order, so equal contents give equal bytes, which saveDone relies on to
// skip a needless write. The map key is not written, as decodeDone derives it again from Path.
std::string doneJson(std::string_view target, std::string_view selection,
                     const std::map<std::string, doneFile>& files) {
  base::JsonWriter w;
  w.BeginObject().Member("Version", 1).Member("Target", target).Member("Selection", selection).Key("Files");
  w.BeginArray();
  for (const auto& [key, f] : files) {
    w.BeginObject()
        .Member("Path", f.path)
        .Member("Size", static_cast<unsigned long long>(f.size))
        .Member("MTime", static_cast<long long>(f.mtime))
        .Member("Decoded", static_cast<long long>(f.decoded))
        .Member("Hash", f.hash)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// All or nothing: one malformed entry discards the whole ledger, and the caller gets an empty map
// instead of an error. Files are then simply not known as done.
std::map<std::string, doneFile> decodeDone(std::string_view json, std::string_view target,
                                           std::string_view selection) {
  std::map<std::string, doneFile> out;
  auto doc = base::ParseJson(json);
  if (!doc || !doc->IsObject()) return {};
  auto text = [](const base::JsonValue& o, std::string_view k) -> const std::string* {
    auto* v = o.Find(k);
    return v && v->IsString() ? &v->string : nullptr;
  };
  auto* version = doc->Find("Version");
  auto* t = text(*doc, "Target");
  auto* sel = text(*doc, "Selection");
  auto* files = doc->Find("Files");
  // The ledger counts only for the same target and selection it was written for. A Version that is
  // not an integer fails here too, since it cannot equal 1.
  if (!version || version->AsInt64() != 1 || !t || *t != target || !sel || *sel != selection || !files ||
      !files->IsArray()) {
    return {};
  }
  for (const auto& f : files->items) {
    auto* path = f.IsObject() ? text(f, "Path") : nullptr;
    auto* hash = f.IsObject() ? text(f, "Hash") : nullptr;
    auto* size = f.IsObject() ? f.Find("Size") : nullptr;
    auto* mtime = f.IsObject() ? f.Find("MTime") : nullptr;
    auto* decoded = f.IsObject() ? f.Find("Decoded") : nullptr;
    // Size must not be negative because it is cast to unsigned below, where -1 would become
    // 18446744073709551615. MTime may be negative. The hash is checked for its length of 64 only.
    if (!path || !hash || !size || !mtime || !decoded || !size->AsInt64() || !mtime->AsInt64() ||
        !decoded->AsInt64() || *size->AsInt64() < 0 || *decoded->AsInt64() < 0 || hash->size() != 64 ||
        !np::IsAbs(*path)) {
      return {};
    }
    out[historyPathKey(*path)] = doneFile{*path, static_cast<uint64_t>(*size->AsInt64()), *mtime->AsInt64(),
                                          *decoded->AsInt64(), *hash};
  }
  return out;
}

// The key joins the path with volume and index, so another file put at the same path does not
// match the proof of the earlier one. A newer proof replaces an older one under the same key.
void historyJob::prove(std::string_view path, const safeio::FileState& st, const std::string& hash) {
  proven[{historyPathKey(path), st.volume, st.index}] = proof{st.size, st.mtime, hash};
}

base::Result<std::string> historyJob::hashFile(std::string_view path) {
  auto st = safeio::StateOf(path);
  if (!st) return base::Fail(st.error());
  if (*st) {
    auto it = proven.find({historyPathKey(path), (*st)->volume, (*st)->index});
    // Identity alone is not enough: a rollout appended to from 100 to 120 bytes keeps its index
    // but fails the size test, so it is read and hashed again.
    if (it != proven.end() && it->second.size == (*st)->size && it->second.mtime == (*st)->mtime) {
      return it->second.hash;
    }
  }
  safeio::FileState read;
  auto hash = safeio::ReadStream(ctx, path, nullptr, &read);
  if (!hash) return hash;
  // The proof takes the state ReadStream reported with the hash, not the one queried above,
  // because the file may have changed between the two calls.
  prove(path, read, *hash);
  return hash;
}

namespace {

std::string ledgerPath(const std::string& journal) { return np::Join(journal, kDoneLedger); }

}  // namespace

// Both maps start empty, so a ledger that is absent, unreadable or rejected leaves nothing marked
// as done.
void historyJob::loadDone(std::string_view target, const historySelection* selection) {
  done_before.clear();
  done_now.clear();
  auto snap = safeio::ReadLimit(ledgerPath(journal), kJournalLimit);
  if (!snap || !snap->exists) return;
  if (target != kInstallProvider) {
    // Moving away from the target: no entry holds from here on.
    if (auto e = safeio::RemoveOwned(ledgerPath(journal), *snap)) (void)fault::Record(ctx, "history-migration.done", e);
    return;
  }
  done_before = decodeDone(snap->bytes, target, selectionKey(selection));
}

// Only done_now is written. Entries of the previous ledger that this run did not confirm again
// drop out of it.
void historyJob::saveDone(std::string_view target, const historySelection* selection) {
  const std::string path = ledgerPath(journal);
  auto snap = safeio::ReadLimit(path, kJournalLimit);
  if (!snap) return;  // an unreadable ledger is never used either
  base::Error e;
  std::string bytes = target == kInstallProvider ? doneJson(target, selectionKey(selection), done_now) : "";
  // The size bound is the one loadDone reads with, so a larger ledger could not be loaded again.
  // In that case, or with nothing to list, the old file is removed.
  if (target != kInstallProvider || done_now.empty() || static_cast<int64_t>(bytes.size()) > kJournalLimit) {
    if (snap->exists) e = safeio::RemoveOwned(path, *snap);
  } else if (!(snap->exists && snap->bytes == bytes)) {
    e = safeio::WriteAtomicCompareLimit(path, *snap, bytes, kJournalLimit);
  }
  // A ledger failure is recorded but not returned, so it does not change the outcome of the
  // migration.
  if (e) (void)fault::Record(ctx, "history-migration.done", e);
}

}  // namespace vq::probe
