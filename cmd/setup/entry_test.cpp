#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buildsettings.hpp"
#include "cmd/setup/entry.hpp"
#include "cmd/setup/fakes_test.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/json.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::setup {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Reports of these runs stay in a folder of the test and are never sent.
ReportEnv quietReports(const testkit::TempDir& dir) {
  // Starts from the system's environment and replaces just the folder and the recorder. The lambda
  // owns a copy of the path, so the result can outlive this function, but the folder itself lasts
  // only as long as the caller's TempDir.
  ReportEnv env = SystemReportEnv();
  std::string local = dir.str();
  env.localAppData = [local]() -> base::Result<std::string> { return local; };
  // The caller's bool is ignored and false is always passed on, whatever the run asks for.
  env.newRecorder = [](std::string root, bool) { return diagnostics::Recorder::NewWithClient(std::move(root), false, {}); };
  return env;
}

// The workflow hook is left at its default here, so callers pass arguments that end earlier: a
// help or version request, or a parse error. Services holds the terminal by reference, which is
// why the output is copied into the Outcome before returning.
Outcome run(std::vector<std::string> args, BuildSettings build = CurrentBuild()) {
  testing::RecordingTerminal term;
  testkit::TempDir dir;
  Services s{term, build, WindowsPathRules(), quietReports(dir)};
  s.keys.stdinIsConsole = false;  // never the developer's terminal
  s.handoff = testing::stayInPlace;
  s.stdoutIsConsole = false;
  // Main treats the first entry as the program name and parses only what follows.
  args.insert(args.begin(), "veltrasquimore.exe");
  Outcome r;
  r.code = Main(args, s);
  r.out = term.out;
  r.err = term.err;
  return r;
}

// The parsed values point into `out`, which must outlive them.
base::JsonValue jsonLine(const std::string& out) {
  EXPECT_TRUE(out.ends_with("}\n")) << out;
  // For empty output find gives npos and size() - 1 wraps to the same value, so this check passes;
  // the one above it reports that case.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  // Drops the final line feed before parsing. The empty case is handled apart because size() - 1
  // would wrap around.
  auto v = base::ParseJson(std::string_view(out).substr(0, out.empty() ? 0 : out.size() - 1));
  EXPECT_TRUE(v) << out;
  return v ? *v : base::JsonValue{};
}

TEST(Main, VersionAndHelp) {
  Outcome v = run({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "veltrasquimore 0.1.0-rc24.28 (20261216-search-network)\n");
  EXPECT_EQ(v.err, "");

  // Main looks for the help error before the version option, so help wins. The listing goes
  // through the parser's callback to the error stream, which leaves standard output empty.
  Outcome h = run({"--help", "--version"});
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out, "");
  EXPECT_TRUE(h.err.starts_with(text::kHelpHeader));
}

TEST(Main, StartUpErrorsBecomeTheResult) {
  struct Row {
    std::vector<std::string> args;
    std::string_view message;
  };
  // In each row --json stands before the bad argument, so it is already parsed when the error
  // comes and the failure is printed as JSON. The --version row also shows that a parse error
  // suppresses the version line.
  for (const Row& row : {Row{{"--json", "--fault=journal"}, text::kErrTestOptionsScope},
                         Row{{"--json", "x"}, text::kErrPositional},
                         Row{{"--json", "--version", "x"}, text::kErrPositional},
                         Row{{"--json", "--bogus"}, text::kErrArgument}}) {
    SCOPED_TRACE(row.args.back());
    Outcome r = run(row.args);
    EXPECT_EQ(r.code, 20);
    EXPECT_EQ(r.err, "");
    auto doc = jsonLine(r.out);
    ASSERT_FALSE(doc.members.empty());
    // The member order is part of the check: edition has to be the first one written.
    EXPECT_EQ(doc.members.front().first, "edition");
    EXPECT_EQ(doc.Find("edition")->string, "installer");
    EXPECT_EQ(doc.Find("status")->string, text::kStatusNotCompleted);
    EXPECT_EQ(doc.Find("exit_code")->AsInt64(), 20);
    EXPECT_EQ(doc.Find("stage")->string, "preflight");
    EXPECT_EQ(doc.Find("message")->string, row.message);
    const auto* details = doc.Find("technical_details");
    // The single entry is the start-up error that PreRunFailure hands to Failure.
    ASSERT_TRUE(details && details->items.size() == 1);
    EXPECT_EQ(details->items[0].Find("operation")->string, "preflight");
  }
}

