// The per-run support report: the report document, the client that posts it
// to the support endpoint against a matching receipt, and the recorder that
// stamps each snapshot, keeps the newest one on disk and sends it in the
// background.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"
#include "internal/base/json.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/diagnostics/records.hpp"
#include "internal/fault/fault.hpp"

namespace vq::diagnostics {

// ---------- codes ----------
inline constexpr std::string_view kCodeRandom = "E_REPORT_RANDOM";
inline constexpr std::string_view kCodeFormat = "E_REPORT_FORMAT";
inline constexpr std::string_view kCodeTimeout = "E_REPORT_TIMEOUT";
inline constexpr std::string_view kCodeRequest = "E_REPORT_REQUEST";
inline constexpr std::string_view kCodeNetwork = "E_REPORT_NETWORK_OR_TLS";
inline constexpr std::string_view kCodeHTTP = "E_REPORT_HTTP";
inline constexpr std::string_view kCodeReceipt = "E_REPORT_RECEIPT";
inline constexpr std::string_view kCodeSize = "E_REPORT_SIZE";
inline constexpr std::string_view kCodeDirectory = "E_REPORT_DIRECTORY";
inline constexpr std::string_view kCodeWrite = "E_REPORT_WRITE";

// ---------- limits ----------
inline constexpr size_t kDocumentLimit = 65536;  // on disk and on the wire
inline constexpr size_t kReceiptLimit = 8192;
inline constexpr size_t kMaxWarnings = 64;
inline constexpr size_t kMaxEvents = 128;
inline constexpr size_t kMaxFacts = 256;
inline constexpr std::chrono::seconds kSendSpacing{8};
inline constexpr std::chrono::seconds kFinishBudget{10};
// Undelivered reports kept in the pending folder: the newest 20 (this run's
// own among them), none older than 30 days.
inline constexpr size_t kMaxPending = 20;
inline constexpr std::chrono::hours kPendingMaxAge{24 * 30};

// ---------- documents ----------

// The report. JSON keys in field order; details left out when empty; facts
// written in key order.
struct Document {
  std::vector<fault::Detail> details;
  int64_t schema_version = 2;
  std::string report_id;
  int64_t seq = 0;
  std::string version;
  std::string state;
  std::string stage;
  std::string started_at;
  std::string updated_at;
  int64_t duration_ms = 0;
  int64_t exit_code = 0;
  std::string error_code;
  std::string message;
  std::vector<std::string> warnings;
  std::vector<Event> events;
  std::map<std::string, std::string> facts;
};

void WriteJson(base::JsonWriter& w, const Document& d);
std::string ToJson(const Document& d);
// The document of a JSON text; nullopt when it is not one (unknown members are ignored).
std::optional<Document> DocumentFromJson(std::string_view json);

// The endpoint's answer. Unknown members are ignored.
struct Receipt {
  bool accepted = false;
  std::string report_id;
  int64_t seq = 0;
  std::string sha256;
};
std::optional<Receipt> ReceiptFromJson(std::string_view json);

// Whether a fact key may stand in a document: ^[a-z0-9_.-]{1,128}$.
bool ValidFactKey(std::string_view key);
// Every part of a document scrubbed and capped.
Document Clean(Document d);

// The scrubber and the code extraction, for the setup command.
std::string Scrub(std::string_view text, int64_t limit);
std::string Code(std::string_view text);

// ---------- client ----------

using HttpFunc = std::function<base::Result<base::HttpResponse>(const base::Context&, const base::HttpRequest&)>;
// Waits for the pause, ending early with the context.
using SleepFunc = std::function<void(const base::Context&, std::chrono::milliseconds)>;

struct Client {
  HttpFunc HTTP;
  std::string endpoint;
  SleepFunc sleep;
  std::string ca_file;  // extra trust anchor of the host test build; empty otherwise

  // Posts `body` at most `attempts` times and accepts it only against a
  // matching receipt.
  Delivery Send(const base::Context& ctx, std::string_view body, int attempts) const;
};

// A client for `endpoint` (the full URL): environment proxies, TLS 1.2 or
// newer, 2 s to connect, 3 s a request, no redirects.
Client NewClient(std::string endpoint);
// The built-in endpoint: the report setting + "/v1/reports".
std::string DefaultEndpoint();

// ---------- recorder ----------

// What tests put in place of the clock and the random source.
struct RecorderHooks {
  base::Clock clock;                                           // empty: the system clock
  std::function<base::Result<std::string>(size_t)> random;  // empty: the cryptographic source
};

class Recorder {
 public:
  using Hooks = RecorderHooks;

  // A recorder with the built-in endpoint.
  static base::Result<std::shared_ptr<Recorder>> New(std::string root, bool enabled);
  static base::Result<std::shared_ptr<Recorder>> NewWithClient(std::string root, bool enabled, Client client,
                                                               Hooks hooks = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Stamps, cleans, caps and stores the document; with `send` (and sending
  // enabled) queues it when 8 s have passed since the last queued one.
  Document Snapshot(bool send, Document doc);
  // The final delivery of the run; closes the recorder first.
  Delivery Finish(Document doc);
  // Stops the sender and waits for it; later calls do nothing.
  void Close();
  int64_t Elapsed() const;
  std::string String() const;

  const std::string& ID() const { return id_; }
  const std::string& Root() const { return root_; }
  const std::string& PendingPath() const { return last_path_; }
  const std::string& StoreError() const { return store_error_; }
  // How many documents were put into the send queue.
  int64_t Queued() const { return queued_; }

 private:
  Recorder(std::string id, std::string root, bool enabled, Client client, Hooks hooks);
  void senderLoop();
  void queue(std::string data);
  void retryPending(const base::Context& ctx);
  void prunePending();

  std::string id_;
  std::string root_;
  base::SystemTime started_;
  int64_t seq_ = 0;
  Client client_;
  bool enabled_;
  base::Clock clock_;
  base::ContextWithCancel own_;
  std::string last_data_;
  std::string last_path_;
  std::string store_error_;
  std::optional<base::SystemTime> last_sent_;
  int64_t queued_ = 0;

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::optional<std::string> slot_;
  bool stopping_ = false;
  std::once_flag close_once_;
  std::thread sender_;
};

}  // namespace vq::diagnostics
