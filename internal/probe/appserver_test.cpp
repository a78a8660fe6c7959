/*
 * Runs the RPC client against a fake codex program whose script picks one misbehaviour, and checks
 * the output cap, the child environment, the scratch removal and the policy files. The RPC tests
 * go through Start, which gives the context a collector so that process records can be inspected,
 * and read what the child received from the fake's log. The removal tests pass in their own pause
 * function, so they see each attempt without sleeping. File tests work in temporary folders, apart
 * from the host folder test, which uses the machine's real policy location.
 */
#include "internal/probe/appserver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "buildsettings.hpp"

#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/testkit/fakecodex.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/testkit/tls.hpp"

#ifdef _WIN32
#include <windows.h>

#include "internal/base/encoding.hpp"
#endif

namespace vq::probe {
namespace {

using namespace std::chrono_literals;
namespace native = base::path::native;

// A fake client in a folder of its own, with a profile and Codex home beside it.
struct FakeClient {
  testkit::TempDir dir;
  std::string exe;
  std::string profile;
  std::string home;
  // The script is a JSON object whose "fault" member names the misbehaviour; the one that is just
  // {} asks for none.
  explicit FakeClient(std::string_view script) {
    exe = testkit::InstallFakeCodex(dir.File("bin"), script);
    profile = dir.File("profile");
    home = native::Join(profile, ".codex");
    std::filesystem::create_directories(dir.path() / "profile" / ".codex");
  }
  std::vector<std::string> Env() const { return schemaEnvironment(profile, home); }
  std::vector<std::string> Log() const { return testkit::FakeCodexLog(dir.File("bin")); }
  // The stdin lines the fake read.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& l : Log()) {
      auto v = base::ParseJson(l);
      // The log also holds argv and environment lines, so only entries with a "stdin" member count
      // as sent.
      if (v && v->Find("stdin")) out.push_back(v->Find("stdin")->string);
    }
    return out;
  }
};

// Members are destroyed in reverse order, so the process is closed while its context and collector
// still exist.
struct Started {
  base::Context ctx;
  std::shared_ptr<fault::Collector> collector;
  std::unique_ptr<rpcProcess> rpc;
};

Started Start(const FakeClient& f, std::vector<std::string> extra = {}, std::vector<std::string> env_more = {}) {
  Started s{base::Context::Background(), std::make_shared<fault::Collector>(), nullptr};
  s.ctx = fault::WithCollector(base::Context::Background(), s.collector);
  auto env = f.Env();
  env.insert(env.end(), env_more.begin(), env_more.end());
  auto rpc = startRPCArgs(s.ctx, f.exe, f.dir.str(), env, std::move(extra));
  // A failed start leaves rpc null, which is why the tests assert s.rpc before they use it.
  EXPECT_TRUE(rpc) << rpc.error().Text();
  if (rpc) s.rpc = std::move(*rpc);
  return s;
}

