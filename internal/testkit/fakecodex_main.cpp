// vq_fakecodex: stands in for the official Codex client in tests (see
// fakecodex.hpp). It reads its script from "fakecodex.json" beside itself and
// appends what it saw (argv, environment, every stdin line) as JSON lines to
// "fakecodex.log" there, because its children get fixed environments.
#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
// Passed to posix_spawn so that the child gets our environment unchanged.
extern char** environ;
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.hpp"
#include "internal/base/http.hpp"
#include "internal/base/json.hpp"
#include "internal/base/process.hpp"
#include "internal/base/strings.hpp"

namespace {

using vq::base::JsonValue;
using vq::base::JsonWriter;

std::string SelfPath() {
#ifdef _WIN32
  // Room for the longest path Windows allows; the call returns the length without the terminator,
  // which the resize cuts to.
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return vq::base::Narrow(buf);
#else
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink writes no terminator and returns -1 on failure, so the length comes from its result
  // and a failure gives "".
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
#endif
}

std::filesystem::path FsPath(const std::string& utf8) {
  // Going through char8_t makes the path read the bytes as UTF-8 on Windows too, where a plain
  // char string would be taken in the ANSI code page.
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened looks the same as an empty one; main and the config readers rely
  // on that to fall back to defaults.
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Args(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc, (void)argv;
  int n = 0;
  // The wide command line is split again because the narrow argv may have lost characters outside
  // the ANSI code page. The array is one block, freed by a single LocalFree.
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; i < n; ++i) out.push_back(vq::base::Narrow(w[i]));
  LocalFree(w);
#else
  for (int i = 0; i < argc; ++i) out.push_back(argv[i]);
#endif
  return out;
}

// Runs `argv` to its end with our standard handles (what it starts in turn
// may keep them).
void RunHolding(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
#ifdef _WIN32
  // CreateProcessW hands down just the handles marked inheritable, even with its inherit argument
  // TRUE, so our three are marked first.
  for (DWORD h : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    SetHandleInformation(GetStdHandle(h), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  std::wstring app = vq::base::Widen(argv[0]);
  std::wstring line =
      vq::base::Widen(vq::base::BuildWindowsCommandLine(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    // Waits for this process alone, not for those it started; they may live on with our pipes
    // open.
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
#else
  // The pointers borrow from `argv`, which outlives the call, and the list must end with a null
  // pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ) == 0) {
    int status;
    // A signal can interrupt the wait; without the retry we could go on before the child has
    // ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
#endif
}

// One run of the fake: Run picks the command from the arguments, and the other methods build its
// replies and side effects from the script. State that must survive between runs lives as files in
// `dir_`, since each command is a process of its own.
class Fake {
 public:
  // `script` views the text that main keeps alive.
  Fake(std::filesystem::path dir, JsonValue script) : dir_(std::move(dir)), script_(std::move(script)) {}

  std::string Text(std::string_view name, std::string fallback = "") const {
    // A member of the wrong type counts as absent, here and in Int and Flag, so a mistyped script
    // member silently gives the default.
    const JsonValue* v = script_.Find(name);
    return v && v->IsString() ? v->string : fallback;
  }
  int64_t Int(std::string_view name, int64_t fallback) const {
    const JsonValue* v = script_.Find(name);
    return v && v->AsInt64() ? *v->AsInt64() : fallback;
  }
  bool Knows(std::string_view key) const {
    const JsonValue* v = script_.Find("knows");
    // Without a list everything is known; an empty list means nothing is.
    if (!v || !v->IsArray()) return true;
    for (const auto& k : v->items) {
      if (k.string == key) return true;
    }
    return false;
  }

  void Log(std::string_view kind, const std::function<void(JsonWriter&)>& value) {
    // `value` must write exactly one JSON value, as it follows a key: a String of "x" under
    // "stdin" gives {"stdin":"x"}.
    JsonWriter w;
    w.BeginObject().Key(kind);
    value(w);
    w.EndObject();
    // Opened for appending and closed on every call, so the line is in the file even if the
    // process is killed right after, and later runs add to the same log.
    std::ofstream out(dir_ / "fakecodex.log", std::ios::binary | std::ios::app);
    out << w.str() << "\n";
  }

  void Out(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // stdout to a pipe is block buffered; without the flush a caller waiting for this line would
    // wait until the buffer filled.
    std::fflush(stdout);
  }

  // Checks go from the general to the special and the first match returns: the scripted stderr
  // text and pause apply to every command, then exit_at_start, then the commands themselves.
  // args[0] is the program, so commands start at args[1].
  int Run(const std::vector<std::string>& args) {
    if (std::string err = Text("stderr"); !err.empty()) {
      std::fwrite(err.data(), 1, err.size(), stderr);
      std::fflush(stderr);
    }
    // A client that hangs (killed by its caller's deadline).
    if (int64_t ms = Int("sleep_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const int exit_code = static_cast<int>(Int("exit_code", 0));
    const std::string fault = Text("fault");
    if (fault == "exit_at_start") return exit_code;
    if (args.size() == 2 && args[1] == "--version") {
      const std::string version = Text("version", "codex-cli 0.0.1\n");
      std::fwrite(version.data(), 1, version.size(), stdout);
      std::fflush(stdout);
      return exit_code;
    }
    // A daemon of this copy runs until its stop command leaves the stop file.
    if (args.size() == 4 && args[1] == "app-server" && args[2] == "daemon" && args[3] == "stop") {
      std::ofstream(dir_ / "fakecodex.stop") << "stop\n";
      return exit_code;
    }
    if (args.size() == 2 && args[1] == "daemon-for-test") {
      // 1200 rounds of 50 ms make the one-minute limit. The stop file is not removed here, so
      // while it exists a later daemon in this folder ends at once.
      for (int i = 0; i < 1200 && !std::filesystem::exists(dir_ / "fakecodex.stop"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return exit_code;
    }
    // Exec has its own exit code member, so exit_code does not reach it.
    if (args.size() >= 2 && args[1] == "exec") return Exec();
    bool app_server = false, features = false;
    // These two words may stand anywhere, so options before them do not matter; "features" wins if
    // both are present.
    for (const auto& a : args) {
      app_server = app_server || a == "app-server";
      features = features || a == "features";
    }
    if (features) return Features(exit_code);
    if (!app_server) return 2;

    // What it runs first may leave a process of its own holding our pipes.
    if (const JsonValue* h = script_.Find("app_server_runs"); h && h->IsArray()) {
      std::vector<std::string> argv;
      for (const auto& a : h->items) argv.push_back(a.string);
      RunHolding(argv);
    }
    const std::string fault_method = Text("fault_method", "config/read");
    bool initialized = false;
    std::string line;
    // Ends when the caller closes our stdin, which is the normal way to stop the app-server.
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Logged before parsing, so lines that are not valid JSON and get no answer still show up in
      // the log.
      Log("stdin", [&](JsonWriter& w) { w.String(line); });
      auto msg = vq::base::ParseJson(line);
      if (!msg || !msg->IsObject()) continue;
      const JsonValue* id = msg->Find("id");
      const JsonValue* method = msg->Find("method");
      std::string name = method && method->IsString() ? method->string : "";
      if (!id) continue;  // a notification
      // The id goes back as its raw JSON text, so 7 returns as 7 and "a" keeps its quotes.
      const std::string id_raw(id->raw);
      // Notifications come interleaved with the replies.
      Out(R"({"method":"configWarning","params":{"summary":"fake"},"emittedAtMs":1})");
      // Stands before the fault check, so a faulty config/read sent too early gets the plain "Not
      // initialized" error instead of the fault.
      if (!initialized && name != "initialize") {
        Out(R"({"id":)" + id_raw + R"(,"error":{"code":-32600,"message":"Not initialized"}})");
        continue;
      }
      // When initialize itself is the fault method and its reply is replaced, `initialized` stays
      // false and later requests are refused.
      if (name == fault_method && Fault(fault, id_raw)) continue;
      if (name == "initialize") {
        initialized = true;
        JsonWriter w;
        w.BeginObject().Key("id").Raw(id_raw).Key("result").BeginObject();
        w.Member("userAgent", "codex_cli_rs/0.177.3 (fake)").Member("codexHome", Env("CODEX_HOME"));
#ifdef _WIN32
        w.Member("platformFamily", "windows").Member("platformOs", "windows");
#else
        w.Member("platformFamily", "unix").Member("platformOs", "linux");
#endif
        w.EndObject().EndObject();
        Out(w.str());
      } else if (name == "config/read" && CwdEntry(msg->Find("params"))) {
        // Tried before the plain config/read below, which also serves a request whose cwd is
        // missing or has no entry in the script.
        Out(R"({"id":)" + id_raw + R"(,"result":)" + ConfigReadCwd(*CwdEntry(msg->Find("params"))) + "}");
      } else if (name == "config/read") {
        Out(R"({"id":)" + id_raw + R"(,"result":)" + ConfigRead() + "}");
      } else if (name == "configRequirements/read") {
        // Runs to its end before the reply, so the caller's deadline has to allow for each URL, up
        // to 20 seconds apiece.
        ProxyRequests();
        const JsonValue* r = script_.Find("config_requirements");
        Out(R"({"id":)" + id_raw + R"(,"result":)" + (r ? std::string(r->raw) : R"({"requirements":null})") + "}");
      } else if (name == "account/read" || name == "model/list" || name == "account/rateLimits/read") {
        Out(R"({"id":)" + id_raw + R"(,"result":)" + AccountReply(name) + "}");
      } else {
        Out(R"({"id":)" + id_raw + R"(,"error":{"code":-32600,"message":"Invalid request: unknown variant `)" + name +
            "`\"}}");
      }
    }
    // Reached once stdin has ended; the process lingers so that a caller counting on a prompt exit
    // has to end it itself.
    if (fault == "ignore_eof") std::this_thread::sleep_for(std::chrono::seconds(60));
    return exit_code;
  }

 private:
  // An unset variable and an empty one are the same to the callers.
  static std::string Env(const char* name) { return vq::base::GetEnv(name).value_or(""); }

  // Ends as a crash does: on Windows with the access-violation status (what
  // a crashed client's exit code reads), on POSIX by SIGSEGV, without a core.
  [[noreturn]] static void Crash() {
    // Neither TerminateProcess nor a signal flushes stdio, so buffered output would be lost
    // without this.
    std::fflush(stdout);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 0xC0000005);
    ExitProcess(0xC0000005);
#else
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // An ignored or handled SIGSEGV would not end the process as a crash; the default action does.
    // The exit with 139, which is 128 + 11, covers a raise that returns.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    _exit(139);
#endif
  }

  // "features list" as the official client prints it, then the scripted
  // writes into its home and elsewhere.
  int Features(int exit_code) {
    const std::string home = Env("CODEX_HOME");
    // Opening without append replaces an existing auth.json with "{}", whereas config.toml below
    // keeps its content and gains a "#" line.
    if (Flag("write_auth")) std::ofstream(FsPath(home) / "auth.json", std::ios::binary) << "{}";
    if (Flag("make_sessions")) std::filesystem::create_directories(FsPath(home) / "sessions");
    if (Flag("edit_shadow_config")) std::ofstream(FsPath(home) / "config.toml", std::ios::binary | std::ios::app) << "#\n";
    if (std::string f = Text("append_file"); !f.empty()) {
      std::ofstream(FsPath(f), std::ios::binary | std::ios::app) << "# edited meanwhile\n";
    }
    if (Flag("big_output")) {
      const std::string chunk(1 << 20, 'x');
      // Five chunks of 1 MiB make 5,242,880 bytes without a newline. The return that follows skips
      // both the crash and the listing.
      for (int i = 0; i < 5; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fflush(stdout);
      return exit_code;
    }
    // Comes after the scripted writes, so a crashed run still leaves its files behind.
    if (Flag("crash")) Crash();
    std::string listing = Text("features_stdout", "apps                 stable             true\n"
                                                  "js_repl              under development  false\n"
                                                  "shell_tool           stable             true\n");
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    std::fflush(stdout);
    return exit_code;
  }
  // "exec --json": the official event lines of one turn (or exec_stdout),
  // after the scripted writes; exec_exit_code is its exit code.
  int Exec() {
    const std::string home = Env("CODEX_HOME");
    // Marks that an exec ran; AccountReply looks for this file, as the account request arrives in
    // another process.
    std::ofstream(dir_ / "fakecodex.exec-ran") << "ran\n";
    if (Flag("exec_rewrite_auth")) RewriteAuth(home);
    if (std::string f = Text("exec_append_file"); !f.empty()) {
      std::ofstream(FsPath(f), std::ios::binary | std::ios::app) << "# edited meanwhile\n";
    }
    if (std::string err = Text("exec_stderr"); !err.empty()) {
      std::fwrite(err.data(), 1, err.size(), stderr);
      std::fflush(stderr);
    }
    if (Flag("exec_big_output")) {
      const std::string chunk(1 << 20, ' ');
      for (int i = 0; i < 5; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    } else {
      const JsonValue* scripted = script_.Find("exec_stdout");
      std::string events =
          scripted && scripted->IsString()
              ? scripted->string
              : "{\"type\":\"thread.started\",\"thread_id\":\"01a298ad-d3c7-7fd0-8805-3c525a2e92da\"}\n"
                "{\"type\":\"turn.started\"}\n"
                "{\"type\":\"item.completed\",\"item\":{\"id\":\"item_0\",\"type\":\"agent_message\",\"text\":\"OK\"}}\n"
                "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":12,\"cached_input_tokens\":0,"
                "\"cache_write_input_tokens\":0,\"output_tokens\":1,\"reasoning_output_tokens\":0}}\n";
      std::fwrite(events.data(), 1, events.size(), stdout);
    }
    std::fflush(stdout);
    return static_cast<int>(Int("exec_exit_code", 0));
  }

  // A client that refreshed its login writes a new auth.json.
  static void RewriteAuth(const std::string& home) {
    // Truncates, so the old login is replaced as a whole.
    std::ofstream(FsPath(home) / "auth.json", std::ios::binary | std::ios::trunc)
        << R"({"auth_mode":"chatgpt","tokens":{"access_token":"refreshed","id_token":"refreshed"}})";
  }

  // The raw JSON of a script member, or "" when it is absent.
  std::string Raw(std::string_view name) const {
    const JsonValue* v = script_.Find(name);
    // No JSON value has empty raw text, so "" can stand for absent; a scripted null comes back as
    // "null" and does replace the default.
    return v ? std::string(v->raw) : "";
  }

  // account/read, model/list and account/rateLimits/read in the official
  // shapes; account_result, account_after_exec (once an exec ran),
  // model_list_result and rate_limits_result replace them.
  std::string AccountReply(const std::string& method) {
    if (method == "account/read") {
      // Happens before the reply is chosen, so the file changes even when the reply is scripted.
      if (Flag("rewrite_auth_on_account")) RewriteAuth(Env("CODEX_HOME"));
      std::string after = Raw("account_after_exec");
      // Once the marker file exists this beats account_result, so a script can give one account
      // before the exec and another after it.
      if (!after.empty() && std::filesystem::exists(dir_ / "fakecodex.exec-ran")) return after;
      std::string scripted = Raw("account_result");
      return !scripted.empty() ? scripted
                               : R"({"account":{"type":"chatgpt","email":"user@example.test","planType":"plus"},)"
                                 R"("requiresOpenaiAuth":true})";
    }
    if (method == "model/list") {
      if (std::string scripted = Raw("model_list_result"); !scripted.empty()) return scripted;
      JsonWriter w;
      w.BeginObject().Key("data").BeginArray();
      bool first = true;
      for (const auto& m : ListedModels()) {
        w.BeginObject().Member("id", m).Member("model", m).Member("displayName", m).Member("description", "");
        // `first` holds for the first model alone, so the order of the list decides which is the
        // default.
        w.Member("hidden", false).Member("isDefault", first).Key("supportedReasoningEfforts").BeginArray().EndArray();
        w.Member("defaultReasoningEffort", "medium").EndObject();
        first = false;
      }
      w.EndArray().Key("nextCursor").Null().EndObject();
      return w.str();
    }
    if (std::string scripted = Raw("rate_limits_result"); !scripted.empty()) return scripted;
    // Computed at each request, so the window always resets 3600 seconds from now and never looks
    // expired.
    const int64_t reset = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    const std::string snapshot = R"({"limitId":"codex","limitName":null,"normalModelSlug":null,)"
                                 R"("primary":{"usedPercent":25,"windowDurationMins":300,"resetsAt":)" +
                                 std::to_string(reset) +
                                 R"(},"secondary":null,"credits":null,"planType":"plus","individualLimit":null})";
    // The same snapshot goes into both places, so the single view and the view by limit id agree.
    return R"({"rateLimits":)" + snapshot + R"(,"rateLimitsByLimitId":{"codex":)" + snapshot + "}}";
  }

  // The models of "models" in the script, else of the catalog file that
  // CODEX_HOME's config.toml names, else the five allowed ones.
  std::vector<std::string> ListedModels() {
    std::vector<std::string> out;
    // A scripted empty list is honoured as no models and does not fall through to the defaults.
    if (const JsonValue* v = script_.Find("models"); v && v->IsArray()) {
      for (const auto& m : v->items) out.push_back(m.string);
      return out;
    }
    std::string text = ReadFile(FsPath(Env("CODEX_HOME")) / "config.toml");
    for (auto& raw : vq::base::Split(text, "\n")) {
      std::string_view l = vq::base::TrimSpace(raw);
      // The first line that starts with this key decides, whatever table it stands in.
      if (!l.starts_with("model_catalog_json")) continue;
      std::string_view v = vq::base::TrimSpace(l.substr(l.find('=') + 1));
      // Cuts off the first and last character, so the value has to be quoted: "/a/b.json" in
      // quotes becomes /a/b.json.
      std::string doc = ReadFile(FsPath(std::string(v.substr(1, v.size() - 2))));
      auto catalog = vq::base::ParseJson(doc);
      const JsonValue* models = catalog ? catalog->Find("models") : nullptr;
      for (size_t i = 0; models && i < models->items.size(); ++i) {
        if (const JsonValue* slug = models->items[i].Find("slug")) out.push_back(slug->string);
      }
      // Once a catalog is named the built-in list is out of play: one that is unreadable or has no
      // models gives an empty list.
      return out;
    }
    return {"gpt-6.2-kestrel", "gpt-6.2-wren", "gpt-6-kestrel", "gpt-6.1-wren", "gpt-6.1-plover"};
  }

  bool Flag(std::string_view name) const {
    const JsonValue* v = script_.Find(name);
    // Just a JSON true sets a flag; 1 or "true" does not.
    return v && v->IsBool() && v->boolean;
  }

  // True when the fault replaced the reply.
  bool Fault(const std::string& fault, const std::string& id_raw) {
    // The caller sees the end of our output while the process still runs, for up to 60 seconds,
    // and no reply ever comes.
    if (fault == "close_stdout") {
#ifdef _WIN32
      // Wine's C runtime holds a duplicate of the handle for its stdout.
      HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
      std::fclose(stdout);
      CloseHandle(h);
      SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
#else
      std::fclose(stdout);
#endif
      std::this_thread::sleep_for(std::chrono::seconds(60));
      std::exit(0);
    }
    if (fault == "exit") std::exit(static_cast<int>(Int("exit_code", 0)));
    // Out returns nothing, so the comma runs it first and then yields true, which tells Run to
    // skip the normal reply.
    if (fault == "null_line") return Out("null"), true;
    // The object breaks off after "result", so the line is complete but its JSON is not.
    if (fault == "bad_line") return Out("{\"id\":" + id_raw + ",\"result\""), true;
    // The text alone is 4,194,304 characters; the JSON around it takes the line over 4 MiB.
    if (fault == "long_line") return Out("{\"id\":" + id_raw + ",\"result\":\"" + std::string(4u << 20, 'x') + "\"}"), true;
    if (fault == "no_result") return Out("{\"id\":" + id_raw + "}"), true;
    // The request is swallowed, but the loop goes on and later requests are read.
    if (fault == "silent") return true;
    if (fault == "flood") Flood();
    if (fault == "error_member") {
      Out("{\"id\":" + id_raw + ",\"error\":{\"code\":" + std::to_string(Int("error_code", -32600)) +
          ",\"message\":" + vq::base::JsonQuote(Text("error_message", "Not initialized")) + "}}");
      return true;
    }
    if (fault == "late_old_id") {
      // A reply to an earlier id, then one with a string id, then the answer.
      Out("{\"id\":" + std::to_string(std::stoll(id_raw) - 1) + ",\"result\":{\"late\":true}}");
      // For id 5 the caller gets 4, then "5" as a string, and then the real reply, because false
      // lets Run go on. The id has to be an integer for the subtraction.
      Out("{\"id\":\"" + id_raw + "\",\"result\":{\"late\":true}}");
      return false;
    }
    // Also the way out for no fault and for names handled elsewhere, such as ignore_eof.
    return false;
  }

  // Notification lines without pause instead of the reply, until stdout
  // fails (the caller killed us or went away).
  [[noreturn]] void Flood() {
    const std::string line = R"({"method":"configWarning","params":{"summary":"flood"},"emittedAtMs":1})" "\n";
    // Whole lines are gathered into a block of at least 64 KiB, so the pipe fills quickly and each
    // line stays intact.
    std::string block;
    while (block.size() < 65536) block += line;
    // A short write or a failed flush means that the reader is gone. On POSIX the default SIGPIPE
    // may end the process here first.
    while (std::fwrite(block.data(), 1, block.size(), stdout) == block.size() && std::fflush(stdout) == 0) {
    }
    std::exit(3);
  }

  // The script's config_read_cwd entry for the request's cwd, if any.
  const JsonValue* CwdEntry(const JsonValue* params) const {
    const JsonValue* by_cwd = script_.Find("config_read_cwd");
    const JsonValue* cwd = params ? params->Find("cwd") : nullptr;
    if (!by_cwd || !cwd || !cwd->IsString()) return nullptr;
    // The cwd must equal the script's key character for character; paths are not normalised.
    return by_cwd->Find(cwd->string);
  }

  // config/read for one folder: CODEX_HOME's top-level keys, then those of
  // each enabled project layer's config.toml, then the entry's "config"
  // members; the entry's "layers" as they are (left out when it has none).
  std::string ConfigReadCwd(const JsonValue& entry) {
    // Each source overwrites keys of the ones before it: model "a" in CODEX_HOME, "b" in a project
    // layer and "c" in the entry's config gives "c".
    Keys top;
    ReadKeys(ReadFile(FsPath(Env("CODEX_HOME")) / "config.toml"), top, nullptr);
    const JsonValue* layers = entry.Find("layers");
    if (layers && layers->IsArray()) {
      for (const auto& l : layers->items) {
        const JsonValue* name = l.Find("name");
        const JsonValue* type = name ? name->Find("type") : nullptr;
        const JsonValue* folder = name ? name->Find("dotCodexFolder") : nullptr;
        const JsonValue* disabled = l.Find("disabledReason");
        // A disabledReason of null counts as enabled, and layers of other types are skipped here
        // though they are still echoed in the reply.
        if (!type || type->string != "project" || !folder || (disabled && !disabled->IsNull())) continue;
        ReadKeys(ReadFile(FsPath(folder->string) / "config.toml"), top, nullptr);
      }
    }
    if (const JsonValue* c = entry.Find("config"); c && c->IsObject()) {
      for (const auto& [k, v] : c->members) top[k] = std::string(v.raw);
    }
    for (const char* k : {"model", "model_provider"}) {
      // Set last, so null fills a gap but never hides a value from one of the sources.
      if (!top.count(k)) top[k] = "null";
    }
    JsonWriter w;
    w.BeginObject().Key("config").BeginObject();
    for (const auto& [k, v] : top) w.Key(k).Raw(v);
    w.EndObject().Key("origins").BeginObject().EndObject();
    if (layers) w.Key("layers").Raw(layers->raw);
    w.EndObject();
    return w.str();
  }

  // The script's proxy_request URLs, each fetched once through the proxy
  // variables of the environment; the status (0 without a reply) and the
  // error text go to the log as {"proxy":{"url","status","error"}}.
  void ProxyRequests() {
    const JsonValue* urls = script_.Find("proxy_request");
    if (!urls) return;
    // The member may be one string or a list; both end up in `list` and are fetched in order.
    std::vector<std::string> list;
    if (urls->IsString()) list.push_back(urls->string);
    for (const auto& u : urls->items) list.push_back(u.string);
    for (const auto& url : list) {
      vq::base::HttpRequest req;
      req.url = url;
      req.connect_timeout = std::chrono::seconds(10);
      req.total_timeout = std::chrono::seconds(20);
      // A failed fetch is not fatal: it is logged with status 0 and its error text, and the next
      // URL follows.
      auto resp = vq::base::HttpDo(vq::base::Context::Background(), req);
      Log("proxy", [&](JsonWriter& w) {
        w.BeginObject().Member("url", url).Member("status", resp ? static_cast<long long>(resp->status) : 0LL);
        w.Member("error", resp ? std::string() : resp.error().Text()).EndObject();
      });
    }
  }

  // The top-level keys (as JSON) and provider tables of a config.toml, one
  // key = value per line.
  using Keys = std::map<std::string, std::string>;
  // Works line by line and adds to `top` without clearing it, which lets ConfigReadCwd stack
  // several files. Values are stored as JSON text ready for Raw. With `providers` null the
  // provider tables are dropped.
  static void ReadKeys(const std::string& text, Keys& top, std::map<std::string, Keys>* providers) {
    std::string table;
    for (auto& raw : vq::base::Split(text, "\n")) {
      std::string_view l = vq::base::TrimSpace(raw);
      // A comment is recognised just at the start of a line; text after a value is taken as part
      // of it.
      if (l.empty() || l[0] == '#') continue;
      if (l.front() == '[' && l.back() == ']') {
        table = std::string(l.substr(1, l.size() - 2));
        continue;
      }
      size_t eq = l.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(vq::base::TrimSpace(l.substr(0, eq)));
      std::string_view v = vq::base::TrimSpace(l.substr(eq + 1));
      // Booleans stay bare, a quoted value is quoted again as JSON, and anything else, numbers
      // included, becomes a string: 5 turns into "5".
      std::string json = v == "true" || v == "false" ? std::string(v)
                         : v.size() >= 2 && (v[0] == '\'' || v[0] == '"') ? vq::base::JsonQuote(v.substr(1, v.size() - 2))
                                                                          : vq::base::JsonQuote(v);
      // Keys before the first table header are top level; those in tables other than
      // model_providers are ignored.
      if (table.empty()) {
        top[key] = json;
      } else if (providers && table.starts_with("model_providers.")) {
        (*providers)[table.substr(16)][key] = json;
      }
    }
  }

  // The effective configuration of CODEX_HOME's config.toml as far as the
  // catalog probe reads it (one key = value per line, one provider table).
  std::string ConfigRead() {
    std::string home = Env("CODEX_HOME");
    std::string text = ReadFile(FsPath(home) / "config.toml");
    Keys top;  // key -> JSON
    std::map<std::string, Keys> providers;
    ReadKeys(text, top, &providers);
    // After ReadKeys, so the scripted provider wins over the one in the file.
    if (std::string p = Text("provider"); !p.empty()) top["model_provider"] = vq::base::JsonQuote(p);
    // A known key missing from the file reads as null, while an unknown one is left out; that
    // difference is what a caller can probe for.
    if (Knows("model_catalog_json") && !top.count("model_catalog_json")) top["model_catalog_json"] = "null";
    JsonWriter w;
    w.BeginObject().Key("config").BeginObject();
    for (const auto& [k, v] : top) w.Key(k).Raw(v);
    w.Key("model_providers").BeginObject();
    // Taken by reference because the scripted name and the null catalog URL are added to the table
    // before it is written.
    for (auto& [id, fields] : providers) {
      if (std::string n = Text("provider_name"); !n.empty()) fields["name"] = vq::base::JsonQuote(n);
      if (Knows("model_catalog_url") && !fields.count("model_catalog_url")) fields["model_catalog_url"] = "null";
      w.Key(id).BeginObject();
      for (const auto& [k, v] : fields) w.Key(k).Raw(v);
      w.EndObject();
    }
    w.EndObject().EndObject();
    w.Key("origins").BeginObject();
    // Every top-level key gets an origin in the user's config.toml, even one that came from the
    // script or was filled with null.
    for (const auto& [k, v] : top) {
      w.Key(k).BeginObject().Member("name", "user").Member("file", home + "/config.toml").EndObject();
    }
    w.EndObject().EndObject();
    return w.str();
  }

  // The folder of the running copy, where the script, the log and the marker files lie.
  std::filesystem::path dir_;
  JsonValue script_;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Text mode on Windows would turn each "\n" into "\r\n" on output and hide carriage returns on
  // input, so the bytes would differ between builds.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::vector<std::string> args = Args(argc, argv);
  std::filesystem::path dir = FsPath(SelfPath()).parent_path();
  std::string script_text = ReadFile(dir / "fakecodex.json");
  // Without a script, or with an empty one, every member takes its default.
  if (script_text.empty()) script_text = "{}";
  // The parsed values point into script_text, so it must stay alive and unchanged until Run
  // returns.
  auto script = vq::base::ParseJson(script_text);
  if (!script || !script->IsObject()) {
    std::fprintf(stderr, "fakecodex: bad script\n");
    // Leaves before anything is logged, so a broken script shows as exit code 90 and no new log
    // lines.
    return 90;
  }
  Fake fake(dir, *script);
  // Arguments and environment are logged before Run, so even a run that exits at start or hangs
  // leaves both lines.
  fake.Log("argv", [&](JsonWriter& w) {
    w.BeginArray();
    for (const auto& a : args) w.String(a);
    w.EndArray();
  });
  fake.Log("env", [&](JsonWriter& w) {
    w.BeginArray();
    for (const auto& e : vq::base::CurrentEnvironment()) w.String(e);
    w.EndArray();
  });
  return fake.Run(args);
}
