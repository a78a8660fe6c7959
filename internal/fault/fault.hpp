// The one failure record of the system (Detail), the error value that carries
// it (Error), the per-run collector, the scrubber every outgoing text passes,
// and the capture of child-process failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/process.hpp"

namespace vq::fault {

// ---------- caps (bytes) ----------

inline constexpr int64_t kOperationLimit = 160;
inline constexpr int64_t kKindLimit = 32;
inline constexpr int64_t kMessageLimit = 2048;
inline constexpr int64_t kStackLimit = 4096;
inline constexpr size_t kMaxCauses = 8;
inline constexpr int64_t kCauseTypeLimit = 160;
inline constexpr int64_t kCauseMessageLimit = 1024;
inline constexpr int64_t kExecutableLimit = 128;
inline constexpr int64_t kStderrLimit = 4096;
inline constexpr int64_t kStdoutLimit = 2048;
// A collector keeps at most this many records.
inline constexpr size_t kCollectorLimit = 64;
// CleanList keeps the compact JSON of a list within this many bytes where it can.
inline constexpr size_t kListJsonBudget = 32000;

// ---------- records ----------

// Outcome of a child process inside a Detail. JSON keys in order:
// executable, started, exit_code (omitted when the child did not exit),
// timed_out, canceled, duration_ms, stderr, stdout (omitted when empty),
// output_truncated.
struct Process {
  std::string executable;  // base name of the program
  bool started = false;
  std::optional<int64_t> exit_code;
  bool timed_out = false;
  bool canceled = false;
  int64_t duration_ms = 0;
  std::string stderr_text;  // JSON "stderr"
  std::string stdout_text;  // JSON "stdout"
  bool output_truncated = false;

  friend bool operator==(const Process&, const Process&) = default;
};

// One link of the unwrapped cause chain. JSON: type, message.
struct Cause {
  std::string type;
  std::string message;

  friend bool operator==(const Cause&, const Cause&) = default;
};

// The failure record. JSON keys in order: operation, kind, code, message,
// cause_known, causes (always a list), stack (omitted when empty), process
// (omitted when absent), truncated.
struct Detail {
  std::string operation;  // dotted lower-case label ("file.replace")
  std::string kind;       // "error", "process" or "panic"
  std::string code;       // first E_ code of the message, or ""
  std::string message;
  bool cause_known = false;
  std::vector<Cause> causes;  // nearest first, at most 8
  std::string stack;
  std::optional<Process> process;
  bool truncated = false;

  friend bool operator==(const Detail&, const Detail&) = default;
};

void WriteJson(base::JsonWriter& w, const Process& p);
void WriteJson(base::JsonWriter& w, const Cause& c);
void WriteJson(base::JsonWriter& w, const Detail& d);
void WriteJson(base::JsonWriter& w, const std::vector<Detail>& list);
// Compact JSON text.
std::string ToJson(const Process& p);
std::string ToJson(const Cause& c);
std::string ToJson(const Detail& d);
std::string ToJson(const std::vector<Detail>& list);

// ---------- the error value ----------

// An error that carries a failure record and wraps its cause. Its text is the
// record's message; unwrapping gives the cause, so Is/As see through it.
class Error final : public base::ErrorNode {
 public:
  Error(Detail detail, base::Error cause) : detail_(std::move(detail)), cause_(std::move(cause)) {}
  std::string Message() const override { return detail_.message; }
  std::vector<base::Error> Unwrap() const override;

  const Detail& detail() const { return detail_; }
  const base::Error& cause() const { return cause_; }

 private:
  Detail detail_;
  base::Error cause_;
};

// ---------- operations on records ----------

// The first match of \bE_[A-Z0-9_]{1,96}\b in the text, or "".
std::string Code(std::string_view text);

// No error when `cause` is empty. Otherwise an Error whose code is Code(message),
// whose message is message + ": " + the cause's text (scrubbed to 2048 bytes),
// with the cause chain, a stack, and `cause` as the wrapped error.
base::Error Wrap(std::string_view message, std::string_view operation, const base::Error& cause);

// The cleaned record of any error (kind "error" unless an inner Error says otherwise).
Detail Describe(std::string_view operation, const base::Error& err);

// Returns `err` unchanged; when it is not empty, describes it and stores the
// record in the context's collector (when there is one).
base::Error Record(const base::Context& ctx, std::string_view operation, const base::Error& err);

// Cleans the record and stores it in the context's collector (when there is one).
void RecordDetail(const base::Context& ctx, const Detail& detail);

// The record of an exception caught at the top of a run or a thread: kind
// "panic", code "E_INTERNAL_PANIC", a fresh stack; stored in the collector and
// returned cleaned. Use inside catch (...) with std::current_exception().
// A thrown base::Error is used as the error itself; std::exception gives its
// what(), a thrown std::string or const char* its text.
Detail Panic(const base::Context& ctx, std::string_view operation, std::exception_ptr caught);

// A scrubbed and capped copy.
Detail Clean(const Detail& detail);
// The cleaned list within the JSON size budget.
std::vector<Detail> CleanList(std::vector<Detail> list);
// Concatenation without exact duplicates (by cleaned JSON), then CleanList.
std::vector<Detail> MergeLists(const std::vector<const std::vector<Detail>*>& lists);
template <class... Lists>
std::vector<Detail> Merge(const Lists&... lists) {
  return MergeLists({&lists...});
}

// The scrubbed call stack of the caller (best effort; may be empty).
std::string Stack();

// The text of an error, never failing: "causa original não determinada" for
// the empty error.
std::string ErrorText(const base::Error& err);

// ---------- collector ----------

// The per-run list of failure records. Attach it to the run's context with
// WithCollector; every subsystem reaches it through RecordDetail/Record.
class Collector {
 public:
  // The callback runs after the collector's lock is released, on the task that
  // recorded; it may read Details or record again.
  void OnChange(std::function<void()> callback);
  // Marks the collector closed and clears the callback; later records are dropped.
  void Close();
  // CleanList of the stored records, taken under the lock.
  std::vector<Detail> Details() const;