TEST(RPC, HandshakeIdsAndWireFormat) {
  FakeClient f(R"({"fault":"late_old_id"})");
  auto s = Start(f, {"--extra", "-c"});
  ASSERT_TRUE(s.rpc);
  // An error converts to true when it holds a failure, so ASSERT_FALSE means the handshake worked.
  ASSERT_FALSE(s.rpc->initialize(s.ctx));
  auto reply = s.rpc->call(s.ctx, "config/read", R"({"includeLayers":false})");
  ASSERT_TRUE(reply) << reply.error().Text();
  auto v = base::ParseJson(*reply);
  ASSERT_TRUE(v && v->IsObject()) << *reply;
  EXPECT_NE(v->Find("config"), nullptr) << *reply;  // the late id 1 and the string id were skipped
  // Without a params argument the request must still carry the member, as null.
  auto none = s.rpc->call(s.ctx, "getUserSavedConfig");  // unknown to the client
  ASSERT_FALSE(none);
  s.rpc->close();
  // The second close must do nothing. The first has waited for the child to exit, so the log read
  // below is complete.
  s.rpc->close();

  auto sent = f.Sent();
  // Four lines are expected: the initialize request, its notification and the two calls.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0],
            std::string(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"veltrasquimore_installer_probe",)"
                        R"("title":"veltrasquimore installation check","version":")") +
                build::kVersion + "\"}}}");
  EXPECT_EQ(sent[1], R"({"method":"initialized"})");
  // The notification used no id, so the first call after the handshake has number 2.
  EXPECT_EQ(sent[2], R"({"id":2,"method":"config/read","params":{"includeLayers":false}})");
  EXPECT_EQ(sent[3], R"({"id":3,"method":"getUserSavedConfig","params":null})");

  auto log = f.Log();
  ASSERT_GE(log.size(), 2u);
  auto argv = base::ParseJson(log[0]);
  ASSERT_TRUE(argv);
  const auto& items = argv->Find("argv")->items;
  // The program's own name comes first, followed by the two extra arguments and the subcommand.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].string, "--extra");
  EXPECT_EQ(items[2].string, "-c");
  EXPECT_EQ(items[3].string, "app-server");
  auto env = base::ParseJson(log[1]);
  ASSERT_TRUE(env);
  std::vector<std::string> seen;
  for (const auto& e : env->Find("env")->items) seen.push_back(e.string);
  // Only presence is tested here; the exact count follows for POSIX alone.
  for (const auto& want : f.Env()) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
  }
#ifndef _WIN32
  EXPECT_EQ(seen.size(), 13u);  // nothing inherited
#endif
}

