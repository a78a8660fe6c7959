/*
 * Runs a small test program as a child, through RunProcess for one-shot runs and through Spawn for
 * a child that is written to and read line by line, and checks exit code, output, error and
 * duration. The child's arguments are a script of steps, such as "out hello exit 3", so a test
 * spells out the behavior it needs. RunChild collects both streams of a one-shot run in strings;
 * ChildCommand and Line do the routine work for spawned children. Timing checks keep triggers well
 * under a second and upper bounds at 15 or 30 seconds, so a slow machine passes while a wait for a
 * 60 second grace fails.
 */
#include "internal/base/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/syserror.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/testkit/testchild.hpp"
#include "internal/testkit/tls.hpp"

namespace vq::base {
namespace {

using namespace std::chrono_literals;

// The sinks fill `out` and `err` during the run; tests look at them once RunProcess has returned.
struct ChildRun {
  ProcessResult res;
  std::string out, err;
};

// Path, arguments and both sinks of `cmd` are overwritten; the caller's other settings, such as
// timeout, env or dir, go through. The sinks point into the local `r`, which stays in place until
// RunProcess is back.
ChildRun RunChild(const Context& ctx, std::vector<std::string> args, Command cmd = {}) {
  ChildRun r;
  cmd.path = testkit::TestChildPath();
  cmd.args = std::move(args);
  // The cap of 16 MiB lies well above the 3 MiB echoed below, so it does not cut the output of
  // these runs.
  cmd.stdout_sink = CollectInto(&r.out, 1 << 24);
  cmd.stderr_sink = CollectInto(&r.err, 1 << 24);
  r.res = RunProcess(ctx, cmd);
  return r;
}

ChildRun RunChild(std::vector<std::string> args, Command cmd = {}) {
  return RunChild(Context::Background(), std::move(args), std::move(cmd));
}

TEST(Process, ExitCodeAndBothStreams) {
  ChildRun r = RunChild({"out", "hello", "err", "oops", "exit", "3"});
  EXPECT_TRUE(r.res.started);
  EXPECT_EQ(r.res.exit_code, 3);
  // A non-zero exit counts as an error even though the child started and ended by itself; code 0
  // leaves the error empty, as the second run shows.
  EXPECT_EQ(r.res.error.Text(), "exit status 3");
  EXPECT_FALSE(r.res.timed_out);
  EXPECT_FALSE(r.res.canceled);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "oops");

