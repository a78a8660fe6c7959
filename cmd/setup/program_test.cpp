// The built setup program run as a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "buildsettings.hpp"

#include "internal/base/context.hpp"
#include "internal/base/fspath.hpp"
#include "internal/base/json.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/process.hpp"
#include "internal/base/strings.hpp"
#include "cmd/setup/entry.hpp"
#include "cmd/setup/fakes_test.hpp"
#include "cmd/setup/options.hpp"
#include "cmd/setup/profile.hpp"
#include "internal/embeddedkey/embeddedkey.hpp"
#include "internal/platform/lock.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/testkit/fakecodex.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/testkit/testchild.hpp"
#include "internal/testkit/tls.hpp"

namespace vq::setup {
namespace {

// What one run of a child left behind. The start value -1 is none of the program's exit codes, so
// a result that was not filled in matches no expectation.
struct Ran {
  int exit_code = -1;
  std::string out, err;
};

// Runs the program to its end and collects both streams. A start failure is recorded with EXPECT
// and not thrown, so the caller still gets a Ran and its own checks go on with whatever was
// collected.
Ran runProgramAt(const std::string& path, const std::vector<std::string>& args,
                 std::optional<std::vector<std::string>> env = std::nullopt,
                 std::optional<std::string> input = std::nullopt) {
  Ran r;
  base::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.env = std::move(env);
  cmd.stdin_data = std::move(input);
  // The sinks hold pointers into r, which is declared before cmd and outlives it.
  cmd.stdout_sink = base::CollectInto(&r.out, 1 << 20);
  cmd.stderr_sink = base::CollectInto(&r.err, 1 << 20);
  cmd.timeout = std::chrono::seconds(120);  // a fresh Wine prefix starts slowly
  base::ProcessResult pr = base::RunProcess(base::Context::Background(), cmd);
  EXPECT_TRUE(pr.started) << cmd.path << ": " << pr.error.Text();
  r.exit_code = pr.exit_code;
  return r;
}

Ran runProgram(const std::vector<std::string>& args, std::optional<std::vector<std::string>> env = std::nullopt,
               std::optional<std::string> input = std::nullopt) {
  return runProgramAt(VQ_SETUP_EXE, args, std::move(env), std::move(input));
}

// The line is compared whole, newline included. A new version number means changing this text and
// also the search text and the banners in later tests that hold the same number.
TEST(SetupProgram, VersionLine) {
  Ran r = runProgram({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "veltrasquimore 0.1.0-rc24.28 (20261216-search-network)\n");
  EXPECT_EQ(r.err, "");
}

TEST(SetupProgram, HelpGoesToStandardErrorOnly) {
  Ran r = runProgram({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Uso de veltrasquimore:\n")) << r.err;
  EXPECT_NE(r.err.find("mostrar versão"), std::string::npos) << "UTF-8 when redirected";
}

// Both rows fail on the arguments alone: a test option without a sandbox, and a positional word.
// With --json even such an early failure has to be a full result document on standard output, with
// nothing on standard error.
TEST(SetupProgram, JsonStartUpFailure) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Row& row : {Row{{"--json", "--fault=journal"}, "E_SCOPE: opções de teste exigem uma sandbox explícita"},
                         Row{{"--json", "x"}, "E_ARGUMENT: argumentos posicionais não são aceitos"}}) {
    SCOPED_TRACE(row.args.back());
    Ran r = runProgram(row.args);
    EXPECT_EQ(r.exit_code, 20);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.ends_with("\n"));
    // The first newline is also the last byte, so there is exactly one line. On empty output both
    // sides would be npos and compare equal, but the ASSERT above has ended the test by then.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one JSON line";
    auto doc = base::ParseJson(std::string_view(r.out).substr(0, r.out.size() - 1));
    ASSERT_TRUE(doc) << r.out;
    ASSERT_FALSE(doc->members.empty());
    // The first member is checked by position: edition has to be written first, not merely be
    // present.
    EXPECT_EQ(doc->members.front().first, "edition");
    EXPECT_EQ(doc->Find("edition")->string, "installer");
    EXPECT_EQ(doc->Find("status")->string, "NÃO CONCLUÍDO");
    EXPECT_EQ(doc->Find("exit_code")->AsInt64(), 20);
    EXPECT_EQ(doc->Find("stage")->string, "preflight");
    EXPECT_EQ(doc->Find("message")->string, row.message);
  }
}

TEST(SetupProgram, VersionWithABadOptionPrintsNoVersionLine) {
  // One unknown option between two good ones spoils the whole line: --version prints nothing, and
  // --json has no effect either, so the failure comes as screen text.
  Ran r = runProgram({"--version", "--bogus", "--json"});
  EXPECT_EQ(r.exit_code, 20);
  EXPECT_EQ(r.out.find("veltrasquimore 0.1.0-rc24.28 ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("E_ARGUMENT: opções inválidas; execute --help"), std::string::npos) << r.out;
  // Redirected output: the plain banner above the failure, no escape codes.
  EXPECT_TRUE(r.out.starts_with("\n  >_ veltrasquimore\n     Configuração do Codex\n\n"
                                "  Vamos desbloquear seu Codex.  0.1.0-rc24.28\n"))
      << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
}

// The environment of a run: reports go to a folder of the test, and the user
// and computer names are ones the test can look for.
struct ProgramEnv {
  testkit::TempDir state;
  // Copies the current environment without four names and then adds values of its own for three of
  // them. CODEX_HOME is dropped and not set again, so that a setting of the developer's machine
  // cannot steer the child to another home.
  std::vector<std::string> vars() const {
    std::vector<std::string> env;
    for (const std::string& e : base::CurrentEnvironment()) {
      // Compared in upper case, because Windows treats Path and PATH as one name. An entry that
      // begins with '=' gives an empty name and is passed on.
      const std::string name = base::ToUpperAscii(e.substr(0, e.find('=')));
      if (name == "XDG_STATE_HOME" || name == "USERNAME" || name == "COMPUTERNAME" || name == "CODEX_HOME") continue;
      env.push_back(e);
    }
    env.push_back("XDG_STATE_HOME=" + state.str());
    env.push_back(std::string("USERNAME=") + kUserName);
    env.push_back(std::string("COMPUTERNAME=") + kComputerName);
    return env;
  }
  // The scenarios test searches the stored and sent texts for these two names, so they must be
  // words that a report would not hold by chance.
  static constexpr const char* kUserName = "vqoperadorteste";
  static constexpr const char* kComputerName = "VQESTACAOTESTE";
};

#ifndef _WIN32
// The report endpoint of the test build (127.0.0.1:18443), trusted through the
// CA file the test build names.
struct ReportEndpoint {
  // Guards bodies, which the server's handler fills while a test may be reading it; a test takes
  // this lock before it looks at bodies.
  std::mutex mu;
  std::vector<std::string> bodies;
  // Members are destroyed in reverse order, so the server goes first, while mu and bodies, which
  // its handler uses, still exist.
  std::unique_ptr<testkit::HttpsServer> server;
  // Has the certificates made in the folder of the CA file and then listens on port 18443. An
  // endpoint must be built before the child starts, or the child finds neither server nor CA file.
  // If the certificates fail, the failure is recorded and server stays null.
  ReportEndpoint() {
    const std::filesystem::path ca_file = VQ_TEST_REPORT_CA_FILE;
    std::filesystem::create_directories(ca_file.parent_path());
    auto certs = testkit::MakeTestCertificates(ca_file.parent_path().string(), "report");
    if (!certs) {
      ADD_FAILURE() << certs.error().Text();
      return;
    }
    testkit::HttpServer::Options opts;
    opts.port = 18443;
    server = std::make_unique<testkit::HttpsServer>(
        [this](const testkit::ServerRequest& req) {
          {
            std::lock_guard lock(mu);
            bodies.push_back(req.body);
          }
          auto doc = base::ParseJson(req.body);
          base::JsonWriter w;
          // The receipt repeats the report's report_id and seq and adds the SHA-256 of the body as
          // it was received. A body that does not parse or lacks these members gets an empty id
          // and 0, still with status 200.
          w.BeginObject().Member("accepted", true);
          w.Member("report_id", doc && doc->Find("report_id") ? doc->Find("report_id")->string : "");
          w.Key("seq").Int(doc && doc->Find("seq") ? doc->Find("seq")->AsInt64().value_or(0) : 0);
          w.Member("sha256", base::Sha256Hex(req.body)).EndObject();
          return testkit::ServerResponse{200, {}, w.Take()};
        },
        *certs, opts);
    // Another run holding the port fails the test rather than skipping it.
    EXPECT_TRUE(server->Started()) << "127.0.0.1:18443: " << server->StartError();
  }
};
#endif

// Reads the bytes as they are, without newline translation. A file that cannot be opened gives an
// empty string, so a test that must tell missing from empty asks for existence as well.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The self-test makes one report and tries to deliver it. With the endpoint running, the report is
// received and no pending copy remains. On Windows the test starts no endpoint, so the same run
// has to end as pending, after three attempts, with its copy kept on disk.
TEST(SetupProgram, DiagnosticsSelfTest) {
#ifndef _WIN32
  ReportEndpoint endpoint;
#endif
  ProgramEnv env;
  testkit::TempDir sandbox;
  Ran r = runProgram({"--sandbox=" + sandbox.str(), "--diagnostics-self-test", "--json"}, env.vars());
  EXPECT_EQ(r.exit_code, 12) << r.out << r.err;
  // Drops the final newline before parsing; with no output the length is 0 and not a
  // wrapped-around size() - 1.
  auto doc = base::ParseJson(std::string_view(r.out).substr(0, r.out.empty() ? 0 : r.out.size() - 1));
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->Find("status")->string, "TESTE DE DIAGNÓSTICO");
  EXPECT_EQ(doc->Find("stage")->string, "support-test");
  const std::string id = doc->Find("report_id") ? doc->Find("report_id")->string : "";
  ASSERT_TRUE(id.starts_with("vq-")) << r.out;
  // The id names both files: for the id vq-1 the report is setup-vq-1.json, while the pending copy
  // looked for below is plain vq-1.json.
  EXPECT_TRUE(std::filesystem::exists(sandbox.path() / "state" / "reports" / ("setup-" + id + ".json")));
  const auto* delivery = doc->Find("diagnostic_delivery");
  ASSERT_TRUE(delivery);
  const auto pending = sandbox.path() / "state" / "reports" / "pending" / (id + ".json");
#ifndef _WIN32
  EXPECT_EQ(delivery->Find("status")->string, "received") << r.out;
  EXPECT_FALSE(std::filesystem::exists(pending));
#else
  // Another program listening on the test port would take the report: say so
  // rather than read members a delivered report does not have.
  ASSERT_EQ(delivery->Find("status")->string, "pending") << r.out;
  ASSERT_TRUE(delivery->Find("code") && delivery->Find("attempts")) << r.out;
  EXPECT_EQ(delivery->Find("code")->string, "E_REPORT_NETWORK_OR_TLS");
  EXPECT_EQ(delivery->Find("attempts")->AsInt64(), 3);
  EXPECT_TRUE(std::filesystem::exists(pending));
#endif
}

// Each scenario makes the program fail in one planned way. The document must then carry the
// expected exit code, the error code and a technical detail that shows the cause was captured.
// Afterwards the output, the stored files and, where the endpoint runs, the sent bodies are
// searched for planted secrets.
TEST(SetupProgram, SelfTestScenarios) {
#ifndef _WIN32
  ReportEndpoint endpoint;
#endif
  struct Row {
    std::string scenario;
    int exit_code;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"process", 20, "E_COMPONENT_INSTALL"},
      {"timeout", 20, "E_COMPONENT_INSTALL"},
      {"panic", 24, "E_INTERNAL_PANIC"},
      {"unknown", 20, "E_UNCLASSIFIED"},
  };
  ProgramEnv env;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scenario);
    // A new sandbox for each row, so that the recursive search below reads the files of this
    // scenario and no others.
    testkit::TempDir sandbox;
    Ran r = runProgram({"--sandbox=" + sandbox.str(), "--diagnostics-self-test",
                        "--diagnostics-test-case=" + row.scenario, "--json"},
                       env.vars());
    EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
    auto doc = base::ParseJson(std::string_view(r.out).substr(0, r.out.empty() ? 0 : r.out.size() - 1));
    ASSERT_TRUE(doc) << r.out;
    EXPECT_TRUE(doc->Find("message")->string.starts_with(row.code)) << doc->Find("message")->string;
    const auto* details = doc->Find("technical_details");
    ASSERT_TRUE(details && details->IsArray());
    // Set by the branch of the row's scenario. The proof differs: a process that ended with 42 and
    // whose stderr was kept, a timed_out mark, a stack that is not empty, or cause_known being
    // false.
    bool found = false;
    for (const auto& d : details->items) {
      const auto* proc = d.Find("process");
      if (row.scenario == "process" && proc && proc->Find("exit_code") && proc->Find("exit_code")->AsInt64() == 42) {
        found = proc->Find("stderr") && proc->Find("stderr")->string.find("Synthetic component") != std::string::npos;
      }
      if (row.scenario == "timeout" && proc && proc->Find("timed_out")->boolean) found = true;
      if (row.scenario == "panic" && d.Find("code")->string == "E_INTERNAL_PANIC") {
        found = d.Find("stack") && !d.Find("stack")->string.empty();
      }
      if (row.scenario == "unknown" && d.Find("code")->string == "E_UNCLASSIFIED") {
        found = !d.Find("cause_known")->boolean;
      }
    }
    EXPECT_TRUE(found) << r.out;
    // Nothing the run stored or sent holds the synthetic secrets or who ran it.
    std::vector<std::string> texts = {r.out};
    for (const auto& e : std::filesystem::recursive_directory_iterator(sandbox.path())) {
      if (e.is_regular_file()) texts.push_back(readFile(e.path()));
    }
#ifndef _WIN32
    {
      // The endpoint serves the whole table, so bodies still holds those of earlier rows, and they
      // are searched again here. The lock covers the copy alone; the search works on texts.
      std::lock_guard lock(endpoint.mu);
      texts.insert(texts.end(), endpoint.bodies.begin(), endpoint.bodies.end());
    }
#endif
    for (const auto& t : texts) {
      for (std::string_view secret : {"vqSynth0TestKey", "vqsynthtok", "cliente.sintetico", "vq-sintetico",
                                      "Projeto-Privado", ProgramEnv::kUserName, ProgramEnv::kComputerName}) {
        EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t.substr(0, 400);
      }
    }
  }
#ifndef _WIN32
  std::lock_guard lock(endpoint.mu);
  // A lower bound, because the handler stores one body for each request and a repeated send would
  // count twice. With four rows at least four bodies are needed.
  EXPECT_GE(endpoint.bodies.size(), rows.size()) << "every scenario's report was sent";
#endif
}

