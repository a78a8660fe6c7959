/*
 * Covers the path from a child's output to the recorded failure. Most tests start the test child
 * with a short script of arguments, let Observe hook its sinks, run it and pass the result to
 * Finish, then inspect the Detail inside the returned error. RunState supplies a context with a
 * collector, so a test can also see what was recorded on the side. The remaining tests drive
 * TailBuffer, Observe or External without starting a process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.hpp"
#include "internal/fault/fault.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::fault {
namespace {

using namespace std::chrono_literals;

// The order of the members matters: ctx is built from collector, so collector has to be
// initialized first.
struct RunState {
  std::shared_ptr<Collector> collector = std::make_shared<Collector>();
  base::Context ctx = WithCollector(base::Context::Background(), collector);
};

// The arguments are steps that the child carries out in order: "err" with a text writes to stderr,
// "out" to stdout, and "exit" ends with the given status.
base::Command child(std::vector<std::string> args) {
  base::Command cmd;
  cmd.path = testkit::TestChildPath();
  cmd.args = std::move(args);
  cmd.drain_grace = 1000ms;
  return cmd;
}

Detail detailOf(const base::Error& err) {
  const Error* fe = base::As<Error>(err);
  EXPECT_NE(fe, nullptr);
  // An empty Detail keeps a test from dereferencing null; its later check of d.process then fails
  // cleanly.
  return fe ? fe->detail() : Detail{};
}

TEST(TailBuffer, KeepsNewest16KiBAndDropsPartialFirstLine) {
  TailBuffer small;
  small.Write("abc\n");
  small.Write("def");
  EXPECT_EQ(small.Text().text, "abc\ndef");
  EXPECT_FALSE(small.Text().truncated);

  TailBuffer t;
  EXPECT_EQ(t.Write(std::string(10000, 'y') + "\n"), 10001u);
  // 10001 + 10000 bytes exceed the 16384 held by 3617, so the oldest 3617 go. The rest of the
  // first line is still in the buffer, but Text skips it and returns only the second.
  t.Write(std::string(10000, 'z'));
  auto tail = t.Text();
  EXPECT_TRUE(tail.truncated);
  EXPECT_EQ(tail.text, std::string(10000, 'z'));

  TailBuffer big;
  big.Write("head\n");
  // This chunk is larger than the buffer, so "head" and its line feed are gone and no line start
  // is left to cut at.
  big.Write(std::string(20000, 'q'));
  EXPECT_EQ(big.Text().text, "[oversized unterminated output omitted]");
  EXPECT_TRUE(big.Text().truncated);

  TailBuffer exact;
  exact.Write(std::string(16383, 'q'));
  // 16383 + 1 bytes fit exactly and nothing is lost. The next byte pushes out the first one, and
  // the text then starts after the line feed, leaving just "r".
  exact.Write("\n");
  EXPECT_FALSE(exact.Text().truncated);
  exact.Write("r");
  EXPECT_EQ(exact.Text().text, "r");
}

TEST(Observe, RegistersSecretNamedEnvironmentValues) {
  base::Command cmd;
  cmd.path = "/x/prog";
  // Four names match a secret word. The entry without "=" is skipped, and the one starting with
  // "=" has an empty name that matches nothing. The value of GH_TOKEN contains a second "=", which
  // belongs to the value.
  cmd.env = std::vector<std::string>{
      "my_Api_Key=ak-value-one",    "GH_TOKEN=tk-value-two=x", "DB_PASSWORD=pw-value-three",
      "CLIENT_SECRET=abc",          "PLAIN=plain-value-four",  "NOEQUALS_SECRET",
      "=C:=C:\\not-a-secret-value",
  };
  Observe(base::Context::Background(), "t.env", cmd, false);
  EXPECT_EQ(Scrub("ak-value-one|tk-value-two=x|pw-value-three", 200), "[REDACTED]|[REDACTED]|[REDACTED]");
  // CLIENT_SECRET matches by name, yet its three-letter value is not redacted, so ordinary text
  // containing "abc" stays readable.
  EXPECT_EQ(Scrub("abc plain-value-four", 200), "abc plain-value-four");
}

TEST(Observe, TeesBesideTheCallersSinks) {
  std::string seen_err, seen_out;
  base::Command cmd = child({"out", "saida\n", "err", "erro\n", "exit", "3"});
  // Set before Observe, which wraps the sinks it finds; a sink assigned afterwards would replace
  // the capture's.
  cmd.stderr_sink = [&](std::string_view c) { seen_err += c; };
  cmd.stdout_sink = [&](std::string_view c) { seen_out += c; };
  RunState run;
  ProcessCapture cap = Observe(run.ctx, "t.tee", cmd, true);
  base::Error err = cap.Finish(base::RunProcess(run.ctx, cmd));
  EXPECT_EQ(seen_err, "erro\n");
  EXPECT_EQ(seen_out, "saida\n");
  Detail d = detailOf(err);
  ASSERT_TRUE(d.process);
  EXPECT_EQ(d.process->stderr_text, "erro\n");
  EXPECT_EQ(d.process->stdout_text, "saida\n");
  EXPECT_EQ(d.process->exit_code, 3);
  // The exit status is non-zero, but the child wrote something, so the cause counts as known.
  EXPECT_TRUE(d.cause_known);
}

TEST(ProcessCapture, SuccessRecordsNothing) {
  RunState run;
  base::Command cmd = child({"err", "ok"});
  ProcessCapture cap = Observe(run.ctx, "t.ok", cmd, false);
  EXPECT_FALSE(cap.Finish(base::RunProcess(run.ctx, cmd)));
  // Output on stderr alone is no failure; without a run error nothing reaches the collector.
  EXPECT_TRUE(run.collector->Details().empty());
}

TEST(ProcessCapture, UnterminatedOversizedStderr) {
  RunState run;
  base::Command cmd = child({"err", std::string(20000, 'x'), "exit", "1"});
  ProcessCapture cap = Observe(run.ctx, "t.big", cmd, false);
  Detail d = detailOf(cap.Finish(base::RunProcess(run.ctx, cmd)));
  ASSERT_TRUE(d.process);
  EXPECT_EQ(d.process->stderr_text, "[oversized unterminated output omitted]");
  EXPECT_TRUE(d.process->output_truncated);
  EXPECT_TRUE(d.cause_known);  // the child did say something
}

TEST(ProcessCapture, LongOutputKeepsTailAfterFirstLineFeed) {
  RunState run;
  base::Command cmd = child({"err", std::string(10000, 'y'), "err", "\n", "err", std::string(10000, 'z'), "exit", "2"});
  ProcessCapture cap = Observe(run.ctx, "t.lines", cmd, false);
  Detail d = detailOf(cap.Finish(base::RunProcess(run.ctx, cmd)));
  EXPECT_EQ(cap.stderr_tail().Text().text, std::string(10000, 'z'));
  ASSERT_TRUE(d.process);
  // The tail still holds all 10000 bytes while the record carries the last 4096, so the shortening
  // happens after the tail has been read.
  EXPECT_EQ(d.process->stderr_text, std::string(4096, 'z'));
  EXPECT_TRUE(d.process->output_truncated);
}

TEST(ProcessCapture, SilentExitOneLeavesCauseUnknown) {
  RunState run;
  base::Command cmd = child({"exit", "1"});
  ProcessCapture cap = Observe(run.ctx, "selftest.component-install", cmd, true);
  base::Error err = cap.Finish(base::RunProcess(run.ctx, cmd));
  Detail d = detailOf(err);
  EXPECT_EQ(d.kind, "process");
  // The run error offered no code of its own, so the fallback is used.
  EXPECT_EQ(d.code, "E_PROCESS_FAILED");
  EXPECT_FALSE(d.cause_known);
  EXPECT_EQ(d.operation, "selftest.component-install");
  ASSERT_TRUE(d.process);
  EXPECT_TRUE(d.process->started);
  EXPECT_EQ(d.process->exit_code, 1);
  EXPECT_FALSE(d.process->timed_out);
  EXPECT_FALSE(d.process->canceled);
  EXPECT_TRUE(d.process->executable.starts_with("vq_testchild")) << d.process->executable;

  // The record went to the collector, and an outer Wrap keeps the child's facts.
  auto stored = run.collector->Details();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].code, "E_PROCESS_FAILED");
  Detail outer = Describe("selftest.install", Wrap("E_COMPONENT_INSTALL", "selftest.install", err));
  EXPECT_EQ(outer.code, "E_COMPONENT_INSTALL");
  EXPECT_EQ(outer.kind, "process");
  ASSERT_TRUE(outer.process);
  EXPECT_EQ(outer.process->exit_code, 1);
  EXPECT_FALSE(outer.cause_known);
}

TEST(ProcessCapture, KilledByContextDeadline) {
  RunState run;
  auto timed = base::WithTimeout(run.ctx, 300ms);
  base::Command cmd = child({"err", "comecei\n", "sleep", "forever"});
  // The capture gets the same timed context as the runner, because finish asks that context
  // whether a deadline or a cancellation ended the run.
  ProcessCapture cap = Observe(timed.ctx, "t.deadline", cmd, false);
  Detail d = detailOf(cap.Finish(base::RunProcess(timed.ctx, cmd)));
  timed.cancel();
  ASSERT_TRUE(d.process);
  EXPECT_TRUE(d.process->started);
  EXPECT_TRUE(d.process->timed_out);
  EXPECT_FALSE(d.process->canceled);
  // A killed child has no exit status of its own, so none is reported.
  EXPECT_FALSE(d.process->exit_code);
  // Somewhat below the 300 ms timeout, to leave room for timer inaccuracy.
  EXPECT_GE(d.process->duration_ms, 250);
  ASSERT_FALSE(d.causes.empty());
  EXPECT_EQ(d.causes.back().type, "context");
  EXPECT_EQ(d.causes.back().message, "context deadline exceeded");
  EXPECT_EQ(d.code, "E_PROCESS_FAILED");
}

TEST(ProcessCapture, KilledByRunnerTimeout) {
  RunState run;
  base::Command cmd = child({"sleep", "forever"});
  cmd.timeout = 300ms;
  ProcessCapture cap = Observe(run.ctx, "t.timeout", cmd, false);
  Detail d = detailOf(cap.Finish(base::RunProcess(run.ctx, cmd)));
  ASSERT_TRUE(d.process);
  // The run's context never ends here, so this can only come from the runner's result.
  EXPECT_TRUE(d.process->timed_out);
  EXPECT_FALSE(d.process->canceled);
  EXPECT_FALSE(d.process->exit_code);
  // The child was silent, but without an exit status the rule for silent failures does not apply.
  EXPECT_TRUE(d.cause_known);
}

TEST(ProcessCapture, CanceledByContext) {
  RunState run;
  auto c = base::WithCancel(run.ctx);
  // Cancels from a second thread because RunProcess blocks this one. The lambda refers to c, so
  // the thread is joined before c goes out of scope.
  std::thread canceler([&] {
    std::this_thread::sleep_for(300ms);
    c.cancel();
  });
  base::Command cmd = child({"sleep", "forever"});
  ProcessCapture cap = Observe(c.ctx, "t.cancel", cmd, false);
  Detail d = detailOf(cap.Finish(base::RunProcess(c.ctx, cmd)));
  canceler.join();
  ASSERT_TRUE(d.process);
  EXPECT_TRUE(d.process->canceled);
  EXPECT_FALSE(d.process->timed_out);
  ASSERT_FALSE(d.causes.empty());
  EXPECT_EQ(d.causes.back().type, "context");
  EXPECT_EQ(d.causes.back().message, "context canceled");
}

TEST(ProcessCapture, StartFailure) {
  RunState run;
  base::Command cmd = child({});
  cmd.path = testkit::TestChildPath() + "-missing";
  ProcessCapture cap = Observe(run.ctx, "t.start", cmd, false);
  Detail d = detailOf(cap.Finish(base::RunProcess(run.ctx, cmd)));
  ASSERT_TRUE(d.process);
  // No start was reported and there is no exit status to infer one from.
  EXPECT_FALSE(d.process->started);
  EXPECT_FALSE(d.process->exit_code);
}

TEST(ProcessCapture, ChildOutputNeverCarriesSecretEnvironmentValues) {
  RunState run;
  const std::string secret = "tok-Hq7Lm2Vw9";
  base::Command cmd = child({"env", "SERVICE_TOKEN", "err", "token is " + secret + "\n", "exit", "4"});
  // Setting env replaces the child's whole environment, so the current one is copied and the
  // secret added to it.
  std::vector<std::string> env = base::CurrentEnvironment();
  env.push_back("SERVICE_TOKEN=" + secret);
  cmd.env = env;
  ProcessCapture cap = Observe(run.ctx, "t.secret", cmd, true);
  base::Error err = cap.Finish(base::RunProcess(run.ctx, cmd));
  Detail d = detailOf(err);
  ASSERT_TRUE(d.process);
  // The child prints the variable on stdout, and the value has already been replaced in the
  // record.
  EXPECT_EQ(d.process->stdout_text, "[REDACTED]\n");
  // Searches the returned detail, the collector's copy and the error text, since each could leak
  // the value separately.
  std::string all = ToJson(d) + ToJson(run.collector->Details()) + err.Text();
  EXPECT_EQ(all.find(secret), std::string::npos);
}

TEST(ProcessCapture, ChildKilledWhilePrintingARegisteredKey) {
  RunState run;
  const std::string key = "vqk-live-" + std::string(48, '7') + "Qz";
  RegisterSecret(key);
  // The child prints only the first 40 of the key's 59 characters and no line feed, then hangs
  // until it is killed. The registered value never appears in full, so a search for the whole key
  // alone would miss it.
  base::Command cmd = child({"err", "primeira linha\nchave: " + key.substr(0, 40), "sleep", "forever"});
  // Long enough for the child to print first: under Wine on a loaded machine a start can take over a second.
  cmd.timeout = 5s;
  ProcessCapture cap = Observe(run.ctx, "t.killed", cmd, false);
  base::Error err = cap.Finish(base::RunProcess(run.ctx, cmd));
  Detail d = detailOf(err);
  ASSERT_TRUE(d.process);
  EXPECT_TRUE(d.process->timed_out);
  EXPECT_EQ(d.process->stderr_text, "primeira linha\nchave: [REDACTED]");
  std::string all = ToJson(d) + ToJson(run.collector->Details());
  // Not even the first six characters of the key may remain.
  EXPECT_EQ(all.find(key.substr(0, 6)), std::string::npos);
}

TEST(External, CallerOwnedPipes) {
  RunState run;
  base::Command cmd;
  cmd.path = "C:\\Programs\\tool.exe";
  cmd.env = std::vector<std::string>{"X_TOKEN=not-registered-external"};
  ProcessCapture cap = External(run.ctx, "bootstrap.mutating-helper", cmd);
  // Unlike Observe, External neither registers environment values nor touches the command's sinks;
  // the caller feeds stderr through StderrWriter.
  EXPECT_EQ(Scrub("not-registered-external", 100), "not-registered-external");
  cap.StderrWriter()("falha ao instalar\n");

  // Still running: no exit code even when one was noted.
  ProcessCapture running = cap;
  running.MarkStarted();
  running.MarkExited(5);
  // The part of the message before the colon becomes the code, so the fallback is not used.
  Detail r = detailOf(running.Running(base::NewError("E_RPC: resposta inválida")));
  ASSERT_TRUE(r.process);
  EXPECT_EQ(r.code, "E_RPC");
  EXPECT_EQ(r.process->executable, "tool.exe");
  EXPECT_TRUE(r.process->started);
  EXPECT_FALSE(r.process->exit_code);
  // The text was written through cap before the copy was made, and the copy reports it as well.
  EXPECT_EQ(r.process->stderr_text, "falha ao instalar\n");

  // A new capture has empty tails, which the check for an unknown cause below relies on.
  ProcessCapture exited = External(run.ctx, "x", cmd);
  // As a signed 32-bit number this status would be negative; the record must show 3221225477.
  exited.MarkExited(0xC0000005u);
  Detail e = detailOf(exited.Finish(base::NewError("exit status 3221225477")));
  ASSERT_TRUE(e.process);
  // MarkStarted was not called, so the start is inferred from the exit status.
  EXPECT_TRUE(e.process->started);
  EXPECT_EQ(e.process->exit_code, 3221225477LL);
  EXPECT_FALSE(e.cause_known);  // non-zero exit and no output
  // An empty run error means success, even though a non-zero status was noted before.
  EXPECT_FALSE(exited.Finish(base::Error()));
}

}  // namespace
}  // namespace vq::fault