  ChildRun ok = RunChild({"out", "fine"});
  EXPECT_EQ(ok.res.exit_code, 0);
  EXPECT_FALSE(ok.res.error) << ok.res.error.Text();
  EXPECT_EQ(ok.out, "fine");
}

TEST(Process, StdinIsFedWhileOutputIsRead) {
  // Larger than any pipe buffer: writing all of stdin before reading would deadlock.
  std::string data(3 << 20, '\0');
  // The pattern repeats after 251 bytes (0, 131, 11, ...), a length that divides no power of two,
  // so a lost or repeated block of a buffer's size shifts the data and shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  Command cmd;
  cmd.stdin_data = data;
  ChildRun r = RunChild({"echo"}, cmd);
  EXPECT_EQ(r.res.exit_code, 0) << r.res.error.Text();
  // Compared by hand so that a failure prints two sizes and not megabytes of binary data.
  EXPECT_TRUE(r.out == data) << "echoed " << r.out.size() << " of " << data.size() << " bytes";

  // Without stdin data the child reads the null device and ends at once.
  ChildRun none = RunChild({"echo", "out", "end"});
  EXPECT_EQ(none.res.exit_code, 0);
  EXPECT_EQ(none.out, "end");
}

TEST(Process, StdinClosedEarlyByChild) {
  Command cmd;
  // 4 MiB is more than a pipe holds, so input is still queued when the child exits. The POSIX pump
  // then gets EPIPE or a poll error, closes stdin and drops the rest; the run must still count as
  // a success.
  cmd.stdin_data = std::string(4 << 20, 'z');
  ChildRun r = RunChild({"out", "done"}, cmd);  // never reads stdin
  EXPECT_EQ(r.res.exit_code, 0) << r.res.error.Text();
  EXPECT_EQ(r.out, "done");
}

TEST(Process, ExplicitEnvironment) {
  Command cmd;
  cmd.env = std::vector<std::string>{"VQ_ONE=first value", "VQ_TWO=ünï"};
#ifdef _WIN32
  // The list replaces the inherited environment as a whole, so a variable that Windows system
  // libraries look up has to be copied into it.
  if (auto root = GetEnv("SystemRoot")) cmd.env->push_back("SystemRoot=" + *root);
#endif
  ChildRun r = RunChild({"env", "VQ_ONE", "env", "VQ_TWO", "env", "PATH"}, cmd);
  EXPECT_EQ(r.res.exit_code, 0) << r.res.error.Text();
  // PATH is set in the parent, as checked below, so "<unset>" proves that the explicit list is not
  // merged with the inherited one.
  EXPECT_EQ(r.out, "first value\nünï\n<unset>\n");

  // Inherited by default.
  auto path = GetEnv("PATH");
  ASSERT_TRUE(path.has_value());
  ChildRun inherit = RunChild({"env", "PATH"});
  EXPECT_EQ(inherit.out, *path + "\n");

  bool found = false;
  // rfind from position 0 can match only at the start, which makes it a prefix test. Windows
  // commonly spells the name "Path".
  for (const auto& e : CurrentEnvironment()) found = found || e.rfind("PATH=", 0) == 0 || e.rfind("Path=", 0) == 0;
  EXPECT_TRUE(found);
}

TEST(Process, WorkingFolder) {
  testkit::TempDir dir;
  Command cmd;
  cmd.dir = dir.str();
  ChildRun r = RunChild({"cwd"}, cmd);
  ASSERT_EQ(r.res.exit_code, 0) << r.res.error.Text();
  ASSERT_FALSE(r.out.empty());
  // Cuts the newline after the printed path; the check above keeps size() - 1 from wrapping
  // around.
  std::string got = r.out.substr(0, r.out.size() - 1);
  // Compares the folders themselves, not their spelling, so a symbolic link in the temporary path
  // does no harm. The bytes go through u8string because Windows would read a plain string in its
  // ANSI code page.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(std::u8string(got.begin(), got.end())), dir.path())) << got;
}

TEST(Process, DeadlineKillsChild) {
  Command cmd;
  cmd.timeout = 300ms;
  ChildRun r = RunChild({"sleep", "forever"}, cmd);
  EXPECT_TRUE(r.res.started);
  EXPECT_TRUE(r.res.timed_out);
  EXPECT_FALSE(r.res.canceled);
  // A child ended by SIGKILL has no exit code, so the POSIX pump leaves the field as it was before
  // the run.
  EXPECT_NE(r.res.exit_code, 0);
  EXPECT_TRUE(Is(r.res.error, ErrDeadlineExceeded())) << r.res.error.Text();
  EXPECT_LT(r.res.duration, 30s);
}

TEST(Process, DeadlineKillsAChildThatNeverStopsWriting) {
  std::string out;
  Command cmd;
  cmd.path = testkit::TestChildPath();
  // Far more than can be written in 300ms, so stdout stays readable throughout. The POSIX pump
  // does at most 16 reads of 64 KiB per round, 1 MiB, before it looks at the deadline again.
  cmd.args = {"bytes", "1000000000000000"};
  cmd.stdout_sink = CollectInto(&out, 1 << 16);
  cmd.timeout = 300ms;
  ProcessResult res = RunProcess(Context::Background(), cmd);
  EXPECT_TRUE(res.timed_out) << res.error.Text();
  EXPECT_LE(out.size(), size_t{1} << 16);
  EXPECT_LT(res.duration, 30s);
}

TEST(Process, DeadlineKillsTheWholeTree) {
  // The grandchild holds stdout; a long drain grace shows that the kill took
  // it too rather than the grace ending the wait.
  Command cmd;
  cmd.timeout = 300ms;
  cmd.drain_grace = 60s;
  ChildRun r = RunChild({"grandchild", "60000", "sleep", "forever"}, cmd);
  EXPECT_TRUE(r.res.timed_out);
  EXPECT_LT(r.res.duration, 30s);
}

TEST(Process, ContextEndKillsChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // RunProcess blocks this thread until the child is gone, so the cancel has to come from another
  // one.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  ChildRun r = RunChild(ctx, {"sleep", "forever"});
  t.join();
  EXPECT_TRUE(r.res.canceled);
  EXPECT_FALSE(r.res.timed_out);
  EXPECT_TRUE(Is(r.res.error, ErrCanceled())) << r.res.error.Text();
  EXPECT_LT(r.res.duration, 30s);

  auto [dctx, dcancel] = WithTimeout(Context::Background(), 200ms);
  ChildRun d = RunChild(dctx, {"sleep", "forever"});
  dcancel();
  // A deadline of the context is reported as `canceled`, not `timed_out`, which stands for
  // cmd.timeout alone. The error still matches ErrDeadlineExceeded because it is the context's
  // own.
  EXPECT_TRUE(d.res.canceled);
  EXPECT_TRUE(Is(d.res.error, ErrDeadlineExceeded())) << d.res.error.Text();

  // An ended context starts nothing.
  auto [gone, gone_cancel] = WithCancel(Context::Background());
  gone_cancel();
  ChildRun g = RunChild(gone, {"out", "x"});
  EXPECT_FALSE(g.res.started);
  EXPECT_TRUE(g.res.canceled);
  EXPECT_TRUE(Is(g.res.error, ErrCanceled()));
  EXPECT_EQ(g.out, "");
}

TEST(Process, GrandchildHoldingStdoutDoesNotHangTheWait) {
  Command cmd;
  cmd.drain_grace = 500ms;
  ChildRun r = RunChild({"out", "started", "grandchild", "20000"}, cmd);
  // The child's own exit status counts: on POSIX the rest of the group is killed after the child
  // has exited, while it is still a zombie, so that kill cannot change its code.
  EXPECT_EQ(r.res.exit_code, 0) << r.res.error.Text();
  EXPECT_FALSE(r.res.timed_out);
  EXPECT_EQ(r.out, "started");
  // Below the grandchild's 20 seconds, so a wait that lasted as long as the grandchild would fail
  // here.
  EXPECT_LT(r.res.duration, 15s);
}

TEST(Process, OutputCapKeepsTheChildRunning) {
  std::string out;
  bool truncated = false;
  Command cmd;
  cmd.path = testkit::TestChildPath();
  cmd.args = {"bytes", "1000000", "out", "END"};
  // The sink keeps ten bytes but goes on accepting the rest, so the child neither blocks on a full
  // pipe nor loses its reader, and reaches its last step with exit code 0.
  cmd.stdout_sink = CollectInto(&out, 10, &truncated);
  ProcessResult res = RunProcess(Context::Background(), cmd);
  EXPECT_EQ(res.exit_code, 0) << res.error.Text();
  EXPECT_EQ(out, "xxxxxxxxxx");
  EXPECT_TRUE(truncated);
}

TEST(Process, StartFailureCarriesTheSystemCode) {
  testkit::TempDir dir;
  Command cmd;
  cmd.path = dir.File("missing-program");
  ProcessResult res = RunProcess(Context::Background(), cmd);
  EXPECT_FALSE(res.started);
  EXPECT_EQ(res.exit_code, -1);
  ASSERT_TRUE(res.error);
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
  EXPECT_EQ(SystemErrorCode(res.error), 2L) << res.error.Text();
  // The message starts with the text from StartWhat, "start PATH", which names the program that
  // could not be started.
  EXPECT_NE(res.error.Text().find("missing-program"), std::string::npos) << res.error.Text();
}

TEST(Process, CollectInto) {
  std::string out;
  bool truncated = false;
  auto sink = CollectInto(&out, 5, &truncated);
  sink("abc");
  EXPECT_FALSE(truncated);
  // Three bytes are held and two fit: "de" is kept, "f" is dropped and the flag is set.
  sink("def");
  EXPECT_EQ(out, "abcde");
  EXPECT_TRUE(truncated);
  // The cap applies to the length of the string, not to what this sink has added: "more" has four
  // bytes, yet none fit because `out` already holds five.
  auto no_flag = CollectInto(&out, 5);
  no_flag("more");  // past the cap, without a flag to set
  EXPECT_EQ(out, "abcde");
}

TEST(Process, QuoteWindowsArgTable) {
  // An argument is quoted only when it is empty or holds a space, a tab or a quote. Backslashes
  // are doubled only before a quote, the closing one included: in a\"b the one backslash becomes
  // two, and a third escapes the quote, while the two at the end of "sp \\" become four. Without
  // quotes around it, a trailing backslash stays single.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\dir\file.txt)", R"(C:\dir\file.txt)"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(trailing\)", R"(trailing\)"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(two\\ back)", R"("two\\ back")"},
      {R"(end\\)", R"(end\\)"},
      {R"(sp \\)", R"("sp \\\\")"},
      {R"(")", R"("\"")"},
      {"ünï code", "\"ünï code\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.in), c.want) << "input: " << c.in;

  EXPECT_EQ(BuildWindowsCommandLine(R"(C:\Program Files\app.exe)", {"a b", "", "c"}),
            R"("C:\Program Files\app.exe" "a b" "" c)");
  // The program path is quoted even when it has no space, unlike the arguments after it.
  EXPECT_EQ(BuildWindowsCommandLine("tool.exe", {}), R"("tool.exe")");
}

TEST(Process, TrickyArgumentsArriveUnchanged) {
  // "%PATH%" and "^&|<>" would be changed if a command shell stood between parent and child; the
  // others strain the quoting of blanks, quotes and trailing backslashes.
  std::vector<std::string> tricky = {
      "", "plain", "two words", R"(quote"inside)", R"(ends with\)", R"(C:\Program Files\)",
      R"(\\server\share\)", R"(a\\"b)", "\"", " lead", "trail ", "tab\tsep", "ünï código", "%PATH%", "^&|<>",
  };
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  ChildRun r = RunChild(args);
  ASSERT_EQ(r.res.exit_code, 0) << r.res.error.Text() << r.err;
  std::string want;
  // The child ends each argument with a NUL, which no argument can contain, so boundaries stay
  // visible and the empty one shows as a lone NUL. The string(1, '\0') form is needed because "\0"
  // as a C string would append nothing.
  for (const auto& a : tricky) want += a + std::string(1, '\0');
  EXPECT_EQ(r.out, want);
}