// The one JSON line of a run, parsed.
base::JsonValue resultDocument(const Ran& r) {
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  // The values' raw texts point into r.out, which outlives the returned copy.
  auto doc = base::ParseJson(std::string_view(r.out).substr(0, r.out.empty() ? 0 : r.out.size() - 1));
  EXPECT_TRUE(doc) << r.out;
  // Output that does not parse gives an empty value, so memberText returns empty strings and the
  // calling test goes on to its own checks.
  return doc ? *doc : base::JsonValue{};
}

// An absent member and an empty text both read as the empty string; a test that must tell them
// apart calls Find itself.
std::string memberText(const base::JsonValue& doc, std::string_view name) {
  const base::JsonValue* v = doc.Find(name);
  return v ? v->string : "";
}

TEST(SetupProgram, SandboxDiagnosisTouchesNothing) {
  ProgramEnv env;
  testkit::TempDir root;
  // The folder is named here but not made, so its absence after the run shows that the diagnosis
  // did not create it.
  const std::string sandbox = root.File("S");
  Ran r = runProgram({"--sandbox=" + sandbox, "--diagnose", "--json"}, env.vars());
  EXPECT_EQ(r.exit_code, 12) << r.out << r.err;
  base::JsonValue doc = resultDocument(r);
  EXPECT_EQ(memberText(doc, "status"), "NÃO CONCLUÍDO");
  EXPECT_EQ(memberText(doc, "message"), "Sandbox não consulta nem modifica a instalação principal.");
  EXPECT_EQ(memberText(doc, "client"), "sandbox");
  EXPECT_FALSE(std::filesystem::exists(sandbox)) << "a diagnosis writes nothing";
}

TEST(SetupProgram, SandboxOnTheRealCodexHomeIsRefused) {
  ProgramEnv env;
  // The path is built from ActualProfile so that it names the profile this test itself runs under,
  // where a real Codex home may lie.
  auto profile = ActualProfile();
  ASSERT_TRUE(profile) << profile.error().Text();
  const std::string home = NativePathRules().Join(*profile, ".codex");
  // Taken before the run, since some machines have this folder and others do not. The test asks
  // that its existence is unchanged, not that it is absent.
  const bool existed = std::filesystem::exists(std::filesystem::path(home));
  Ran r = runProgram({"--sandbox=" + home, "--json"}, env.vars());
  EXPECT_EQ(r.exit_code, 23) << r.out << r.err;
  base::JsonValue doc = resultDocument(r);
  EXPECT_EQ(memberText(doc, "message"), "E_SANDBOX: caminho sobrepõe o perfil Codex principal");
  EXPECT_EQ(std::filesystem::exists(std::filesystem::path(home)), existed) << "the real home is left alone";
}

TEST(SetupProgram, SandboxShortKeyLineIsRefusedBeforeAnything) {
  ProgramEnv env;
  testkit::TempDir root;
  const std::string sandbox = root.File("S");
  // Eleven digits and the newline. The characters themselves are acceptable in a key, so the
  // refusal comes from the length.
  Ran r = runProgram({"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json"}, env.vars(),
                     std::string("12345678901\n"));
  EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
  base::JsonValue doc = resultDocument(r);
  EXPECT_EQ(memberText(doc, "message"), "E_KEY_FORMAT: chave vazia ou inválida — nada foi configurado.");
  EXPECT_EQ(memberText(doc, "stage"), "preflight");
  // With no profile folder, the key was evidently checked before the sandbox was laid out.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sandbox) / "profile"));
}

TEST(SetupProgram, SandboxHomeHeldElsewhereIsBusy) {
  ProgramEnv env;
  testkit::TempDir root;
  const std::string sandbox = root.File("S");
  const PathRules paths = NativePathRules();
  // Holds the very lock the child will ask for: the Codex home inside the sandbox,
  // S/profile/.codex. It is joined with the native path rules, so that both sides name the same
  // folder.
  auto held = platform::AcquireLock(paths.Join(paths.Join(sandbox, "profile"), ".codex"));
  ASSERT_TRUE(held) << held.error().Text();
  Ran r = runProgram({"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json"}, env.vars(),
                     std::string("vq-key-0123456789abcdef\n"));
  EXPECT_EQ(r.exit_code, 22) << r.out << r.err;
  base::JsonValue doc = resultDocument(r);
  EXPECT_EQ(memberText(doc, "message"), "E_BUSY: outra instalacao esta usando este perfil");
  // The report is written all the same: a busy profile stops the installation, not the account of
  // the run.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(sandbox) / "relatorio.json"));
  // Closed after the run, as an earlier release would let the child through. The returned value is
  // an error, so false means that closing succeeded.
  EXPECT_FALSE((*held)->Close());
}

#ifdef _WIN32
// Every Wine process reads elevated: an automated start is refused before
// anything is read, and a relaunched copy that is still elevated stops.
TEST(SetupProgram, ElevatedStartUnderWine) {
  ProgramEnv env;
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // The second row carries a handoff token, as a relaunched copy does. Being still elevated, it
  // has to stop with a code of its own and not try another relaunch.
  for (const Row& row : std::vector<Row>{
           {{"--json"},
            "E_ELEVATED: a automação deve executar no usuário normal do Codex, sem elevação; nenhuma chave foi lida "
            "nem configuração alterada"},
           {{"--json", "--user-handoff=0123456789abcdef0123456789abcdef"},
            "E_ADMIN_HANDOFF: o Windows manteve o aplicativo elevado; abra o instalador normalmente"},
       }) {
    SCOPED_TRACE(row.args.back());
    Ran r = runProgram(row.args, env.vars());
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    base::JsonValue doc = resultDocument(r);
    EXPECT_EQ(memberText(doc, "message"), row.message);
    EXPECT_EQ(memberText(doc, "stage"), "preflight");
  }
  // A diagnosis runs in place, elevated: neither refused nor relaunched.
  Ran r = runProgram({"--diagnose", "--json"}, env.vars());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one JSON line: " << r.out << r.err;
  base::JsonValue doc = resultDocument(r);
  EXPECT_FALSE(memberText(doc, "message").starts_with("E_ELEVATED")) << r.out;
  EXPECT_FALSE(memberText(doc, "message").starts_with("E_ADMIN")) << r.out;
  const base::JsonValue* events = doc.Find("progress_events");
  ASSERT_TRUE(events && !events->items.empty()) << r.out;
  // A first progress line of [2/7] shows that the diagnosis got past the point where the two rows
  // above stopped and went on to its work.
  EXPECT_TRUE(events->items.front().string.starts_with("[2/7]")) << r.out;
}
#endif

