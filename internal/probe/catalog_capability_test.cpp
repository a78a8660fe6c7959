/*
 * Tests the probe that runs a client's app-server to learn which catalog settings the client
 * recognises, and the parser that judges the reply. The first test installs a scripted fake client
 * for each row, probes it in a temporary root, then reads the fake's log to check the child's
 * arguments and environment. The second names two probed capabilities and passes them to the mode
 * selection. The last skips the process and gives the parser hand-built replies, so malformed
 * shapes can be tried one at a time.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/json.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/base/crypto.hpp"
#include "internal/probe/appserver.hpp"
#include "internal/probe/catalog.hpp"
#include "internal/testkit/fakecodex.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::probe {
namespace {

// Looks only at the direct children of "root". With the error_code overload a root that can't be
// opened yields an end iterator, so a missing folder counts as nothing left behind.
bool ScratchLeft(const testkit::TempDir& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "root", ec)) {
    if (e.path().filename().string().starts_with("catalog-capability-")) return true;
  }
  return false;
}

TEST(InspectCatalogURLCapability, WithTheFakeClient) {
  struct Row {
    std::string name;
    // JSON that steers the fake client: "{}" leaves it knowing both settings, "knows" narrows the
    // list, and "fault" makes it refuse or exit.
    std::string script;
    std::string error;  // "" for success; a trailing "*" matches the start
    bool known, url, snapshot;
  };
  const std::vector<Row> rows = {
      {"URL and snapshot", "{}", "", true, true, true},
      {"snapshot only", R"({"knows":["model_catalog_json"]})", "", true, false, true},
      {"URL only", R"({"knows":["model_catalog_url"]})", "", true, true, false},
      {"neither", R"({"knows":[]})", "E_CATALOG_CAPABILITY_UNKNOWN: nenhum formato nativo reconhecido", false, false,
       false},
      {"another provider", R"({"provider":"openai"})", "E_CATALOG_CAPABILITY_UNKNOWN: resposta nativa incompleta",
       false, false, false},
      {"divergent name", R"({"provider_name":"Outro"})", "E_CATALOG_CAPABILITY_UNKNOWN: provider nativo divergente",
       false, false, false},
      {"config/read refused", R"({"fault":"error_member","error_code":-32603,"error_message":"falhou"})",
       "E_CATALOG_CAPABILITY_UNKNOWN: E_RPC_REPLY: RPC config/read: code=-32603 message=falhou", false, false, false},
      {"exits at once", R"({"fault":"exit_at_start","exit_code":1})", "E_RPC_CLOSED: *", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh folder for each row keeps the log and the scratch check from seeing an earlier row's
    // run.
    testkit::TempDir dir;
    std::string exe = testkit::InstallFakeCodex(dir.File("bin"), row.script);
    auto [cap, err] = InspectCatalogURLCapability(base::Context::Background(), exe, dir.File("root"));
    // Evidence is expected on failures too, even when the child exits before it answers.
    EXPECT_EQ(cap.Evidence, "native-config-read-provider-fields");
    EXPECT_EQ(cap.Known, row.known);
    EXPECT_EQ(cap.SupportsURL, row.url);
    EXPECT_EQ(cap.SupportsLocalSnapshot, row.snapshot);
    // The probe leaves both names empty; the caller fills them in, as the next test does with
    // Client.
    EXPECT_TRUE(cap.Client.empty() && cap.Version.empty());
    if (row.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(cap.Code, "");
    } else {
      ASSERT_TRUE(err);
      // The star is cut off before comparing, so "E_RPC_CLOSED: *" checks only the first 14
      // characters.
      if (row.error.ends_with("*")) {
        EXPECT_TRUE(err.Text().starts_with(row.error.substr(0, row.error.size() - 1))) << err.Text();
      } else {
        EXPECT_EQ(err.Text(), row.error);
      }
      // Code is the same for every failure, while the text may start with another code, as in the
      // row that exits at once.
      EXPECT_EQ(cap.Code, "E_CATALOG_CAPABILITY_UNKNOWN");
    }
    EXPECT_FALSE(ScratchLeft(dir)) << "scratch folder left behind";

    // The child ran in the throw-away home with every network route closed.
    std::vector<std::string> env, argv;
    // Lines that aren't JSON are skipped. Values from all log entries go into one list each, so
    // argv.back() below is the last argument of the last entry that has any.
    for (const auto& l : testkit::FakeCodexLog(dir.File("bin"))) {
      auto v = base::ParseJson(l);
      if (!v) continue;
      if (const auto* e = v->Find("env")) {
        for (const auto& x : e->items) env.push_back(x.string);
      }
      if (const auto* a = v->Find("argv")) {
        for (const auto& x : a->items) argv.push_back(x.string);
      }
    }
    // Guards the back() call and also shows that the child really started, even in the row where
    // it exits at once.
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.back(), "app-server");
    for (std::string want : {"HTTP_PROXY=http://127.0.0.1:1", "HTTPS_PROXY=http://127.0.0.1:1",
                             "ALL_PROXY=http://127.0.0.1:1", "NO_PROXY="}) {
      // The search compares whole NAME=value entries, so a variable with any other value fails the
      // test.
      EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
    }
    bool home_in_scratch = false;
    for (const auto& e : env) {
      // Both conditions must hold for the same entry. The folder prefix is the one ScratchLeft
      // looks for, so together they show that the home existed for the child and was removed
      // afterwards.
      home_in_scratch |= e.starts_with("CODEX_HOME=" + dir.File("root")) && e.find("catalog-capability-") != std::string::npos;
    }
    EXPECT_TRUE(home_in_scratch);
  }

  testkit::TempDir dir;
  // An empty executable path gets its own message, and no fake client is installed for this call.
  auto [cap, err] = InspectCatalogURLCapability(base::Context::Background(), "", dir.File("root"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "E_CATALOG_CAPABILITY_UNKNOWN: executavel ausente");
  EXPECT_EQ(cap.Code, "E_CATALOG_CAPABILITY_UNKNOWN");
}

// Two clients, as the setup command judges them: one reads a URL, one only a
// file, so the whole configuration takes the snapshot.
TEST(InspectCatalogURLCapability, ModeFromTwoFakeClients) {
  testkit::TempDir dir;
  std::vector<CatalogCapability> caps;
  for (auto [name, script] : {std::pair{"cli", "{}"}, std::pair{"desktop_agent", R"({"knows":["model_catalog_json"]})"}}) {
    std::string exe = testkit::InstallFakeCodex(dir.File(name), script);
    auto [cap, err] = InspectCatalogURLCapability(base::Context::Background(), exe, dir.File("root"));
    ASSERT_FALSE(err) << err.Text();
    // The probe returned no client name; the one set here is what the report's JSON shows below.
    cap.Client = name;
    caps.push_back(cap);
  }
  const std::string doc = catalog::Bytes();
  const std::string url = "https://catalog.example.invalid/v1/catalog.json";
  config::Settings settings;
  settings.Model = "gpt-6-kestrel";
  settings.CatalogURL = url;
  // URL, bytes and digest have to agree with the settings and with each other, or the selection
  // stops before it looks at the clients.
  RemoteCatalogSnapshot snap{1, url, doc, *catalog::Models(doc), base::Sha256Hex(doc)};
  auto [out, report, err] = SelectCatalogMode(caps, settings, snap);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(report.Mode, "remote-snapshot");
  EXPECT_FALSE(report.AutomaticRefresh);
  EXPECT_EQ(out.CatalogURL, "");
  EXPECT_EQ(out.CatalogSnapshot, doc);
  // The longer text must start exactly where "clients" first occurs, which makes cli the first
  // entry. "known" follows "client" directly because the empty version is omitted.
  EXPECT_EQ(ToJson(report).find(R"("clients":[{"client":"cli","known":true,"supports_url":true,)"), ToJson(report).find("\"clients\""));
}

TEST(ParseCatalogCapability, Table) {
  // The %s is a plain marker replaced by the lambda below, not a printf format.
  const std::string provider = R"("model_providers":{"vq_catalog_capability":{"name":"Installer capability probe",)"
                               R"("wire_api":"responses"%s}})";
  // The first argument lands before "model_providers", so it must end with a comma; the second
  // lands after "wire_api", so it must start with one. Empty strings leave a valid reply that
  // names neither setting.
  auto reply = [&](std::string top, std::string in_provider) {
    std::string p = provider;
    p.replace(p.find("%s"), 2, in_provider);
    return R"({"config":{"model_provider":"vq_catalog_capability",)" + top + p + "}}";
  };
  struct Case {
    std::string name;
    std::string reply;
    std::string error;
    bool url, snapshot;
  };
  // A setting counts as known when its key is present, even with a null value. A repeated key
  // makes the whole reply count as incomplete, just like broken JSON, although both values are the
  // same.
  const std::vector<Case> cases = {
      {"url as null", reply("", R"(,"model_catalog_url":null)"), "", true, false},
      {"snapshot as a path", reply(R"("model_catalog_json":"C:\\x.json",)", ""), "", false, true},
      {"neither", reply("", ""), "E_CATALOG_CAPABILITY_UNKNOWN: nenhum formato nativo reconhecido", false, false},
      {"not JSON", "{", "E_CATALOG_CAPABILITY_UNKNOWN: resposta nativa incompleta", false, false},
      {"no config", "{}", "E_CATALOG_CAPABILITY_UNKNOWN: resposta nativa incompleta", false, false},
      {"providers not objects",
       R"({"config":{"model_provider":"vq_catalog_capability","model_providers":{"vq_catalog_capability":1}}})",
       "E_CATALOG_CAPABILITY_UNKNOWN: resposta nativa incompleta", false, false},
      {"probe table missing",
       R"({"config":{"model_provider":"vq_catalog_capability","model_providers":{"openai":{}}}})",
       "E_CATALOG_CAPABILITY_UNKNOWN: provider nativo divergente", false, false},
      {"another wire",
       R"({"config":{"model_provider":"vq_catalog_capability","model_providers":{"vq_catalog_capability":)"
       R"({"name":"Installer capability probe","wire_api":"chat","model_catalog_url":null}}}})",
       "E_CATALOG_CAPABILITY_UNKNOWN: provider nativo divergente", false, false},
      {"a repeated member", reply("", R"(,"wire_api":"responses")"),
       "E_CATALOG_CAPABILITY_UNKNOWN: resposta nativa incompleta", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with leftover Client, Version and Code values, so the checks below show that the
    // parser resets the record instead of adding to it.
    CatalogCapability cap{"cli", "1.0", false, false, false, "", "E_X"};
    base::Error err = parseCatalogCapability(c.reply, cap);
    // Code is empty even when parsing fails; the parser reports the failure only through its
    // returned error.
    EXPECT_TRUE(cap.Client.empty() && cap.Version.empty() && cap.Code.empty());
    EXPECT_EQ(cap.Evidence, "native-config-read-provider-fields");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(cap.Known);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_FALSE(cap.Known);
    }
    EXPECT_EQ(cap.SupportsURL, c.url);
    EXPECT_EQ(cap.SupportsLocalSnapshot, c.snapshot);
  }
}

}  // namespace
}  // namespace vq::probe