Command ChildCommand(std::vector<std::string> args) {
  Command cmd;
  cmd.path = testkit::TestChildPath();
  cmd.args = std::move(args);
  return cmd;
}

// Returns nullopt both at the end of the output and on a read error, but an error also fails the
// test here. A test that expects an error calls ReadLine directly.
std::optional<std::string> Line(Child& child) {
  auto line = child.ReadLine(Context::Background());
  EXPECT_TRUE(line.has_value()) << line.error().Text();
  return line ? *line : std::nullopt;
}

TEST(Child, TalksLineByLine) {
  // Declared before the child and so destroyed after it, since the stderr sink keeps pointing at
  // the string while the child runs.
  std::string err;
  Command cmd = ChildCommand({"err", "ready", "echo"});
  cmd.stderr_sink = CollectInto(&err, 1 << 10);
  auto spawned = Spawn(Context::Background(), cmd);
  ASSERT_TRUE(spawned) << spawned.error().Text();
  Child child = std::move(*spawned);

  // Each answer is read before the next question is written.
  for (std::string q : {"first", R"({"id":1,"método":"ünï"})", "", "last"}) {
    // Write returns an error that is empty on success, hence ASSERT_FALSE. The empty question
    // comes back as a line of length zero, which is not the nullopt that marks the end.
    ASSERT_FALSE(child.Write(q + "\n"));
    EXPECT_EQ(Line(child), q);
  }
  // The "\r" before the newline is removed from the line. "split " has no newline yet, so it is
  // held back until the next write completes it.
  ASSERT_FALSE(child.Write("crlf\r\nsplit "));
  EXPECT_EQ(Line(child), "crlf");
  ASSERT_FALSE(child.Write("over two writes\n"));
  EXPECT_EQ(Line(child), "split over two writes");

  // A read bounded by its own context gives up; the child runs on.
  auto [quick, quick_cancel] = WithTimeout(Context::Background(), 100ms);
  auto none = child.ReadLine(quick);
  quick_cancel();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrDeadlineExceeded())) << none.error().Text();
  EXPECT_FALSE(child.Done());
  ASSERT_FALSE(child.Write("still here\n"));
  EXPECT_EQ(Line(child), "still here");

  child.CloseStdin();
  EXPECT_TRUE(child.Write("late\n")) << "a write after CloseStdin";
  // With stdin closed the child's echo step sees the end of its input, the child finishes, and its
  // output ends without the refused "late".
  EXPECT_EQ(Line(child), std::nullopt);
  EXPECT_TRUE(child.WaitFor(30s));
  ProcessResult res = child.Wait();
  EXPECT_TRUE(res.started);
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_FALSE(res.error) << res.error.Text();
  EXPECT_EQ(err, "ready");
}

