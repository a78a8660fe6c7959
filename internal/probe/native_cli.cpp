// The exec turn of the native verification: one read-only "exec --json" run
// and the judgement of its event stream.
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/native.hpp"

namespace vq::probe {

namespace {

using namespace std::chrono_literals;
using base::JsonValue;

constexpr std::string_view kTurnOperation = "verification.cli-turn";
constexpr std::string_view kEventOperation = "verification.cli-event";
constexpr size_t kEventLineLimit = boundedOutput::kLimit;

// The member named `name`: an exact match, else one that matches without
// letter case; nullptr when absent.
const JsonValue* folded(const JsonValue& obj, std::string_view name) {
  if (!obj.IsObject()) return nullptr;
  if (const JsonValue* v = obj.Find(name)) return v;
  for (const auto& [k, v] : obj.members) {
    if (base::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

std::string textOf(const JsonValue* v) { return v && v->IsString() ? v->string : ""; }

// Calls `line` for each line of `output` (carriage return before the line
// feed dropped); false when a line is over the limit and reading stopped.
template <typename F>
bool eachLine(std::string_view output, F&& line) {
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    size_t end = nl == std::string_view::npos ? output.size() : nl;
    if (end - pos > kEventLineLimit) return false;
    std::string_view l = output.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!line(l)) return true;
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
  }
  return true;
}

bool failureType(std::string_view type) { return type == "error" || type == "turn.failed"; }

// One exec event: "type" and "item" {"type", "text"}; nullopt when the line
// is not such an object.
struct Event {
  std::string type, item_type, item_text;
};
std::optional<Event> decodeEvent(std::string_view line) {
  auto doc = base::ParseJson(line);
  if (!doc || !doc->IsObject()) return std::nullopt;
  Event e;
  const JsonValue* type = doc->Find("type");
  if (type && !type->IsNull()) {
    if (!type->IsString()) return std::nullopt;
    e.type = type->string;
  }
  const JsonValue* item = doc->Find("item");
  if (item && !item->IsNull()) {
    if (!item->IsObject()) return std::nullopt;
    for (auto [name, out] : {std::pair{"type", &e.item_type}, std::pair{"text", &e.item_text}}) {
      const JsonValue* v = item->Find(name);
      if (!v || v->IsNull()) continue;
      if (!v->IsString()) return std::nullopt;
      *out = v->string;
    }
  }
  return e;
}

// The failure event as E_CLI_FAILED_EVENT: "error"."message", else "message".
base::Error eventFailure(const JsonValue& doc, const std::string& type) {
  const JsonValue* error = folded(doc, "error");
  std::string message = error ? textOf(folded(*error, "message")) : "";
  if (message.empty()) message = textOf(folded(doc, "message"));
  if (base::TrimSpace(message).empty()) return base::NewError(kErrCLIFailedEvent);
  std::string code;
  if (const JsonValue* c = error ? folded(*error, "code") : nullptr) {
    if (c->IsString()) code = c->string;
    if (c->IsNumber()) code = std::string(c->raw);
  }
  return fault::Wrap(kErrCLIFailedEvent, kEventOperation,
                     base::NewError("Codex " + type + " code=" + code + ": " +
                                    fault::Scrub(message, fault::kMessageLimit)));
}

}  // namespace

// The turn is judged by how it ended. The client reports a stream it
// reconnects as an error event and then completes the turn, so an error
// counts only when no turn.completed follows it; a turn.failed always does.
base::Error cliReportedFailure(std::string_view output) {
  base::Error found;
  eachLine(output, [&](std::string_view line) {
    auto doc = base::ParseJson(line);
    if (!doc || !doc->IsObject()) return true;
    const std::string type = textOf(folded(*doc, "type"));
    if (type == "turn.completed") found = {};  // recovered
    if (!failureType(type)) return true;
    found = eventFailure(*doc, type);
    return type != "turn.failed";  // the turn ended there
  });
  return found;
}

base::Error verifyCLI(const base::Context& ctx, std::string_view executable, std::string_view folder,
                      std::vector<std::string> environment, std::string_view model) {
  base::Command cmd;
  cmd.path = std::string(executable);
  cmd.args = {"exec",    "--json", "--sandbox", "read-only", "--skip-git-repo-check", "-c", "approval_policy=\"never\"",
              "--model", std::string(model), std::string(kCLIPrompt)};
  cmd.env = std::move(environment);
  cmd.dir = std::string(folder);
  cmd.drain_grace = 2s;
  boundedOutput out;
  cmd.stdout_sink = out.Sink();
  fault::ProcessCapture capture = fault::Observe(ctx, kTurnOperation, cmd, false);
  base::ProcessResult run = base::RunProcess(ctx, cmd);
  const std::string output = out.Bytes();
  base::Error reported = cliReportedFailure(output);

  if (run.error || !run.started || out.Exceeded()) {
    base::ProcessResult judged = run;
    judged.error = base::Join({run.error, reported, base::NewError(kCLITurnUnfinished)});
    return fault::Wrap(kErrCLITurn, kTurnOperation, capture.Finish(judged));
  }
  if (reported) return capture.Finish(reported);

  bool completed = false, answered = false, forbidden = false;
  base::Error bad;
  const bool clean = eachLine(output, [&](std::string_view line) {
    auto e = decodeEvent(line);
    if (!e) {
      bad = base::NewError(kErrCLIJSONL);
      return false;
    }
    if (e->type == "turn.completed") completed = true;
    if (e->type == "item.completed" && e->item_type == "agent_message" && !base::TrimSpace(e->item_text).empty()) {
      answered = true;
    }
    // An "error" item is a warning the client shows, not an action.
    if (e->type.starts_with("item.") && !e->item_type.empty() && e->item_type != "agent_message" &&
        e->item_type != "reasoning" && e->item_type != "error") {
      forbidden = true;
    }
    return true;
  });
  if (bad) return bad;
  if (!clean || !completed || !answered || forbidden) return base::NewError(kErrCLIIncomplete);
  return {};
}

}  // namespace vq::probe