#ifdef _WIN32
// An npm installation of the client under `prefix` (the fake as its
// platform executable) and the codex.cmd shim that names it.
void installNpmClient(const std::string& prefix, std::string_view script) {
  namespace fs = std::filesystem;
  const fs::path root = fs::u8path(prefix);
  const fs::path package = root / "node_modules" / "@openai" / "codex";
  fs::create_directories(package / "bin");
  // %~dp0 expands to the folder of the shim itself, so the shim finds codex.js wherever prefix
  // lies.
  std::ofstream(root / "codex.cmd", std::ios::binary) << "@\"%~dp0\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\r\n";
  std::ofstream(package / "package.json", std::ios::binary) << R"({"name":"@openai/codex","bin":{"codex":"bin/codex.js"}})";
  std::ofstream(package / "bin" / "codex.js", std::ios::binary) << "// codex\n";
  // The text files above describe the package; the executable placed here is the fake client, and
  // script decides what it answers.
  testkit::InstallFakeCodex(prefix + "\\node_modules\\@openai\\codex\\vendor\\x86_64-pc-windows-msvc\\codex", script);
}

// An installed CLI on PATH whose first start outlasts the version query's
// first limit is asked once more; one that never answers is found but
// unverified, never taken for none. The diagnosis shows what discovery
// found. (The test build takes shorter limits from the environment; the
// client sleeps well past them. Wine has no package query, so without a
// complete command-line client discovery cannot rule a Desktop out: an npm
// client that answers stands beside the one that does not.)
TEST(SetupProgram, ASlowInstalledClientIsFoundUnderWine) {
  struct Row {
    const char* name;
    const char* limits;
    int sleep_ms;
    bool answers;
  };
  // The limits are those of the first and second query, in milliseconds. In the first row the
  // client sleeps 4000: past 1000 but well within 60000, so the second query is answered. In the
  // second row its 60000 outlasts both 1000 and 2000.
  for (const Row& row : {Row{"answers on the second try", "1000,60000", 4000, true},
                         Row{"never answers", "1000,2000", 60000, false}}) {
    SCOPED_TRACE(row.name);
    ProgramEnv env;
    testkit::TempDir root;
    testkit::InstallFakeCodex(root.File("bin"),
                              R"({"version":"codex-cli 0.161.0\n","sleep_ms":)" + std::to_string(row.sleep_ms) + "}");
    std::vector<std::string> vars;
    std::string path;
    for (std::string& e : env.vars()) {
      // PATH is taken out under whatever case it is written in and put back once below. Two
      // entries that differ in case alone would leave it open which of them the child reads.
      if (base::ToUpperAscii(e.substr(0, e.find('='))) == "PATH") {
        path = e.substr(e.find('=') + 1);
      } else {
        vars.push_back(std::move(e));
      }
    }
    // Additions go in front. With the npm client the order becomes npm, bin, then the old path, so
    // the client that answers stands before the one that does not.
    path = root.File("bin") + ";" + path;
    if (!row.answers) {
      installNpmClient(root.File("npm"), R"({"version":"codex-cli 0.170.0\n"})");
      path = root.File("npm") + ";" + path;
    }
    vars.push_back("PATH=" + path);
    vars.push_back(std::string("VQ_TEST_CLI_VERSION_LIMITS=") + row.limits);
    Ran r = runProgram({"--diagnose", "--json"}, vars);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    base::JsonValue doc = resultDocument(r);
    const base::JsonValue* host = doc.Find("host");
    ASSERT_TRUE(host) << r.out;
    auto text = [host](const char* key) {
      const base::JsonValue* v = host->Find(key);
      return v ? v->string : std::string();
    };
    // A client that answers fills the cli members, and there is no unverified_cli. A silent one is
    // named under unverified_cli, while the npm client fills the cli members.
    if (row.answers) {
      EXPECT_TRUE(text("cli").ends_with("\\bin\\codex.exe")) << r.out;
      EXPECT_EQ(text("cli_version"), "0.161.0") << r.out;
      EXPECT_EQ(text("cli_source"), "path") << r.out;
      EXPECT_FALSE(host->Find("unverified_cli")) << r.out;
    } else {
      EXPECT_EQ(text("cli_version"), "0.170.0") << r.out;
      EXPECT_EQ(text("cli_source"), "npm-custom") << r.out;
      EXPECT_TRUE(text("unverified_cli").ends_with("\\bin\\codex.exe")) << r.out;
      EXPECT_EQ(text("unverified_cli_source"), "path") << r.out;
    }
    // Each query of the client was logged by the fake: the first ran out.
    size_t runs = 0;
    for (const auto& line : testkit::FakeCodexLog(root.File("bin"))) {
      if (line.find(R"(,"--version"]})") != std::string::npos) ++runs;
    }
    // Two in both rows: the query that ran out of time and one more, whether or not that one is
    // answered. The npm client keeps its log elsewhere and is not counted.
    EXPECT_EQ(runs, 2u);
  }
}
#endif

// A key the embedded slot accepts.
constexpr const char* kCustomerKey = "vqk-live-0123456789abcdef0123456789abcdef";

// Reads the sandbox text as UTF-8 and joins the parts with the platform's own separator.
std::filesystem::path sandboxFile(const std::string& sandbox, std::initializer_list<const char*> parts) {
  std::filesystem::path p = std::filesystem::u8path(sandbox);
  for (const char* part : parts) p /= part;
  return p;
}

// A prefix is enough, as the wording after it may change. Without a progress_events member the
// answer is false, so a negative check should stand beside a positive one.
bool progressHas(const base::JsonValue& doc, std::string_view prefix) {
  const base::JsonValue* events = doc.Find("progress_events");
  if (!events) return false;
  for (const auto& e : events->items) {
    if (e.string.starts_with(prefix)) return true;
  }
  return false;
}

// One sandbox through its whole life: an install with the key from standard input, then a removal
// that is given no key. Both runs end with 12, the code of sandbox runs, so the status text is
// what tells them apart.
TEST(SetupProgram, SandboxOfflineInstallThenUninstall) {
  ProgramEnv env;
  testkit::TempDir root;
  const std::string sandbox = root.File("S");
  Ran r = runProgram({"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json"}, env.vars(),
                     std::string(kCustomerKey) + "\n");
  EXPECT_EQ(r.exit_code, 12) << r.out << r.err;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one JSON line";
  base::JsonValue doc = resultDocument(r);
  EXPECT_EQ(memberText(doc, "status"), "SANDBOX CONFIGURADA");
  EXPECT_EQ(memberText(doc, "stage"), "configuration");
  EXPECT_EQ(memberText(doc, "message"),
            "Arquivos e ambiente simulados foram verificados; isto não é instalação na máquina principal.");
  ASSERT_TRUE(doc.Find("installation_complete"));
  EXPECT_TRUE(doc.Find("installation_complete")->boolean);
  ASSERT_TRUE(doc.Find("catalog_compatibility"));
  EXPECT_EQ(memberText(*doc.Find("catalog_compatibility"), "mode"), "url");
  // The offline run ends before step 6. The check for [5/7] beside it shows that the list is
  // really there, since progressHas is also false without one.
  EXPECT_FALSE(progressHas(doc, "[6/7]"));
  EXPECT_TRUE(progressHas(doc, "[5/7]"));

  const std::string config = readFile(sandboxFile(sandbox, {"profile", ".codex", "config.toml"}));
  EXPECT_NE(config.find("model_provider = \"veltrasquimore\""), std::string::npos) << config;
  // In a sandbox, environment.json takes the place of the user's environment variables, so the key
  // and the gateway address are looked up there.
  auto vars = base::ParseJson(readFile(sandboxFile(sandbox, {"environment.json"})));
  ASSERT_TRUE(vars);
  EXPECT_EQ(memberText(*vars, "OPENAI_API_KEY"), kCustomerKey);
  EXPECT_EQ(memberText(*vars, "OPENAI_BASE_URL"), build::kGatewayBaseURL);
  auto report = base::ParseJson(readFile(sandboxFile(sandbox, {"relatorio.json"})));
  ASSERT_TRUE(report);
  EXPECT_EQ(memberText(*report, "status"), "SANDBOX CONFIGURADA");
  ASSERT_TRUE(report->Find("diagnostic_delivery"));
  // With --offline this report is not sent, and its delivery status says disabled, not pending.
  EXPECT_EQ(memberText(*report->Find("diagnostic_delivery"), "status"), "disabled");
  EXPECT_EQ(r.out.find(kCustomerKey), std::string::npos) << "the key never reaches the document";

  Ran u = runProgram({"--sandbox=" + sandbox, "--uninstall", "--json"}, env.vars());
  EXPECT_EQ(u.exit_code, 12) << u.out << u.err;
  base::JsonValue removed = resultDocument(u);
  EXPECT_EQ(memberText(removed, "status"), "SANDBOX REMOVIDA");
  EXPECT_EQ(memberText(removed, "stage"), "uninstall");
  // Neither run names a client, so no chats were moved and the removal has no migration to tell
  // of.
  EXPECT_FALSE(removed.Find("thread_migration"));
  ASSERT_TRUE(removed.Find("removal"));
  EXPECT_TRUE(removed.Find("removal")->Find("complete")->boolean);
  auto after = base::ParseJson(readFile(sandboxFile(sandbox, {"environment.json"})));
  ASSERT_TRUE(after);
  // The file itself remains; the removal takes the variable out of it.
  EXPECT_FALSE(after->Find("OPENAI_API_KEY")) << readFile(sandboxFile(sandbox, {"environment.json"}));
}

