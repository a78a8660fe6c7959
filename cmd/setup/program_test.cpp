// The built setup program run as a child process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/base/process.hpp"

namespace vq::setup {
namespace {

struct Ran {
  int exit_code = -1;
  std::string out, err;
};

Ran runProgram(const std::vector<std::string>& args) {
  Ran r;
  base::Command cmd;
  cmd.path = VQ_SETUP_EXE;
  cmd.args = args;
  cmd.stdout_sink = base::CollectInto(&r.out, 1 << 20);
  cmd.stderr_sink = base::CollectInto(&r.err, 1 << 20);
  cmd.timeout = std::chrono::seconds(120);  // a fresh Wine prefix starts slowly
  base::ProcessResult pr = base::RunProcess(base::Context::Background(), cmd);
  EXPECT_TRUE(pr.started) << cmd.path << ": " << pr.error.Text();
  r.exit_code = pr.exit_code;
  return r;
}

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
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one JSON line";
    auto doc = base::ParseJson(r.out.substr(0, r.out.size() - 1));
    ASSERT_TRUE(doc) << r.out;
    ASSERT_FALSE(doc->members.empty());
    EXPECT_EQ(doc->members.front().first, "edition");
    EXPECT_EQ(doc->Find("edition")->string, "installer");
    EXPECT_EQ(doc->Find("status")->string, "NÃO CONCLUÍDO");
    EXPECT_EQ(doc->Find("exit_code")->AsInt64(), 20);
    EXPECT_EQ(doc->Find("stage")->string, "preflight");
    EXPECT_EQ(doc->Find("message")->string, row.message);
  }
}

TEST(SetupProgram, VersionWithABadOptionPrintsNoVersionLine) {
  Ran r = runProgram({"--version", "--bogus", "--json"});
  EXPECT_EQ(r.exit_code, 20);
  EXPECT_EQ(r.out.find("0.1.0-rc24.28"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("E_ARGUMENT: opções inválidas; execute --help"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vq::setup