// One failure per row, each with a process record.
TEST(RPC, Failures) {
  // Once registered, this text must come out as [REDACTED] when the fake puts it in its error
  // message.
  fault::RegisterSecret("vq-live-rpc-secret-0042");
  struct Row {
    std::string name;
    std::string script;
    bool initialize;       // handshake first
    std::string want;      // the error's text, or its start when it ends in "*"
    std::string stderr_tail;
  };
  // The text after a line break is the joined second error: in the exit row, code 7 appears as
  // "exit status 7" below the closed-channel message.
  const std::vector<Row> rows = {
      {"before initialize", "{}", false, "E_RPC_REPLY: RPC config/read: code=-32600 message=Not initialized", ""},
      {"an error member",
       R"({"fault":"error_member","error_code":-32600,"error_message":"chave vq-live-rpc-secret-0042 recusada"})",
       true, "E_RPC_REPLY: RPC config/read: code=-32600 message=chave [REDACTED] recusada", ""},
      {"a null line", R"({"fault":"null_line"})", true, "E_RPC_JSONL: RPC reply is null; object required", ""},
      {"a bad line", R"({"fault":"bad_line"})", true, "E_RPC_JSONL: *", ""},
      {"a line over 4 MiB", R"({"fault":"long_line"})", true, "E_RPC_READ: *", ""},
      {"no result", R"({"fault":"no_result"})", true, "E_RPC_SCHEMA", ""},
      {"exits during the call", R"({"fault":"exit","exit_code":7,"stderr":"painel quebrado\n"})", true,
       "E_RPC_CLOSED: Codex app-server encerrou o canal RPC\nexit status 7", "painel quebrado"},
      {"closes its output and stays", R"({"fault":"close_stdout","stderr":"sem saída\n"})", true,
       "E_RPC_CLOSED: Codex app-server encerrou o canal RPC; processo ainda não confirmou saída", "sem saída"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
#ifdef _WIN32
    // Wine keeps another reference to a child's stdout, so its end comes only
    // with the child's.
    if (row.name == "closes its output and stays" && testkit::RunningUnderWine()) continue;
#endif
    // Each row gets a child of its own, because several of these faults stop the reader for good.
    FakeClient f(row.script);
    auto s = Start(f);
    ASSERT_TRUE(s.rpc);
    // Only the first row leaves out the handshake, which is what makes the fake answer "Not
    // initialized".
    if (row.initialize) ASSERT_FALSE(s.rpc->initialize(s.ctx));
    auto r = s.rpc->call(s.ctx, "config/read", "{}");
    ASSERT_FALSE(r);
    const std::string text = r.error().Text();
    // Where the rest of the message comes from the parser or the line reader, only the part before
    // the star is compared.
    if (row.want.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(row.want.substr(0, row.want.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, row.want);
    }
    // A reply without a result is returned as a bare schema error that never passes through the
    // capture, so there is no process record to look for.
    if (row.want != "E_RPC_SCHEMA") {
      auto details = s.collector->Details();
      ASSERT_FALSE(details.empty());
      const auto& d = details.back();
      EXPECT_EQ(d.kind, "process");
      ASSERT_TRUE(d.process.has_value());
      if (!row.stderr_tail.empty()) EXPECT_NE(d.process->stderr_text.find(row.stderr_tail), std::string::npos);
    }
    s.rpc->close();
    // Once the reader stopped, every later call finds the channel closed.
    auto later = s.rpc->call(s.ctx, "config/read", "{}");
    // The write to the ended child is not what gets reported: with the channel already closed,
    // call goes on and returns the closed-channel error.
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().Text().starts_with("E_RPC_CLOSED")) << later.error().Text();
  }
}

TEST(RPC, ExitAtOnceCarriesTheExitResult) {
  FakeClient f(R"({"fault":"exit_at_start","exit_code":3,"stderr":"não inicia\n"})");
  auto s = Start(f);
  ASSERT_TRUE(s.rpc);
  base::Error err = s.rpc->initialize(s.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("E_RPC_CLOSED: Codex app-server encerrou o canal RPC\n")) << err.Text();
  EXPECT_NE(err.Text().find("exit status 3"), std::string::npos) << err.Text();
  auto details = s.collector->Details();
  ASSERT_FALSE(details.empty());
  ASSERT_TRUE(details.back().process.has_value());
  // The exit code is in the record because call gives the waiter a moment to deliver the result
  // before it reports the closed channel.
  EXPECT_EQ(details.back().process->exit_code, 3);
  EXPECT_NE(details.back().process->stderr_text.find("não inicia"), std::string::npos);
}

TEST(RPC, TimeoutInputAndStart) {
  // This fake completes the handshake and then leaves requests unanswered.
  FakeClient f(R"({"fault":"silent"})");
  auto s = Start(f);
  ASSERT_TRUE(s.rpc);
  ASSERT_FALSE(s.rpc->initialize(s.ctx));
  // The deadline belongs to this one call. The child runs under s.ctx, so it survives the timeout
  // and serves the next check.
  auto [waiting, cancel] = base::WithTimeout(s.ctx, 200ms);
  auto r = s.rpc->call(waiting, "config/read", "{}");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "E_RPC_TIMEOUT: context deadline exceeded");

  // Nothing is sent for this call, so the fake's silence does not matter and the error comes at
  // once.
  auto bad = s.rpc->call(s.ctx, "config/read", "{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("E_RPC_INPUT: ")) << bad.error().Text();
  s.rpc->close();

  testkit::TempDir dir;
  // The context is still live here, so the failed spawn is reported as an executable problem and
  // not as a timeout.
  auto missing = startRPC(base::Context::Background(), dir.File("no-codex.exe"), dir.str(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("E_RPC_EXECUTABLE: ")) << missing.error().Text();

  auto [ended, end] = base::WithCancel(base::Context::Background());
  // Cancelling before the start turns the failure into the timeout code, even though the
  // executable exists.
  end();
  auto late = startRPC(ended, f.exe, f.dir.str(), f.Env());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Text().starts_with("E_RPC_TIMEOUT: ")) << late.error().Text();
  // The cancellation must remain findable in the chain beneath the timeout code.
  EXPECT_TRUE(base::Is(late.error(), base::ErrCanceled()));
}

// A child that ignores the end of its input is killed after the grace.
TEST(RPC, CloseKillsAChildThatStays) {
  FakeClient f(R"({"fault":"ignore_eof"})");
  auto s = Start(f);
  ASSERT_TRUE(s.rpc);
  ASSERT_FALSE(s.rpc->initialize(s.ctx));
  s.rpc->close();  // returns only once the child is gone
  auto r = s.rpc->call(s.ctx, "config/read", "{}");
  ASSERT_FALSE(r);
  // The line break matters: it is followed by the exit result, whereas the message for a child
  // still running goes on with a semicolon.
  EXPECT_TRUE(r.error().Text().starts_with("E_RPC_CLOSED: Codex app-server encerrou o canal RPC\n"))
      << r.error().Text();
}

TEST(BoundedOutput, KeepsFourMiBExactly) {
  boundedOutput out;
  const std::string mib(1u << 20, 'a');
  // Four times 1048576 bytes is exactly the limit of 4194304, and a write that ends on the limit
  // must still fit.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out.Write(mib), mib.size());
  EXPECT_EQ(out.Len(), boundedOutput::kLimit);
  EXPECT_FALSE(out.Exceeded());
  EXPECT_EQ(out.Write("x"), 1u);  // dropped whole, still reported written
  EXPECT_TRUE(out.Exceeded());
  EXPECT_EQ(out.Len(), boundedOutput::kLimit);

  boundedOutput chunks;
  auto sink = chunks.Sink();
  // This leaves room for 2 bytes, so "ccc" is refused and "dd" fits.
  sink(std::string(boundedOutput::kLimit - 2, 'b'));
  sink("ccc");
  sink("dd");
  // The flag stays set although the last chunk was stored, which tells a reader that the bytes
  // have a gap.
  EXPECT_TRUE(chunks.Exceeded());
  EXPECT_EQ(chunks.Bytes(), std::string(boundedOutput::kLimit - 2, 'b') + "dd");
}

TEST(SchemaEnvironment, ThirteenEntries) {
#ifdef _WIN32
  const std::string root = base::GetEnv("SystemRoot").value_or("");
  auto env = schemaEnvironment(R"(C:\vq\probe\profile)", R"(C:\vq\probe\profile\.codex)");
  const std::vector<std::string> want = {
      "SystemRoot=" + root,
      "WINDIR=" + root,
      "PATH=" + root + "\\System32",
      "ComSpec=" + root + "\\System32\\cmd.exe",
      R"(USERPROFILE=C:\vq\probe\profile)",
      R"(HOME=C:\vq\probe\profile)",
      R"(CODEX_HOME=C:\vq\probe\profile\.codex)",
      "HOMEDRIVE=C:",
      R"(HOMEPATH=\vq\probe\profile)",
      R"(APPDATA=C:\vq\probe\profile\AppData\Roaming)",
      R"(LOCALAPPDATA=C:\vq\probe\profile\AppData\Local)",
      R"(TEMP=C:\vq\probe\profile\Temp)",
      R"(TMP=C:\vq\probe\profile\Temp)",
  };
  // With SystemRoot unset, the built and the expected value would both be empty and agree, so that
  // case is caught here.
  EXPECT_FALSE(root.empty());
#else
  auto env = schemaEnvironment("/tmp/vq/profile", "/tmp/vq/profile/.codex");
  const std::vector<std::string> want = {
      "SystemRoot=/", "WINDIR=/", "PATH=/usr/bin:/bin", "ComSpec=/bin/sh",
      "USERPROFILE=/tmp/vq/profile", "HOME=/tmp/vq/profile", "CODEX_HOME=/tmp/vq/profile/.codex", "HOMEDRIVE=",
      "HOMEPATH=/tmp/vq/profile", "APPDATA=/tmp/vq/profile/AppData/Roaming",
      "LOCALAPPDATA=/tmp/vq/profile/AppData/Local", "TEMP=/tmp/vq/profile/Temp", "TMP=/tmp/vq/profile/Temp",
  };
#endif
  // Comparing whole vectors checks the order and the number of entries as well as their text.
  EXPECT_EQ(env, want);
}

TEST(RemoveOwnedSchemaScratch, OnlyStrictlyInsideTheRoot) {
  testkit::TempDir dir;
  const std::string root = dir.File("root");
  dir.Write("root/inside/a/file.txt", "x");
  dir.Write("root/keep.txt", "k");
  dir.Write("outside/file.txt", "o");
  std::vector<std::chrono::milliseconds> pauses;
  auto pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };

  // Relative to the root these are the root itself, its parent, a sibling, the parent again by way
  // of "..", on Windows another drive, and a relative path that cannot be related to an absolute
  // root.
  for (std::string target : {root, dir.str(), dir.File("outside"), native::Join(root, ".."),
#ifdef _WIN32
                             std::string(R"(Q:\root\inside)"),
#endif
                             std::string("root/inside")}) {
    removeOwnedSchemaScratch(root, target, pause);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "root" / "inside" / "a" / "file.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "outside" / "file.txt"));
  // No pause was asked for, so the targets were turned away before the first attempt.
  EXPECT_TRUE(pauses.empty());

  removeOwnedSchemaScratch(root, native::Join(root, "inside"), pause);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "root" / "inside"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "root" / "keep.txt"));
  // The pause function runs before each attempt, the first with 0 ms, so a single entry means the
  // first try succeeded.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{0ms});
}

