/*
 * Runs a helper process that outlives its parent's decision and removes the mutator journal once
 * the watched job has no live process. One JSON request arrives on a stream, and its root, nonce
 * and snapshot are checked against the command line and the journal on disk before the handles it
 * carries are used. After that the process signals ready, waits, and polls the job until the
 * journal is cleared or a step fails. The journal is deleted only under the launch mutex and only
 * while it still matches the snapshot.
 */
#include "internal/bootstrap/guardian.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/deployment.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/guardian_sys.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/platform/helper.hpp"

namespace vq::bootstrap {

namespace pathn = base::path::native;

namespace {

base::Error install() { return ErrBootstrapInstall(); }

// Refuses unknown keys only. A missing key passes here and is caught by the callers, which test
// each Find result.
bool onlyKeys(const base::JsonValue& v, std::initializer_list<std::string_view> keys) {
  if (!v.IsObject()) return false;
  for (const auto& [name, value] : v.members) {
    bool known = false;
    for (auto k : keys) known = known || name == k;
    if (!known) return false;
  }
  return true;
}

// Reads the number's raw text so that large handle values keep every digit. Signs, fractions and
// exponents are refused, so "-1" and "1e3" give nothing. Twenty characters is the length of the
// largest 64-bit value.
std::optional<uint64_t> uint64Of(const base::JsonValue* v) {
  if (!v || !v->IsNumber() || v->raw.empty() || v->raw.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : v->raw) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161, a final 5 gives
    // exactly UINT64_MAX and is accepted, while a final 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Duplicate keys are refused because two readers could otherwise pick different values from the
// same bytes.
base::Result<base::JsonValue> strictObject(std::string_view bytes) {
  base::JsonParseOptions opts;
  opts.refuse_duplicates = true;
  opts.allow_trailing = false;
  opts.refuse_lone_surrogates = true;
  auto doc = base::ParseJson(bytes, opts);
  if (!doc || !doc->IsObject()) return base::Fail(install());
  return doc;
}

}  // namespace

// The key names must stay in step with the list in guardianDecode, which refuses a request with
// any other key.
std::string guardianEncode(const guardianRequest& r) {
  base::JsonWriter w;
  w.BeginObject().Member("version", static_cast<long long>(r.version)).Member("state_root", r.state_root);
  w.Member("nonce", r.nonce).Key("snapshot");
  safeio::WriteJson(w, r.snapshot);
  w.Member("job", static_cast<unsigned long long>(r.job))
      .Member("parent", static_cast<unsigned long long>(r.parent))
      .Member("decision", static_cast<unsigned long long>(r.decision))
      .Member("ready", static_cast<unsigned long long>(r.ready))
      .EndObject();
  return w.Take();
}

// Checks shape and number ranges only. The version's value, the nonce and the handles are judged
// later by RunMutatorGuardian.
base::Result<guardianRequest> guardianDecode(std::string_view bytes) {
  auto doc = strictObject(bytes);
  if (!doc) return base::Fail(doc.error());
  if (!onlyKeys(*doc, {"version", "state_root", "nonce", "snapshot", "job", "parent", "decision", "ready"})) {
    return base::Fail(install());
  }
  guardianRequest r;
  const auto* version = doc->Find("version");
  const auto* root = doc->Find("state_root");
  const auto* nonce = doc->Find("nonce");
  const auto* snap = doc->Find("snapshot");
  if (!version || !version->IsNumber() || !version->AsInt64()) return base::Fail(install());
  r.version = *version->AsInt64();
  if (!root || !root->IsString() || !nonce || !nonce->IsString() || !snap) return base::Fail(install());
  r.state_root = root->string;
  r.nonce = nonce->string;
  if (!onlyKeys(*snap, {"exists", "bytes"})) return base::Fail(install());
  auto snapshot = safeio::SnapshotFromJson(*snap);
  if (!snapshot) return base::Fail(install());
  r.snapshot = *snapshot;
  auto job = uint64Of(doc->Find("job")), parent = uint64Of(doc->Find("parent"));
  auto decision = uint64Of(doc->Find("decision")), ready = uint64Of(doc->Find("ready"));
  if (!job || !parent || !decision || !ready) return base::Fail(install());
  r.job = *job;
  r.parent = *parent;
  r.decision = *decision;
  r.ready = *ready;
  return r;
}

// Takes the nonce out of the journal bytes, and only from a journal of schema 1 in the expected
// state. An absent, empty or over-long snapshot is refused before parsing.
base::Result<std::string> guardianNonce(bool exists, std::string_view bytes) {
  if (!exists || bytes.empty() || bytes.size() > 4096) return base::Fail(install());
  auto doc = strictObject(bytes);
  if (!doc) return base::Fail(doc.error());
  if (!onlyKeys(*doc, {"schema_version", "state", "nonce"})) return base::Fail(install());
  const auto* version = doc->Find("schema_version");
  const auto* state = doc->Find("state");
  const auto* nonce = doc->Find("nonce");
  // An AsInt64 without a value compares unequal to 1, so it is refused as well.
  if (!version || !version->IsNumber() || version->AsInt64() != 1) return base::Fail(install());
  if (!state || !state->IsString() || state->string != kMutatorJournalState) return base::Fail(install());
  if (!nonce || !nonce->IsString() || !validNonce(nonce->string)) return base::Fail(install());
  return nonce->string;
}

base::Result<std::string> guardianJournalPath(std::string_view root, std::string_view requested) {
  if (!pathn::IsAbs(root) || !pathn::IsAbs(requested)) return base::Fail(install());
  const std::string clean = pathn::Clean(root);
  // A path that is its own parent is a filesystem root, which cannot be the state folder.
  if (pathn::Dir(clean) == clean) return base::Fail(install());
  // The requested root only has to agree; the returned path is built from the caller's own root.
  if (!pathn::Equal(clean, pathn::Clean(requested))) return base::Fail(install());
  if (safeio::CheckPath(clean)) return base::Fail(install());
  if (!sys::isPlainFolder(clean)) return base::Fail(install());
  return pathn::Join(clean, kMutatorJournalName);
}

// Has three outcomes: true when the journal is gone, false when the job still has live processes
// and the caller should try again, and an error when the journal differs or a call fails.
base::Result<bool> guardianClear(std::string_view path, const safeio::Snapshot& snapshot, uint64_t job) {
  auto sid = platform::currentSID();
  if (!sid) return base::Fail(install());
  auto held = sys::takeLaunchMutex(*sid, sys::kWaitForever);
  if (!held) return base::Fail(install());
  auto disk = safeio::ReadLimit(path, safeio::kDefaultLimit);
  base::Result<bool> out = base::Fail(install());
  if (disk && !disk->exists) {
    out = true;  // the parent removed it
  } else if (disk && safeio::Same(*disk, snapshot)) {
    // Counted again because the caller's zero was read before the mutex was held.
    auto live = sys::jobActiveOf(job);
    if (live && *live != 0) {
      out = false;
    } else if (live && !safeio::RemoveOwned(path, snapshot)) {
      out = true;
    }
  }
  // A failed release turns even a completed removal into an error.
  if ((*held)->release()) return base::Fail(install());
  return out;
}

int RunMutatorGuardian(std::FILE* input, std::string_view root) {
  // 1-2: the request.
  std::string raw;
  // One byte more than the limit is read, so an oversized request shows as got >
  // kGuardianRequestLimit instead of being cut off unnoticed. The loop gathers short reads until
  // the stream ends.
  raw.resize(kGuardianRequestLimit + 1);
  size_t got = 0;
  while (got < raw.size()) {
    const size_t n = std::fread(raw.data() + got, 1, raw.size() - got, input);
    if (n == 0) break;
    got += n;
  }
  if (std::ferror(input) || got > kGuardianRequestLimit) return kGuardianRefused;
  raw.resize(got);
  auto req = guardianDecode(raw);
  if (!req || req->version != 1) return kGuardianRefused;
  // 3-5: the journal on disk is the one the parent wrote.
  auto path = guardianJournalPath(root, req->state_root);
  if (!path) return kGuardianRefused;
  auto nonce = guardianNonce(req->snapshot.exists, req->snapshot.bytes);
  // The nonce inside the snapshot must equal the one sent beside it, which ties the request to
  // this journal.
  if (!nonce || *nonce != req->nonce) return kGuardianRefused;
  auto disk = safeio::ReadLimit(*path, safeio::kDefaultLimit);
  if (!disk || !safeio::Same(*disk, req->snapshot)) return kGuardianRefused;
  // 6: four distinct usable handle values.
  const uint64_t all_ones = ~uint64_t{0};
  const uint64_t hs[4] = {req->job, req->parent, req->decision, req->ready};
  for (int i = 0; i < 4; ++i) {
    if (hs[i] == 0 || hs[i] == all_ones) return kGuardianRefused;
    // Each handle is compared with those before it, which covers all six pairs.
    for (int j = 0; j < i; ++j) {
      if (hs[i] == hs[j]) return kGuardianRefused;
    }
  }
  sys::guardianHandles h{req->job, req->parent, req->decision, req->ready};
  // 7-11: the handles are what they claim; from here they are ours.
  if (sys::guardianCheck(h)) return kGuardianRefused;
  sys::guardianSeal(h);
  // Ready is signalled only after every check has passed, so the parent does not hear it for a
  // refused request.
  if (sys::guardianSignalReady(h)) {
    sys::guardianRelease(h);
    return kGuardianRefused;
  }
  // 12-13: the parent decided or ended; clear once the job is empty.
  int code = kGuardianFailed;
  if (!sys::guardianWait(h)) {
    // Has no time limit: a job that stays alive, or a false from guardianClear, leads to another
    // round after 50 ms.
    for (;;) {
      auto live = sys::jobActiveOf(h.job);
      if (!live) break;
      if (*live == 0) {
        auto cleared = guardianClear(*path, req->snapshot, h.job);
        if (!cleared) break;
        if (*cleared) {
          code = kGuardianCleared;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  sys::guardianRelease(h);
  return code;
}

}  // namespace vq::bootstrap
