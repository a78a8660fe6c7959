// Settings validation, allowed models and the small shared helpers.
#include <gtest/gtest.h>

#include <functional>

#include "internal/config/testutil_test.hpp"

namespace vq::config {
namespace {

using namespace vq::config::testing;

// Pins down the settings rules, the model list and the text helpers of the TOML edits with small
// fixed inputs and known results. The validation test is table-driven: a case starts from the
// settings of UrlSettings, makes its own change and is run under the rules of both systems. The
// helper tests fix exact byte offsets and exact quoted text, and decode some quoted text again to
// show that it reads back unchanged. The tests share no state, so their order does not matter.
TEST(Models, AllowedListAndCheck) {
  std::vector<std::string> want = {"gpt-6.2-kestrel", "gpt-6.2-wren", "gpt-6-kestrel", "gpt-6.1-wren",
                                   "gpt-6.1-plover"};
  auto a = AllowedModels();
  EXPECT_EQ(a, want);
  // Changing the returned vector must not alter what the next call gives.
  a[0] = "changed";
  EXPECT_EQ(AllowedModels(), want);
  for (const auto& m : want) EXPECT_TRUE(IsAllowedModel(m));
  EXPECT_TRUE(IsAllowedModel("gpt-6.3-kestrel"));
  // Near misses: the match is exact, so a different letter case, a trailing space or a mix of two
  // listed names is refused.
  for (std::string_view m : {"", "GPT-6.2-KESTREL", "gpt-6.2-kestrel ", "gpt-5", "gpt-6-wren"}) {
    EXPECT_FALSE(IsAllowedModel(m)) << m;
  }
}

TEST(Settings, ValidationRules) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    bool ok_linux;
    bool ok_windows;
  };
  // One byte over the limit of 1048576 even before the quotes are added. In quotes it is valid
  // JSON, so the size and not the syntax is what refuses it.
  const std::string big(1048577, ' ');
  const std::vector<Case> cases = {
      {"url mode", [](Settings&) {}, true, true},
      {"file mode drive path", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "C:\\h\\c.json"; }, true, true},
      {"file mode forward slashes", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "d:/h/c.json"; }, true, true},
      {"file mode posix path", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "/home/a/c.json"; }, true, false},
      {"file mode double slash", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "//srv/c.json"; }, false, false},
      {"file mode UNC", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "\\\\srv\\s\\c.json"; }, false, false},
      {"file mode relative", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "c.json"; }, false, false},
      {"file mode drive only", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "C:"; }, false, false},
      {"catalog path trailing space", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "C:\\c.json "; }, false, false},
      {"catalog path newline", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "C:\\a\nb"; }, false, false},
      {"catalog path too long", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "C:\\" + std::string(32765, 'a'); }, false, false},
      {"catalog path longest", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "C:\\" + std::string(32764, 'a'); }, true, true},
      {"snapshot in file mode", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "C:\\c"; s.CatalogSnapshot = "{\"models\":[]}"; }, true, true},
      {"snapshot in url mode", [](Settings& s) { s.CatalogSnapshot = "{}"; }, false, false},
      {"snapshot not json", [](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "C:\\c"; s.CatalogSnapshot = "{"; }, false, false},
      {"snapshot too large", [&](Settings& s) { s.CatalogURL.clear(); s.CatalogPath = "C:\\c"; s.CatalogSnapshot = "\"" + big + "\""; }, false, false},
      {"provider empty", [](Settings& s) { s.Provider = ""; }, false, false},
      {"provider 64", [](Settings& s) { s.Provider = std::string(64, 'a'); }, true, true},
      {"provider 65", [](Settings& s) { s.Provider = std::string(65, 'a'); }, false, false},
      {"provider dot", [](Settings& s) { s.Provider = "a.b"; }, false, false},
      {"model not allowed", [](Settings& s) { s.Model = "gpt-5"; }, false, false},
      {"model preview", [](Settings& s) { s.Model = "gpt-6.3-kestrel"; }, true, true},
      {"catalog url http", [](Settings& s) { s.CatalogURL = "http://h/c"; }, false, false},
      {"catalog url upper scheme", [](Settings& s) { s.CatalogURL = "HTTPS://h/c"; }, true, true},
      {"catalog url fragment", [](Settings& s) { s.CatalogURL = "https://h/c#x"; }, false, false},
      {"catalog url user", [](Settings& s) { s.CatalogURL = "https://u:p@h/c"; }, false, false},
      {"catalog url no host", [](Settings& s) { s.CatalogURL = "https:///c"; }, false, false},
      {"catalog url opaque", [](Settings& s) { s.CatalogURL = "https:h/c"; }, false, false},
      {"catalog url backslash", [](Settings& s) { s.CatalogURL = "https://h/c\\d"; }, false, false},
      {"catalog url too long", [](Settings& s) { s.CatalogURL = "https://h/" + std::string(4087, 'a'); }, false, false},
      {"api key space", [](Settings& s) { s.APIKey = "abc def"; }, false, false},
      {"api key empty", [](Settings& s) { s.APIKey = ""; }, false, false},
      {"api key non-ascii", [](Settings& s) { s.APIKey = "chave\xc3\xa7"; }, false, false},
      {"api key 4096", [](Settings& s) { s.APIKey = std::string(4096, 'k'); }, true, true},
      {"api key 4097", [](Settings& s) { s.APIKey = std::string(4097, 'k'); }, false, false},
      {"base url leading space", [](Settings& s) { s.BaseURL = " https://h/v1"; }, false, false},
      {"base url trailing nbsp", [](Settings& s) { s.BaseURL = "https://h/v1\xc2\xa0"; }, false, false},
      {"base url trailing slash", [](Settings& s) { s.BaseURL = "https://h/v1/"; }, false, false},
      {"base url responses", [](Settings& s) { s.BaseURL = "https://h/v1/responses"; }, false, false},
      {"base url query", [](Settings& s) { s.BaseURL = "https://h/v1?a=1"; }, false, false},
      {"base url lone question mark", [](Settings& s) { s.BaseURL = "https://h/v1?"; }, false, false},
      {"base url fragment", [](Settings& s) { s.BaseURL = "https://h/v1#f"; }, false, false},
      {"base url no path", [](Settings& s) { s.BaseURL = "https://h"; }, false, false},
      {"base url http", [](Settings& s) { s.BaseURL = "http://h/v1"; }, false, false},
      {"base url user", [](Settings& s) { s.BaseURL = "https://u@h/v1"; }, false, false},
      {"base url port", [](Settings& s) { s.BaseURL = "https://h:8443/v1"; }, true, true},
      {"base url bad port", [](Settings& s) { s.BaseURL = "https://h:x/v1"; }, false, false},
      {"base url space in host", [](Settings& s) { s.BaseURL = "https://a b/v1"; }, false, false},
      {"base url backslash", [](Settings& s) { s.BaseURL = "https://h\\v1"; }, false, false},
      {"base url escaped slash", [](Settings& s) { s.BaseURL = "https://h/v1%2F"; }, false, false},
      {"base url bad escape", [](Settings& s) { s.BaseURL = "https://h/v1%zz"; }, false, false},
  };
  for (const auto& c : cases) {
    Settings s = UrlSettings();
    c.change(s);
    // The same settings run under both rule sets: /home/a/c.json passes for linux and fails for
    // windows, which is why a case holds two expected results.
    for (auto [system, ok] : {std::pair{"linux", c.ok_linux}, std::pair{"windows", c.ok_windows}}) {
      base::Error err = validateSettingsFor(s, system);
      EXPECT_EQ(err.Empty(), ok) << c.name << " on " << system;
      if (err) EXPECT_EQ(err.Text(), kMsgInvalidSettings);
    }
  }
}

