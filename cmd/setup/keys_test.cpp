// The key sources and step 1 against a fake gateway probe.
#include "cmd/setup/keys.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <deque>
#include <memory>

#include "buildsettings.hpp"
#include "cmd/setup/fakes_test.hpp"
#include "cmd/setup/profile.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"

namespace vq::setup {
namespace {

// Checks which source supplies the key, what counts as a key, and how step 1 reacts to the
// gateway's answer. ScriptedReader stands in for the user and RejectingGateway for the server;
// both count their calls, so the tests can prove that something was not asked as well as that it
// was. runStep1 joins the two through the real settingsFromSources and initialSettings and gathers
// the results in a Step1. The remaining tests call the smaller functions directly with tables of
// cases.
const std::string kConsoleKey = "vqk-live-00112233445566778899aabbccddeeff";
const std::string kStampedKey = "vqk-live-ffeeddccbbaa99887766554433221100";

// Gives an empty string when there is no error, so one comparison covers both outcomes. The name
// does not clash with the namespace text, because lookup before :: ignores functions.
std::string text(const base::Error& e) { return e ? e.Text() : std::string(); }
template <class T>
std::string text(const base::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

// A reader that counts its calls and hands out the given answers in turn.
struct ScriptedReader {
  // Taken from the front, one for each call. An answer may also be an error, as in the canceled
  // case.
  std::deque<base::Result<std::string>> answers;
  int calls = 0;
  // The returned function holds a pointer to this object, so the ScriptedReader must outlive it
  // and stay in place.
  KeyReader reader() {
    return [this](const Options&) -> base::Result<std::string> {
      ++calls;
      // Running out of answers is an ordinary error with a known text, which tests can look for.
      if (answers.empty()) return base::Fail(base::NewError("no more keys"));
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

// Each row sets the sources and gives the key or error expected along with the number of reads.
// The first row turns on everything at once, damage included, and the start-up key still wins with
// no read.
TEST(Settings, DefaultsAndSourcePrecedence) {
  const base::Error damaged = base::NewError("E_EMBEDDED_KEY: x");
  struct Row {
    const char* name;
    std::string startup, embedded;
    bool damagedSlot, manual, keyStdin;
    std::string want;  // the key, or the error text
    int reads;
  } rows[] = {
      {"start-up key first", "sk-startup-123", kStampedKey, true, true, true, "sk-startup-123", 0},
      {"stamped", "", kStampedKey, false, false, false, kStampedKey, 0},
      {"damaged stops", "", "", true, false, false, "E_EMBEDDED_KEY: x", 0},
      {"damaged ignored by manual", "", "", true, true, false, kConsoleKey, 1},
      {"damaged ignored by key-stdin", "", "", true, false, true, kConsoleKey, 1},
      {"stamped ignored by manual", "", kStampedKey, false, true, false, kConsoleKey, 1},
      {"unstamped reads", "", "", false, false, false, kConsoleKey, 1},
  };
  for (const auto& row : rows) {
    Options o;
    o.startupKey = row.startup;
    o.manual = row.manual;
    o.keyStdin = row.keyStdin;
    ScriptedReader r;
    // An answer is queued for every row, so a count of zero means the reader was not called, not
    // that it had nothing to give.
    r.answers.push_back(kConsoleKey);
    auto s = settingsFromSources("", row.embedded, row.damagedSlot ? damaged : base::Error(), o, r.reader());
    EXPECT_EQ(s ? s->APIKey : text(s), row.want) << row.name;
    EXPECT_EQ(r.calls, row.reads) << row.name;
  }
  Options o;
  o.startupKey = "sk-startup-123";
  // The reader is an empty function, which would throw if called, so this also shows that a
  // start-up key needs no reader.
  auto s = settingsFromSources("C:\\Users\\ana\\.codex", "", base::Error(), o, nullptr);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Provider, "veltrasquimore");
  EXPECT_EQ(s->BaseURL, build::kGatewayBaseURL);
  EXPECT_EQ(s->CatalogURL, build::kCatalogURL);
  EXPECT_EQ(s->Model, "gpt-6-kestrel");
  EXPECT_EQ(s->CatalogSnapshot, "");
#ifdef _WIN32
  EXPECT_EQ(s->CatalogPath, "C:\\Users\\ana\\.codex\\catalogo-veltrasquimore.json");
#endif
  // With no home the path is the bare file name on every platform.
  EXPECT_EQ(settingsFromSources("", "", base::Error(), o, nullptr)->CatalogPath, "catalogo-veltrasquimore.json");
}

// The rows stand on both sides of each limit. After trimming, 11 characters are too few and 12 are
// enough; 4096 pass and 4097 do not. With CR LF the longest valid line is 4096 + 2 = 4098 bytes,
// exactly what readKey asks for.
TEST(ReadKey, StandardInputLine) {
  struct Row {
    // A std::string and not a C string, because one row holds a zero byte: 6 letters, the zero, 6
    // letters and the line feed make the 14 given as its length.
    std::string line;
    std::string want;
  } rows[] = {
      {"  abcdefghijk \n", std::string(text::kErrKeyFormat)},
      {" abcdefghijkl\r\n", "abcdefghijkl"},
      {"abcdefghijkl", "abcdefghijkl"},
      {std::string(4096, 'k') + "\r\n", std::string(4096, 'k')},
      {std::string(4097, 'k'), std::string(text::kErrKeyFormat)},
      {"", std::string(text::kErrKeyFormat)},
      // Only printable ASCII without space is a key.
      {std::string("abcdef\0ghijkl\n", 14), std::string(text::kErrKeyFormat)},
      {"abcdef\033[31mghijkl\n", std::string(text::kErrKeyFormat)},
      {"abcdef\x7fghijkl\n", std::string(text::kErrKeyFormat)},
      {"abcdef ghijkl\n", std::string(text::kErrKeyFormat)},
      {"abcdef\tghijkl\n", std::string(text::kErrKeyFormat)},
      {"abcdefçghijkl\n", std::string(text::kErrKeyFormat)},
      {"abcdef\xffghijkl\n", std::string(text::kErrKeyFormat)},
      {"!abcdefghijk~\n", "!abcdefghijk~"},
  };
  for (const auto& row : rows) {
    KeyInput in;
    size_t asked = 0;
    in.readLine = [&](size_t limit) -> base::Result<std::string> {
      asked = limit;
      // Cuts at the limit as the real reader does. No row is longer than 4098 bytes, so the length
      // rule itself is what gets tested.
      return row.line.substr(0, limit);
    };
    Options o;
    o.keyStdin = true;
    auto k = readKey(o, in);
    EXPECT_EQ(k ? *k : text(k), row.want) << row.line.size();
    // Pins the limit handed to the reader; a smaller one would cut the CR LF or the end of the
    // longest key.
    EXPECT_EQ(asked, 4098u);
  }
  KeyInput broken;
  broken.readLine = [](size_t) -> base::Result<std::string> { return base::Fail(base::NewError("io")); };
  Options o;
  o.keyStdin = true;
  // The reader's own text "io" must not show; the fixed message takes its place.
  EXPECT_EQ(text(readKey(o, broken)), text::kErrKeyRead);
}

// Goes through the three states in turn: not a console, a console, and a console in
// non-interactive mode. readLine stays unset because nothing reaches it without key-stdin.
TEST(ReadKey, ConsoleOrNothing) {
  KeyInput in;
  int consoleReads = 0;
  in.console = [&]() -> base::Result<std::string> { return ++consoleReads, std::string(kConsoleKey); };
  Options o;
  EXPECT_EQ(text(readKey(o, in)), text::kErrKeyRequired);
  in.stdinIsConsole = true;
  EXPECT_EQ(*readKey(o, in), kConsoleKey);
  o.nonInteractive = true;
  EXPECT_EQ(text(readKey(o, in)), text::kErrKeyRequired);
  // Only the middle case may open the editor, so both refusals came without a prompt.
  EXPECT_EQ(consoleReads, 1);
}

// An early read needs a console, none of the excluded options, and either an unstamped program or
// manual. The damaged row expects no read and no error, since that failure is left for step 1 to
// report.
TEST(StartupKey, WhenTheKeyIsReadEarly) {
  const base::Error damaged = base::NewError("E_EMBEDDED_KEY: x");
  struct Row {
    const char* name;
    Options opts;
    bool stamped, damagedSlot, console;
    bool reads;
  } rows[] = {
      {"unstamped console", {}, false, false, true, true},
      {"not a console", {}, false, false, false, false},
      {"stamped", {}, true, false, true, false},
      {"damaged", {}, true, true, true, false},
      {"stamped with manual", [] { Options o; o.manual = true; return o; }(), true, false, true, true},
      {"diagnose", [] { Options o; o.diagnose = true; return o; }(), false, false, true, false},
      {"uninstall", [] { Options o; o.uninstall = true; return o; }(), false, false, true, false},
      {"self-test", [] { Options o; o.diagnosticsSelfTest = true; return o; }(), false, false, true, false},
      {"version", [] { Options o; o.version = true; return o; }(), false, false, true, false},
      {"non-interactive", [] { Options o; o.nonInteractive = true; return o; }(), false, false, true, false},
      {"key-stdin", [] { Options o; o.keyStdin = true; return o; }(), false, false, true, false},
      {"codex-exe", [] { Options o; o.codexEXE = "C:\\c.exe"; return o; }(), false, false, true, false},
      {"desktop-engine", [] { Options o; o.desktopEXE = "C:\\d.exe"; return o; }(), false, false, true, false},
  };
  for (const auto& row : rows) {
    ScriptedReader r;
    // Padded on both sides so that the comparison below also proves the trimming.
    r.answers.push_back("  " + kConsoleKey + " \n");
    auto got = prepareStartupKey(row.stamped, row.damagedSlot ? damaged : base::Error(), row.console, r.reader(),
                                 row.opts);
    ASSERT_TRUE(got.has_value()) << row.name;
    EXPECT_EQ(r.calls, row.reads ? 1 : 0) << row.name;
    // Where no early read takes place, the options must come back with the start-up key still
    // empty.
    EXPECT_EQ(got->startupKey, row.reads ? kConsoleKey : "") << row.name;
  }
  // The key is known to the scrubber from then on.
  EXPECT_EQ(fault::Scrub("a " + kConsoleKey + " b", 1024).find(kConsoleKey), std::string::npos);

  ScriptedReader canceled;
  canceled.answers.push_back(base::Fail(base::NewError("E_KEY_CANCELED: entrada cancelada; nada configurado")));
  auto c = prepareStartupKey(false, base::Error(), true, canceled.reader(), Options{});
  // A cancelled entry comes back with its text unchanged, and no options are returned that a run
  // could go on with.
  EXPECT_EQ(text(c), "E_KEY_CANCELED: entrada cancelada; nada configurado");

  // The reader throws, which must come back as an error result and not leave prepareStartupKey.
  auto panicked = prepareStartupKey(false, base::Error(), true,
                                    [](const Options&) -> base::Result<std::string> { throw std::runtime_error("boom"); },
                                    Options{});
  ASSERT_FALSE(panicked.has_value());
  const auto* record = base::As<fault::Error>(panicked.error());
  // Stops the test here on a null record, since the next lines dereference it.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->detail().kind, "panic");
  EXPECT_EQ(record->detail().operation, "key-input");
}

// A gateway that rejects every key with 401, counting its calls.
struct RejectingGateway {
  int calls = 0;
  std::vector<std::string> keys;
  // 401 is the status that leads to another prompt; a test can set a different one to see the run
  // stop.
  int64_t status = 401;
  GatewayProbe probe() {
    return [this](const base::Context&, std::string_view key, std::string_view model) {
      ++calls;
      keys.emplace_back(key);
      probe::GatewayOutcome out;
      // The result is filled in as well as the error, so tests can check that step 1 keeps it
      // after a failure.
      out.result.Model = std::string(model);
      out.result.HTTPStatus = status;
      auto err = std::make_shared<probe::HTTPError>();
      err->Code = "E_HTTP";
      err->Status = status;
      // Repeats the key on purpose, so a test that finds no key on standard error proves the
      // scrubbing and not just a harmless message.
      err->Detail = "chave " + std::string(key) + " recusada";
      out.error = base::Error(err);
      return out;
    };
  }
};

// What one run of step 1 left behind: its result, the calls counted by both fakes, and the lines
// sent to progress and to standard error.
struct Step1 {
  InitialSettings result;
  int probes = 0;
  int reads = 0;
  std::vector<std::string> progress;
  std::string err;
};

// Runs step 1 with the given options, queued reader answers and embedded key, against a gateway
// that refuses with the given status. An empty embedded key stands for an unstamped program. The
// lambdas hold references to locals, which is sound because they are used only until
// initialSettings returns.
Step1 runStep1(Options opts, std::deque<base::Result<std::string>> keys, std::string embedded = "",
               int64_t status = 401) {
  Step1 s;
  RejectingGateway gw;
  gw.status = status;
  ScriptedReader reader;
  reader.answers = std::move(keys);
  SettingsSource source = [&](std::string_view home, const Options& o) {
    return settingsFromSources(home, embedded, base::Error(), o, reader.reader());
  };
  testing::RecordingTerminal term;
  s.result = initialSettings(base::Context::Background(), [&](std::string_view line) { s.progress.emplace_back(line); },
                             source, gw.probe(), std::move(opts), term);
  s.probes = gw.calls;
  s.reads = reader.calls;
  s.err = term.err;
  return s;
}

// A look-up or read that failed for a reason of the system keeps the failing
// call and the system's error as its cause, under its own unchanged text;
// the key read's cause also reaches the run's collector in step 1.
TEST(Causes, FailingCallAndSystemErrorAreKept) {
  // The text the user sees, next to the code and call name expected from the system error beneath
  // it.
  struct Row {
    std::string name;
    base::Error err;
    std::string text;
    long code;
    std::string call;
  };
  KeyInput broken;
  broken.readLine = [](size_t) -> base::Result<std::string> { return base::Fail(base::ErrnoError("fgetc(stdin)", EIO)); };
  Options stdinOpts;
  stdinOpts.keyStdin = true;
  std::vector<Row> rows = {
      {"key line", readKey(stdinOpts, broken).error(), std::string(text::kErrKeyRead), EIO, "fgetc(stdin)"},
#ifdef _WIN32
      {"profile", ProfileFailure(text::kErrProfileUnknown, "OpenProcessToken", ERROR_ACCESS_DENIED),
       std::string(text::kErrProfileUnknown), ERROR_ACCESS_DENIED, "OpenProcessToken"},
      {"profile folder", ProfileFailure(text::kErrProfileUnknown, "GetUserProfileDirectoryW", ERROR_NOT_FOUND),
       std::string(text::kErrProfileUnknown), ERROR_NOT_FOUND, "GetUserProfileDirectoryW"},
      {"local data folder", ProfileFailure(text::kErrLocalAppData, "SHGetKnownFolderPath(FOLDERID_LocalAppData)",
                                           static_cast<DWORD>(E_ACCESSDENIED)),
       std::string(text::kErrLocalAppData), static_cast<long>(static_cast<DWORD>(E_ACCESSDENIED)),
       "SHGetKnownFolderPath(FOLDERID_LocalAppData)"},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.err.Text(), row.text);
    // Searches the causes below the wrapping text; asserted because the next lines read through
    // the pointer.
    const auto* sys = base::As<base::SystemError>(row.err);
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->Code(), row.code);
    EXPECT_EQ(sys->Operation(), row.call);
    fault::Detail d = fault::Describe("preflight", row.err);
    // causes[1] is the system error, and its message opens with the name of the failed call. The
    // size is asserted first, so the index is valid.
    ASSERT_EQ(d.causes.size(), 2u);
    EXPECT_TRUE(d.causes[1].message.starts_with(row.call + ": ")) << d.causes[1].message;
  }

  // The second half runs the same failing read through step 1, with a collector in the context to
  // catch what is recorded on the way.
  auto collector = std::make_shared<fault::Collector>();
  SettingsSource source = [&](std::string_view, const Options& o) {
    return settingsFromSources("", "", base::Error(), o, [&](const Options& k) { return readKey(k, broken); });
  };
  testing::RecordingTerminal term;
  RejectingGateway gw;
  InitialSettings out = initialSettings(fault::WithCollector(base::Context::Background(), collector),
                                        [](std::string_view) {}, source, gw.probe(), stdinOpts, term);
  EXPECT_EQ(text(out.error), text::kErrKeyRead);
  auto recorded = collector->Details();
  // Exactly one record: the failed source is noted once and the run ends there.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].operation, "gateway.key-source");
  ASSERT_EQ(recorded[0].causes.size(), 2u);
  EXPECT_TRUE(recorded[0].causes[1].message.starts_with("fgetc(stdin): ")) << recorded[0].causes[1].message;
  // A source that fails returns before the gateway is reached.
  EXPECT_EQ(gw.calls, 0);
}

// The start-up key is refused first, then each of the two scripted keys, which gives three probes
// but only two reads. The third refusal is returned as the error, so just two re-prompt lines are
// printed.
TEST(InitialSettings, RepromptsAfterARejectedConsoleKey) {
  Options o;
  o.startupKey = kConsoleKey;
  Step1 s = runStep1(o, {std::string("vqk-live-aaaa0000aaaa0000aaaa0000aaaa0000"),
                         std::string("vqk-live-bbbb0000bbbb0000bbbb0000bbbb0000")});
  EXPECT_EQ(s.probes, 3);
  EXPECT_EQ(s.reads, 2);
  EXPECT_EQ(s.progress, std::vector<std::string>(3, std::string(text::kProgressKeyProbe)));
  ASSERT_TRUE(s.result.error);
  EXPECT_EQ(base::As<probe::HTTPError>(s.result.error)->Status, 401);
  ASSERT_TRUE(s.result.gateway.has_value());
  // The status of the last probe is still there beside the error.
  EXPECT_EQ(s.result.gateway->HTTPStatus, 401);
  EXPECT_EQ(std::count(s.err.begin(), s.err.end(), '\n'), 2);
  EXPECT_NE(s.err.find(std::string(" ") + std::string(text::kKeyRejected) + "\n"), std::string::npos);
  // Searches for the common prefix, so any of the three keys would be caught, although the gateway
  // repeats each one in its error.
  EXPECT_EQ(s.err.find("vqk-live-"), std::string::npos) << "no key on standard error: " << s.err;
}

// Each case breaks one condition for asking again: a key from the slot, a non-interactive run,
// key-stdin without manual, and a status other than 401.
TEST(InitialSettings, OneProbeWhenTheKeyCannotBeAskedAgain) {
  Step1 stamped = runStep1(Options{}, {}, kStampedKey);
  EXPECT_EQ(stamped.probes, 1);
  EXPECT_EQ(stamped.reads, 0);
  // No re-prompt line may appear when the user is not asked for another key.
  EXPECT_EQ(stamped.err, "");

  Options quiet;
  quiet.startupKey = kConsoleKey;
  quiet.nonInteractive = true;
  EXPECT_EQ(runStep1(quiet, {}).probes, 1);

  Options piped;
  piped.keyStdin = true;
  EXPECT_EQ(runStep1(piped, {std::string(kConsoleKey)}).probes, 1);

  Options other;
  other.startupKey = kConsoleKey;
  // The start-up key came from the console, so only the status 403 keeps step 1 from asking again.
  Step1 s = runStep1(other, {}, "", 403);
  EXPECT_EQ(s.probes, 1);
}

// Here the first key is read too, so three probes take three reads, one more than when a start-up
// key supplies the first round. manual is what makes the refusals lead to another read.
TEST(InitialSettings, KeyStdinWithManualReadsTheNextLine) {
  Options o;
  o.keyStdin = true;
  o.manual = true;
  Step1 s = runStep1(o, {std::string("vqk-live-1111"), std::string("vqk-live-2222"), std::string("vqk-live-3333")});
  EXPECT_EQ(s.probes, 3);
  EXPECT_EQ(s.reads, 3);
}

TEST(InitialSettings, ModelOfflineAndCanceledContext) {
  Options o;
  // The spaces show that step 1 trims a start-up key itself and does not count on the early entry
  // having done so.
  o.startupKey = " " + kConsoleKey + " ";
  o.model = "gpt-6.3-kestrel";
  o.offline = true;
  Step1 off = runStep1(o, {});
  EXPECT_FALSE(off.result.error);
  EXPECT_EQ(off.probes, 0);
  // No probe ran, so the gateway result has no value, which differs from a probe that failed.
  EXPECT_FALSE(off.result.gateway.has_value());
  EXPECT_EQ(off.result.settings.Model, "gpt-6.3-kestrel");
  EXPECT_EQ(off.result.settings.APIKey, kConsoleKey);

  o.model = "gpt-4o";
  // Back online, so a zero probe count below can only come from the refused model.
  o.offline = false;
  Step1 bad = runStep1(o, {});
  EXPECT_EQ(text(bad.result.error), text::kErrModel);
  EXPECT_EQ(bad.probes, 0);

  // Neither a start-up key nor an embedded one is given, so the reader is asked and its error ends
  // step 1 before any probe.
  Step1 none = runStep1(Options{}, {});
  EXPECT_EQ(text(none.result.error), "no more keys");
  EXPECT_EQ(none.probes, 0);
}

}  // namespace
}  // namespace vq::setup
