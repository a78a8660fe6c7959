/*
 * Tests the address check, the outcomes of opening the guide, and the https association of the
 * running system. The opening tests replace the system's two steps with scripted functions, so no
 * browser starts. Shared counters show which steps ran, and promises hold a fake shell back to
 * imitate one that hangs.
 */
#include "internal/platform/browser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "internal/platform/errors.hpp"

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

TEST(ValidateGuideURL, OnlyAPlainHTTPSRoot) {
  struct Row {
    std::string url;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"https://veltrasquimore.com.br/", true},
      {"HTTPS://veltrasquimore.com.br/", true},
      {"https://127.0.0.1/", true},
      {"https://veltrasquimore.com.br", false},
      {"https://veltrasquimore.com.br/guia-codex", false},
      {"https://veltrasquimore.com.br//", false},
      {"https://veltrasquimore.com.br/?a=1", false},
      {"https://veltrasquimore.com.br/#top", false},
      {"https://veltrasquimore.com.br:443/", false},
      {"https://127.0.0.1:18443/", false},
      {"https://ana@veltrasquimore.com.br/", false},
      {"http://veltrasquimore.com.br/", false},
      {"file:///C:/x", false},
      {"https:///", false},
      {"https://vel tras.com/", false},
      {"https://%65vil.com/", false},
      {"veltrasquimore.com.br/", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const base::Error e = validateGuideURL(row.url);
    // An accepted address gives an empty error, whose text is "".
    EXPECT_EQ(e.Text(), row.ok ? "" : std::string(kErrGuideURL));
  }
}

// The worker's two steps, counted.
struct Shell {
  // The counters are held by pointer because the functions from Ops() are copied into the worker;
  // the copies and the test must count in the same place.
  std::shared_ptr<std::atomic<int>> associations = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  base::Error association;
  activationReply answer{0, 0, true};

  browserOps Ops() const {
    browserOps ops;
    ops.association = [n = associations, e = association] {
      ++*n;
      return e;
    };
    ops.shell = [n = opened, a = answer](const std::string& target) {
      // The address must reach the shell unchanged.
      EXPECT_EQ(target, "https://veltrasquimore.com.br/");
      ++*n;
      return a;
    };
    return ops;
  }
};

constexpr std::string_view kGuide = "https://veltrasquimore.com.br/";

TEST(OpenDefaultHTTPS, Outcomes) {
  struct Row {
    std::string name;
    Shell shell;
    std::string_view url;
    bool dispatched;
    std::string code, error;
    int opened;
  };
  std::vector<Row> rows;
  rows.push_back({"accepted", {}, kGuide, true, "", "", 1});
  rows.push_back({"no https application", {}, kGuide, false, "E_BROWSER_DEFAULT", std::string(kErrBrowserDefault), 0});
  // The row is pushed with a default Shell, which accepts, and is then given its failing step.
  rows.back().shell.association = ErrBrowserDefault();
  rows.push_back({"refused by the shell", {}, kGuide, false, "E_BROWSER_DISPATCH",
                  "E_BROWSER_DISPATCH: Windows não aceitou abrir o guia (código 1155)", 1});
  // 1155 is ERROR_NO_ASSOCIATION; the same number must appear in the expected message.
  rows.back().shell.answer = {0, 1155, false};
  rows.push_back({"a bad address runs nothing", {}, "https://veltrasquimore.com.br/guia-codex", false, "E_GUIDE_URL",
                  std::string(kErrGuideURL), 0});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [report, err] = openDefaultHTTPSWith(base::Context::Background(), row.url, row.shell.Ops());
    EXPECT_TRUE(report.Attempted);
    EXPECT_EQ(report.Method, "windows-default-https");
    EXPECT_EQ(report.Dispatched, row.dispatched);
    EXPECT_EQ(report.Code, row.code);
    EXPECT_EQ(err.Text(), row.error);
    // Zero for the missing association proves that the shell is not asked after the first step
    // fails.
    EXPECT_EQ(row.shell.opened->load(), row.opened);
    if (row.code == "E_BROWSER_DEFAULT") EXPECT_TRUE(base::Is(err, ErrBrowserDefault()));
  }
  auto [ok, none] = openDefaultHTTPSWith(base::Context::Background(), kGuide, Shell{}.Ops());
  // An empty code is left out of the JSON altogether.
  EXPECT_EQ(ToJson(ok), "{\"attempted\":true,\"dispatched\":true,\"method\":\"windows-default-https\"}");
}

TEST(OpenDefaultHTTPS, AnEndedContextStartsNoWorker) {
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  Shell shell;
  auto [report, err] = openDefaultHTTPSWith(ended.ctx, kGuide, shell.Ops());
  EXPECT_EQ(report.Code, "E_GUIDE_CANCELED");
  EXPECT_FALSE(report.Dispatched);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled()));
  // The association is the worker's first step, so a count of zero means the worker did not get
  // going.
  EXPECT_EQ(shell.associations->load(), 0);
}

// A shell that never answers: the wait ends with the time-out, which wraps
// the context's error, and the worker's late reply is dropped.
TEST(OpenDefaultHTTPS, AHangingShellTimesOut) {
  // The gate keeps the fake shells blocked until the end of the test; as a shared future it can
  // hold both workers at once.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  // Held by shared pointer because the detached worker sets it after the call under test has
  // returned.
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = released->get_future().share();
  browserOps ops;
  ops.association = [] { return base::Error(); };
  ops.shell = [opened, released](const std::string&) {
    opened.wait();
    released->set_value();
    return activationReply{0, 0, true};
  };
  // Short enough to keep the test quick; the shell cannot answer earlier, since the gate is still
  // closed.
  ops.wait = 50ms;
  auto [report, err] = openDefaultHTTPSWith(base::Context::Background(), kGuide, ops);
  EXPECT_EQ(report.Code, "E_BROWSER_TIMEOUT");
  EXPECT_FALSE(report.Dispatched);
  EXPECT_EQ(err.Text(), std::string(kErrBrowserTimeout) + ": " + base::ErrDeadlineExceeded().Text());
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));

  // The caller's own end is wrapped the same way.
  auto caller = base::WithCancel(base::Context::Background());
  browserOps hanging = ops;
  // An hour rules out the time limit, so only the caller's cancellation can end this wait.
  hanging.wait = std::chrono::hours(1);
  // A separate shell without the released promise: setting that promise a second time would throw.
  hanging.shell = [opened](const std::string&) {
    opened.wait();
    return activationReply{0, 0, true};
  };
  // Cancels from another thread, since this one is blocked inside the call.
  std::thread canceler([&] {
    std::this_thread::sleep_for(20ms);
    caller.cancel();
  });
  auto [late, why] = openDefaultHTTPSWith(caller.ctx, kGuide, hanging);
  canceler.join();
  EXPECT_EQ(late.Code, "E_BROWSER_TIMEOUT");
  // The code is the same as for a time-out; the wrapped error is what tells the two apart.
  EXPECT_TRUE(base::Is(why, base::ErrCanceled()));

  gate->set_value();  // both workers end on their own
  // Waits until the first worker has passed the gate and signalled.
  finished.wait();
}

// Wine registers its own browser for https; POSIX has no shell to ask.
TEST(DefaultHTTPSAssociation, OfThisSystem) {
#ifdef _WIN32
  const base::Error e = defaultHTTPSAssociation();
  EXPECT_FALSE(e) << e.Text();
#else
  EXPECT_TRUE(base::Is(defaultHTTPSAssociation(), ErrBrowserDefault()));
#endif
}

}  // namespace
}  // namespace vq::platform
