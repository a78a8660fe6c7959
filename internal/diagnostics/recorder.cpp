/*
 * Keeps a run's support report on disk and delivers it to the endpoint. Snapshot stamps, cleans
 * and encodes a document, writes it to the pending folder under the run's id, and may pass it to a
 * background thread through a one-document slot. Finish stops that thread, takes a last snapshot,
 * prunes old files and sends the report itself; once it is received, the local file is removed and
 * a few leftovers are retried. last_data_, last_path_ and store_error_ carry the latest snapshot's
 * result to Finish, and q_mu_ guards the slot and the stop flag.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "buildsettings.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/diagnostics/diagnostics.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::diagnostics {

namespace {

// A match has 3 + 32 + 5 = 40 characters: "vq-", 32 lowercase hex digits and ".json", the form
// NewWithClient's ids give. Testing the length first keeps begin() + 35 inside the string. Pruning
// and retrying skip other names, so a change of the id format has to be made here too.
bool leftoverName(std::string_view name) {
  if (name.size() != 3 + 32 + 5 || !name.starts_with("vq-") || !name.ends_with(".json")) return false;
  return std::all_of(name.begin() + 3, name.begin() + 35,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The shrunk form of a document whose encoding is over the limit.
Document shrink(Document d) {
  d.message = Scrub(d.message, 1024);
  if (d.events.size() > 24) d.events.erase(d.events.begin(), d.events.end() - 24);
  for (auto& e : d.events) e.message = Scrub(e.message, 96);
  if (d.warnings.size() > 8) d.warnings.resize(8);
  for (auto& w : d.warnings) w = Scrub(w, 128);
  // The marker is not counted in kept, so up to 64 of the document's own facts can join it.
  std::map<std::string, std::string> facts{{"diagnostics.truncated", "true"}};
  size_t kept = 0;
  for (const auto& [k, v] : d.facts) {
    if (kept++ == 64) break;
    facts[k] = Scrub(v, 96);
  }
  d.facts = std::move(facts);
  return d;
}

}  // namespace

base::Result<std::shared_ptr<Recorder>> Recorder::New(std::string root, bool enabled) {
  return NewWithClient(std::move(root), enabled, NewClient(DefaultEndpoint()));
}

// Exactly 16 bytes are required, from the hook or the default source; any other length fails with
// kCodeRandom, so no recorder gets an id of the wrong length.
base::Result<std::shared_ptr<Recorder>> Recorder::NewWithClient(std::string root, bool enabled, Client client,
                                                                Hooks hooks) {
  auto bytes = hooks.random ? hooks.random(16) : base::RandomBytes(16);
  if (!bytes || bytes->size() != 16) {
    base::Error cause = bytes ? base::NewError("short random read") : bytes.error();
    return base::Fail(fault::Wrap(kCodeRandom, "diagnostics.random-id", cause));
  }
  std::string id = "vq-" + base::HexLower(*bytes);
  return std::shared_ptr<Recorder>(new Recorder(std::move(id), std::move(root), enabled, std::move(client),
                                                std::move(hooks)));
}

Recorder::Recorder(std::string id, std::string root, bool enabled, Client client, Hooks hooks)
    : id_(std::move(id)),
      root_(std::move(root)),
      client_(std::move(client)),
      enabled_(enabled),
      clock_(hooks.clock ? std::move(hooks.clock) : base::SystemClock()),
      own_(base::WithCancel(base::Context::Background())) {
  // The thread starts in the body, once all members are initialised, because senderLoop uses the
  // mutex, slot and context straight away.
  started_ = clock_();
  sender_ = std::thread([this] { senderLoop(); });
}

Recorder::~Recorder() { Close(); }

void Recorder::senderLoop() {
  for (;;) {
    std::string doc;
    {
      std::unique_lock lock(q_mu_);
      q_cv_.wait(lock, [&] { return stopping_ || slot_.has_value(); });
      // Tested before the slot is read, so a document still waiting at Close is dropped; Finish
      // sends the final one itself.
      if (stopping_) return;
      doc = std::move(*slot_);
      slot_.reset();
    }
    try {
      if (enabled_) (void)client_.Send(own_.ctx, doc, 1);  // the final delivery reports; this one is dropped
    } catch (...) {
      // Nothing may escape the sender; the run's report carries on without this send.
      (void)fault::Panic(own_.ctx, "diagnostics.sender", std::current_exception());
    }
  }
}

void Recorder::Close() {
  std::call_once(close_once_, [this] {
    own_.cancel();
    {
      // Without the mutex, the change could fall between the waiter's test and its sleep, and the
      // notification would be lost.
      std::lock_guard lock(q_mu_);
      stopping_ = true;
    }
    q_cv_.notify_all();
    if (sender_.joinable()) sender_.join();
  });
}

int64_t Recorder::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - started_).count();
}

std::string Recorder::String() const { return "diagnostics(" + id_ + ")"; }

void Recorder::queue(std::string data) {
  {
    std::lock_guard lock(q_mu_);
    slot_ = std::move(data);  // a document still waiting is replaced: the newest wins
  }
  ++queued_;
  q_cv_.notify_one();
}

// Returns the document as encoded, after cleaning and any shrinking, so that Finish can add to it
// and pass it in again. Each call takes a new seq.
Document Recorder::Snapshot(bool send, Document doc) {
  ++seq_;
  const base::SystemTime now = clock_();
  doc.schema_version = 2;
  doc.report_id = id_;
  doc.seq = seq_;
  doc.started_at = base::Rfc3339Nano(started_);
  doc.updated_at = base::Rfc3339Nano(now);
  doc.duration_ms = Elapsed();
  doc = Clean(std::move(doc));
  std::string data = ToJson(doc);
  if (data.size() > kDocumentLimit) {
    doc = shrink(std::move(doc));
    data = ToJson(doc);
  }
  if (data.size() > kDocumentLimit) {
    store_error_ = kCodeSize;
    // Too large even when shrunk, so nothing is written or queued. The emptied last_data_ makes
    // Finish answer with kCodeFormat instead of sending an older document.
    last_data_.clear();
    return doc;
  }
  last_data_ = data;
  if (root_.empty()) {
    store_error_ = kCodeDirectory;
  } else {
    const std::string folder = base::path::native::Join(root_, "pending");
    last_path_ = base::path::native::Join(folder, id_ + ".json");
    // A storage failure is only noted in store_error_; the queueing below still goes ahead, so an
    // unwritable disk does not prevent a send.
    if (base::Error err = safeio::PrivateDir(folder)) {
      store_error_ = kCodeDirectory;
    } else if (base::Error werr = safeio::WritePrivate(last_path_, data)) {
      store_error_ = kCodeWrite;
    } else {
      store_error_.clear();
    }
  }
  // The first document is queued at once, later ones only when kSendSpacing has passed since the
  // last one queued.
  if (send && enabled_ && (!last_sent_ || now - *last_sent_ >= kSendSpacing)) {
    last_sent_ = now;
    queue(std::move(data));
  }
  return doc;
}

Delivery Recorder::Finish(Document doc) {
  // Joining the sender first means that no older document is still being sent while the final one
  // goes out.
  Close();
  doc = Snapshot(false, std::move(doc));
  prunePending();
  auto localPending = [&] { return !last_path_.empty() && store_error_.empty(); };
  Delivery out;
  out.report_id = id_;
  out.local_pending = localPending();
  if (!enabled_) {
    out.status = "disabled";
    out.code = store_error_;
    return out;
  }
  auto budget = base::WithTimeout(base::Context::Background(), kFinishBudget);
  if (last_data_.empty()) {
    out.status = "pending";
    out.code = kCodeFormat;
    budget.cancel();
    return out;
  }
  out = client_.Send(budget.ctx, last_data_, 3);
  out.report_id = id_;
  // Adds the reason for the failed delivery to the report and stores it again, so that the file
  // left behind carries the cause, code, HTTP status and attempts.
  if (out.status != "received" && out.cause) {
    doc.details = fault::Merge(doc.details, std::vector<fault::Detail>{*out.cause});
    doc.facts["diagnostics.delivery_code"] = out.code;
    doc.facts["diagnostics.delivery_http"] = std::to_string(out.http_status);
    doc.facts["diagnostics.delivery_attempts"] = std::to_string(out.attempts);
    doc = Snapshot(false, std::move(doc));
  }
  out.local_pending = localPending();
  if (out.status == "received") {
    if (out.local_pending) {
      safeio::Snapshot expected{true, last_data_};
      if (!safeio::RemoveOwned(last_path_, expected)) out.local_pending = false;
    }
    // Leftovers are tried only after this run's report was received, and within what remains of
    // the same time budget.
    retryPending(budget.ctx);
  }
  // A storage error replaces the delivery code, even when the report was received.
  if (!store_error_.empty()) out.code = store_error_;
  budget.cancel();
  return out;
}

// Without pruning, every run behind a blocked endpoint adds a file for good.
// Age and order come from each file's last write, so that a file that does
// not decode is pruned as well; this run's own file always stays.
void Recorder::prunePending() {
  if (root_.empty()) return;
  const std::string folder = base::path::native::Join(root_, "pending");
  if (base::Error err = safeio::CheckPath(folder)) return;  // a refused folder is not walked
  struct Leftover {
    std::string name;
    base::SystemTime written;
  };
  std::vector<Leftover> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(std::u8string(folder.begin(), folder.end())), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code sec;
    if (!entry.is_regular_file(sec) || entry.is_symlink(sec)) continue;
    const std::u8string n = entry.path().filename().u8string();
    std::string name(n.begin(), n.end());
    if (name == id_ + ".json" || !leftoverName(name)) continue;
    const auto when = entry.last_write_time(sec);
    if (sec) continue;
    found.push_back({std::move(name), std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                          std::chrono::file_clock::to_sys(when))});
  }
  std::sort(found.begin(), found.end(), [](const Leftover& a, const Leftover& b) {
    return a.written != b.written ? a.written > b.written : a.name < b.name;
  });
  const bool ownKept = !last_path_.empty() && store_error_.empty();
  // This run's file is not in found, so its place is subtracted here: once it is stored, at most
  // kMaxPending - 1 others stay.
  const size_t room = kMaxPending - (ownKept ? 1 : 0);
  const base::SystemTime now = clock_();
  for (size_t i = 0; i < found.size(); ++i) {
    if (i < room && now - found[i].written <= kPendingMaxAge) continue;
    const std::string path = base::path::native::Join(folder, found[i].name);
    auto snap = safeio::ReadLimit(path, safeio::kDefaultLimit);
    // A file that cannot be read or changes meanwhile stays for a later run.
    if (snap && snap->exists) (void)safeio::RemoveOwned(path, *snap);
  }
}

void Recorder::retryPending(const base::Context& ctx) {
  if (root_.empty()) return;
  const std::string folder = base::path::native::Join(root_, "pending");
  if (base::Error err = safeio::CheckPath(folder)) return;  // a refused folder is not walked
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(std::u8string(folder.begin(), folder.end())), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code dec;
    if (entry.is_directory(dec)) continue;
    const std::u8string n = entry.path().filename().u8string();
    names.emplace_back(n.begin(), n.end());
  }
  std::sort(names.begin(), names.end());
  int attempted = 0;
  for (const auto& name : names) {
    // attempted counts sends, so files skipped for their name, size or content use up none of the
    // three.
    if (ctx.Done() || attempted == 3) return;
    if (name == id_ + ".json" || !leftoverName(name)) continue;
    const std::string path = base::path::native::Join(folder, name);
    auto snap = safeio::ReadLimit(path, safeio::kDefaultLimit);
    if (!snap || !snap->exists || snap->bytes.size() > kDocumentLimit) continue;
    auto doc = DocumentFromJson(snap->bytes);
    if (!doc || doc->report_id + ".json" != name) continue;
    // Cleaning again applies the current limits to what was read from disk. The body can therefore
    // differ from the file, which is why the removal below compares with snap and not with body.
    const std::string body = ToJson(Clean(std::move(*doc)));
    ++attempted;
    Delivery d = client_.Send(ctx, body, 1);
    if (d.status == "received") {
      // A leftover that cannot be removed is sent again by a later run.
      (void)safeio::RemoveOwned(path, *snap);
    }
  }
}

}  // namespace vq::diagnostics
