// The pure pieces of the migration entry: which managed requirements allow
// the move, the catalog selection, and the advice lines for chats that could
// not be moved.
#include <set>

#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history_driver.hpp"

namespace vq::probe {

namespace {
constexpr std::string_view kBusyCode = "E_THREAD_MIGRATION_FILE_BUSY";
constexpr std::string_view kBranchFirst = "Alguns chats precisam de uma nova ramificação:";
constexpr std::string_view kBusyFirst = "Algumas conversas não puderam ser atualizadas:";
constexpr std::string_view kBusyLast =
    "Reinicie o Windows e abra o reparador antes de abrir o Codex. Os originais foram preservados.";
constexpr std::string_view kBranchLast =
    "Abra cada chat acima, clique em “Ramificar” e continue na nova ramificação no modo Codex. Os chats originais "
    "foram preservados.";
}  // namespace

// One requirement with a value outside the accepted ones is enough to refuse; an empty map is
// accepted.
bool compatibleMigrationRequirements(const std::map<std::string, std::string>& requirements) {
  for (const auto& [key, raw] : requirements) {
    std::string_view v = base::TrimSpace(raw);
    // Only outer blanks are trimmed before this text comparison, so "[ ]" is not taken as empty.
    if (v == "null" || v == "[]" || v == "{}") continue;
    if (key == "allowLocal" && v == "true") continue;
    if (key == "allowedLoginMethods") {
      // Parsed, not compared as text, so [ "chatgpt" ] with inner blanks passes; a second method
      // or other letter case does not.
      auto list = base::ParseJson(v);
      if (list && list->IsArray() && list->items.size() == 1 && list->items[0].IsString() &&
          list->items[0].string == "chatgpt") {
        continue;
      }
    }
    return false;
  }
  return true;
}

base::Result<std::shared_ptr<const historySelection>> migrationSelection(std::string_view provider,
                                                                         std::string_view model,
                                                                         const std::vector<std::string>& catalog) {
  // No selection is a success holding a null pointer. This comes before the slug checks, so a
  // repeated slug does not matter when the provider is another one.
  if (provider != kInstallProvider || catalog.empty()) return std::shared_ptr<const historySelection>();
  auto sel = std::make_shared<historySelection>();
  for (const auto& slug : catalog) {
    if (slug.empty() || !sel->allowed.insert(slug).second) return base::Fail(migrationError("CATALOG"));
  }
  // The model becomes the fallback, so it has to be one of the allowed slugs.
  if (!sel->allowed.contains(std::string(model))) return base::Fail(migrationError("CATALOG"));
  sel->fallback = std::string(model);
  return std::shared_ptr<const historySelection>(std::move(sel));
}

bool HasIsolatedChatFailures(ThreadMigrationReport r) {
  if (r.Complete || r.Code != "E_THREAD_MIGRATION_PARTIAL" || r.Failed <= 0 || r.Migrated + r.AlreadyConfigured == 0) {
    return false;
  }
  int64_t coded = 0;
  for (const auto& e : r.Entries) {
    if (e.Code.empty()) continue;
    // A coded entry that is no chat, such as "scan:sessions", makes the whole report unfit for the
    // advice.
    if (!matchHistoryID(e.ID) || e.Title.empty() || e.Status != "preserved") return false;
    coded++;
  }
  // The two differ when a failure has no coded entry of its own, or when such entries outnumber
  // the failures.
  return coded == r.Failed;
}

std::vector<std::string> ChatFollowupLines(ThreadMigrationReport r) {
  if (!HasIsolatedChatFailures(r)) return {};
  std::vector<std::string> lines = {std::string(kBranchFirst)};
  std::set<std::string> seen;
  bool busy = false;
  for (const auto& e : r.Entries) {
    if (e.Code.empty()) continue;
    // Noted before the repeat check: a chat's second entry adds no line but can still be the busy
    // one.
    busy = busy || e.Code == kBusyCode;
    if (!seen.insert(e.ID).second) continue;
    lines.push_back("  • " + fault::Scrub(e.Title, 240));
  }
  if (busy) {
    // The heading can be settled only now, once the loop has looked at each entry's code.
    lines.front() = std::string(kBusyFirst);
    lines.push_back(std::string(kBusyLast));
  } else {
    lines.push_back(std::string(kBranchLast));
  }
  return lines;
}

}  // namespace vq::probe
