// Failure records, the error value that carries them and the run's collector.
#include "internal/fault/fault.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <deque>
#include <set>
#include <typeinfo>

#include "internal/base/strings.hpp"

namespace vq::fault {
namespace {

// Stands in for the whole text when there is no error; the next constant is the same phrase as a
// suffix, which Describe adds to a message whose cause is unknown.
constexpr std::string_view kUnknownCause = "causa original não determinada";
constexpr std::string_view kUnknownCauseSuffix = ": causa original não determinada";
constexpr std::string_view kTextFailed = "mensagem da causa indisponível: Error() falhou";
constexpr std::string_view kPanicCode = "E_INTERNAL_PANIC";

// Shrink sizes for lists over the JSON budget.
constexpr int64_t kShrinkMessage = 768;
constexpr int64_t kShrinkStack = 768;
// Applied by CleanList on top of the caps of Clean, so a record that held 8 causes keeps the
// nearest 4.
constexpr size_t kShrinkCauses = 4;
constexpr int64_t kShrinkCauseMessage = 256;
constexpr int64_t kShrinkStderr = 768;
constexpr int64_t kShrinkStdout = 256;

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = (status == 0 && out) ? std::string(out) : std::string(name);
  // __cxa_demangle allocates its result with malloc, so it must go back through free; on failure
  // the pointer is null and free does nothing.
  std::free(out);
  return s;
}

// The error's type name without the project namespace ("fault::Error").
std::string typeName(const base::Error& err) {
  const base::ErrorNode* node = err.Node();
  if (!node) return "";
  // Dereferencing the node makes typeid report the dynamic type. A PanicValue gives
  // "vq::fault::(anonymous namespace)::PanicValue", which the next two steps reduce to
  // "fault::PanicValue".
  std::string s = demangle(typeid(*node).name());
  s = base::ReplaceAll(std::move(s), "(anonymous namespace)::", "");
  if (s.starts_with("vq::")) s.erase(0, 4);
  return s;
}

std::vector<base::Error> unwrapSafe(const base::Error& err) {
  try {
    return err.Unwrap();
  } catch (...) {
    // The record keeps the causes it could read; a broken node ends the chain.
    return {};
  }
}

// An error thrown as a value with a text of its own.
class PanicValue final : public base::ErrorNode {
 public:
  explicit PanicValue(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// Rethrows the exception to sort it by type. A thrown base::Error comes back as itself, so
// Describe can still walk its causes and inherit an inner record; other types survive only as
// text. Null pointers and empty errors get a placeholder text, so Panic has an error to describe.
base::Error caughtError(std::exception_ptr caught) {
  if (!caught) return base::Error(std::make_shared<PanicValue>("exceção desconhecida"));
  try {
    std::rethrow_exception(caught);
  } catch (const base::Error& e) {
    if (e) return e;
    return base::Error(std::make_shared<PanicValue>("erro vazio"));
  } catch (const std::exception& e) {
    return base::Error(std::make_shared<PanicValue>(e.what()));
  } catch (const std::string& s) {
    return base::Error(std::make_shared<PanicValue>(s));
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined behaviour, so a thrown null becomes
    // the empty text.
    return base::Error(std::make_shared<PanicValue>(s ? s : ""));
  } catch (...) {
    return base::Error(std::make_shared<PanicValue>("exceção desconhecida"));
  }
}

size_t jsonSize(const std::vector<Detail>& list) { return ToJson(list).size(); }

}  // namespace

// ---------- JSON ----------

void WriteJson(base::JsonWriter& w, const Process& p) {
  w.BeginObject();
  w.Member("executable", p.executable);
  w.Member("started", p.started);
  // The key is left out instead of written as 0, so a reader can tell a child without an exit code
  // from one that exited with 0.
  if (p.exit_code) w.Key("exit_code").Int(*p.exit_code);
  w.Member("timed_out", p.timed_out);
  w.Member("canceled", p.canceled);
  w.Key("duration_ms").Int(p.duration_ms);
  w.Member("stderr", p.stderr_text);
  w.MemberOmitEmpty("stdout", p.stdout_text);
  w.Member("output_truncated", p.output_truncated);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Cause& c) {
  w.BeginObject();
  w.Member("type", c.type);
  w.Member("message", c.message);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Detail& d) {
  w.BeginObject();
  w.Member("operation", d.operation);
  w.Member("kind", d.kind);
  w.Member("code", d.code);
  w.Member("message", d.message);
  w.Member("cause_known", d.cause_known);
  w.Key("causes").BeginArray();
  for (const auto& c : d.causes) WriteJson(w, c);
  w.EndArray();
  w.MemberOmitEmpty("stack", d.stack);
  if (d.process) {
    w.Key("process");
    WriteJson(w, *d.process);
  }
  w.Member("truncated", d.truncated);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const std::vector<Detail>& list) {
  w.BeginArray();
  for (const auto& d : list) WriteJson(w, d);
  w.EndArray();
}

std::string ToJson(const Process& p) {
  base::JsonWriter w;
  WriteJson(w, p);
  return w.Take();
}
std::string ToJson(const Cause& c) {
  base::JsonWriter w;
  WriteJson(w, c);
  return w.Take();
}
std::string ToJson(const Detail& d) {
  base::JsonWriter w;
  WriteJson(w, d);
  return w.Take();
}
std::string ToJson(const std::vector<Detail>& list) {
  base::JsonWriter w;
  WriteJson(w, list);
  return w.Take();
}

// ---------- Error ----------

std::vector<base::Error> Error::Unwrap() const {
  // An empty cause gives an empty list, not a list holding one empty error.
  if (!cause_) return {};
  return {cause_};
}

// ---------- texts ----------

// One rule for the whole system: base::ErrorCode is the first match of
// \bE_[A-Z0-9_]{1,96}\b.
std::string Code(std::string_view text) { return base::ErrorCode(text); }

std::string ErrorText(const base::Error& err) {
  if (!err) return std::string(kUnknownCause);
  try {
    return err.Text();
  } catch (...) {
    // This text is itself the record of the failure; there is no error to hand on.
    return std::string(kTextFailed);
  }
}

// ---------- records ----------

Detail Clean(const Detail& in) {
  Detail d;
  d.operation = Scrub(in.operation, kOperationLimit);
  d.kind = Scrub(in.kind, kKindLimit);
  // The program's own codes are kept as they are; any other code is cut from
  // raw text, so it may hold a registered secret: it is dropped when scrubbing
  // changes it, never shortened into another code.
  d.code = Code(in.code);
  // A code has at most 98 bytes ("E_" plus 96), far below kMessageLimit, so a difference here
  // comes from scrubbing and not from the length cut.
  if (!d.code.empty() && !IsProgramCode(d.code) && Scrub(d.code, kMessageLimit) != d.code) d.code.clear();
  d.message = Scrub(in.message, kMessageLimit);
  d.cause_known = in.cause_known;
  d.stack = Scrub(in.stack, kStackLimit);
  d.truncated = in.truncated;
  size_t n = in.causes.size();
  if (n > kMaxCauses) {
    n = kMaxCauses;
    d.truncated = true;
  }
  d.causes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    d.causes.push_back({Scrub(in.causes[i].type, kCauseTypeLimit), Scrub(in.causes[i].message, kCauseMessageLimit)});
  }
  if (in.process) {
    const Process& p = *in.process;
    Process q = p;
    q.executable = Scrub(p.executable, kExecutableLimit);
    // Measured on the raw texts, before ScrubTail shortens them: a stdout of 2049 bytes sets the
    // flag, one of 2048 does not. The old value is kept in the OR because records are cleaned more
    // than once and later passes see the short text.
    q.output_truncated = p.output_truncated || p.stderr_text.size() > static_cast<size_t>(kStderrLimit) ||
                         p.stdout_text.size() > static_cast<size_t>(kStdoutLimit);
    // The end of a tail says what went wrong: tails keep their newest bytes.
    q.stderr_text = ScrubTail(p.stderr_text, kStderrLimit);
    q.stdout_text = ScrubTail(p.stdout_text, kStdoutLimit);
    d.process = std::move(q);
  }
  return d;
}

// Walks the error tree breadth first, starting with `err` itself, so causes come nearest first.
// Every fault::Error met on the way contributes its own record: the first one decides cause_known,
// the first non-empty stack is kept, and truncated is set if it was set in one of them.
Detail Describe(std::string_view operation, const base::Error& err) {
  Detail d;
  d.operation = std::string(operation);
  d.kind = "error";
  d.message = ErrorText(err);
  d.code = Code(d.message);

  bool met = false;
  bool inherited = false;
  std::deque<base::Error> queue{err};
  while (!queue.empty()) {
    // Checked before taking the next entry: with nine chained errors, eight are listed and the
    // ninth sets truncated. The cap also ends the walk when a node unwraps to itself.
    if (d.causes.size() >= kMaxCauses) {
      d.truncated = true;
      break;
    }
    base::Error entry = std::move(queue.front());
    queue.pop_front();
    if (!entry) continue;
    d.causes.push_back({typeName(entry), ErrorText(entry)});
    if (const auto* fe = dynamic_cast<const Error*>(entry.Node())) {
      const Detail& inner = fe->detail();
      if (!met) {
        inherited = inner.cause_known;
        met = true;
      }
      d.truncated = d.truncated || inner.truncated;
      if (d.stack.empty()) d.stack = inner.stack;
      // Kind follows the process: both come from the first Error that has a process. While none
      // has been found, each further Error overwrites kind, so an "error" record around a "panic"
      // record yields "panic".
      if (!d.process) {
        d.process = inner.process;
        d.kind = inner.kind;
      }
    }
    for (auto& c : unwrapSafe(entry)) queue.push_back(std::move(c));
  }

  if (met) {
    d.cause_known = inherited;
  } else if (err) {
    std::string text = ErrorText(err);
    std::string_view trimmed = base::TrimSpace(text);
    // A text that is only a code explains nothing: "E_IO" leaves the cause unknown, while "E_IO:
    // disk full" makes it known.
    d.cause_known = !trimmed.empty() && trimmed != d.code;
  } else {
    d.cause_known = false;
  }
  // A stack inherited from an inner Error was taken nearer to the failure, so a fresh one is only
  // a fallback.
  if (d.stack.empty() && err) d.stack = Stack();
  if (!d.cause_known) d.message += kUnknownCauseSuffix;
  return Clean(d);
}

// Takes kind, process, causes and cause_known from Describe, then replaces code and message.
// Wrapping "E_IO: x" with "E_SAVE: y" gives code E_SAVE and message "E_SAVE: y: E_IO: x"; a
// message without a code leaves the code empty, whatever the cause had. Nothing is stored in a
// collector here; that is the task of Record.
base::Error Wrap(std::string_view message, std::string_view operation, const base::Error& cause) {
  if (!cause) return base::Error();
  Detail d = Describe(operation, cause);
  d.code = Code(message);
  std::string text(message);
  text += ": ";
  text += ErrorText(cause);
  d.message = Scrub(text, kMessageLimit);
  if (d.stack.empty()) d.stack = Stack();
  return base::Error(std::make_shared<Error>(Clean(d), cause));
}

base::Error Record(const base::Context& ctx, std::string_view operation, const base::Error& err) {
  if (!err) return err;
  Detail d = Describe(operation, err);
  if (d.stack.empty()) d.stack = Stack();
  RecordDetail(ctx, d);
  return err;
}

void RecordDetail(const base::Context& ctx, const Detail& detail) {
  std::shared_ptr<Collector> c = CollectorOf(ctx);
  if (!c) return;
  Detail d = Clean(detail);
  std::function<void()> callback;
  {
    std::lock_guard lock(c->mu_);
    // Tested under the same lock as the insertion, so no record is added once Close has returned.
    if (c->closed_) return;
    if (c->details_.size() >= kCollectorLimit) {
      // Keep the first four (how the run began) and the newest sixty.
      c->details_.erase(c->details_.begin() + 4);
      c->details_.push_back(std::move(d));
      // The list has no flag of its own, so its first record carries the mark that later ones were
      // dropped.
      c->details_.front().truncated = true;
    } else {
      c->details_.push_back(std::move(d));
    }
    // Copied under the lock and called after it: mu_ is not recursive, so a callback that reads
    // Details would deadlock inside the block. The copy also keeps the function alive if OnChange
    // or Close replaces changed_ meanwhile.
    callback = c->changed_;
  }
  if (callback) {
    try {
      callback();
    } catch (...) {
      // A failing observer must not turn recording into a failure.
    }
  }
}

Detail Panic(const base::Context& ctx, std::string_view operation, std::exception_ptr caught) {
  base::Error err = caughtError(caught);
  Detail d = Describe(operation, err);
  // From here the values Describe may have inherited from an inner Error are overwritten,
  // including its stack; causes, cause_known and an inherited process stay.
  d.kind = "panic";
  d.code = std::string(kPanicCode);
  d.stack = Stack();
  std::string text(kPanicCode);
  text += ": ";
  text += ErrorText(err);
  d.message = Scrub(text, kMessageLimit);
  RecordDetail(ctx, d);
  return Clean(d);
}

std::vector<Detail> CleanList(std::vector<Detail> list) {
  // Keeps the first 4 and the last 12: of 20 records, indexes 0 to 3 and 8 to 19 remain. Above 16
  // the two ranges cannot overlap, so no record is moved from twice.
  if (list.size() > 16) {
    std::vector<Detail> kept;
    kept.reserve(16);
    for (size_t i = 0; i < 4; ++i) kept.push_back(std::move(list[i]));
    for (size_t i = list.size() - 12; i < list.size(); ++i) kept.push_back(std::move(list[i]));
    list = std::move(kept);
  }
  for (auto& d : list) d = Clean(d);
  if (jsonSize(list) > kListJsonBudget) {
    for (auto& d : list) {
      // Set on every record once the list is over budget, even on one whose texts were already
      // short enough.
      d.truncated = true;
      d.message = Clip(d.message, kShrinkMessage);
      d.stack = Clip(d.stack, kShrinkStack);
      if (d.causes.size() > kShrinkCauses) d.causes.resize(kShrinkCauses);
      for (auto& c : d.causes) c.message = Clip(c.message, kShrinkCauseMessage);
      if (d.process) {
        d.process->stderr_text = ClipFront(d.process->stderr_text, kShrinkStderr);
        d.process->stdout_text = ClipFront(d.process->stdout_text, kShrinkStdout);
        d.process->output_truncated = true;
      }
    }
    // Shrinking alone may not suffice: 16 records with message, stack and stderr at 768 bytes each
    // already hold 36864 bytes. Dropping index 1 removes the oldest record after the first, so the
    // start of the run and its newest failures remain; the loop stops at two records.
    while (list.size() > 2 && jsonSize(list) > kListJsonBudget) {
      list.erase(list.begin() + 1);
      list.front().truncated = true;
    }
  }
  return list;
}

// Null lists are skipped. Records are compared after cleaning, so two that differ only in scrubbed
// or cut parts count as one, and the first occurrence keeps its place. List order matters, because
// CleanList favours both ends of the result.
std::vector<Detail> MergeLists(const std::vector<const std::vector<Detail>*>& lists) {
  std::vector<Detail> kept;
  std::set<std::string> seen;
  for (const auto* list : lists) {
    if (!list) continue;
    for (const auto& d : *list) {
      Detail c = Clean(d);
      if (seen.insert(ToJson(c)).second) kept.push_back(std::move(c));
    }
  }
  return CleanList(std::move(kept));
}

// ---------- collector ----------

void Collector::OnChange(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  // Replaces an earlier callback. One set after Close is never called, since RecordDetail returns
  // before reading it.
  changed_ = std::move(callback);
}

void Collector::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Drops the collector's hold on whatever the callback captured; records already stored stay
  // readable through Details.
  changed_ = nullptr;
}

std::vector<Detail> Collector::Details() const {
  std::lock_guard lock(mu_);
  // CleanList works on a copy, so its cuts never touch the stored records. It scrubs again, which
  // also removes secrets registered after a record was stored.
  return CleanList(details_);
}

base::Context WithCollector(const base::Context& ctx, std::shared_ptr<Collector> collector) {
  return base::WithValue<Collector>(ctx, std::move(collector));
}

std::shared_ptr<Collector> CollectorOf(const base::Context& ctx) { return ctx.Value<Collector>(); }

}  // namespace vq::fault