 private:
  friend void RecordDetail(const base::Context& ctx, const Detail& detail);
  mutable std::mutex mu_;
  std::vector<Detail> details_;
  std::function<void()> changed_;
  bool closed_ = false;
};

// The derived context holding the collector (the typed value base::Context::Value<Collector>).
base::Context WithCollector(const base::Context& ctx, std::shared_ptr<Collector> collector);
// The context's collector, or nullptr.
std::shared_ptr<Collector> CollectorOf(const base::Context& ctx);

// ---------- scrubber ----------

// Adds a secret (4 to 16384 bytes; at most 256 distinct entries, kept longest
// first) to the process-wide registry. Other lengths, duplicates and entries
// past the 256th are ignored. Safe from any thread.
void RegisterSecret(std::string_view secret);

// Removes registered secrets (ASCII case ignored; the program's own codes
// stay whole), credentials, e-mail and web addresses, paths, identities, SIDs,
// GUIDs, IPv4 addresses and conversation content; maps control characters
// (but tab and line feed) to spaces and invalid UTF-8 to U+FFFD; cuts to at
// most `limit` bytes at a character boundary. A text that fills `limit` may
// end at an earlier cut: a piece of 6 bytes or more of a registered secret
// that ends it is removed too.
std::string Scrub(std::string_view text, int64_t limit);

// Scrub for the tail of a stream (a child's output): its end is where the
// capture stopped, so a secret the child was still writing is hidden; the
// newest `limit` bytes are kept, starting at a character boundary.
std::string ScrubTail(std::string_view text, int64_t limit);

// The UTF-8-safe cut: at most `limit` bytes (negative counts as 0), never
// splitting a character, no mark appended.
std::string Clip(std::string_view text, int64_t limit);
// The same cut from the front: the last bytes are kept.
std::string ClipFront(std::string_view text, int64_t limit);

// True for the codes of the program's own messages (gathered from every
// package's E_ texts at build time). These are program text, never user data:
// the scrubber keeps them whole.
bool IsProgramCode(std::string_view code);

// ---------- child-process capture ----------

// The newest 16384 bytes of a stream.
class TailBuffer {
 public:
  static constexpr size_t kCapacity = 16384;

  // Always accepts the whole write; returns its size.
  size_t Write(std::string_view bytes);
  struct Tail {
    std::string text;
    bool truncated = false;
  };
  // Truncated tails drop their partial first line; a truncated tail without
  // any line feed is "[oversized unterminated output omitted]".
  Tail Text() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
  bool truncated_ = false;
};

// Watches one child process and turns a failed run into a "process" record.
class ProcessCapture {
 public:
  ProcessCapture() = default;

  // Records that the caller started the child itself.
  void MarkStarted();
  // Records the child's exit status, for callers that wait for it themselves.
  void MarkExited(uint32_t exit_status);
  // The writer into the stderr tail, for a caller that copies the pipe itself.
  base::OutputSink StderrWriter() const;

  // The finish after the child exited. Nothing for an empty error; otherwise
  // the record (stored in the context's collector) as an Error wrapping the
  // run's error.
  base::Error Finish(const base::Error& run_error);
  // Finish with the outcome of base::RunProcess (its error, start and exit state).
  base::Error Finish(const base::ProcessResult& result);
  // The finish while the child may still run: no exit code.
  base::Error Running(const base::Error& run_error);

  const TailBuffer& stderr_tail() const { return *stderr_; }
  const TailBuffer& stdout_tail() const { return *stdout_; }

 private:
  friend ProcessCapture Observe(const base::Context&, std::string_view, base::Command&, bool);
  friend ProcessCapture External(const base::Context&, std::string_view, const base::Command&);
  ProcessCapture(const base::Context& ctx, std::string_view operation, const base::Command& cmd);
  base::Error finish(const base::Error& run_error, bool exited);

  base::Context ctx_ = base::Context::Background();
  std::string operation_;
  std::string program_;  // the command's program path
  std::chrono::steady_clock::time_point started_{};
  bool observed_started_ = false;
  bool has_handle_ = false;  // the runner reported a started process
  std::optional<uint32_t> exit_status_;
  bool runner_timed_out_ = false;  // the runner's own timeout ended the child
  bool runner_killed_ = false;     // the runner killed the child (timeout or context)
  std::shared_ptr<TailBuffer> stderr_ = std::make_shared<TailBuffer>();
  std::shared_ptr<TailBuffer> stdout_ = std::make_shared<TailBuffer>();
};

// Prepares `cmd` (does not start it): registers the values of environment
// entries whose upper-cased name contains TOKEN, API_KEY, PASSWORD or SECRET
// with the scrubber; tees stderr (and stdout when `capture_stdout`) into 16 KiB
// tails beside the sinks already set. Run `cmd` afterwards with base::RunProcess.
ProcessCapture Observe(const base::Context& ctx, std::string_view operation, base::Command& cmd,
                       bool capture_stdout);
// For a child whose pipes the caller creates and reads itself: no environment
// scan and no sink changes.
ProcessCapture External(const base::Context& ctx, std::string_view operation, const base::Command& cmd);

}  // namespace vq::fault
