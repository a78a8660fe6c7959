/*
 * Opens a checked https address through the shell without letting a stuck shell block the caller.
 * The address and the context are checked first; then a detached worker runs the association query
 * and the shell call, while the caller waits on a shared one-place queue. The wait ends with the
 * worker's reply, the time limit or the caller's own cancellation. Each outcome becomes a report
 * code together with an error.
 */
#include "internal/platform/browser.hpp"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/strings.hpp"
#include "internal/platform/errors.hpp"

namespace vq::platform {

namespace {

// Leaves out ':', '@', '%' and '[', which is how ports, user information, escapes and IPv6
// literals are refused.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The worker's answer.
struct reply {
  bool accepted = false;
  base::Error err;
};

// A queue of one place between the worker and the waiting caller; a late
// reply lands in it and is dropped with it.
struct replyQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<reply> slot;
  bool ended = false;
};

// The association comes first: when it fails, the shell is not called and its error is passed on
// as it is.
reply dispatch(const browserOps& ops, const std::string& url) {
  if (auto e = ops.association()) return {false, e};
  const activationReply r = ops.shell(url);
  if (r.Accepted) return {true, {}};
  char text[160];
  std::snprintf(text, sizeof text, kErrBrowserDispatchFormat, static_cast<unsigned>(r.NativeError));
  return {false, base::NewError(text)};
}

}  // namespace

const base::Error& ErrBrowserDefault() {
  static const base::Error e = base::NewError(kErrBrowserDefault);
  return e;
}

base::Error validateGuideURL(std::string_view url) {
  const base::Error refused = base::NewError(kErrGuideURL);
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || !base::EqualFoldAscii(url.substr(0, colon), "https")) return refused;
  const std::string_view rest = url.substr(colon + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return refused;
  const std::string_view host = rest.substr(0, slash);
  if (host.empty()) return refused;
  for (char c : host) {
    if (!hostChar(c)) return refused;  // also user information, a port, or an encoded host
  }
  if (rest.substr(slash) != "/") return refused;
  return {};
}

std::pair<BrowserLaunchReport, base::Error> openDefaultHTTPSWith(const base::Context& ctx, std::string_view url,
                                                                 const browserOps& ops) {
  BrowserLaunchReport report;
  report.Attempted = true;
  report.Method = std::string(kBrowserMethod);
  // Checked before the context, so a bad address gives E_GUIDE_URL even when the context has
  // already ended.
  if (auto e = validateGuideURL(url)) {
    report.Code = std::string(kCodeGuideURL);
    return {report, e};
  }
  if (auto e = ctx.Err()) {
    report.Code = std::string(kCodeGuideCanceled);
    return {report, e};
  }

  auto limited = base::WithTimeout(ctx, ops.wait);
  // Shared ownership keeps the queue alive for a worker that outlasts this call.
  auto queue = std::make_shared<replyQueue>();
  auto unregister = limited.ctx.OnDone([queue] {
    std::lock_guard lock(queue->mu);
    queue->ended = true;
    queue->cv.notify_all();
  });
  // The shell may never return: the worker is left to finish on its own.
  std::thread([queue, ops, target = std::string(url)] {
    reply r = dispatch(ops, target);
    std::lock_guard lock(queue->mu);
    if (!queue->slot) queue->slot = std::move(r);
    queue->cv.notify_all();
  }).detach();

  std::optional<reply> got;
  {
    std::unique_lock lock(queue->mu);
    // The predicate covers a reply or an end that came before the wait began, as well as spurious
    // wake-ups.
    queue->cv.wait(lock, [&] { return queue->slot.has_value() || queue->ended; });
    // A reply already in the slot wins even if the limit passed at the same moment.
    got = queue->slot;
  }
  // Read before cancel(), so that it tells what ended the wait and not this clean-up.
  const base::Error ended = limited.ctx.Err();
  unregister();
  limited.cancel();
  if (got) {
    report.Dispatched = got->accepted;
    if (got->err) {
      report.Code = std::string(base::Is(got->err, ErrBrowserDefault()) ? kCodeBrowserDefault : kCodeBrowserDispatch);
    }
    return {report, got->err};
  }
  report.Code = std::string(kCodeBrowserTimeout);
  // Wrapping keeps the cause recognisable: base::Is still tells a deadline from a cancellation,
  // though both carry the time-out code.
  return {report, base::WrapError(std::string(kErrBrowserTimeout) + ": " + ended.Text(), ended)};
}

browserOps systemBrowserOps() {
  browserOps ops;
  ops.association = defaultHTTPSAssociation;
  ops.shell = shellActivateDesktopTarget;
  return ops;
}

std::pair<BrowserLaunchReport, base::Error> OpenDefaultHTTPS(const base::Context& ctx, std::string_view url) {
  return openDefaultHTTPSWith(ctx, url, systemBrowserOps());
}

}  // namespace vq::platform