TEST(Main, TheDesktopActivationChildByItsExactArguments) {
  testing::RecordingTerminal term;
  testkit::TempDir dir;
  Services s{term, CurrentBuild(), WindowsPathRules(), quietReports(dir)};
  s.keys.stdinIsConsole = false;
  s.stdoutIsConsole = false;
  int children = 0;
  // The comma expression counts the call and then answers 2, a value Main has to return unchanged
  // as its exit code.
  s.desktopActivation = [&children] { return ++children, 2; };
  EXPECT_EQ(Main({"veltrasquimore.exe", "--desktop-activate"}, s), 2);
  EXPECT_EQ(children, 1);
  EXPECT_EQ(term.out, "") << "no banner in the child";
  EXPECT_EQ(term.err, "");

  // With another argument it is an unknown option.
  EXPECT_EQ(Main({"veltrasquimore.exe", "--desktop-activate", "x"}, s), 20);
  // Main compares the argument count as well as the text, so three entries miss the child mode and
  // go to the option parser; the counter stays at 1.
  EXPECT_EQ(children, 1);
  EXPECT_NE(term.out.find(std::string(text::kErrArgument) + "\n"), std::string::npos) << term.out;
}

TEST(Main, NoVersionLineAfterAParseError) {
  Outcome r = run({"--version", "--bogus", "--json"});
  EXPECT_EQ(r.code, 20);
  EXPECT_EQ(r.out.find("veltrasquimore 0.1.0"), std::string::npos);
  // --json came after the error: the banner, then the failure screen.
  EXPECT_TRUE(r.out.starts_with("\n  >_ veltrasquimore\n     Configuração do Codex\n\n"
                                "  Vamos desbloquear seu Codex.  0.1.0-rc24.28\n\n"
                                "Não foi possível concluir\nEtapa: preflight\n"
                                "E_ARGUMENT: opções inválidas; execute --help\n"
                                "Operação: preflight | Código: E_ARGUMENT\n"))
      << r.out;
  EXPECT_NE(r.out.find("\nDiagnóstico para o suporte: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
}

TEST(Main, ModeLineByEditionAndOptions) {
  BuildSettings repair = CurrentBuild();
  repair.repairEdition = "1";
  // Main sets the repair flag from the edition before it looks at the parse error, so even this
  // refused command line gets the repair wording.
  EXPECT_NE(run({"--bogus"}, repair).out.find("\n  Reparar Codex • 0.1.0-rc24.28 — usando a configuração existente, se "
                                             "disponível.\n"),
            std::string::npos);
  // Both options are read before --bogus stops the parser. Main then skips the mode line, so only
  // the banner comes before the failure screen.
  for (const char* quiet : {"--diagnose", "--uninstall"}) {
    const Outcome r = run({quiet, "--bogus"});
    EXPECT_TRUE(r.out.starts_with("\n  >_ veltrasquimore\n     Configuração do Codex\n\n\n")) << quiet << r.out;
  }
}

TEST(Main, Editions) {
  BuildSettings repair = CurrentBuild();
  repair.repairEdition = "1";
  // The stray "x" in these calls is a parse error, so the run ends before the workflow while the
  // JSON result still names the edition.
  auto edition = [](const Outcome& r) {
    auto doc = jsonLine(r.out);
    return doc.Find("edition") ? doc.Find("edition")->string : "";
  };
  EXPECT_EQ(edition(run({"--json", "x"}, repair)), "repair");
  // The repair edition yields to the option uninstall.
  EXPECT_EQ(edition(run({"--json", "--uninstall", "x"}, repair)), "installer");
  // The uninstall edition does not turn repair off: only the option does.
  BuildSettings both = repair;
  both.uninstallEdition = "1";
  // Main works out repair from the parsed options first and forces uninstall for the uninstall
  // edition afterwards. Swapping those two steps would change this answer to "installer".
  EXPECT_EQ(edition(run({"--json", "x"}, both)), "repair");
  // The setting is a string, and "true" does not switch the edition on as "1" does.
  repair.repairEdition = "true";
  EXPECT_EQ(edition(run({"--json", "x"}, repair)), "installer");
}

TEST(PreRunFailure, KeyCancellationIsCanceledNotFailed) {
  Options o;
  // The cancellation is wrapped once, and the outer text starts with "entrada:" rather than the
  // code, as a caller that adds context would leave it.
  const base::Error canceled = base::WrapError("entrada: E_KEY_CANCELED: entrada cancelada; nada configurado",
                                               base::NewError("E_KEY_CANCELED: entrada cancelada; nada configurado"));
  Result r = PreRunFailure(base::Context::Background(), o, canceled);
  EXPECT_EQ(r.status, text::kStatusCanceled);
  EXPECT_EQ(r.message, "Nada alterado.");
  EXPECT_EQ(r.exit_code, 13);
  EXPECT_TRUE(r.canceled_by_user);
  EXPECT_EQ(r.stage, "preflight");
  // The cancellation branch returns before Failure is reached, so no error is listed as a detail.
  EXPECT_TRUE(r.technical_details.empty());

  // An error that wraps nothing and has another code takes the ordinary path: exit 20, its own
  // text as the message and one detail.
  r = PreRunFailure(base::Context::Background(), o, base::NewError("E_HANDOFF: falhou"));
  EXPECT_EQ(r.status, text::kStatusNotCompleted);
  EXPECT_EQ(r.exit_code, 20);
  EXPECT_EQ(r.message, "E_HANDOFF: falhou");
  EXPECT_EQ(r.technical_details.size(), 1u);
}

// A key entry canceled on the console ends the run before anything started.
TEST(Main, CanceledKeyEntryIsTheCanceledOutcome) {
  testing::RecordingTerminal term;
  testkit::TempDir dir;
  Services s{term, CurrentBuild(), WindowsPathRules(), quietReports(dir)};
  s.handoff = testing::stayInPlace;
  int reads = 0;
  // A console on standard input makes Main ask for the key before the run starts, through the hook
  // set below.
  s.keys.stdinIsConsole = true;
  s.keys.console = [&]() -> base::Result<std::string> {
    ++reads;
    return base::Fail(base::NewError("E_KEY_CANCELED: entrada cancelada; nada configurado"));
  };
  const int code = Main({"veltrasquimore.exe", "--json"}, s);
  // One read shows that a canceled entry is not asked again. The error then takes the place of the
  // workflow, so the run hook is not called.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(code, 13);
  auto doc = jsonLine(term.out);
  EXPECT_EQ(doc.Find("status")->string, text::kStatusCanceled);
  EXPECT_EQ(doc.Find("message")->string, text::kNothingChanged);
  EXPECT_TRUE(doc.Find("canceled_by_user")->boolean);

  // Without a console nothing is read before the run.
  testing::RecordingTerminal quiet;
  Services q{quiet, CurrentBuild(), WindowsPathRules(), quietReports(dir)};
  q.handoff = testing::stayInPlace;
  q.keys.stdinIsConsole = false;
  q.keys.console = [&]() -> base::Result<std::string> { return ++reads, std::string("x"); };
  (void)Main({"veltrasquimore.exe", "--json"}, q);
  // The counter is shared with the first run, so a total still at 1 means the second run never
  // called its console hook.
  EXPECT_EQ(reads, 1);
}

TEST(Main, ElevationHandoff) {
  testkit::TempDir dir;
  struct Row {
    std::string name;
    // True means another copy took over, false means carry on in this process, and an error
    // becomes the start-up error.
    base::Result<bool> answer;
    std::vector<std::string> args;
    int calls, code;
    // A "-" stands for output that is not JSON and is not compared, as with the version line.
    std::string message;  // of the JSON result; empty: nothing printed
  };
  const std::vector<Row> rows = {
      {"relaunched: exit 0, nothing printed", true, {"--details"}, 1, 0, ""},
      {"an error is the start-up error", base::Fail(std::string(text::kErrElevatedAutomation)), {"--json"}, 1, 20,
       std::string(text::kErrElevatedAutomation)},
      {"after a parse error no handoff", false, {"--json", "--bogus"}, 0, 20, std::string(text::kErrArgument)},
      {"the version line needs none", false, {"--version"}, 0, 0, "-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RecordingTerminal term;
    Services s{term, CurrentBuild(), WindowsPathRules(), quietReports(dir)};
    s.keys.stdinIsConsole = false;
    s.stdoutIsConsole = false;
    int calls = 0;
    std::vector<std::string> seen;
    s.handoff = [&](const Options&, const std::vector<std::string>& a) {
      ++calls;
      seen = a;
      return row.answer;
    };
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), "veltrasquimore.exe");
    EXPECT_EQ(Main(args, s), row.code);
    EXPECT_EQ(calls, row.calls);
    // The handoff gets the raw arguments without the program name, not a list rebuilt from the
    // parsed options.
    if (calls) EXPECT_EQ(seen, row.args) << "the arguments after the program name";
    if (row.message.empty()) {
      EXPECT_EQ(term.out, "");
      EXPECT_EQ(term.err, "");
    } else if (row.message != "-") {
      EXPECT_EQ(jsonLine(term.out).Find("message")->string, row.message);
    }
  }
}

// A console window that stays in front; it counts how it was raised and restored.
struct frontWindow final : noticeWindow {
  // The counters belong to the test, because the window is handed over in a unique_ptr and the
  // counts are read after Main has returned.
  int* raises;
  int* restores;
  frontWindow(int* a, int* b) : raises(a), restores(b) {}
  void activate() override {}
  bool choiceInput() override { return false; }
  bool coveredByForeground() override { return false; }
  // The same value as handle(), so this window reads as the one already in front.
  uintptr_t foreground() override { return 1; }
  uintptr_t handle() override { return 1; }
  uint32_t inputTime() override { return 0; }
  bool raise() override { return ++*raises, true; }
  void restore() override { ++*restores; }
  // Fixed times, with the last input at 0, keep the result independent of the real clock and of
  // real input.
  uint32_t tickTime() override { return 100000; }
  bool valid() override { return true; }
};

// A run in place whose two streams are consoles (or not) and whose key
// entry answers with a key.
Services interactiveServices(Terminal& term, const testkit::TempDir& dir, bool consoles) {
  // The returned Services refers to the caller's terminal, and its reports go to the caller's
  // folder, so both must outlive it. The run hook keeps its default until the test replaces it.
  Services s{term, CurrentBuild(), WindowsPathRules(), quietReports(dir)};
  s.handoff = testing::stayInPlace;
  s.keys.stdinIsConsole = consoles;
  s.stdoutIsConsole = consoles;
  s.keys.console = []() -> base::Result<std::string> { return std::string("vqk-live-0123456789abcdef"); };
  return s;
}

TEST(Main, FinalNoticeAndFocus) {
  testkit::TempDir dir;
  struct Row {
    std::string name;
    std::vector<std::string> args;
    bool consoles;
    int exitCode;
    bool focus, pause;
  };
  for (const Row& row : std::vector<Row>{
           {"interactive run pauses", {"--details"}, true, 0, true, true},
           {"a failure pauses too", {}, true, 20, true, true},
           {"exit 12 does not pause", {}, true, 12, true, false},
           {"json neither", {"--json"}, true, 0, false, false},
           {"no-open pauses without a focus", {"--no-open"}, true, 0, false, true},
           {"no consoles neither", {}, false, 0, false, false},
       }) {
    SCOPED_TRACE(row.name);
    testing::RecordingTerminal term;
    Services s = interactiveServices(term, dir, row.consoles);
    int raises = 0, restores = 0, captures = 0, holds = 0;
    // Main asks for a focus in every row; captureNoticeFocus decides from the flag and the options
    // whether there is one, so captures is 1 even where raises stays 0.
    s.captureFocus = [&](bool interactive, const Options& o) {
      ++captures;
      return captureNoticeFocus(interactive, o, [&]() -> std::unique_ptr<noticeWindow> {
        return std::make_unique<frontWindow>(&raises, &restores);
      });
    };
    std::shared_ptr<noticeFocus> held;
    s.holdFinalNotice = [&](const std::shared_ptr<noticeFocus>& f, const std::function<void(std::string_view)>& out) {
      ++holds;
      // Keeping a reference means the focus is not destroyed when Main returns, so in these rows
      // the restore counted later comes from close().
      held = f;
      out("PAUSA\n");
      EXPECT_EQ(restores, 0) << "still held while the notice waits";
    };
    s.run = [&](const base::Context& ctx, const Options& o, Terminal&, const KeyInput&) {
      armNoticeFocus(ctx);  // what the client launch does
      Result r = BaseResult(o);
      r.exit_code = row.exitCode;
      // Not completed even with exit code 0: were the setup tips shown, writeOutput would release
      // the focus before the pause and the restores check in the hook above would fail.
      r.status = text::kStatusNotCompleted;
      return RunOutcome{r, ""};
    };
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), "veltrasquimore.exe");
    EXPECT_EQ(Main(args, s), row.exitCode);
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(raises, row.focus ? 1 : 0) << "armed through the run's context";
    // Main closes the focus at the end of writeOutput and again when focusRelease is destroyed. A
    // count of exactly 1 shows that the second close does nothing.
    EXPECT_EQ(restores, row.focus ? 1 : 0) << "released on the way out";
    EXPECT_EQ(holds, row.pause ? 1 : 0);
    // The --no-open row pauses with a null focus, and the exit 12 row has a focus but never
    // reaches the hook.
    EXPECT_EQ(held != nullptr, row.pause && row.focus);
    // The pause is the last thing written; nothing may follow it on the screen.
    EXPECT_EQ(term.out.ends_with("PAUSA\n"), row.pause) << term.out;
  }
}