TEST(Settings, InvalidSettingsStopEveryInstallerEdit) {
  // One bad field is enough: Rewrite and Validate must both give the settings message, even for an
  // empty document.
  Settings s = UrlSettings();
  s.APIKey = "has space";
  EXPECT_EQ(ErrText(Rewrite("", s)), kMsgInvalidSettings);
  EXPECT_EQ(ErrText(Validate("", s)), kMsgInvalidSettings);
}

TEST(Settings, SingleLineText) {
  // The lone byte 80 is refused as invalid UTF-8, and E3 80 80 is U+3000, a wide space at the
  // start. The literal after \x1f is split because b is a hex digit and would be taken into the
  // escape.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},          {"a", true},           {" a", false},       {"a\t", false},
      {"a\xc2\xa0", false}, {"\xe3\x80\x80x", false}, {"a\x7f", false},  {"a\x1f" "b", false},
      {"a\x80", false},     {"a\xc3\xa7\xc3\xa3o", true}, {"a b", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(singleLineText(text), want) << text;
}

TEST(Settings, CatalogMatchFollowsSystemRules) {
  // Under the windows rules the two paths differ in letter case, slash direction, a single-dot
  // step and a doubled slash, and still match.
  TomlValue v = TomlValue::MakeString("c:/users/ana/./.CODEX//catalogo-veltrasquimore.json");
  EXPECT_TRUE(catalogMatches(&v, "C:\\Users\\ana\\.codex\\catalogo-veltrasquimore.json", "windows"));
  EXPECT_FALSE(catalogMatches(&v, "C:\\Users\\ana\\.codex\\other.json", "windows"));
  // Under the linux rules x/.. and the doubled slash are resolved, but letter case counts, so
  // .CODEX is a different directory.
  TomlValue p = TomlValue::MakeString("/home/ana/x/../.codex//catalogo.json");
  EXPECT_TRUE(catalogMatches(&p, "/home/ana/.codex/catalogo.json", "linux"));
  EXPECT_FALSE(catalogMatches(&p, "/home/ana/.CODEX/catalogo.json", "linux"));
  // A value that is not a string, and a null pointer after it, give no match.
  TomlValue n;
  n.kind = TomlKind::Integer;
  EXPECT_FALSE(catalogMatches(&n, "/x", "linux"));
  EXPECT_FALSE(catalogMatches(nullptr, "/x", "linux"));
}

TEST(Helpers, LineBreakStyle) {
  EXPECT_EQ(detectEOL(""), "\n");
  EXPECT_EQ(detectEOL("a = 1"), "\n");
  // The first line break in the text decides: here CR LF comes first and wins, in the next case LF
  // does. Text without a break gets LF.
  EXPECT_EQ(detectEOL("a = 1\r\nb = 2\n"), "\r\n");
  EXPECT_EQ(detectEOL("a = 1\nb = 2\r\n"), "\n");
  EXPECT_EQ(detectEOL("\n\r\n"), "\n");
}

TEST(Helpers, LineStartAndExpressionEnd) {
  // Offsets used below: line a starts at 0, the comment at 7, b at 11 and c at 21, and the text is
  // 26 bytes long.
  const std::string d = "a = 1\n\n# c\nb = 2  \n\n\nc = 3";
  EXPECT_EQ(lineStart(d, 0), 0);
  EXPECT_EQ(lineStart(d, 4), 0);
  EXPECT_EQ(lineStart(d, 7), 7);
  EXPECT_EQ(lineStart(d, 8), 7);
  // The span keeps the expression's line break and leaves blank lines.
  EXPECT_EQ(expressionEnd(d, 0, 7), 6);
  // The two spaces after b = 2 and the line break at 18 are inside the span, so it ends at 19; the
  // blank lines at 19 and 20 are not.
  EXPECT_EQ(expressionEnd(d, 11, 21), 19);
  EXPECT_EQ(expressionEnd(d, 21, static_cast<int64_t>(d.size())), static_cast<int64_t>(d.size()));
  // CR LF counts as one break of two bytes, so the span ends at 3.
  EXPECT_EQ(expressionEnd("x\r\n\r\ny", 0, 5), 3);
  EXPECT_EQ(afterLine(d, 0), 6);
  EXPECT_EQ(afterLine(d, 22), static_cast<int64_t>(d.size()));
}

TEST(Helpers, QuotedForms) {
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("<&>"), "\"\\u003c\\u0026\\u003e\"");
  EXPECT_EQ(quoted("\n\t\x01\x7f"), "\"\\n\\t\\u0001\\u007f\"");
  EXPECT_EQ(quoted("\xe2\x80\xa8\xe2\x80\xa9\xc3\xa7"), "\"\\u2028\\u2029\xc3\xa7\"");
  // Without a single quote the path goes into a literal string and its backslashes stay single. A
  // TOML literal string on one line cannot hold a single quote, so the next path takes the basic
  // form with doubled backslashes.
  EXPECT_EQ(quotedPath("C:\\a\\b.json"), "'C:\\a\\b.json'");
  EXPECT_EQ(quotedPath("C:\\a'b\\c.json"), "\"C:\\\\a'b\\\\c.json\"");
  // Each form reads back as the same TOML string.
  for (std::string s : {std::string("<&>\"\\\n\x01\x7f\xe2\x80\xa8"), std::string("C:\\it's\\x")}) {
    auto t = DecodeToml("k = " + config::quoted(s) + "\n");
    // Ends the test on a failed decode, because the next line dereferences the result.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Find("k")->string, s);
  }
  for (std::string s : {std::string("C:\\it's\\x"), std::string("C:\\plain\\x")}) {
    auto p = DecodeToml("k = " + config::quotedPath(s) + "\n");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Find("k")->string, s);
  }
}