TEST(Child, LastLineWithoutNewlineAndLinesTooLong) {
  // The output is split across steps: "a", "short", 100 bytes without a newline, then
  // "\nafter\ntail". With a limit of 10 the third line is too long and the last one lacks its
  // newline.
  Command cmd = ChildCommand({"out", "a\nshort\n", "bytes", "100", "out", "\nafter\ntail"});
  cmd.max_line = 10;
  auto spawned = Spawn(Context::Background(), cmd);
  ASSERT_TRUE(spawned) << spawned.error().Text();
  Child& child = *spawned;
  EXPECT_EQ(Line(child), "a");
  EXPECT_EQ(Line(child), "short");
  // A line over the limit costs one failed read; its bytes are dropped up to the newline, and the
  // next call returns "after".
  auto long_line = child.ReadLine(Context::Background());
  ASSERT_FALSE(long_line);
  EXPECT_NE(long_line.error().Text().find("longer than 10 bytes"), std::string::npos) << long_line.error().Text();
  EXPECT_EQ(Line(child), "after");
  EXPECT_EQ(Line(child), "tail");
  EXPECT_EQ(Line(child), std::nullopt);
  EXPECT_EQ(Line(child), std::nullopt) << "the end stays the end";
  EXPECT_FALSE(child.Wait().error);
  // The child's stdin was closed when it ended.
  EXPECT_TRUE(child.Write("x\n"));
}

