// The history migration driver and the progress observer of its long steps.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_report.hpp"

namespace vq::probe {

// What tests may replace; every field empty in the product.
struct HistoryOptions {
  FaultHook fault;
  WaitFunc wait;
  FreeFunc free_space;
};

// Moves every local conversation of `home` to `target` ("veltrasquimore" or
// "openai"); the report is filled on every way out.
base::Error migrateLocalHistories(const base::Context& ctx, std::string_view home, std::string_view journal,
                                  std::string_view target, const StopCheck& stop, const HistoryOptions& options,
                                  std::shared_ptr<const historySelection> selection, ThreadMigrationReport& report);

std::string failedChatTitle(const base::Context& ctx, Database& db, std::string_view key);

// <home>/backups/veltrasquimore/history-v1
std::string historyJournalFolder(std::string_view home);

// ---------- entry helpers ----------

// Every member of the managed requirements is empty (null, [], {}),
// "allowedLoginMethods" exactly ["chatgpt"], or "allowLocal" true.
bool compatibleMigrationRequirements(const std::map<std::string, std::string>& requirements);
// The catalog selection of an install with catalog models; none otherwise.
// An empty or repeated slug, or a model outside the list: E_THREAD_MIGRATION_CATALOG.
base::Result<std::shared_ptr<const historySelection>> migrationSelection(std::string_view provider,
                                                                         std::string_view model,
                                                                         const std::vector<std::string>& catalog);
// Failures that a new branch of each chat works around (the report by value).
bool HasIsolatedChatFailures(ThreadMigrationReport r);
std::vector<std::string> ChatFollowupLines(ThreadMigrationReport r);

// ---------- progress ----------

using maintenancePhase = int;

struct maintenanceUpdate {
  maintenancePhase phase = 0;
  int64_t done = 0;
  int64_t total = 0;
  // The percentage of a phase-4 update with a total.
  std::pair<int, bool> percent() const;
};

// Records one update in the context's observer (nothing without one).
void maintenanceStep(const base::Context& ctx, maintenancePhase phase, int64_t done, int64_t total);

using PercentFunc = std::function<void(int)>;
struct Watch {
  base::Context ctx;
  std::function<void()> stop;  // may be called any number of times
};
Watch watchMaintenance(const base::Context& ctx, PercentFunc percent, std::chrono::milliseconds interval);
Watch WatchMaintenance(const base::Context& ctx, PercentFunc percent);

}  // namespace vq::probe