// The screen of a sandbox install when standard output is a file: the plain
// banner, no escape codes, no pause; with details also the report path.
TEST(SetupProgram, SandboxScreenWhenRedirected) {
  ProgramEnv env;
  const std::string head =
      "\n  >_ veltrasquimore\n     Configuração do Codex\n\n  Vamos desbloquear seu Codex.  0.1.0-rc24.28\n";
  struct Row {
    std::string name;
    std::vector<std::string> extra;
    std::vector<std::string> shown, hidden;
  };
  // The texts of shown must appear in their order, those of hidden nowhere. With --details the
  // one-sentence summary gives way to the stage, the message, the detail and the report's id.
  const std::vector<Row> rows = {
      {"plain",
       {},
       {"\nSANDBOX CONFIGURADA\nExecução isolada. Consulte o relatório para as verificações realizadas.\n"},
       {"Etapa:", "Protocolo:", "Diagnóstico para o suporte:", "Detalhe:"}},
      {"details",
       {"--details"},
       {"\nSANDBOX CONFIGURADA\nEtapa: configuration\n"
        "Arquivos e ambiente simulados foram verificados; isto não é instalação na máquina principal.\n",
        "\nDetalhe: Modo offline de laboratório: nenhuma prova de rede foi feita.\nProtocolo: vq-"},
       {"Execução isolada."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir root;
    const std::string sandbox = root.File("S");
    std::vector<std::string> args = {"--sandbox=" + sandbox, "--offline", "--key-stdin"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    Ran r = runProgram(args, env.vars(), std::string(kCustomerKey) + "\n");
    EXPECT_EQ(r.exit_code, 12) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(head)) << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Pressione Enter"), std::string::npos) << r.out;
    // Each search starts behind the previous match, which enforces the order. A text that is
    // missing leaves at unchanged, so the next one is still looked for.
    size_t at = 0;
    for (const std::string& text : row.shown) {
      const size_t found = r.out.find(text, at);
      EXPECT_NE(found, std::string::npos) << text << " in order in " << r.out;
      if (found != std::string::npos) at = found + text.size();
    }
    for (const std::string& text : row.hidden) EXPECT_EQ(r.out.find(text), std::string::npos) << text;
    const std::string report = NativePathRules().Join(sandbox, "relatorio.json");
    // Compares two truth values: the report path has to be on the screen with --details and must
    // be absent without it.
    EXPECT_EQ(r.out.find("Diagnóstico para o suporte: " + report + "\n") != std::string::npos,
              row.name == "details")
        << r.out;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(report)));
  }
}

// Child modes are recognised by their exact argument lists only; near misses
// are options, and unknown ones.
TEST(SetupProgram, ChildModeLookalikesAreRefusedOptions) {
  ProgramEnv env;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--desktop-activate", "x"}, {"--diagnostics-test-child"}, {"--bootstrap-guardian", "x"}}) {
    SCOPED_TRACE(args.front() + " " + std::to_string(args.size()));
    // The input is given but empty, so a program that took one of these as a mode and read its
    // input would meet the end at once.
    Ran r = runProgram(args, env.vars(), std::string());
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_NE(r.out.find("E_ARGUMENT: opções inválidas; execute --help"), std::string::npos) << r.out;
  }
}

TEST(SetupProgram, SandboxFaultPointStopsTheTransaction) {
  ProgramEnv env;
  testkit::TempDir root;
  const std::string sandbox = root.File("S");
  // The "auth" point lies on the migration of a stored API-key login.
  root.Write("S/profile/.codex/auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-old-user-key-123456"})");
  Ran r = runProgram({"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json", "--fault=auth"}, env.vars(),
                     std::string(kCustomerKey) + "\n");
  // 24 and not 20, because the stop comes after the transaction has begun and leaves something to
  // recover.
  EXPECT_EQ(r.exit_code, 24) << r.out << r.err;
  base::JsonValue doc = resultDocument(r);
  EXPECT_EQ(memberText(doc, "status"), "NÃO CONCLUÍDO");
  EXPECT_EQ(memberText(doc, "stage"), "configuration");
  EXPECT_EQ(memberText(doc, "message"), "E_TEST_INTERRUPTION: auth");
  // A failed document still has this member, with the value false.
  EXPECT_FALSE(doc.Find("installation_complete")->boolean);
}

// Makes two copies of the built program with the key slot overwritten, one with a good slot and
// one with a changed bit. The good copy must install with the key it carries; the other must be
// refused before environment.json exists.
TEST(SetupProgram, StampedCopyInstallsWithItsKey) {
  ProgramEnv env;
  testkit::TempDir root;
  const std::string program = readFile(std::filesystem::u8path(VQ_SETUP_EXE));
  const std::string empty = embeddedkey::emptySlot();
  // The slot is found by its begin marker, taken from emptySlot() so that the test follows its
  // definition. The result is the slot's offset in the program file.
  const size_t at = program.find(empty.substr(0, embeddedkey::kBeginMarkerBytes));
  ASSERT_NE(at, std::string::npos);
  auto stamped = embeddedkey::encode(kCustomerKey);
  ASSERT_TRUE(stamped);
  const std::string ext = std::filesystem::u8path(VQ_SETUP_EXE).extension().string();
  auto copyWith = [&](const std::string& slot, const std::string& name) {
    std::string copy = program;
    // The replacement has to be kSlotBytes long as well, or everything behind the slot in the
    // executable would shift.
    copy.replace(at, embeddedkey::kSlotBytes, slot);
    const std::string path = root.Write(name + ext, copy);
    // On POSIX a newly written file has no execute permission, and the copy could not be started
    // without this.
    std::filesystem::permissions(std::filesystem::u8path(path), std::filesystem::perms::owner_all);
    return path;
  };
  auto runCopy = [&](const std::string& exe, const std::string& sandbox) {
    Ran r;
    base::Command cmd;
    cmd.path = exe;
    cmd.args = {"--sandbox=" + sandbox, "--offline", "--json"};
    cmd.env = env.vars();
    // Empty input and no --key-stdin among the arguments: the slot is the one source of a key in
    // these runs.
    cmd.stdin_data = std::string();
    cmd.stdout_sink = base::CollectInto(&r.out, 1 << 20);
    cmd.stderr_sink = base::CollectInto(&r.err, 1 << 20);
    cmd.timeout = std::chrono::seconds(120);
    base::ProcessResult pr = base::RunProcess(base::Context::Background(), cmd);
    EXPECT_TRUE(pr.started) << pr.error.Text();
    r.exit_code = pr.exit_code;
    return r;
  };
  const std::string good = root.File("good");
  Ran ok = runCopy(copyWith(*stamped, "stamped"), good);
  EXPECT_EQ(ok.exit_code, 12) << ok.out << ok.err;
  auto vars = base::ParseJson(readFile(sandboxFile(good, {"environment.json"})));
  ASSERT_TRUE(vars);
  EXPECT_EQ(memberText(*vars, "OPENAI_API_KEY"), kCustomerKey);

  std::string damaged = *stamped;
  // Flips the lowest bit of the eleventh byte after the begin marker. The marker stays whole, so
  // the slot is still recognised and the damage has to be noticed in its content.
  damaged[embeddedkey::kBeginMarkerBytes + 10] ^= 1;
  const std::string bad = root.File("bad");
  Ran refused = runCopy(copyWith(damaged, "damaged"), bad);
  EXPECT_EQ(refused.exit_code, 20) << refused.out << refused.err;
  EXPECT_TRUE(memberText(resultDocument(refused), "message").starts_with("E_EMBEDDED_KEY")) << refused.out;
  EXPECT_FALSE(std::filesystem::exists(sandboxFile(bad, {"environment.json"})));
}


// A gateway at the built-in address whose error replies echo the key it was
// sent: base64-encoded, split in two, and as two halves in other members.
class EchoingGateway {
 public:
  // Listens on port 18443. On POSIX the HTTPS server does so itself. On Windows a plain HTTP
  // server runs on a port of its own, and a TLS front on 18443 is given that port. The handler
  // captures this, so the object has to outlive its server.
  explicit EchoingGateway(int status) : status_(status) {
    testkit::HttpHandler handler = [this](const testkit::ServerRequest& req) { return answer(req); };
#ifndef _WIN32
    const std::filesystem::path ca_file = VQ_TEST_CA_FILE;  // what the gateway client of the test build trusts
    std::filesystem::create_directories(ca_file.parent_path());
    auto certs = testkit::MakeTestCertificates(ca_file.parent_path().string(), "gateway");
    if (!certs) {
      ADD_FAILURE() << certs.error().Text();
      return;
    }
    testkit::HttpServer::Options opts;
    opts.port = 18443;
    server_ = std::make_unique<testkit::HttpsServer>(handler, *certs, opts);
    EXPECT_TRUE(server_->Started()) << "127.0.0.1:18443: " << server_->StartError();
#else
    server_ = std::make_unique<testkit::HttpServer>(handler);
    front_ = std::make_unique<testkit::WineTlsFront>(18443, server_->Port());
    EXPECT_TRUE(front_->Started()) << front_->StartError();
#endif
  }
  size_t Probes() const { return probes_.load(); }

 private:
  testkit::ServerResponse answer(const testkit::ServerRequest& req) {
    // Other paths get a 404 and are not counted, so Probes() tells how often the key was tried on
    // a path ending in /responses.
    if (!req.path.ends_with("/responses")) return {404, {}, ""};
    ++probes_;
    const std::string key = req.Header("X-Proxy-Key");
    // For a key of 41 characters, such as kCustomerKey, the halves are 20 and 21 long. The test
    // below cuts the key in the same way; if the two differed, it would search for pieces that
    // were never sent.
    const std::string first = key.substr(0, key.size() / 2), second = key.substr(key.size() / 2);
    base::JsonWriter w;
    w.BeginObject().Key("error").BeginObject();
    // The message holds the key in base64 and then its halves with a newline between them; type
    // and code hold one half each. Replacing the key where it stands in one piece would find none
    // of these.
    w.Member("message", "chave " + base::Base64Encode(key) + " recebida: " + first + "\n" + second);
    w.Member("type", first).Member("code", second).EndObject().EndObject();
    // Retry-After 0 asks a client that tries again not to wait, which keeps the 500 runs short.
    return {status_, {{"Content-Type", "application/json"}, {"Retry-After", "0"}}, w.Take()};
  }

  int status_;
  // Raised by the server's handler and read by the test while the server is still running, hence
  // atomic.
  std::atomic<size_t> probes_{0};
  std::unique_ptr<testkit::HttpServer> server_;
#ifdef _WIN32
  // Declared after server_ and so destroyed before it; the front goes while the server it leads to
  // still exists.
  std::unique_ptr<testkit::WineTlsFront> front_;
#endif
};