#ifndef _WIN32
TEST(RemoveOwnedSchemaScratch, ALinkInsideIsRemovedNotFollowed) {
  testkit::TempDir dir;
  dir.Write("outside/precious.txt", "p");
  dir.Write("root/scratch/own.txt", "x");
  // Two kinds of link are placed in the folder, since following either one would reach the file
  // outside.
  std::filesystem::create_directory_symlink(dir.path() / "outside", dir.path() / "root" / "scratch" / "link");
  std::filesystem::create_symlink(dir.path() / "outside" / "precious.txt", dir.path() / "root" / "scratch" / "file-link");
  removeOwnedSchemaScratch(dir.File("root"), dir.File("root/scratch"), [](auto) {});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "root" / "scratch"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "outside" / "precious.txt"));

  // A scratch folder reached through a link is not touched at all.
  dir.Write("real/scratch/own.txt", "x");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "root" / "via");
  // By its text this target lies inside the root, so the relative path test lets it through; the
  // path check before the removal has to stop it.
  removeOwnedSchemaScratch(dir.File("root"), dir.File("root/via/scratch"), [](auto) {});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "real" / "scratch" / "own.txt"));
}
#else
TEST(RemoveOwnedSchemaScratch, AHeldFileIsRetried) {
  testkit::TempDir dir;
  const std::string held = dir.Write("root/scratch/held.txt", "x");
  // Share mode 0 keeps others from opening or deleting the file while the handle is open, which
  // makes the removal fail as busy.
  HANDLE h = CreateFileW(base::Widen(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::chrono::milliseconds> pauses;
  removeOwnedSchemaScratch(dir.File("root"), dir.File("root/scratch"), [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    // The handle closes during the third pause, so attempts one and two fail and the third
    // succeeds. That gives the pauses 0, 50 and 150 ms.
    if (pauses.size() == 3 && h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
    }
  });
  // If the loop ended before the third pause, the handle is still open and would keep the
  // temporary folder from being removed.
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{0ms, 50ms, 150ms}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "root" / "scratch"));
}

