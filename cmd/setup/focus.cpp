/*
 * Keeps the console in view between a client launch and the final notice, and lets go once the
 * user picks another window. captureNoticeFocus builds the object, the context carries it to the
 * launch, and arm starts the watcher that calls observe on each tick until close. `mu` guards the
 * state shared by these threads, and `joinMu` guards the thread object.
 */
#include "cmd/setup/focus.hpp"

#include "internal/base/strings.hpp"

namespace vq::setup {

noticeFocus::noticeFocus(std::unique_ptr<noticeWindow> w, bool watcher) : window(std::move(w)), runWatcher(watcher) {}

noticeFocus::~noticeFocus() { close(); }

void noticeFocus::arm() {
  std::lock_guard lock(mu);
  if (closed || armed || !window || !window->valid()) return;
  if (window->foreground() != window->handle()) {
    // The user is already elsewhere: this run never enforces the focus.
    closeLocked();
    return;
  }
  // Input at or before arming is remembered, so that the action that started the launch is not
  // taken for a choice of another window.
  baseline = window->inputTime();
  (void)window->choiceInput();  // clears presses from before the launch
  armed = true;
  raised = window->raise();
  if (runWatcher) {
    std::lock_guard join(joinMu);
    watcher = std::thread([this] { watch(); });
  }
}

void noticeFocus::watch() {
  // Best effort: nothing thrown here may end the process.
  try {
    std::unique_lock lock(mu);
    while (!done) {
      if (doneSignal.wait_for(lock, kFocusTick, [this] { return done; })) break;
      // observe takes `mu` itself and the mutex is not recursive, so it must be free during the
      // call.
      lock.unlock();
      observe();
      lock.lock();
    }
  } catch (...) {
  }
}

// Needs a recent choice press, another window in front, and recent input that is not the baseline.
// The unsigned differences survive a wrap of the tick: a press at 0xFFFFFFF0 seen at 0x10 is 32 ms
// old.
bool noticeFocus::noticeUserChoseOther(uintptr_t fg, uint32_t input) const {
  const uint32_t now = window->tickTime();
  return choiceSeen && static_cast<uint32_t>(now - choiceAt) <= kChoiceWindowMs && fg != 0 &&
         fg != window->handle() && static_cast<uint32_t>(now - input) <= kInputWindowMs && input != baseline;
}

void noticeFocus::observe() {
  std::lock_guard lock(mu);
  if (closed || !armed) return;
  if (!window->valid()) {
    closeLocked();
    return;
  }
  const uint32_t input = window->inputTime();
  const uintptr_t fg = window->foreground();
  if (window->choiceInput()) {
    choiceAt = window->tickTime();
    choiceSeen = true;
  }
  // Comes before the raise below, so that a window the user has just chosen is not covered again.
  if (noticeUserChoseOther(fg, input)) {
    closeLocked();
    return;
  }
  if (fg != window->handle() && window->coveredByForeground()) (void)window->raise();
  // While the console is in front, input older than 500 ms becomes the baseline and cannot later
  // count as a choice.
  if (fg == window->handle() && static_cast<uint32_t>(window->tickTime() - input) > kInputWindowMs) baseline = input;
}

void noticeFocus::present() {
  std::lock_guard lock(mu);
  if (closed || !armed || presented || !window->valid()) return;
  // Queried here as well, since a press may have come after the watcher's last tick.
  if (window->choiceInput()) {
    choiceAt = window->tickTime();
    choiceSeen = true;
  }
  if (noticeUserChoseOther(window->foreground(), window->inputTime())) {
    closeLocked();
    return;
  }
  presented = true;
  window->activate();
}

// The caller holds `mu`.
void noticeFocus::closeLocked() {
  if (closed) return;
  closed = true;
  if (raised && window) {
    window->restore();
    raised = false;
  }
  done = true;
  doneSignal.notify_all();
}

void noticeFocus::close() {
  {
    std::lock_guard lock(mu);
    closeLocked();
  }
  // `mu` is already free here, because the watcher may need it to finish its last observation. The
  // id check keeps the watcher from joining itself.
  std::lock_guard join(joinMu);
  if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) watcher.join();
}

bool choiceFromKeyStates(const std::array<uint16_t, 9>& states) {
  std::array<bool, 9> on{};
  for (size_t i = 0; i < states.size(); ++i) on[i] = (states[i] & 0x8001) != 0;
  return on[0] || on[1] || on[2] || on[3] || on[4] || (on[5] && on[6]) || on[7] || on[8];
}

bool mayProtectNotice(bool interactive, const Options& opts) {
  return interactive && !opts.json && !opts.nonInteractive && !opts.noOpen && !opts.diagnose && !opts.uninstall &&
         opts.sandbox.empty();
}

std::shared_ptr<noticeFocus> captureNoticeFocus(bool interactive, const Options& opts, const noticeWindowFinder& find) {
  if (!mayProtectNotice(interactive, opts)) return nullptr;
  // Without a window the object still exists, and arm, observe and present do nothing.
  return std::make_shared<noticeFocus>(find ? find() : nullptr);
}

base::Context withNoticeFocus(const base::Context& ctx, std::shared_ptr<noticeFocus> focus) {
  return base::WithValue<noticeFocus>(ctx, std::move(focus));
}

void armNoticeFocus(const base::Context& ctx) {
  if (auto focus = ctx.Value<noticeFocus>()) focus->arm();
}

std::set<uint32_t> terminalAncestorPIDs(const std::map<uint32_t, noticeProcess>& processes,
                                        const std::vector<uint32_t>& starts) {
  std::set<uint32_t> terminals;
  for (uint32_t id : starts) {
    // Fresh for each start, so one walk does not cut another short.
    std::set<uint32_t> visited;
    for (int step = 0; step < 32 && id != 0 && !visited.contains(id); ++step) {
      auto it = processes.find(id);
      if (it == processes.end()) break;
      visited.insert(id);
      if (base::EqualFoldAscii(it->second.name, "WindowsTerminal.exe")) terminals.insert(id);
      id = it->second.parent;
    }
  }
  return terminals;
}

}  // namespace vq::setup