TEST(SetupProgram, AnEchoingGatewayLeavesNoFormOfTheKey) {
  ProgramEnv env;
  const std::string key = kCustomerKey;
  std::string url = base::Base64Encode(key);
  // The URL form of base64 writes - for + and _ for /. If the encoding holds neither character,
  // url equals the plain form and is merely searched for twice.
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  const std::vector<std::string> forms = {key, base::Base64Encode(key), url, key.substr(0, key.size() / 2),
                                          key.substr(key.size() / 2)};
  // 401 turns the key away and 500 is a failure of the gateway itself. Both replies echo the key,
  // and both must end with 20 and without a trace of it.
  for (int status : {401, 500}) {
    EchoingGateway gateway(status);
    for (bool json : {true, false}) {
      SCOPED_TRACE(std::to_string(status) + (json ? " --json" : " screen"));
      testkit::TempDir root;
      const std::string sandbox = root.File("S");
      std::vector<std::string> args = {"--sandbox=" + sandbox, "--key-stdin", "--details"};
      if (json) args.push_back("--json");
      // One gateway serves both the --json and the screen run, so the count is taken anew before
      // each. A run that did not ask the gateway would have no echo to remove and would prove
      // nothing.
      const size_t before = gateway.Probes();
      Ran r = runProgram(args, env.vars(), key + "\n");
      EXPECT_GT(gateway.Probes(), before) << "the key was proven against the gateway";
      EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
      EXPECT_NE(r.out.find("HTTP " + std::to_string(status)), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("[REDACTED]"), std::string::npos) << "the echo reached the output, scrubbed: " << r.out;
      // The screen or document, the progress lines and every file of the run:
      // its report and the pending copy for support among them.
      std::vector<std::pair<std::string, std::string>> texts = {{"stdout", r.out}, {"stderr", r.err}};
      int reports = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::u8path(sandbox))) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        // The condition adds 0 or 1 for each file. The count shows that the search below had both
        // the report and its pending copy among its texts.
        reports += name.starts_with("setup-vq-") || e.path().parent_path().filename() == "pending";
        texts.emplace_back(e.path().string(), readFile(e.path()));
      }
      EXPECT_EQ(reports, 2) << "the run's report and its pending copy";
      for (const auto& [where, text] : texts) {
        for (const std::string& form : forms) {
          EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << where << ": " << text.substr(0, 2000);
        }
      }
    }
  }
}

// With a test engine the offline run also moves the (here absent) chats and
// reconciles the models through the client, then ends before verification.
TEST(SetupProgram, SandboxOfflineInstallWithATestEngine) {
  ProgramEnv env;
  testkit::TempDir root;
  // The empty script sets no special behaviour for the fake client.
  const std::string engine = testkit::InstallFakeCodex(root.File("engine"), "{}");
  const std::string sandbox = root.File("S");
  Ran r = runProgram({"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json", "--codex-exe=" + engine},
                     env.vars(), std::string(kCustomerKey) + "\n");
  EXPECT_EQ(r.exit_code, 12) << r.out << r.err;
  base::JsonValue doc = resultDocument(r);
  EXPECT_EQ(memberText(doc, "status"), "SANDBOX CONFIGURADA");
  // Without a client the offline run ended at the stage configuration; here it got as far as the
  // models, since there is a client to ask.
  EXPECT_EQ(memberText(doc, "stage"), "model-selection");
  ASSERT_TRUE(doc.Find("thread_migration")) << r.out;
  EXPECT_TRUE(doc.Find("thread_migration")->Find("complete")->boolean);
  ASSERT_TRUE(doc.Find("model_selection"));
  ASSERT_TRUE(doc.Find("project_models"));
  EXPECT_TRUE(progressHas(doc, "Preparando suas conversas"));
  EXPECT_FALSE(progressHas(doc, "[6/7]"));
}


// The whole sandbox workflow under a folder outside ASCII, as a Brazilian or
// Japanese profile is: install (two chats to move and an unfinished one-chat
// transaction to finish), repair with the configured key, uninstall (the chats
// move back). Every file is where the UTF-8 path says; nothing lands in a
// folder named by another code page.
namespace unicode {

// Pads the number to twelve digits: chatID(1) ends in 000000000001. The result has 36 characters,
// which buf holds together with the terminator.
std::string chatID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "01000000-0000-4000-8000-%012d", i);
  return buf;
}

// The first line of a rollout file, naming the chat and its provider. The workflow test hashes
// this text for its journal, so each byte counts, the newline included.
std::string header(std::string_view id, std::string_view provider) {
  return R"({"type":"session_meta","payload":{"id":")" + std::string(id) + R"(","model_provider":")" +
         std::string(provider) + "\"}}\n";
}

// Opens and closes the database in each call, so that the test holds no connection while the child
// runs. A failed ASSERT leaves this helper alone; the calling test goes on.
void sql(const std::string& file, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

// Returns the first column of each row, each followed by a newline, with NULL written out for a
// null. A database that cannot be opened gives "(no database)", and a statement that does not
// compile gives an empty string.
std::string query(const std::string& file, const std::string& text) {
  sqlite3* db = nullptr;
  // SQLite usually hands out a handle even when opening fails, so it is closed on this path too.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "(no database)";
  }
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      // Copied at once, because the text SQLite returns is valid only until the next step.
      out += std::string(t ? reinterpret_cast<const char*>(t) : "NULL") + "\n";
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Makes the parent folders first and replaces an existing file. The bytes are written as given, so
// their hash can be worked out from the same string.
void write(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(base::FsPath(path).parent_path());
  std::ofstream out(base::FsPath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const std::string& path) { return readFile(base::FsPath(path)); }

// symlink_status does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(base::FsPath(path), ec));
}

// The history indexes the client keeps, from the history tests' schemas.
std::string schema(std::string_view name) {
  // The path is relative to the working directory, so the tests must be started two levels below
  // the folder that holds internal. From elsewhere the schema reads as empty, and the inserts
  // after it fail.
  return readFile(base::FsPath("../../internal/probe/testdata/" + std::string(name)));
}

}  // namespace unicode

TEST(SetupProgram, SandboxWorkflowUnderAProfilePathOutsideASCII) {
  using namespace unicode;
  ProgramEnv env;
  testkit::TempDir root;
  const PathRules paths = NativePathRules();
  const std::string top = paths.Join(root.str(), "Usuários");
  const std::string sandbox = paths.Join(paths.Join(paths.Join(top, "joão"), "ユーザー文書"), "vq");
  const std::string home = paths.Join(paths.Join(sandbox, "profile"), ".codex");
  const std::string engine = testkit::InstallFakeCodex(paths.Join(root.str(), "engine"), "{}");

  // Two chats on "openai" and a third whose move a killed run left half done.
  const std::string state = paths.Join(home, "state_5.sqlite");
  const std::string hist = paths.Join(home, "thread_history_1.sqlite");
  std::filesystem::create_directories(base::FsPath(home));
  // SQLite stores the WAL mode in the database file, so it still holds when the child opens it.
  sql(state, "PRAGMA journal_mode=WAL;" + schema("state_5.schema.sql"));
  // The schema text lacks this column. Should it be added there, this ALTER has to go, as SQLite
  // refuses a column that exists.
  sql(hist, "PRAGMA journal_mode=WAL;" + schema("thread_history_1.schema.sql") +
                "ALTER TABLE thread_history_projection_state ADD COLUMN items_revision_byte_offset INTEGER;");
  std::vector<std::string> rollouts;
  // Chats 1 and 2 are left for the install to move; chat 3 gets its half-done transaction below.
  for (int i = 1; i <= 3; ++i) {
    const std::string id = chatID(i);
    rollouts.push_back(paths.Join(paths.Join(home, "sessions"), "rollout-" + id + ".jsonl"));
    write(rollouts.back(), header(id, "openai"));
    // The provider now stands in two places, the rollout's header and this row, and a move has to
    // change both. The row names its rollout by the full path, which here lies outside ASCII.
    sql(state, "INSERT INTO threads(id,rollout_path,created_at,updated_at,source,model_provider,cwd,title,"
               "sandbox_policy,approval_mode,archived,history_mode,name) VALUES('" + id + "','" + rollouts.back() +
               "',1,1,'exec','openai','/w','','{}','never',0,'paginated','')");
  }
  const std::string journal = paths.Join(paths.Join(paths.Join(home, "backups"), "veltrasquimore"), "history-v1");
  {
    const std::string id = chatID(3);
    const std::string before = header(id, "openai"), after = header(id, "veltrasquimore");
    // The journal entry of a move that had not yet reached the file: the rollout still holds the
    // text of before, which OldHash matches. Rel is quoted as JSON, since on Windows it contains a
    // backslash.
    const std::string doc = "{\"ID\":\"" + id + "\",\"From\":\"openai\",\"To\":\"veltrasquimore\",\"Dir\":\"backup-7\","
                            "\"Rel\":" + base::JsonQuote(paths.Join("sessions", "rollout-" + id + ".jsonl")) +
                            ",\"OldHash\":\"" + safeio::Hash(before) + "\",\"NewHash\":\"" + safeio::Hash(after) +
                            "\",\"HeaderFrom\":\"openai\",\"HeaderTo\":\"veltrasquimore\",\"Old\":{\"Turns\":null,"
                            "\"Cursor\":null},\"New\":{\"Turns\":null,\"Cursor\":null},\"Remove\":false}";
    // pending.json marks the transaction as open. The folder named in Dir holds the same entry
    // with the text before and after, which is what the recovery has to work with.
    write(paths.Join(journal, "pending.json"), doc);
    write(paths.Join(paths.Join(journal, "backup-7"), "metadata.json"), doc);
    write(paths.Join(paths.Join(journal, "backup-7"), "original"), before);
    write(paths.Join(paths.Join(journal, "backup-7"), "candidate"), after);
  }

  Ran r = runProgram({"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json", "--codex-exe=" + engine},
                     env.vars(), std::string(kCustomerKey) + "\n");
  EXPECT_EQ(r.exit_code, 12) << r.out << r.err;
  // The parsed numbers point into the line, which must outlive them.
  const std::string line = r.out.substr(0, r.out.empty() ? 0 : r.out.size() - 1);
  auto parsed = base::ParseJson(line);
  ASSERT_TRUE(parsed) << r.out;
  const base::JsonValue& doc = *parsed;
  EXPECT_EQ(memberText(doc, "status"), "SANDBOX CONFIGURADA") << r.out;
  const base::JsonValue* moved = doc.Find("thread_migration");
  ASSERT_TRUE(moved) << r.out;
  EXPECT_TRUE(moved->Find("complete")->boolean) << r.out;
  // Two and not three: the third chat is finished by the recovery and counted as a recovered
  // transaction.
  EXPECT_EQ(moved->Find("migrated")->AsInt64(), 2) << r.out;
  ASSERT_TRUE(moved->Find("recovered_transactions")) << r.out;
  EXPECT_EQ(moved->Find("recovered_transactions")->AsInt64(), 1) << r.out;
  for (const std::string& rollout : rollouts) EXPECT_EQ(read(rollout).find("\"openai\""), std::string::npos) << rollout;
  // DISTINCT gives a single line if the rows agree, so one name covers the three chats at once.
  EXPECT_EQ(query(state, "SELECT DISTINCT model_provider FROM threads"), "veltrasquimore\n");
  EXPECT_FALSE(exists(paths.Join(journal, "pending.json")));
  // The recovered chat must have its file under origins as well, although this run did not begin
  // its move.
  EXPECT_TRUE(exists(paths.Join(paths.Join(journal, "origins"), chatID(3) + ".json")));
  EXPECT_NE(read(paths.Join(home, "config.toml")).find("model_provider = \"veltrasquimore\""), std::string::npos);
  auto vars = base::ParseJson(read(paths.Join(sandbox, "environment.json")));
  ASSERT_TRUE(vars);
  EXPECT_EQ(memberText(*vars, "OPENAI_API_KEY"), kCustomerKey);
  EXPECT_TRUE(exists(paths.Join(sandbox, "relatorio.json")));
  EXPECT_TRUE(exists(paths.Join(paths.Join(sandbox, "state"), "reports")));

  {  // The repair edition finds the configured key under the same path.
    // This run calls Main in the test's own process, because the repair edition is a build setting
    // that is changed here through the services. The terminal is recorded, neither stream counts
    // as a console, and no key is given, so the configured one has to be reused.
    testing::RecordingTerminal term;
    Services s{term};
    s.build.repairEdition = "1";
    s.keys.stdinIsConsole = false;
    s.handoff = testing::stayInPlace;
    s.stdoutIsConsole = false;
    const int code = Main({"veltrasquimore.exe", "--sandbox=" + sandbox, "--offline", "--json",
                           "--codex-exe=" + engine}, s);
    EXPECT_EQ(code, 12) << term.out << term.err;
    auto repaired = base::ParseJson(std::string_view(term.out).substr(0, term.out.empty() ? 0 : term.out.size() - 1));
    ASSERT_TRUE(repaired) << term.out;
    EXPECT_EQ(memberText(*repaired, "edition"), "repair");
    EXPECT_EQ(memberText(*repaired, "status"), "SANDBOX CONFIGURADA") << term.out;
    ASSERT_TRUE(repaired->Find("reused_managed_key")) << term.out;
    EXPECT_TRUE(repaired->Find("reused_managed_key")->boolean);
  }

  Ran u = runProgram({"--sandbox=" + sandbox, "--uninstall", "--json", "--codex-exe=" + engine}, env.vars());
  EXPECT_EQ(u.exit_code, 12) << u.out << u.err;
  base::JsonValue removed = resultDocument(u);
  EXPECT_EQ(memberText(removed, "status"), "SANDBOX REMOVIDA") << u.out;
  // The recovered chat has to come back too: the loop checks the files of the three chats, and the
  // query after it their rows.
  for (const std::string& rollout : rollouts) {
    EXPECT_NE(read(rollout).find("\"model_provider\":\"openai\""), std::string::npos) << rollout;
  }
  EXPECT_EQ(query(state, "SELECT DISTINCT model_provider FROM threads"), "openai\n");
  auto after = base::ParseJson(read(paths.Join(sandbox, "environment.json")));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Find("OPENAI_API_KEY"));

  // Nothing beside the folders the paths name.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root.path())) names.push_back(base::Utf8Path(e.path().filename()));
  // A directory listing has no fixed order, so the names are sorted; by bytes, "U" comes before
  // "e". A folder whose name had been garbled by a code page would show up as a third entry.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Usuários", "engine"}));
}

