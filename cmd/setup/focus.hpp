// The final notice's focus: from the client launch until the notice is shown,
// a watcher keeps the setup's console above a window that covers it (never
// taking the keyboard), brings the console forward for the notice, and gives
// up as soon as the user picks another window. Also the final wait for Enter.
// Everything here is best effort: no error leaves it. POSIX has no window.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/setup/options.hpp"
#include "internal/base/context.hpp"

namespace vq::setup {

// The window operations the focus needs; window handles as integers.
class noticeWindow {
 public:
  virtual ~noticeWindow() = default;
  virtual void activate() = 0;
  // A mouse button, Alt with Tab, or a Windows key went down since the last query.
  virtual bool choiceInput() = 0;
  virtual bool coveredByForeground() = 0;
  virtual uintptr_t foreground() = 0;
  virtual uintptr_t handle() = 0;
  // The session's last input tick (0 when unknown).
  virtual uint32_t inputTime() = 0;
  virtual bool raise() = 0;
  virtual void restore() = 0;
  virtual uint32_t tickTime() = 0;
  virtual bool valid() = 0;
};

// created -> armed -> presented -> closed; closed is final.
class noticeFocus {
 public:
  // `watcher` false: nobody calls observe but the caller (tests).
  explicit noticeFocus(std::unique_ptr<noticeWindow> window, bool watcher = true);
  ~noticeFocus();
  noticeFocus(const noticeFocus&) = delete;
  noticeFocus& operator=(const noticeFocus&) = delete;

  void arm();
  void present();
  // Releases the focus; idempotent, and the watcher has ended when it returns.
  void close();
  // One observation of the watcher.
  void observe();

 private:
  void watch();
  void closeLocked();
  bool noticeUserChoseOther(uintptr_t fg, uint32_t input) const;

  std::mutex mu;
  std::unique_ptr<noticeWindow> window;
  bool armed = false;
  bool raised = false;
  bool presented = false;
  uint32_t baseline = 0;
  uint32_t choiceAt = 0;
  bool choiceSeen = false;
  bool done = false;  // raised once by closeLocked; ends the watcher
  std::condition_variable doneSignal;
  bool closed = false;

  const bool runWatcher;
  std::mutex joinMu;
  std::thread watcher;
};

inline constexpr uint32_t kChoiceWindowMs = 600;
inline constexpr uint32_t kInputWindowMs = 500;
inline constexpr auto kFocusTick = std::chrono::milliseconds(30);

// The keys of a choice, queried all at once: the five mouse buttons, Alt,
// Tab and the two Windows keys.
inline constexpr std::array<int, 9> kChoiceKeys{1, 2, 4, 5, 6, 18, 9, 91, 92};
// Their asynchronous states (bit 0x8000 down now, 0x0001 pressed since the
// last query): any mouse button, Alt with Tab, or either Windows key.
bool choiceFromKeyStates(const std::array<uint16_t, 9>& states);

// Only an interactive run without json, non-interactive, no-open, diagnose,
// uninstall and sandbox protects its notice.
bool mayProtectNotice(bool interactive, const Options& opts);

using noticeWindowFinder = std::function<std::unique_ptr<noticeWindow>()>;
// The console window, or none (a hidden console without a terminal window).
std::unique_ptr<noticeWindow> findNativeNoticeWindow();

// The run's focus, or none.
std::shared_ptr<noticeFocus> captureNoticeFocus(bool interactive, const Options& opts,
                                                const noticeWindowFinder& find = findNativeNoticeWindow);
base::Context withNoticeFocus(const base::Context& ctx, std::shared_ptr<noticeFocus> focus);
// Arms the context's focus; nothing without one. Called right before a client launch.
void armNoticeFocus(const base::Context& ctx);

// One process of a snapshot.
struct noticeProcess {
  uint32_t parent = 0;
  std::string name;
};
// The "WindowsTerminal.exe" processes among each start id and its ancestors
// (at most 32 steps a walk; a cycle, id 0 or a missing parent ends it).
std::set<uint32_t> terminalAncestorPIDs(const std::map<uint32_t, noticeProcess>& processes,
                                        const std::vector<uint32_t>& starts);

// Prints the final notice, presents the focus and waits for Enter (a key-down
// record) or Ctrl+C on a console; returns at once when standard input is no
// console. The focus is released on every way out.
void holdFinalNotice(const std::shared_ptr<noticeFocus>& focus, const std::function<void(std::string_view)>& out);

}  // namespace vq::setup