// The end of the output is seen while the child still runs.
TEST(Child, OutputEndsBeforeTheChild) {
#ifdef _WIN32
  // Wine keeps another reference to a child's stdout, so its end comes only
  // with the child's.
  if (testkit::RunningUnderWine()) GTEST_SKIP() << "Wine holds the child's stdout open";
#endif
  auto spawned = Spawn(Context::Background(), ChildCommand({"out", "one\nlast", "closeout", "sleep", "forever"}));
  ASSERT_TRUE(spawned) << spawned.error().Text();
  Child& child = *spawned;
  EXPECT_EQ(Line(child), "one");
  EXPECT_EQ(Line(child), "last");
  EXPECT_EQ(Line(child), std::nullopt);
  // The end of stdout and the end of the child are separate states: the reader sees nullopt while
  // the process sleeps on.
  EXPECT_FALSE(child.Done());
  child.Kill();
  EXPECT_TRUE(child.Wait().error);
}

// Each end takes the grandchild too: the long drain grace would otherwise
// keep the reads open for a minute.
TEST(Child, DeadlineCancelAndKillEndTheWholeTree) {
  const std::vector<std::string> tree = {"grandchild", "60000", "echo"};

  Command timed = ChildCommand(tree);
  timed.timeout = 300ms;
  timed.drain_grace = 60s;
  auto t = Spawn(Context::Background(), timed);
  ASSERT_TRUE(t) << t.error().Text();
  // This read blocks until the deadline kills the tree and stdout closes, so it reports the end of
  // the output, not an error.
  EXPECT_EQ(Line(*t), std::nullopt);
  ProcessResult tr = t->Wait();
  EXPECT_TRUE(tr.timed_out);
  EXPECT_TRUE(Is(tr.error, ErrDeadlineExceeded())) << tr.error.Text();
  EXPECT_LT(tr.duration, 30s);

  auto [ctx, cancel] = WithCancel(Context::Background());
  Command long_grace = ChildCommand(tree);
  long_grace.drain_grace = 60s;
  auto c = Spawn(ctx, long_grace);
  ASSERT_TRUE(c) << c.error().Text();
  // The answered line proves that the child is up and running its echo step before the cancel.
  ASSERT_FALSE(c->Write("hi\n"));
  EXPECT_EQ(Line(*c), "hi");
  cancel();
  EXPECT_EQ(Line(*c), std::nullopt);
  ProcessResult cr = c->Wait();
  EXPECT_TRUE(cr.canceled);
  EXPECT_TRUE(Is(cr.error, ErrCanceled())) << cr.error.Text();
  EXPECT_LT(cr.duration, 30s);

  auto k = Spawn(Context::Background(), long_grace);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_FALSE(k->WaitFor(50ms));
  k->Kill();
  EXPECT_TRUE(k->WaitFor(30s));
  ProcessResult kr = k->Wait();
  // A kill by the owner sets neither flag; only the error tells how the child ended.
  EXPECT_FALSE(kr.timed_out || kr.canceled);
  EXPECT_EQ(kr.error.Text(), "signal: killed");
  EXPECT_LT(kr.duration, 30s);

  // Dropping a running child ends it.
  const auto before = std::chrono::steady_clock::now();
  {
    auto dropped = Spawn(Context::Background(), long_grace);
    ASSERT_TRUE(dropped) << dropped.error().Text();
  }
  // The time includes the destruction of the Child, which would show if it waited out the 60
  // second grace for a surviving grandchild.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

// A child that exits normally takes what it started with it, so a grandchild
// holding its pipes neither outlives the run nor holds the wait for the
// grace; a child that only activates a program keeps it.
TEST(Process, GrandchildrenEndWithTheChild) {
  testkit::TempDir dir;
  Command cmd;
  cmd.drain_grace = 60s;
  const std::string ended = dir.File("ended");
  ChildRun r = RunChild({"out", "started", "grandchildpid", ended, "60000"}, cmd);
  EXPECT_EQ(r.res.exit_code, 0) << r.res.error.Text();
  EXPECT_EQ(r.out, "started");
  EXPECT_LT(r.res.duration, 30s) << "the drain waited for the grandchild";
  // Makes sure the grandchild did start and write its id; with an empty list the next check would
  // pass without testing anything.
  ASSERT_EQ(testkit::ProcessIdsIn(ended).size(), 1u);
  EXPECT_EQ(testkit::StillRunning(testkit::ProcessIdsIn(ended)), std::vector<unsigned long>{});

  auto spawned = Spawn(Context::Background(), [&] {
    Command c = ChildCommand({"grandchildpid", ended, "60000", "echo"});
    c.drain_grace = 60s;
    return c;
  }());
  ASSERT_TRUE(spawned) << spawned.error().Text();
  ASSERT_FALSE(spawned->Write("hi\n"));
  EXPECT_EQ(Line(*spawned), "hi");
  spawned->CloseStdin();
  EXPECT_EQ(Line(*spawned), std::nullopt);
  EXPECT_FALSE(spawned->Wait().error);
  // The second run adds its id to the same file, so both grandchildren are checked.
  ASSERT_EQ(testkit::ProcessIdsIn(ended).size(), 2u);
  EXPECT_EQ(testkit::StillRunning(testkit::ProcessIdsIn(ended)), std::vector<unsigned long>{});

  const std::string kept = dir.File("kept");
  // The surviving grandchild may hold the pipes open, so a short grace ends the drain. It runs for
  // 3 seconds, long enough to be found below and short enough to end by itself.
  cmd.drain_grace = 200ms;
  cmd.keep_descendants = true;
  ChildRun k = RunChild({"grandchildpid", kept, "3000"}, cmd);
  EXPECT_EQ(k.res.exit_code, 0) << k.res.error.Text();
  ASSERT_EQ(testkit::ProcessIdsIn(kept).size(), 1u);
  EXPECT_TRUE(testkit::ProcessRunning(testkit::ProcessIdsIn(kept).front()));
}

// A child that writes faster than its owner reads is held back: while the
// owner reads nothing, what waits unread stays within the backlog's bounds
// in lines and in bytes, and the child waits in its write.
TEST(Child, OutputBeyondTheBacklogWaitsInThePipe) {
  std::vector<std::string> long_lines;
  // 24 lines of 200000 bytes each, 4.8 MB in all, to reach the limit in bytes; the "flood" row
  // aims at the limit in lines.
  for (int i = 0; i < 24; ++i) long_lines.insert(long_lines.end(), {"bytes", "200000", "out", "\n"});
  struct Row {
    std::string name;
    std::vector<std::string> steps;
  };
  // A read takes at most 64 KiB more than the backlog holds.
  const size_t read_size = 64 * 1024;
  for (const Row& row : {Row{"short lines", {"flood"}}, Row{"long lines", long_lines}}) {
    SCOPED_TRACE(row.name);
    auto spawned = Spawn(Context::Background(), ChildCommand(row.steps));
    ASSERT_TRUE(spawned) << spawned.error().Text();
    Child& child = *spawned;
    // Waiting for one line ensures that the child is already writing when the pause begins.
    auto first = Line(child);
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(500ms);  // the child outruns its reader meanwhile
    child.Kill();  // later output is dropped; what waits unread stays
    size_t lines = 0, bytes = 0;
    for (;;) {
      auto line = child.ReadLine(Context::Background());
      ASSERT_TRUE(line) << line.error().Text();
      // The outer value is empty on an error, the inner one at the end of the output.
      if (!*line) break;
      ++lines;
      bytes += (*line)->size();
    }
    // The POSIX pump asks Room() before a read, so one read of 64 KiB can overshoot. At two bytes
    // or more per line, newline included, that adds at most 32768 lines.
    EXPECT_LE(lines, kChildBacklogLines + read_size / 2) << bytes << " bytes";
    // An unfinished line is not yet counted among the waiting ones, so completing it can add its
    // 200000 bytes on top of the last read.
    EXPECT_LE(bytes, kChildBacklogBytes + 200000 + read_size) << lines << " lines";
    // The error shows that the child was still running when it was killed; had it got through its
    // steps, it would have exited with code 0.
    EXPECT_TRUE(child.Wait().error);
  }
}

TEST(Child, StartFailures) {
  testkit::TempDir dir;
  Command missing;
  missing.path = dir.File("missing-program");
  auto m = Spawn(Context::Background(), missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(SystemErrorCode(m.error()), 2L) << m.error().Text();

  auto [gone, gone_cancel] = WithCancel(Context::Background());
  gone_cancel();
  auto g = Spawn(gone, ChildCommand({"echo"}));
  ASSERT_FALSE(g);
  EXPECT_TRUE(Is(g.error(), ErrCanceled()));

  // A Child that was never spawned has no process behind it: writing fails and it counts as done.
  Child none;
  EXPECT_TRUE(none.Write("x"));
  EXPECT_TRUE(none.Done());
}

}  // namespace
}  // namespace vq::base