// Key lines outside printable ASCII are refused where the key is read, before
// any folder of the sandbox is made.
TEST(SetupProgram, SandboxKeyLineOutsidePrintableAsciiIsRefused) {
  ProgramEnv env;
  // A hex escape takes all the hex digits that follow, so the literals are split after \x7f and
  // \xff. The NUL row gives its length, since a C string would end at the NUL: 11 characters, the
  // NUL, 12 characters and the newline make 25.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"NUL", std::string("vq-key-0123\0" "456789abcdef\n", 25)},
      {"ESC", "vq-key-0123\033[31m456789abcdef\n"},
      {"DEL", "vq-key-0123\x7f" "456789abcdef\n"},
      {"inner space", "vq-key-0123 456789abcdef\n"},
      {"beyond ASCII", "vq-key-0123ç456789abcdef\n"},
      {"invalid UTF-8", "vq-key-0123\xff" "456789abcdef\n"},
  };
  for (const auto& [name, line] : rows) {
    SCOPED_TRACE(name);
    testkit::TempDir root;
    const std::string sandbox = root.File("S");
    Ran r = runProgram({"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json"}, env.vars(), line);
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    base::JsonValue doc = resultDocument(r);
    EXPECT_EQ(memberText(doc, "message"), "E_KEY_FORMAT: chave vazia ou inválida — nada foi configurado.");
    EXPECT_EQ(memberText(doc, "stage"), "preflight");
    EXPECT_FALSE(std::filesystem::exists(sandboxFile(sandbox, {"profile"})));
  }
}

