// The progress observer of the migration's long steps: updates are recorded
// by the workflow thread, a ticker task turns the latest phase-4 update into
// a percentage for the console.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/path.hpp"
#include "internal/probe/history_driver.hpp"

namespace vq::probe {

namespace {

// One per watch, placed in the derived context. maintenanceStep writes it on the caller's thread
// and the report lambda reads it, from the ticker thread or from stop, so both go through mu.
struct maintenanceObserver {
  std::mutex mu;
  maintenanceUpdate latest{1, 0, 0};
  // Kept apart from latest so that an update of another phase does not wipe the last phase-4
  // figures.
  maintenanceUpdate history;
};

struct Ticker {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool ended = false;
  std::thread thread;
  std::once_flag once;
  ~Ticker() {
    // The last owner may be the ticker thread itself.
    if (thread.joinable()) thread.detach();
  }
};

}  // namespace

std::string historyJournalFolder(std::string_view home) {
  namespace np = base::path::native;
  return np::Join(np::Join(np::Join(home, "backups"), "veltrasquimore"), "history-v1");
}

std::pair<int, bool> maintenanceUpdate::percent() const {
  // Also keeps a zero total out of the division below.
  if (phase != 4 || total <= 0) return {0, false};
  // Clamping keeps the result within 0 to 100: 1 of 3 gives 33, 7 of 3 gives 100, -2 of 3 gives 0.
  return {static_cast<int>(std::clamp<int64_t>(done, 0, total) * 100 / total), true};
}

void maintenanceStep(const base::Context& ctx, maintenancePhase phase, int64_t done, int64_t total) {
  auto obs = ctx.Value<maintenanceObserver>();
  if (!obs) return;
  std::lock_guard lock(obs->mu);
  obs->latest = {phase, done, total};
  if (phase == 4) obs->history = obs->latest;
}

Watch watchMaintenance(const base::Context& ctx, PercentFunc percent, std::chrono::milliseconds interval) {
  if (!percent) return {ctx, [] {}};
  auto obs = std::make_shared<maintenanceObserver>();
  base::Context derived = base::WithValue(ctx, obs);
  auto ticker = std::make_shared<Ticker>();
  auto report = [obs, percent] {
    maintenanceUpdate h;
    {
      std::lock_guard lock(obs->mu);
      // Copied under the lock and reported after it, so the callback may itself call
      // maintenanceStep without deadlock.
      h = obs->history;
    }
    auto [p, ok] = h.percent();
    if (ok) percent(p);
  };
  auto unregister = derived.OnDone([ticker] {
    {
      std::lock_guard lock(ticker->mu);
      ticker->ended = true;
    }
    ticker->cv.notify_all();
  });
  ticker->thread = std::thread([ticker, report, interval] {
    std::unique_lock lock(ticker->mu);
    for (;;) {
      // False means the interval passed and a report is due. The predicate is tested before
      // waiting, so a stop set earlier is not missed.
      if (ticker->cv.wait_for(lock, interval, [&] { return ticker->stop || ticker->ended; })) return;
      lock.unlock();
      report();
      lock.lock();
    }
  });
  auto stop = [ticker, report, unregister] {
    std::call_once(ticker->once, [&] {
      {
        std::lock_guard lock(ticker->mu);
        ticker->stop = true;
      }
      ticker->cv.notify_all();
      // A percent callback that calls stop runs on the ticker thread, and a thread cannot join
      // itself.
      if (ticker->thread.joinable() && ticker->thread.get_id() != std::this_thread::get_id()) ticker->thread.join();
      unregister();
      // One last report after the join delivers progress made since the last tick.
      report();
    });
  };
  return {derived, stop};
}

Watch WatchMaintenance(const base::Context& ctx, PercentFunc percent) {
  return watchMaintenance(ctx, std::move(percent), std::chrono::milliseconds(500));
}

}  // namespace vq::probe
