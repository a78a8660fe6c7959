/*
 * Feeds literal command lines to ParseOptions and checks the record, the error text and the help
 * output. The calls go through one helper that fixes the Windows path rules, so drive-letter paths
 * behave the same on every host. Many cases sit on the border between two rules: a line that
 * breaks both shows which one must report first, so reordering the checks in the parser fails here
 * even if each rule still works alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/setup/options.hpp"
#include "cmd/setup/texts.hpp"

namespace vq::setup {
namespace {

using Args = std::vector<std::string>;

// The listing is appended, so pass a fresh string for each call. With a null pointer the callback
// is still handed over but drops the text.
ParsedOptions parse(const Args& args, std::string* help = nullptr) {
  return ParseOptions(
      args, [&](std::string_view s) { if (help) *help += s; }, WindowsPathRules());
}

TEST(ParseOptions, Syntax) {
  // `check` is a plain function pointer, so the lambdas in the rows cannot capture anything.
  struct Row {
    const char* name;
    Args args;
    bool (*check)(const Options&);
  };
  const std::vector<Row> rows = {
      {"text value as the next argument", {"--sandbox", "D:\\sb"}, [](const Options& o) { return o.sandbox == "D:\\sb"; }},
      {"text value after =", {"--sandbox=D:\\sb"}, [](const Options& o) { return o.sandbox == "D:\\sb"; }},
      {"one hyphen", {"-json"}, [](const Options& o) { return o.json; }},
      {"yes/no with a truth value", {"--json=true", "--details=0"}, [](const Options& o) { return o.json && !o.details; }},
      {"false after = turns it off", {"--json", "--json=false"}, [](const Options& o) { return !o.json; }},
      {"a text value may begin with a hyphen", {"--model", "-x", "--json"},
       [](const Options& o) { return o.model == "-x" && o.json; }},
      {"an empty value after =", {"--model="}, [](const Options& o) { return o.model.empty(); }},
      {"every yes/no option", {"--uninstall", "--manual", "--key-stdin", "--non-interactive", "--install-missing",
                               "--no-open", "--diagnose", "--version"},
       [](const Options& o) {
         // Switches named in the row must be on and --json, which is not named, must stay off; a
         // table entry pointing at the wrong field would show up here.
         return o.uninstall && o.manual && o.keyStdin && o.nonInteractive && o.installMissing && o.noOpen &&
                o.diagnose && o.version && !o.json;
       }},
      {"text options land in their fields", {"--user-handoff=ab", "--model=gpt-6-kestrel"},
       [](const Options& o) { return o.userHandoff == "ab" && o.model == "gpt-6-kestrel"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = parse(row.args);
    // The scope pass runs too, so a row added here must also satisfy those rules; "--offline", for
    // instance, would need a sandbox beside it.
    EXPECT_FALSE(p.error) << p.error.Text();
    EXPECT_TRUE(row.check(p.options));
  }
}

TEST(ParseOptions, ParseErrorsAreOneTextAndPrintNothing) {
  // An unknown name, a third hyphen, an empty name, a bad truth value and a missing text value all
  // give the same error. "--desktop-activate" fails as unknown before its "x" is looked at, so the
  // result is not the positional error.
  const std::vector<Args> rows = {
      {"--bogus"}, {"---json"}, {"--=x"}, {"--json=yes"}, {"--sandbox"}, {"--desktop-activate", "x"},
      {"--diagnostics-test-child"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(args[0]);
    std::string help;
    auto p = parse(args, &help);
    EXPECT_EQ(p.error.Text(), text::kErrArgument);
    EXPECT_EQ(help, "");
  }
}

TEST(ParseOptions, FilledAsFarAsParsedAlsoWithAnError) {
  // The bad option sits in the middle: --version before it is kept, --json after it is never
  // reached.
  auto p = parse({"--version", "--bogus", "--json"});
  EXPECT_EQ(p.error.Text(), text::kErrArgument);
  EXPECT_TRUE(p.options.version);
  EXPECT_FALSE(p.options.json);
}

TEST(ParseOptions, StopsAtTheFirstNonOptionOrAfterDoubleHyphen) {
  // Three kinds of leftover: a plain word, an argument behind "--", and a lone "-". In the last
  // two, --details must stay unread although it is a valid option.
  for (const Args& args : {Args{"--json", "x"}, Args{"--json", "--", "--details"}, Args{"--json", "-", "--details"}}) {
    auto p = parse(args);
    EXPECT_EQ(p.error.Text(), text::kErrPositional);
    EXPECT_TRUE(p.options.json);
    EXPECT_FALSE(p.options.details);
  }
  // With nothing behind it, "--" leaves no positional argument and the line is accepted.
  EXPECT_FALSE(parse({"--json", "--"}).error);
}

TEST(ParseOptions, HelpSpellingsWriteTheListing) {
  // In the last row the help request wins over "--bogus", because parsing ends at --help and the
  // unknown option is not reached.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--json", "--help", "--bogus"}}) {
    SCOPED_TRACE(args.back());
    std::string help;
    auto p = parse(args, &help);
    EXPECT_TRUE(base::Is(p.error, ErrHelp()));
    ASSERT_TRUE(help.starts_with(std::string(text::kHelpHeader) + "\n")) << help;
  }
  std::string help;
  (void)parse({"--help"}, &help);
  // Alphabetical, text options with their kind, each with its help text.
  const std::vector<std::string> in_order = {
      "--codex-exe texto\n      " + std::string(text::kHelpCodexEXE),
      "--desktop-engine texto\n",
      "--details\n      " + std::string(text::kHelpDetails),
      "--diagnose\n",
      "--diagnostics-self-test\n",
      "--diagnostics-test-case texto\n      " + std::string(text::kHelpDiagnosticsTestCase),
      "--fault texto\n",
      "--install-missing\n",
      "--json\n      resultado estruturado sem segredos\n",
      "--key-stdin\n",
      "--manual\n",
      "--model texto\n",
      "--no-open\n",
      "--non-interactive\n",
      "--offline\n",
      "--sandbox texto\n",
      "--uninstall\n      remover somente o proxy; preservar Codex, login e conversas\n",
      "--user-handoff texto\n      confirmação interna da sessão do Windows\n",
      "--version\n      mostrar versão\n",
  };
  // Each search starts where the previous match ended, so a listing with all the right entries in
  // the wrong order still fails. For switches, the line break directly after the name also proves
  // that no value kind is printed.
  size_t at = 0;
  for (const auto& piece : in_order) {
    size_t found = help.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found + piece.size();
  }
}

// The scope rules in their order: the first that fails decides.
TEST(ParseOptions, ScopeRules) {
  struct Row {
    const char* name;
    Args args;
    std::string_view want;  // "" accepted
  };
  // Most rows carry "--sandbox=D:\sb" only to get past the sandbox requirement and reach the rule
  // under test. In the "too deep" row the folder has 3 + 120 = 123 characters and its name is well
  // under 255; it is the 160 reserved beneath it, 283 in total, that breaks the limit. The last
  // row has both a control character and an unknown fault, and the fault must be reported because
  // paths are checked last.
  const std::vector<Row> rows = {
      {"positional before anything else", {"--fault=nope", "x"}, text::kErrPositional},
      {"desktop engine without sandbox", {"--desktop-engine", "C:\\d\\codex.exe"}, text::kErrDesktopEngineScope},
      {"desktop engine relative", {"--sandbox=D:\\sb", "--desktop-engine=codex.exe"}, text::kErrDesktopEngineScope},
      {"desktop engine equal to codex-exe in another case",
       {"--sandbox=D:\\sb", "--desktop-engine=C:\\Bin\\Codex.exe", "--codex-exe=c:\\bin\\.\\CODEX.EXE"},
       text::kErrDesktopEngineScope},
      {"desktop engine alone in a sandbox", {"--sandbox=D:\\sb", "--desktop-engine=C:\\d\\codex.exe"}, ""},
      {"desktop engine distinct from codex-exe",
       {"--sandbox=D:\\sb", "--desktop-engine=C:\\d\\codex.exe", "--codex-exe=C:\\c\\codex.exe"},
       ""},
      {"desktop engine before the test case", {"--desktop-engine=x", "--diagnostics-test-case=panic"},
       text::kErrDesktopEngineScope},
      {"test case with a capital letter",
       {"--sandbox=D:\\sb", "--diagnostics-self-test", "--diagnostics-test-case=Panic"},
       text::kErrTestCaseScope},
      {"test case without the self-test", {"--sandbox=D:\\sb", "--diagnostics-test-case=panic"},
       text::kErrTestCaseScope},
      {"test case with self-test and sandbox",
       {"--sandbox=D:\\sb", "--diagnostics-self-test", "--diagnostics-test-case=panic"},
       ""},
      {"self-test without sandbox", {"--diagnostics-self-test"}, text::kErrSelfTestScope},
      {"self-test with install-missing", {"--sandbox=D:\\sb", "--diagnostics-self-test", "--install-missing"},
       text::kErrSelfTestScope},
      {"self-test with offline", {"--sandbox=D:\\sb", "--diagnostics-self-test", "--offline"}, text::kErrSelfTestScope},
      {"self-test with uninstall", {"--sandbox=D:\\sb", "--diagnostics-self-test", "--uninstall"},
       text::kErrSelfTestScope},
      {"self-test with diagnose", {"--sandbox=D:\\sb", "--diagnostics-self-test", "--diagnose"},
       text::kErrSelfTestScope},
      {"self-test with a fault point", {"--sandbox=D:\\sb", "--diagnostics-self-test", "--fault=journal"},
       text::kErrSelfTestScope},
      {"self-test with codex-exe", {"--sandbox=D:\\sb", "--diagnostics-self-test", "--codex-exe=C:\\c.exe"},
       text::kErrSelfTestScope},
      {"install-missing alone", {"--install-missing"}, ""},
      {"fault without sandbox is a scope error, not an unknown point", {"--fault=journal"},
       text::kErrTestOptionsScope},
      {"unknown fault without sandbox", {"--fault=nope"}, text::kErrTestOptionsScope},
      {"offline without sandbox", {"--offline"}, text::kErrTestOptionsScope},
      {"codex-exe without sandbox", {"--codex-exe=C:\\c.exe"}, text::kErrTestOptionsScope},
      {"unknown fault point in a sandbox", {"--sandbox=D:\\sb", "--fault=Journal"}, text::kErrFaultPoint},
      {"known fault point in a sandbox", {"--sandbox=D:\\sb", "--fault=env_base"}, ""},
      {"offline sandbox", {"--sandbox=D:\\sb", "--offline"}, ""},
      {"sandbox with control characters", {"--sandbox=D:\\S\033[31mred\a", "--offline"}, text::kErrPathControl},
      {"sandbox too deep for its files", {"--sandbox=D:\\" + std::string(120, 's')}, text::kErrPathLong},
      {"test engine with control characters", {"--sandbox=D:\\sb", "--codex-exe=C:\\c\x7f.exe"},
       text::kErrPathControl},
      {"scope errors come first", {"--sandbox=D:\\S\033", "--fault=nope"}, text::kErrFaultPoint},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = parse(row.args);
    // One comparison covers both outcomes, since an accepted line has an error with empty text.
    EXPECT_EQ(p.error.Text(), row.want);
  }
}

TEST(ParseOptions, EveryFaultPointOfTheTransactionIsAccepted) {
  // The names are written out here and not read from the engine, so renaming or removing a point
  // there fails this test. A newly added point is not noticed until it is listed here.
  for (const char* point : {"journal", "backup", "catalog", "config", "env_key", "env_base", "auth_backup",
                            "before_auth", "auth_write", "auth", "complete"}) {
    EXPECT_FALSE(parse({"--sandbox=D:\\sb", std::string("--fault=") + point}).error) << point;
  }
}

TEST(BuildSettingsTest, EditionOnOnlyAtExactlyOne) {
  EXPECT_TRUE(EditionOn("1"));
  // Near misses matter most: neither surrounding spaces, a leading zero nor a word such as "true"
  // may switch an edition on.
  for (std::string_view off : {"", "0", "true", " 1", "1 ", "01", "yes"}) EXPECT_FALSE(EditionOn(off)) << off;
  // These literals pin the build settings and have to change together with them.
  EXPECT_EQ(CurrentBuild().version, "0.1.0-rc24.28");
  EXPECT_EQ(CurrentBuild().label, "20261216-search-network");
}

}  // namespace
}  // namespace vq::setup