// A configured sandbox whose config.toml was broken since: the settings step's
// own sentence and code; the editor's message is kept for support, and the
// file is untouched.
TEST(SetupProgram, SandboxBrokenConfigTomlIsReportedWithItsCode) {
  ProgramEnv env;
  testkit::TempDir root;
  const std::string sandbox = root.File("S");
  const std::string key = std::string(kCustomerKey) + "\n";
  // The first install has to succeed, or the second would meet a home that was never configured
  // instead of one broken later.
  ASSERT_EQ(runProgram({"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json"}, env.vars(), key).exit_code, 12);
  const std::filesystem::path config = sandboxFile(sandbox, {"profile", ".codex", "config.toml"});
  // The table header has no closing bracket, so the file does not parse although its first line is
  // good.
  const std::string broken = "model = \"gpt\"\n[model_providers\n";
  std::ofstream(config, std::ios::binary | std::ios::trunc) << broken;
  Ran r = runProgram({"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json"}, env.vars(), key);
  EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
  base::JsonValue doc = resultDocument(r);
  EXPECT_EQ(memberText(doc, "stage"), "settings");
  EXPECT_EQ(memberText(doc, "message"),
            "E_CONFIG_TOML: o config.toml do Codex não é um TOML válido; nada foi alterado. Corrija o arquivo e "
            "execute novamente.");
  const base::JsonValue* details = doc.Find("technical_details");
  ASSERT_TRUE(details && !details->items.empty()) << r.out;
  EXPECT_EQ(memberText(details->items.front(), "code"), "E_CONFIG_TOML");
  EXPECT_NE(memberText(details->items.front(), "message").find("config: invalid TOML"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(config), broken);
  // The document's report_id leads to the pending copy, which names the code in a member of its
  // own. The temporary file name lives to the end of this whole expression, long enough for its
  // c_str().
  auto pending = base::ParseJson(
      readFile(sandboxFile(sandbox, {"state", "reports", "pending", (memberText(doc, "report_id") + ".json").c_str()})));
  ASSERT_TRUE(pending);
  EXPECT_EQ(memberText(*pending, "error_code"), "E_CONFIG_TOML");
}

// A sandbox folder the run could not use is refused at the start, as a bad
// argument, before anything is made in it; its control characters never reach
// the screen.
TEST(SetupProgram, SandboxPathTheRunCannotUseIsRefusedAtTheStart) {
  ProgramEnv env;
  testkit::TempDir root;
  std::string deep = root.File("d");
  // Twenty parts of 200 characters make a path of more than 4000, while each part is still short
  // enough for a file name on common file systems. It is the whole length that has to be refused.
  for (int i = 0; i < 20; ++i) deep = NativePathRules().Join(deep, std::string(200, 'n'));
  struct Row {
    const char* name;
    std::string sandbox;
    std::string message;
  };
  // Printed raw on a terminal, the first path would switch the colour to red and sound the bell;
  // both characters are searched for in each stream below.
  const std::vector<Row> rows = {
      {"control characters", root.File("S\033[31mred\a"), "E_PATH: caminho com caracteres de controle"},
      {"too long", deep, "E_PATH: caminho longo demais"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool json : {true, false}) {
      std::vector<std::string> args = {"--sandbox=" + row.sandbox, "--offline", "--key-stdin"};
      if (json) args.emplace_back("--json");
      Ran r = runProgram(args, env.vars(), std::string(kCustomerKey) + "\n");
      EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
      if (json) {
        base::JsonValue doc = resultDocument(r);
        EXPECT_EQ(memberText(doc, "message"), row.message);
        EXPECT_EQ(memberText(doc, "stage"), "preflight");
      } else {
        EXPECT_NE(r.out.find("\n" + row.message + "\n"), std::string::npos) << r.out;
      }
      for (const std::string* stream : {&r.out, &r.err}) {
        EXPECT_EQ(stream->find('\033'), std::string::npos) << *stream;
        EXPECT_EQ(stream->find('\a'), std::string::npos) << *stream;
      }
      EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "nothing was made";
    }
  }
}

// What the removal gives back: a home made as the client makes one (an
// API-key login, a chosen model, chats on that model, a project file),
// installed with the test engine, then removed.
namespace giveback {

using namespace unicode;

// Spacing and line ends matter: the home is compared byte by byte, so the removal has to give back
// this very text and not the same object written anew.
constexpr std::string_view kLogin = "{\n  \"OPENAI_API_KEY\": \"sk-user-0123456789abcdef\",\n  \"auth_mode\": \"apikey\"\n}\n";

// The provider stands in this record once and the model twice, in thread_settings and again in the
// settings of the collaboration mode. A change of model has to reach both places.
std::string settingsLine(std::string_view id, std::string_view provider, std::string_view model) {
  return R"({"type":"event_msg","payload":{"type":"thread_settings_applied","thread_id":")" + std::string(id) +
         R"(","thread_settings":{"model":")" + std::string(model) + R"(","model_provider_id":")" +
         std::string(provider) + R"(","collaboration_mode":{"mode":"default","settings":{"model":")" +
         std::string(model) + "\"}}}}}\n";
}

// A home with a login, a configuration, a project and three chats, together with the calls that
// install into it and remove from it. The paths are built from one another in their initialisers,
// so the members have to keep this order.
struct UserHome {
  const PathRules paths = NativePathRules();
  testkit::TempDir root;
  std::string sandbox = paths.Join(root.str(), "S");
  std::string home = paths.Join(paths.Join(sandbox, "profile"), ".codex");
  std::string project = paths.Join(paths.Join(sandbox, "projetos"), "site");
  std::string projectFile = paths.Join(paths.Join(project, ".codex"), "config.toml");
  std::string state = paths.Join(home, "state_5.sqlite");
  std::string hist = paths.Join(home, "thread_history_1.sqlite");
  std::vector<std::string> ids, rollouts;
  std::string engine;

  // With database false the two index files are left out, and the chats exist as rollout files
  // alone.
  explicit UserHome(bool database = true) {
    std::filesystem::create_directories(base::FsPath(home));
    write(paths.Join(home, "auth.json"), kLogin);
    // The project's path stands in single quotes, which in TOML keep backslashes as they are; a
    // Windows path thus needs no escaping.
    write(paths.Join(home, "config.toml"), "# minha configuração\nmodel = \"gpt-5.5\"\n\n[projects.'" + project +
                                                "']\ntrust_level = \"trusted\"\n");
    write(projectFile, "# projeto\nmodel = \"gpt-5.5\"\n");
    if (database) {
      sql(state, "PRAGMA journal_mode=WAL;" + schema("state_5.schema.sql"));
      sql(hist, "PRAGMA journal_mode=WAL;" + schema("thread_history_1.schema.sql") +
                    "ALTER TABLE thread_history_projection_state ADD COLUMN items_revision_byte_offset INTEGER;");
    }
    for (int i = 1; i <= 3; ++i) {
      const std::string id = chatID(i);
      // The third chat belongs to another provider, so a removal that simply wrote openai
      // everywhere would be noticed.
      const std::string provider = i == 3 ? "othergw" : "openai";
      ids.push_back(id);
      rollouts.push_back(paths.Join(paths.Join(home, "sessions"), "rollout-" + id + ".jsonl"));
      write(rollouts.back(), header(id, provider) + settingsLine(id, provider, "gpt-5.5"));
      if (!database) continue;
      sql(state, "INSERT INTO threads(id,rollout_path,created_at,updated_at,source,model_provider,cwd,title,"
                 "sandbox_policy,approval_mode,archived,history_mode,name,model) VALUES('" + id + "','" +
                 rollouts.back() + "',1,1,'exec','" + provider + "','" + project + "','Conversa " +
                 std::to_string(i) + "','{}','never',0,'paginated','','gpt-5.5')");
    }
    // The test engine answers for the project as the client would.
    base::JsonWriter w;
    // The answer has one layer of type project, whose dotCodexFolder is the project's .codex
    // folder. That is the folder in which projectFile lies.
    w.BeginObject().Key("config_read_cwd").BeginObject().Key(project).BeginObject().Key("layers").BeginArray();
    w.BeginObject().Key("name").BeginObject().Member("type", "project");
    w.Member("dotCodexFolder", paths.Join(project, ".codex")).EndObject().EndObject();
    w.EndArray().EndObject().EndObject().EndObject();
    engine = testkit::InstallFakeCodex(paths.Join(root.str(), "engine"), w.Take());
  }

  // Every file of the home and the project by path, with the index databases
  // by content; the removal's own state and backups left out on purpose.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const std::string& top : {home, paths.Join(project, ".codex")}) {
      std::error_code ec;
      // The error code form does not throw. A folder that is missing or cannot be read ends the
      // walk early, and the files left out then show as differences.
      for (auto it = std::filesystem::recursive_directory_iterator(base::FsPath(top), ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = base::Utf8Path(it->path());
        const std::string name = base::Utf8Path(it->path().filename());
        if (it->is_directory() && (name == ".veltrasquimore" || p == paths.Join(home, "backups"))) {
          it.disable_recursion_pending();
          continue;
        }
        // The prefixes also cover the -wal and -shm files, whose bytes change with mere use. The
        // entry "threads" below holds the content of the thread index instead.
        if (it->is_directory() || name.starts_with("state_5.sqlite") || name.starts_with("thread_history_1.sqlite")) {
          continue;
        }
        out[p] = read(p);
      }
    }
    if (exists(state)) {
      // ORDER BY makes the text independent of how the rows are stored. Without ifnull one null
      // model would turn its whole joined row into NULL.
      out["threads"] = query(state, "SELECT id||'|'||model_provider||'|'||ifnull(model,'NULL')||'|'||rollout_path "
                                    "FROM threads ORDER BY id");
    }
    return out;
  }

  // With client false the option --codex-exe is left out, so the run is given no client with which
  // to move the chats.
  Ran install(const ProgramEnv& env, bool client = true) const {
    std::vector<std::string> args = {"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json"};
    if (client) args.push_back("--codex-exe=" + engine);
    return runProgram(args, env.vars(), std::string(kCustomerKey) + "\n");
  }
  Ran uninstall(const ProgramEnv& env, bool client = true) const {
    std::vector<std::string> args = {"--sandbox=" + sandbox, "--uninstall", "--json"};
    if (client) args.push_back("--codex-exe=" + engine);
    return runProgram(args, env.vars());
  }
  // Also false if environment.json is missing or does not parse: the file has to be there without
  // the two variables.
  bool variablesGone() const {
    auto vars = base::ParseJson(read(paths.Join(sandbox, "environment.json")));
    return vars && !vars->Find("OPENAI_API_KEY") && !vars->Find("OPENAI_BASE_URL");
  }
};

// Empty if the maps are equal. Otherwise it names each entry that is gone, changed or new, with
// both texts for a changed one, so that a failed comparison shows what differs.
std::string diff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) out += "gone: " + k + "\n";
    else if (it->second != v) out += "changed: " + k + "\n  was: " + v + "\n  now: " + it->second + "\n";
  }
  for (const auto& [k, v] : b) {
    if (!a.count(k)) out += "new: " + k + "\n";
  }
  return out;
}

}  // namespace giveback

TEST(SetupProgram, UninstallGivesBackTheHomeAsItWas) {
  using namespace giveback;
  ProgramEnv env;
  UserHome u;
  const auto before = u.files();

  Ran r = u.install(env);
  ASSERT_EQ(r.exit_code, 12) << r.out << r.err;
  // Every chat moved and got a catalog model; the project file was rewritten.
  EXPECT_NE(r.out.find("\"model_selection\":{\"complete\":true,\"discovered\":3,\"changed\":3,"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"files_changed\":1,"), std::string::npos) << r.out;
  // These checks show that the install really changed the home. Without them the comparison at the
  // end would also pass if neither run had touched anything.
  EXPECT_FALSE(exists(u.paths.Join(u.home, "auth.json"))) << "the stored key is taken out";
  EXPECT_EQ(read(u.rollouts[0]).find("gpt-5.5"), std::string::npos);

  Ran d = u.uninstall(env);
  EXPECT_EQ(d.exit_code, 12) << d.out << d.err;
  base::JsonValue removed = resultDocument(d);
  EXPECT_EQ(memberText(removed, "status"), "SANDBOX REMOVIDA") << d.out;
  EXPECT_EQ(memberText(removed, "message"),
            "O Codex original, seu login e suas conversas foram mantidos. Reabra o aplicativo ou um novo terminal.")
      << d.out;
  ASSERT_TRUE(removed.Find("removal")) << d.out;
  EXPECT_TRUE(removed.Find("removal")->Find("complete")->boolean) << d.out;
  EXPECT_FALSE(removed.Find("removal")->Find("not_restored")) << d.out;
  EXPECT_TRUE(u.variablesGone());
  EXPECT_EQ(diff(before, u.files()), "");
}

// What the user changed between install and removal stays: a new login and
// another model on one chat; everything else comes back.
TEST(SetupProgram, UninstallKeepsWhatTheUserChangedSince) {
  using namespace giveback;
  ProgramEnv env;
  UserHome u;
  // Starts as the old home and is then changed in the three places where the user's edits have to
  // win: the login, the second chat's rollout and its row.
  auto want = u.files();
  Ran r = u.install(env);
  ASSERT_EQ(r.exit_code, 12) << r.out << r.err;

  const std::string login = "{\"auth_mode\":\"chatgpt\",\"tokens\":{\"id_token\":\"i\",\"access_token\":\"a\","
                            "\"refresh_token\":\"r\"}}";
  write(u.paths.Join(u.home, "auth.json"), login);
  // The line names the proxy's provider, as the user went on with this chat after the install. The
  // removal must turn that name into openai and leave the chosen model alone.
  const std::string line = settingsLine(u.ids[1], "veltrasquimore", "gpt-6.1-wren");
  write(u.rollouts[1], read(u.rollouts[1]) + line);
  sql(u.state, "UPDATE threads SET model='gpt-6.1-wren' WHERE id='" + u.ids[1] + "'");

  Ran d = u.uninstall(env);
  EXPECT_EQ(d.exit_code, 12) << d.out << d.err;
  base::JsonValue removed = resultDocument(d);
  const std::string message = memberText(removed, "message");
  EXPECT_TRUE(message.starts_with("A configuração do proxy foi removida, mas nem tudo voltou a ser como antes:"))
      << message;
  EXPECT_NE(message.find("o login (auth.json) mudou depois da instalação"), std::string::npos) << message;
  EXPECT_TRUE(u.variablesGone());

  want[u.paths.Join(u.home, "auth.json")] = login;
  // The whole rollout is not predicted. The test checks its last line and that the old model has
  // not come back, and then takes the rest into want as found.
  std::string moved = read(u.rollouts[1]);
  EXPECT_TRUE(moved.ends_with(base::ReplaceAll(line, "veltrasquimore", "openai"))) << moved;
  EXPECT_EQ(moved.find("gpt-5.5"), std::string::npos) << "a chat the user went on with keeps its models";
  want[u.rollouts[1]] = moved;
  // Only the row of the second chat differs from the old home: its provider goes back to openai,
  // its model stays the new one.
  want["threads"] = base::ReplaceAll(want["threads"], u.ids[1] + "|openai|gpt-5.5", u.ids[1] + "|openai|gpt-6.1-wren");
  EXPECT_EQ(diff(want, u.files()), "");
}

