// The history migration driver and the progress observer of its long steps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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
