// The installer edit and its check, case by case.
#include <gtest/gtest.h>

#include "internal/config/testutil_test.hpp"

namespace vq::config {
namespace {

using namespace vq::config::testing;

const std::string kProviderUrl =
    "[model_providers.\"veltrasquimore\"]\n"
    "name = \"veltrasquimore\"\n"
    "base_url = \"https://gw.example.test/v1\"\n"
    "model_catalog_url = \"https://gw.example.test/v1/catalog?v=2\"\n"
    "wire_api = \"responses\"\n"
    "requires_openai_auth = true\n"
    "http_headers = { \"X-Proxy-Key\" = \"vq-test-key-0123456789\\u003c\\u0026\\u003e\" }\n";
// There is no model_catalog_json line here, because in URL mode the catalog is named in the
// provider table.
const std::string kRootUrl = "model = \"gpt-6.2-kestrel\"\nmodel_provider = \"veltrasquimore\"\n";

// Expected outputs have the same frame: root settings first, the provider table last, and between
// them what the document keeps.
TEST(Rewrite, ExactOutputs) {
  // A comment on an owned line goes with it ("# gone"), while one on its own line stays ("# c").
  // For an inline model_providers the comments stay in place, but the other providers move to the
  // end as tables, alpha before zed whatever their order was. The extra blank lines there are left
  // from the provider's own table, which is cut after the expansion.
  const std::vector<EditCase> cases = {
      {"empty document", "", kRootUrl + kProviderUrl},
      {"no final line break", "a = 1", kRootUrl + "a = 1\n" + kProviderUrl},
      {"owned keys with comments", "# c\nmodel = 'x' # gone\n\nkeep = 1 # stays\n",
       kRootUrl + "# c\n\nkeep = 1 # stays\n" + kProviderUrl},
      {"url mode drops catalog json", "model_catalog_json = 'C:\\old.json'\nx = 1\n", kRootUrl + "x = 1\n" + kProviderUrl},
      {"root dotted provider keys", "model_providers.veltrasquimore.name = 'x'\nmodel_providers.other.name = 'o'\n",
       kRootUrl + "model_providers.other.name = 'o'\n" + kProviderUrl},
      {"bare providers header stays", "[model_providers]\n[model_providers.other]\nname = 'o'\n",
       kRootUrl + "[model_providers]\n[model_providers.other]\nname = 'o'\n" + kProviderUrl},
      {"profile model untouched", "[profiles.p]\nmodel = 'o3'\nmodel_provider = 'veltrasquimore'\n",
       kRootUrl + "[profiles.p]\nmodel = 'o3'\nmodel_provider = 'veltrasquimore'\n" + kProviderUrl},
      {"quoted provider key", "[\"model_providers\".'veltrasquimore']\nname = 'x'\n[b]\n", kRootUrl + "[b]\n" + kProviderUrl},
      {"inline providers with comment",
       "model_providers = { veltrasquimore = { name = 'v' }, zed = { name = 'z' }, alpha = { name = 'a' } } # mine\nx = 1\n",
       kRootUrl + "# mine\nx = 1\n[model_providers]\n[model_providers.alpha]\nname = 'a'\n\n\n[model_providers.zed]\nname = 'z'\n" +
           kProviderUrl},
      {"inline providers over lines keep their comments",
       "model_providers = {\n  veltrasquimore = { name = 'v' }, # ours\n  # next\n  zed = {\n    name = 'z',\n  },\n} # mine\nx = 1\n",
       kRootUrl + "# ours\n# next\n# mine\nx = 1\n[model_providers]\n\n[model_providers.zed]\nname = 'z'\n" + kProviderUrl},
      {"provider entry over lines goes with its comments",
       "[model_providers]\nveltrasquimore = {\n  name = 'v', # old\n  base_url = 'https://old/v1',\n}\nother = { name = 'o', }\n",
       kRootUrl + "[model_providers]\nother = { name = 'o', }\n" + kProviderUrl},
  };
  ExpectEdits(cases, [](const std::string& in) { return Rewrite(in, UrlSettings()); });
}

// The first line decides the line break for the lines that are added. Kept lines are copied with
// their own, so a mixed document stays mixed.
TEST(Rewrite, LineBreakFromFirstLine) {
  auto crlf = Rewrite("a = 1\r\nb = 2\n", UrlSettings());
  ASSERT_TRUE(crlf.has_value());
  EXPECT_TRUE(crlf->starts_with("model = \"gpt-6.2-kestrel\"\r\nmodel_provider = \"veltrasquimore\"\r\na = 1\r\nb = 2\n"));
  EXPECT_TRUE(crlf->ends_with(" }\r\n"));
  auto lf = Rewrite("a = 1\nb = 2\r\n", UrlSettings());
  ASSERT_TRUE(lf.has_value());
  // The reverse mix: the CR LF on the second line must not spread to the new root settings.
  EXPECT_EQ(lf->find("kestrel\"\r\n"), std::string::npos);
}

TEST(Rewrite, FileModeCatalogPathForms) {
  Settings s = FileSettings();
  auto out = Rewrite("", s);
  ASSERT_TRUE(out.has_value());
  // The path is in single quotes, so its backslashes are not doubled.
  EXPECT_NE(out->find("model_catalog_json = 'C:\\Users\\ana\\.codex\\catalogo-veltrasquimore.json'\n[model_providers"),
            std::string::npos);
  EXPECT_EQ(out->find("model_catalog_url"), std::string::npos);
  // A single-quoted TOML string cannot contain an apostrophe, so this path has to be written in
  // double quotes with its backslashes doubled.
  s.CatalogPath = "C:\\Users\\d'arc\\cat.json";
  // The old entry has a catalog URL, which must vanish with the rest of that table and not be
  // merged into the new one.
  out = Rewrite("[model_providers.veltrasquimore]\nmodel_catalog_url = 'https://x/c'\n", s);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("model_catalog_json = \"C:\\\\Users\\\\d'arc\\\\cat.json\"\n"), std::string::npos);
  EXPECT_EQ(out->find("model_catalog_url"), std::string::npos);
  // Whatever the quoting, the path must read back unchanged.
  EXPECT_EQ(MustDecode(*out).Find("model_catalog_json")->string, s.CatalogPath);
}

// The output is parsed again to show that the escaped characters in the key give back the
// original.
TEST(Rewrite, KeyEscapesReadBack) {
  auto out = Rewrite("", UrlSettings());
  ASSERT_TRUE(out.has_value());
  auto t = MustDecode(*out);
  EXPECT_EQ(t.Find("model_providers")->Find("veltrasquimore")->Find("http_headers")->Find("X-Proxy-Key")->string,
            UrlSettings().APIKey);
}

// Wrong types are refused only in settings the edit owns. They count as unexpected type and not as
// layout because Rewrite checks them before it expands or scans anything.
TEST(Rewrite, Failures) {
  struct Case {
    const char* name;
    std::string in;
    std::string_view want;
  };
  // The last case has two byte-order marks: one is removed and the other is invalid TOML. Its
  // literal is split before "a" because that letter is a hex digit and would otherwise be read as
  // part of \xBF.
  const std::vector<Case> cases = {
      {"model integer", "model = 1\n", kMsgUnexpectedType},
      {"provider bool", "model_provider = true\n", kMsgUnexpectedType},
      {"catalog json array", "model_catalog_json = []\n", kMsgUnexpectedType},
      {"providers string", "model_providers = 'x'\n", kMsgUnexpectedType},
      {"provider entry string", "model_providers.veltrasquimore = 'x'\n", kMsgUnexpectedType},
      {"provider array of tables", "[[model_providers.veltrasquimore]]\nname = 'x'\n", kMsgUnexpectedType},
      {"invalid toml", "a = \n", kMsgInvalidToml},
      {"invalid utf-8", "a = '\xc3'\n", kMsgInvalidToml},
      {"bom then invalid", "\xEF\xBB\xBF\xEF\xBB\xBF" "a = 1\n", kMsgInvalidToml},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(Rewrite(c.in, UrlSettings())), c.want) << c.name;
  // One byte too long and otherwise valid, so just the size check can refuse it.
  std::string big(kMaxDocumentBytes + 1, '\n');
  EXPECT_EQ(ErrText(Rewrite(big, UrlSettings())), kMsgTooLarge);
}

// NaN is not equal to itself, so a plain comparison of the trees before and after would report a
// foreign change. Both a root value and one inside an array are covered.
TEST(Rewrite, NanOutsideOwnershipIsKept) {
  auto out = Rewrite("x = nan\n[t]\ny = [nan, 1.0]\n", UrlSettings());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_NE(out->find("x = nan\n[t]\ny = [nan, 1.0]\n"), std::string::npos);
}

TEST(Validate, Cases) {
  const std::string good = kRootUrl + kProviderUrl;
  // An empty error converts to false, so this asserts success. The cases below rely on it, as they
  // are small changes to this document.
  ASSERT_FALSE(Validate(good, UrlSettings()));
  struct Case {
    const char* name;
    std::string doc;
    std::string_view want;
  };
  // In "extra provider key" the added line follows the provider's table at the end of the document
  // and so becomes part of it.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + good, kMsgMismatch},
      {"missing model", "model_provider = \"veltrasquimore\"\n" + kProviderUrl, kMsgMismatch},
      {"other model", "model = \"gpt-6-kestrel\"\nmodel_provider = \"veltrasquimore\"\n" + kProviderUrl, kMsgMismatch},
      {"catalog json in url mode", kRootUrl + "model_catalog_json = 'C:\\x'\n" + kProviderUrl, kMsgMismatch},
      {"extra provider key", good + "extra = 1\n", kMsgMismatch},
      {"extra header", kRootUrl + "[model_providers.\"veltrasquimore\".http_headers]\nX-Proxy-Key = \"k\"\nX-Other = \"o\"\n",
       kMsgMismatch},
      {"no providers", kRootUrl, kMsgMismatch},
      {"not toml", "model = ", kMsgInvalidToml},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(Validate(c.doc, UrlSettings())), c.want) << c.name;
  // File mode needs the exact catalog path.
  auto file = Rewrite("", FileSettings());
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(Validate(*file, FileSettings()));
  // The path differs from the written one in letter case alone.
  Settings other = FileSettings();
  other.CatalogPath = "C:\\Users\\ana\\.codex\\CATALOGO-veltrasquimore.json";
  EXPECT_EQ(ErrText(Validate(*file, other)), kMsgMismatch);
  // A file-mode document fails in URL mode, which allows no model_catalog_json.
  EXPECT_EQ(ErrText(Validate(*file, UrlSettings())), kMsgMismatch);
}

TEST(ScanExpressions, OwnershipAndRefusals) {
  // Six expressions: the comment stays, root model goes, the provider's sub-table goes with its
  // key, and [a] stays with its own model.
  auto x = scanExpressions("# c\nmodel = 1\n[model_providers.veltrasquimore.x]\nk = 1\n[a]\nmodel = 2\n", "veltrasquimore");
  ASSERT_TRUE(x.has_value());
  std::vector<bool> removed;
  for (const auto& e : *x) removed.push_back(e.remove);
  EXPECT_EQ(removed, (std::vector<bool>{false, true, true, true, false, false}));
  // Refused when called directly. Rewrite accepts this form because it expands it beforehand.
  EXPECT_EQ(ErrText(scanExpressions("model_providers = {}\n", "veltrasquimore")), kMsgLayout);
  EXPECT_EQ(ErrText(scanExpressions("a = 1\nb = \n", "veltrasquimore")), kMsgInvalidToml);
}

}  // namespace
}  // namespace vq::config