// A good interactive run opens the guide inside the diagnosed run: the focus
// is released first, the outcome lands in the result, exit code unchanged.
TEST(Main, CompletionGuide) {
  testkit::TempDir dir;
  struct Row {
    std::string name;
    bool consoles;
    bool dispatched;
    base::Error error;
    int opens;
    std::string_view line;  // on the result screen
  };
  const std::vector<Row> rows = {
      {"dispatched", true, true, {}, 1, text::kGuideSent},
      {"refused: the address instead, exit unchanged", true, false, base::NewError("E_BROWSER_DEFAULT: x"), 1,
       text::kGuideFallback},
      {"not interactive: nothing opens", false, false, {}, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RecordingTerminal term;
    Services s = interactiveServices(term, dir, row.consoles);
    // A configured run can lead to the setup tips, and this answer keeps a real message box from
    // opening during the test.
    s.showNotice = [](std::string_view, std::string_view) { return std::pair<bool, base::Error>{true, {}}; };
    // writeOutput checks for an empty hook and skips the pause, so the test does not wait for
    // Enter.
    s.holdFinalNotice = {};
    int raises = 0, restores = 0, opens = 0;
    s.captureFocus = [&](bool interactive, const Options& o) {
      return captureNoticeFocus(interactive, o, [&]() -> std::unique_ptr<noticeWindow> {
        return std::make_unique<frontWindow>(&raises, &restores);
      });
    };
    s.openGuide = [&](const base::Context& ctx, std::string_view url) {
      ++opens;
      EXPECT_EQ(url, build::kGuideURL);
      // The guide wrapper closes the focus through the callback Main gives it, before it calls the
      // opener. In the other order the held console could stay in front of the browser.
      EXPECT_EQ(restores, 1) << "the focus is released before the browser opens";
      // The guide opens inside the diagnosed run, before Main cancels the deadline, so its context
      // must still be live.
      EXPECT_FALSE(ctx.Done());
      platform::BrowserLaunchReport report{true, row.dispatched, "windows-default-https", row.error ? "E_X" : ""};
      return std::pair<platform::BrowserLaunchReport, base::Error>{report, row.error};
    };
    s.run = [&](const base::Context& ctx, const Options& o, Terminal&, const KeyInput&) {
      armNoticeFocus(ctx);
      Result r = BaseResult(o);
      // A configured, complete desktop run with exit code 0 is the good outcome the guide waits
      // for; the row without consoles returns the same result and still opens nothing.
      r.status = text::kStatusConfigured;
      r.stage = "complete";
      r.exit_code = 0;
      r.installation_complete = true;
      r.client = "desktop";
      return RunOutcome{r, ""};
    };
    // The exit code stays 0 in the refused row too, since a browser that did not open does not
    // undo the installation.
    EXPECT_EQ(Main({"veltrasquimore.exe"}, s), 0);
    EXPECT_EQ(opens, row.opens);
    if (!row.line.empty()) EXPECT_NE(term.out.find(row.line), std::string::npos) << term.out;
    if (row.error) EXPECT_NE(term.out.find(build::kGuideURL), std::string::npos) << term.out;
  }
}

}  // namespace
}  // namespace vq::setup

namespace vq::setup {
namespace {

TEST(BootstrapGuardianEntry, RefusesARequestItCannotRead) {
  // Three unreadable requests: no bytes at all, an object without fields, and an object followed
  // by extra text.
  for (std::string input : {std::string(""), std::string("{}"), std::string("{\"version\":1} trailing")}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(input.data(), 1, input.size(), f);
    // Writing leaves the position at the end of the file; without the rewind each input would be
    // read as empty.
    std::rewind(f);
    // The entry also returns this code before reading anything when the local application data
    // folder is unknown or not absolute.
    EXPECT_EQ(bootstrapGuardianEntry(f), 21) << input;
    std::fclose(f);
  }
}

TEST(BootstrapGuardianEntry, OnlyTheExactArgumentListIsTheChildMode) {
  // With one more argument it is an ordinary (refused) command line.
  Outcome o = run({"veltrasquimore", "--bootstrap-guardian", "x"});
  // Not 21 rules out the guardian and not 0 shows a refusal. run() adds the program name itself,
  // so Main sees four entries here and its check for exactly two fails.
  EXPECT_NE(o.code, 21);
  EXPECT_NE(o.code, 0);
}

}  // namespace
}  // namespace vq::setup