TEST(RemoveOwnedSchemaScratch, WhatStaysIsReported) {
  testkit::TempDir dir;
  const std::string held = dir.Write("root/scratch/held.txt", "x");
  HANDLE h = CreateFileW(base::Widen(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int tries = 0;
  base::Error left = removeOwnedSchemaScratchLeft(dir.File("root"), dir.File("root/scratch"), [&](auto) { tries++; });
  CloseHandle(h);
  // The handle stays open throughout, so all six entries of the pause list are used up.
  EXPECT_EQ(tries, 6);
  // The file's own busy error must come back, not the one its non-empty folder causes afterwards.
  EXPECT_TRUE(safeio::ReplacementBusy(left)) << left.Text();
  // With the handle closed, the same call removes the folder and reports no error.
  EXPECT_FALSE(removeOwnedSchemaScratchLeft(dir.File("root"), dir.File("root/scratch"), [](auto) {}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "root" / "scratch"));
}
#endif

TEST(PolicyLayers, Table) {
  struct Row {
    std::string name;
    std::string file;
    std::string content;
    std::string want;  // "" passes
  };
  const std::string refused = "E_CONFIG_SCHEMA_POLICY: %s contém uma regra que pode interferir no login, no provedor "
                              "ou na verificação isolada. Solicite a revisão da política do Codex ao administrador; o "
                              "arquivo foi preservado";
  // The message has one form for all refused keys; only the file name is filled in.
  auto refuse = [&](std::string name) { return base::ReplaceAll(refused, "%s", name); };
  // The oversized row is 1048577 bytes, one more than the limit, and consists of # characters.
  // That is a valid TOML comment, so only the size can make it fail.
  const std::vector<Row> rows = {
      {"an empty config.toml", "config.toml", "", ""},
      {"allowed config keys", "config.toml",
       "personality = \"calma\"\nhide_agent_reasoning = true\nforced_login_method = \"chatgpt\"\n"
       "cli_auth_credentials_store = \"file\"\n[tui]\ntheme = \"x\"\n[analytics]\nenabled = false\n",
       ""},
      {"a model in config.toml", "config.toml", "model = \"gpt-6-kestrel\"\n", refuse("config.toml")},
      {"api login forced", "managed_config.toml", "forced_login_method = \"api\"\n", refuse("managed_config.toml")},
      {"keyring store", "config.toml", "cli_auth_credentials_store = \"keyring\"\n", refuse("config.toml")},
      {"tui not a table", "managed_config.toml", "tui = 1\n", refuse("managed_config.toml")},
      {"a boolean as text", "config.toml", "disable_paste_burst = \"true\"\n", refuse("config.toml")},
      {"requirements: only chatgpt", "requirements.toml", "allowed_login_methods = [\"chatgpt\"]\nallow_local = true\n",
       ""},
      {"requirements: two methods", "requirements.toml", "allowed_login_methods = [\"chatgpt\", \"api\"]\n",
       refuse("requirements.toml")},
      {"requirements: allow_local false", "requirements.toml", "allow_local = false\n", refuse("requirements.toml")},
      {"requirements: a config key", "requirements.toml", "personality = \"x\"\n", refuse("requirements.toml")},
      {"not TOML", "requirements.toml", "allow_local = = true\n",
       "E_CONFIG_SCHEMA_POLICY: o arquivo de sistema requirements.toml não é um TOML válido"},
      {"over 1 MiB", "config.toml", std::string(1048577, '#'),
       "E_CONFIG_SCHEMA_POLICY: não foi possível ler a política do sistema em config.toml: *"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The folder holds just this row's file; the other policy files are missing and must be passed
    // over.
    testkit::TempDir dir;
    dir.Write(row.file, row.content);
    base::Error err = rejectSchemaSystemFiles(dir.str());
    if (row.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else if (row.want.ends_with("*")) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Text().starts_with(row.want.substr(0, row.want.size() - 1))) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), row.want);
    }
  }
  testkit::TempDir empty;
  // A folder that does not exist counts as one without policy files.
  EXPECT_FALSE(rejectSchemaSystemFiles(empty.File("missing-folder")));
}

TEST(PolicyLayers, TheHostFolder) {
  auto folder = hostPolicyFolder();
  ASSERT_TRUE(folder) << folder.error().Text();
#ifdef _WIN32
  // The Wine prefix's own ProgramData.
  EXPECT_TRUE(folder->ends_with("\\OpenAI\\Codex")) << *folder;
  std::filesystem::path p(base::Widen(*folder));
  std::filesystem::create_directories(p);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // check reads it.
  std::ofstream(p / "config.toml") << "model = \"gpt-6-kestrel\"\n";
  base::Error err = CheckHostConfigLayers();
  // The file is removed before the assertions, because a failing ASSERT would leave the test and
  // keep the refused policy on the machine.
  std::filesystem::remove(p / "config.toml");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("E_CONFIG_SCHEMA_POLICY: config.toml contém")) << err.Text();
#endif
  // This reads the real host folder, so the test needs a machine whose own policy files hold
  // nothing that is refused.
  EXPECT_FALSE(CheckHostConfigLayers());
}

}  // namespace
}  // namespace vq::probe