// No lock-out: a removal without a client completes the configuration and
// names the conversations that wait; the next run with a client finishes
// them; a home where nothing moved needs no client at all; a new install is
// accepted after each.
TEST(SetupProgram, UninstallWithoutAClientNeverLocksOut) {
  using namespace giveback;
  ProgramEnv env;
  {
    UserHome u;
    const auto before = u.files();
    ASSERT_EQ(u.install(env).exit_code, 12);
    // Without a client the chats cannot move back. The run must still end as removed with the
    // variables gone, and history_pending marks what is left to do.
    Ran d = u.uninstall(env, false);
    EXPECT_EQ(d.exit_code, 12) << d.out << d.err;
    base::JsonValue removed = resultDocument(d);
    EXPECT_EQ(memberText(removed, "status"), "SANDBOX REMOVIDA") << d.out;
    EXPECT_NE(memberText(removed, "message").find("as conversas continuam no proxy"), std::string::npos) << d.out;
    ASSERT_TRUE(removed.Find("removal")) << d.out;
    EXPECT_TRUE(removed.Find("removal")->Find("history_pending")) << d.out;
    EXPECT_TRUE(u.variablesGone());

    // The same removal, now with a client, finishes the waiting part; after it the home must equal
    // the snapshot taken before the install.
    Ran again = u.uninstall(env);
    EXPECT_EQ(again.exit_code, 12) << again.out << again.err;
    EXPECT_EQ(memberText(resultDocument(again), "message"),
              "O Codex original, seu login e suas conversas foram mantidos. Reabra o aplicativo ou um novo terminal.")
        << again.out;
    EXPECT_EQ(diff(before, u.files()), "");
    EXPECT_EQ(u.install(env).exit_code, 12);
  }
  {
    UserHome u;
    // No client took part in this install, so no chats were moved, and the removal has nothing to
    // wait for.
    ASSERT_EQ(u.install(env, false).exit_code, 12);
    Ran d = u.uninstall(env, false);
    EXPECT_EQ(d.exit_code, 12) << d.out << d.err;
    EXPECT_EQ(memberText(resultDocument(d), "message"),
              "O Codex original, seu login e suas conversas foram mantidos. Reabra o aplicativo ou um novo terminal.")
        << d.out;
    EXPECT_TRUE(u.variablesGone());
    // With no client moved back, the install after it is accepted too.
    ASSERT_EQ(u.install(env).exit_code, 12);
    // This leaves the moved chats waiting once more, and the install that follows has no client
    // either. It must still be accepted and report itself complete.
    ASSERT_EQ(u.uninstall(env, false).exit_code, 12);
    Ran r = u.install(env, false);
    EXPECT_EQ(r.exit_code, 12) << r.out;
    EXPECT_NE(r.out.find("\"installation_complete\":true"), std::string::npos) << r.out;
  }
}

// Conversations the removal cannot read never hold it up: each kind of
// damage, then uninstall (the rest removed, the variables back) and a later
// install accepted.
TEST(SetupProgram, UninstallPastUnreadableConversations) {
  using namespace giveback;
  ProgramEnv env;
  struct Case {
    const char* name;
    // Called twice on the same home, before and after the install, so it has to cope with damage
    // it has already done.
    std::function<void(UserHome&)> damage;
    bool database = true;
  };
  const std::vector<Case> cases = {
      {"garbage header", [](UserHome& u) { write(u.rollouts[0], "garbage\n"); }},
      {"empty rollout", [](UserHome& u) { write(u.rollouts[0], ""); }},
      {"truncated rollout", [](UserHome& u) { write(u.rollouts[0], read(u.rollouts[0]).substr(0, 30)); }},
      {"invalid UTF-8", [](UserHome& u) { write(u.rollouts[0], "{\"type\":\"session_meta\xff\xfe\"}\n"); }},
      {"garbage database", [](UserHome& u) {
         // The empty suffix is the database itself. Its -wal and -shm files go with it, as a
         // leftover log would belong to the old content.
         for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(base::FsPath(u.state + s));
         write(u.state, "not a database");
       }},
      {"empty database", [](UserHome& u) {
         for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(base::FsPath(u.state + s));
         write(u.state, "");
       }},
      {"database is a folder", [](UserHome& u) {
         // In the second call the database is already a folder; remove takes an empty one as well.
         for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(base::FsPath(u.state + s));
         std::filesystem::create_directories(base::FsPath(u.state));
       }},
      {"rollouts without a database", nullptr, false},
#ifndef _WIN32  // Wine follows links silently; the host build shows the refusal.
      {"linked sessions folder", [](UserHome& u) {
         const std::string sessions = u.paths.Join(u.home, "sessions");
         const std::string elsewhere = u.paths.Join(u.sandbox, "sessoes-reais");
         // In the second call the real folder has been moved away and the link is in place, so
         // there is nothing left to do.
         if (exists(elsewhere)) return;
         std::filesystem::rename(base::FsPath(sessions), base::FsPath(elsewhere));
         std::filesystem::create_directory_symlink(base::FsPath(elsewhere), base::FsPath(sessions));
       }},
#endif
      {"row outside the home", [](UserHome& u) {
         // The row now names a path inside the sandbox but outside the home, and no such file is
         // made. The chat's real rollout stays where it was.
         sql(u.state, "UPDATE threads SET rollout_path='" + u.paths.Join(u.sandbox, "fora.jsonl") + "' WHERE id='" +
                          u.ids[0] + "'");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome u(c.database);
    // The case without a database has no damage function, and calling an empty std::function would
    // throw.
    if (c.damage) c.damage(u);
    Ran r = u.install(env);
    ASSERT_EQ(r.exit_code, 12) << r.out << r.err;
    // The damage may come after the install too: the removal meets it either way.
    if (c.damage) c.damage(u);
    Ran d = u.uninstall(env);
    EXPECT_EQ(d.exit_code, 12) << d.out << d.err;
    base::JsonValue removed = resultDocument(d);
    EXPECT_EQ(memberText(removed, "status"), "SANDBOX REMOVIDA") << d.out;
    ASSERT_TRUE(removed.Find("removal")) << d.out;
    EXPECT_TRUE(removed.Find("removal")->Find("complete")->boolean) << d.out;
    EXPECT_TRUE(u.variablesGone());
    // Whatever state the chats are in, the configuration may no longer name the provider.
    EXPECT_EQ(read(u.paths.Join(u.home, "config.toml")).find("veltrasquimore"), std::string::npos);
    Ran again = u.install(env);
    EXPECT_EQ(again.exit_code, 12) << again.out << again.err;
    EXPECT_EQ(read(u.paths.Join(u.home, "config.toml")).find("E_UNINSTALL_PENDING"), std::string::npos);
    EXPECT_EQ(again.out.find("E_UNINSTALL_PENDING"), std::string::npos) << again.out;
  }
}

// A client whose app-server leaves a process of its own holding its pipes:
// the run ends normally and nothing it started outlives it.
TEST(SetupProgram, SandboxEngineLeavesNoProcessBehind) {
  ProgramEnv env;
  testkit::TempDir root;
  const std::string pids = root.File("grandchildren");
  base::JsonWriter script;
  // Each app-server run of the fake client starts the test child with these arguments; the file
  // named in pids is where the process ids are read from afterwards.
  script.BeginObject().Key("app_server_runs").BeginArray().String(testkit::TestChildPath()).String("grandchildpid");
  script.String(pids).String("120000").EndArray().EndObject();
  const std::string engine = testkit::InstallFakeCodex(root.File("engine"), script.Take());
  const std::string sandbox = root.File("S");
  Ran r = runProgram({"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json", "--codex-exe=" + engine},
                     env.vars(), std::string(kCustomerKey) + "\n");
  EXPECT_EQ(r.exit_code, 12) << r.out << r.err;
  EXPECT_EQ(memberText(resultDocument(r), "status"), "SANDBOX CONFIGURADA");
  const std::vector<unsigned long> started = testkit::ProcessIdsIn(pids);
  // An empty list would let the next check pass without proving anything, so at least one process
  // must have been started.
  EXPECT_FALSE(started.empty()) << "every app-server run starts one";
  EXPECT_EQ(testkit::StillRunning(started), std::vector<unsigned long>{});
}

// A client that writes notification lines without pause instead of its
// reply: the program reads no faster than it parses (its peak memory is
// measured outside the tests) and the probe ends at its deadline with its code.
TEST(SetupProgram, SandboxFloodingEngineEndsAtTheProbeDeadline) {
  ProgramEnv env;
  testkit::TempDir root;
  const std::string engine = testkit::InstallFakeCodex(root.File("engine"), R"({"fault":"flood"})");
  const std::string sandbox = root.File("S");
  Ran r = runProgram({"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json", "--codex-exe=" + engine},
                     env.vars(), std::string(kCustomerKey) + "\n");
  // 10 is a refusal before any change: the client is examined before anything is applied, so a
  // probe without an answer ends the run there.
  EXPECT_EQ(r.exit_code, 10) << r.out << r.err;
  base::JsonValue doc = resultDocument(r);
  EXPECT_EQ(memberText(doc, "stage"), "client-compatibility");
  EXPECT_EQ(memberText(doc, "message"), "E_CATALOG_CAPABILITY_UNKNOWN: E_RPC_TIMEOUT: context deadline exceeded")
      << r.out;
}

#ifndef _WIN32
// Past a file size limit a write fails instead of the signal killing the
// program: the run takes its normal way out with its code and result, and a
// rerun without the limit completes.
TEST(SetupProgram, SandboxUnderAFileSizeLimit) {
  ProgramEnv env;
  testkit::TempDir root;
  const std::string sandbox = root.File("S");
  const std::vector<std::string> args = {"--sandbox=" + sandbox, "--offline", "--key-stdin", "--json"};
  // 1 KiB: two blocks of the shell's 512 bytes.
  std::vector<std::string> limited = {"-c", "ulimit -f 2 && exec \"$0\" \"$@\"", VQ_SETUP_EXE};
  // sh -c takes the word after its script as $0, here the program, and the rest as $@. exec puts
  // the program in the shell's place, so the limit applies to it and the exit code is its own.
  limited.insert(limited.end(), args.begin(), args.end());
  Ran r = runProgramAt("/bin/sh", limited, env.vars(), std::string(kCustomerKey) + "\n");
  EXPECT_EQ(r.exit_code, 24) << r.out << r.err;
  base::JsonValue doc = resultDocument(r);
  EXPECT_EQ(memberText(doc, "status"), "NÃO CONCLUÍDO");
  EXPECT_EQ(memberText(doc, "message"), "E_WRITE: gravação incompleta; original preservado: write: File too large")
      << r.out;

  // The same sandbox without the limit: this run has to cope with whatever the stopped one left
  // there.
  Ran again = runProgram(args, env.vars(), std::string(kCustomerKey) + "\n");
  EXPECT_EQ(again.exit_code, 12) << again.out << again.err;
  EXPECT_EQ(memberText(resultDocument(again), "status"), "SANDBOX CONFIGURADA");
}
#endif

}  // namespace
}  // namespace vq::setup
