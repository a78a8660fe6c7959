// vq_fakecodex, the stand-in for the official Codex client (both builds).
// A test copies it into a folder of its own as codex(.exe) with a script
// "fakecodex.json" beside it; the fake appends to "fakecodex.log" there one
// JSON line per thing it saw: {"argv":[...]}, {"env":[...]}, {"stdin":"line"}.
//
// "app-server" speaks as the official one: one JSON object per line, replies
// {"id","result"} or {"id","error":{"code","message"}} without "jsonrpc", a
// request before initialize gets -32600 "Not initialized", a notification
// line comes before every reply, initialize returns {userAgent, codexHome,
// platformFamily, platformOs}, config/read returns {config, origins} from
// CODEX_HOME's config.toml (top-level keys, model_providers.<id> tables).
//
// "--version" prints the member "version" (default "codex-cli 0.0.1\n").
// "daemon-for-test" runs (at most a minute) until "app-server daemon stop" of
// the same copy leaves the file "fakecodex.stop" beside it.
//
// Script members (all optional):
//   sleep_ms       a pause before anything else (a client that hangs)
//   stderr         text written to stderr at start
//   exit_code      the exit code (default 0)
//   fault          exit_at_start | exit | close_stdout | null_line | bad_line |
//                  long_line (over 4 MiB) | late_old_id | error_member |
//                  no_result | silent (no reply) | ignore_eof (stays 60 s
//                  after stdin ends) | flood (notification lines without
//                  pause instead of the reply)
//   app_server_runs  a command line (a list) that app-server runs to its
//                  end first, with its own standard handles
//   fault_method   the request the reply faults apply to (default config/read)
//   error_code, error_message   for error_member
//   knows          catalog keys the client knows: "model_catalog_url" (in the
//                  provider table), "model_catalog_json" (top level); both when
//                  absent; a known key missing from the file reads as null
//   provider       model_provider reported instead of the file's
//   provider_name  name reported for every provider table
//   config_requirements  the result of configRequirements/read (default
//                  {"requirements":null})
//   proxy_request  a URL or a list of URLs fetched through the proxy
//                  variables before that reply; logs {"proxy":{"url",
//                  "status" (0 without a reply),"error"}}
//   config_read_cwd  {cwd: {"layers": [...], "config": {...}}}: config/read
//                  with that cwd answers CODEX_HOME's top-level keys, over
//                  them those of every enabled "project" layer's
//                  dotCodexFolder/config.toml, over them "config"; model and
//                  model_provider null when unset; "layers" echoed (left out
//                  when the entry has none)
//
// "features list" prints features_stdout (default: three lines in the
// official layout) and exits with exit_code; before that it writes as told:
//   write_auth (CODEX_HOME/auth.json), make_sessions (CODEX_HOME/sessions),
//   edit_shadow_config (appends to CODEX_HOME/config.toml), append_file (a
//   path it appends a comment line to), big_output (5 MiB on stdout instead),
//   crash (ends as a crashed client: Windows exit status 0xC0000005, POSIX
//   SIGSEGV).
//
// account/read, model/list and account/rateLimits/read answer in the official
// shapes: a ChatGPT account that requires OpenAI auth; the models of "models"
// (a list of slugs), else of the catalog file config.toml names, else the
// five allowed ones, with nextCursor null; a "codex" snapshot with a primary
// window at 25 % resetting in an hour and null secondary and credits. These
// replace them as raw JSON: account_result, account_after_exec (once an exec
// of this copy ran), model_list_result, rate_limits_result;
// rewrite_auth_on_account rewrites CODEX_HOME/auth.json on account/read.
//
// "exec ..." prints the official event lines of one turn answering "OK"
// (exec_stdout replaces them, exec_big_output prints 5 MiB instead) and exits
// with exec_exit_code; before that it writes exec_stderr to stderr, rewrites
// CODEX_HOME/auth.json (exec_rewrite_auth) and appends to exec_append_file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vq::testkit {

// The built program (a Windows path in the Windows build).
std::string FakeCodexPath();
// Copies the fake into `dir` as codex(.exe) with `script` as fakecodex.json;
// returns the copy's path.
std::string InstallFakeCodex(const std::string& dir, std::string_view script);
// The lines of fakecodex.log in `dir` ("" lines dropped).
std::vector<std::string> FakeCodexLog(const std::string& dir);

}  // namespace vq::testkit
