/*
 * Starts the built program as a child process and checks its exit code and both output streams. A
 * loopback server answers with fixture pages, and the child reaches it through the address built
 * into a test build or through an environment variable that replaces it. Other builds skip these
 * tests, since they do not read that variable. The cases cover successful output, a redirect that
 * must not be followed, argument errors and a server that is gone.
 */
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buildsettings.hpp"
#include "cmd/ferretkit/testutil_test.hpp"
#include "internal/base/context.hpp"
#include "internal/base/process.hpp"
#include "internal/base/strings.hpp"
#include "internal/testkit/httpserver.hpp"

// The built program, run as a child process the way the agent runs it.
namespace vq::reader {
namespace {

using testing::ReadFixture;

std::string ProgramPath() {
  std::string p = FERRETKIT_EXE;
#ifdef _WIN32
  // Wine maps drive Z: to the Linux root.
  if (!p.empty() && p[0] == '/') {
    // For example, "/build/x.exe" becomes "Z:\build\x.exe".
    p = "Z:" + p;
    std::replace(p.begin(), p.end(), '/', '\\');
  }
#endif
  return p;
}

// The exit code starts at -1, a value that no test expects.
struct Ran {
  int exit_code = -1;
  std::string out, err;
};

// `base`: the search address handed to the test build; nullopt keeps the
// build's own.
Ran RunProgram(const std::vector<std::string>& args, const std::optional<std::string>& base) {
  std::vector<std::string> env;
  for (const std::string& e : base::CurrentEnvironment()) {
    std::string name = base::ToLowerAscii(e.substr(0, e.find('=')));
    // An inherited search address would override the one under test, and a proxy setting could
    // send the loopback request elsewhere. Names are compared in lower case because proxy
    // variables are found in both spellings.
    if (name == "vq_test_search_base_url" || name.ends_with("_proxy")) continue;
    env.push_back(e);
  }
  // Added after the filter, so the child sees at most this one value.
  if (base) env.push_back("VQ_TEST_SEARCH_BASE_URL=" + *base);
  Ran r;
  base::Command cmd;
  cmd.path = ProgramPath();
  cmd.args = args;
  cmd.env = env;
  cmd.stdout_sink = base::CollectInto(&r.out, 1 << 20);
  cmd.stderr_sink = base::CollectInto(&r.err, 1 << 20);
  cmd.timeout = std::chrono::seconds(120);  // a fresh Wine prefix starts slowly
  base::ProcessResult pr = base::RunProcess(base::Context::Background(), cmd);
  // A failed start is recorded without ending the function, so the caller's own checks still run
  // and report too.
  EXPECT_TRUE(pr.started) << cmd.path << ": " << pr.error.Text();
  r.exit_code = pr.exit_code;
  return r;
}

uint16_t BuildPort() {
  std::string_view url = vq::build::kSearchBaseURL;
  size_t colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(std::string(url.substr(colon + 1))));
}

testkit::ServerResponse Answer(const testkit::ServerRequest& r) {
  testkit::ServerResponse resp;
  // Comparing the raw query also checks the encoding: "gato preto" has to arrive as "gato+preto".
  // Another spelling, path or method falls through to the 404 and fails the test.
  if (r.method == "GET" && r.path == "/search" && r.query == "p=gato+preto") {
    resp.body = ReadFixture("web.html");
  } else if (r.method == "GET" && r.path == "/image/search" && r.query == "p=gato") {
    resp.body = ReadFixture("images.html");
  } else if (r.path == "/search" && r.query == "p=desvio") {
    resp.status = 302;
    // Points at a query that has a good answer, so a client that followed it would print results
    // and exit with 0.
    resp.headers = {{"Location", "/search?p=gato+preto"}};
  } else {
    resp.status = 404;
  }
  return resp;
}

// Only a test build points the program at loopback and lets the tests move it.
#define SKIP_UNLESS_TEST_BUILD() \
  if (!vq::build::kTestBuild) GTEST_SKIP() << "needs the test build's search address"

TEST(ProgramTest, AnswersCannedQueriesThroughTheBuildAddress) {
  SKIP_UNLESS_TEST_BUILD();
  // The test build's own address when its port is free; a busy port (another
  // test run) falls back to a free one handed to the child.
  testkit::HttpServer::Options opts;
  opts.port = BuildPort();
  auto server = std::make_unique<testkit::HttpServer>(Answer, opts);
  std::optional<std::string> base;
  if (!server->Started()) {
    std::cerr << "port " << opts.port << " busy (" << server->StartError() << "); using a free port\n";
    server = std::make_unique<testkit::HttpServer>(Answer);
    ASSERT_TRUE(server->Started()) << server->StartError();
    // Set only on the fallback. Otherwise it stays empty, and the child has to find the server
    // through its built-in address.
    base = server->URL();
  }

  Ran r = RunProgram({"pages", "gato preto"}, base);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, ReadFixture("web_pages.txt"));

  r = RunProgram({"images", "gato"}, base);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, ReadFixture("images.txt"));

  size_t before = server->Requests();
  r = RunProgram({"pages", "desvio"}, base);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "O buscador retornou HTTP 302.\n");
  // Exactly one request shows that the redirect target was not fetched.
  EXPECT_EQ(server->Requests() - before, 1u);
}

// Every case is given the address of a server that has already stopped. The argument errors must
// be found before a connection is tried, or the connection message would appear instead; only the
// last case gets that far.
TEST(ProgramTest, ErrorsExitOneWithNothingOnStandardOutput) {
  SKIP_UNLESS_TEST_BUILD();
  std::string closed;
  {
    // Started only to obtain a loopback address that was just in use; it is gone when the block
    // ends.
    testkit::HttpServer gone([](const testkit::ServerRequest&) { return testkit::ServerResponse{}; });
    ASSERT_TRUE(gone.Started()) << gone.StartError();
    closed = gone.URL();
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "Use: ferretkit.exe pages|images|snippets 'consulta' [1-8]\n"},
      {{"Pages", "gato"}, "Use: ferretkit.exe pages|images|snippets 'consulta' [1-8]\n"},
      {{"pages", "gato", "9"}, "Limite inválido.\n"},
      {{"snippets", " \t "}, "Consulta inválida.\n"},
      {{"pages", "gato"},
       "A conexão segura com o buscador falhou. Verifique a rede e as permissões do projeto.\n"},
  };
  for (const auto& c : cases) {
    Ran r = RunProgram(c.args, closed);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace vq::reader