TEST(Helpers, PathPrefixAndRootOwned) {
  // Whole parts are compared, letter case included, and a path counts as its own prefix. A path
  // shorter than the prefix does not match.
  EXPECT_TRUE(pathHasPrefix({"model_providers", "v", "x"}, {"model_providers", "v"}));
  EXPECT_TRUE(pathHasPrefix({"model_providers", "v"}, {"model_providers", "v"}));
  EXPECT_FALSE(pathHasPrefix({"model_providers"}, {"model_providers", "v"}));
  EXPECT_FALSE(pathHasPrefix({"model_providers", "V"}, {"model_providers", "v"}));
  EXPECT_TRUE(rootOwned("model"));
  EXPECT_TRUE(rootOwned("model_catalog_json"));
  // The name must match as a whole: model_providers begins with model and is still refused.
  EXPECT_FALSE(rootOwned("model_providers"));
}

TEST(Helpers, ReadKey) {
  auto scan = ScanToml("  a . \"b.c\" . 'd' = 1\n", false);
  ASSERT_EQ(scan.expressions.size(), 1u);
  KeyRead k = readKey(scan.expressions[0].key);
  // The quoted part keeps its dot and stays one part. The offset is 2 because the key starts after
  // two spaces.
  EXPECT_EQ(k.parts, (std::vector<std::string>{"a", "b.c", "d"}));
  EXPECT_EQ(k.offset, 2);
  // An empty key gives -1, since 0 is the offset of a key at the start of the text.
  KeyRead none = readKey({});
  EXPECT_TRUE(none.parts.empty());
  EXPECT_EQ(none.offset, -1);
}

}  // namespace
}  // namespace vq::config
