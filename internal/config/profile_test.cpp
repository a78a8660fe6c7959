// Legacy profile flattening, login policy and the project model edit.
#include <gtest/gtest.h>

#include "internal/config/testutil_test.hpp"

namespace vq::config {
namespace {

using namespace vq::config::testing;


// Table-driven tests feed small TOML texts to the three edits and to the profile merge. The edits
// are compared byte for byte, so comments, quoting, line ends and the byte-order mark count as
// results. Failures are compared by message, which also pins down which check answers first. The
// helpers come from the shared test header.
TEST(FlattenLegacyProfile, Outputs) {
  // New values appear in single quotes while kept lines retain their own quoting, which shows what
  // was rendered and what was copied. In "tables merge at the end" the root tools is cut and comes
  // back after [profiles.p] with both x and y.
  const std::vector<EditCase> cases = {
      {"no selector keeps bytes", kBom + "a = 1\n", kBom + "a = 1\n"},
      {"empty selector", "x = 1\nprofile = \"\" # sel\n[profiles.a]\nmodel = 'm'\n", "x = 1\n[profiles.a]\nmodel = 'm'\n"},
      {"profile model wins", "model = \"o3\"\nprofile = \"p\"\n\n[profiles.p]\nmodel = \"gpt-5\"\n",
       "model = 'gpt-5'\n\n[profiles.p]\nmodel = \"gpt-5\"\n"},
      {"equal value changes nothing", "model = 'm'\nprofile = 'p'\n[profiles.p]\nmodel = 'm'\n",
       "model = 'm'\n[profiles.p]\nmodel = 'm'\n"},
      {"tables merge at the end",
       "profile = 'p'\n[tools]\nx = 1\n[profiles.p]\ntools = { y = 2 }\n",
       "[profiles.p]\ntools = { y = 2 }\n[tools]\nx = 1\ny = 2\n"},
      {"profile inline over lines", "profile = 'a'\nprofiles = {\n  a = {\n    model = 'q', # m\n  },\n}\n",
       "model = 'q'\nprofiles = {\n  a = {\n    model = 'q', # m\n  },\n}\n"},
      {"byte-order mark and CR LF", kBom + "profile = 'p'\r\n[profiles.p]\r\nmodel = 'q'\r\n",
       kBom + "model = 'q'\r\n[profiles.p]\r\nmodel = 'q'\r\n"},
  };
  ExpectEdits(cases, [](const std::string& in) { return FlattenLegacyProfile(in); });
}

TEST(FlattenLegacyProfile, Failures) {
  // A missing profile and a profiles that is no table share kMsgProfileFile. An entry that is a
  // string, or that nests profile or profiles, gives kMsgProfileFormat.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"profile = 'missing'\n[profiles.a]\nx = 1\n", kMsgProfileFile},
      {"profile = 'a'\n", kMsgProfileFile},
      {"profile = 'a'\nprofiles = 1\n", kMsgProfileFile},
      {"profile = 'a'\n[profiles]\na = 'str'\n", kMsgProfileFormat},
      {"profile = 'a'\n[profiles.a]\nprofiles = {}\n", kMsgProfileFormat},
      {"profile = 'a'\n[profiles.a]\nprofile = 'a'\n", kMsgProfileFormat},
      {"profile = 1\n", kMsgProfileFormat},
      {"profile = \n", kMsgInvalidToml},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ErrText(FlattenLegacyProfile(in)), want) << in;
  // Line ends alone are valid TOML, so only the size, one byte over the limit, can cause this
  // error.
  EXPECT_EQ(ErrText(FlattenLegacyProfile(std::string(kMaxDocumentBytes + 1, '\n'))), kMsgTooLarge);
}

TEST(MergeLegacyProfileValue, DeepMerge) {
  auto base = MustDecode("t = { a = 1, s = { x = 1, y = 2 } }\n");
  auto over = MustDecode("t = { b = 2, s = { y = 3 } }\n");
  // The key y exists on both sides and takes the overlay's 3, while a and x come only from the
  // base.
  auto merged = mergeLegacyProfileValue(base.Find("t"), *over.Find("t"));
  EXPECT_TRUE(SemanticallyEqual(merged, *MustDecode("t = { a = 1, b = 2, s = { x = 1, y = 3 } }\n").Find("t")));
  // A string over a table leaves nothing of the table.
  auto scalar = mergeLegacyProfileValue(base.Find("t"), TomlValue::MakeString("s"));
  EXPECT_EQ(scalar.string, "s");
  // A null base must yield the overlay itself, nested table included.
  EXPECT_TRUE(SemanticallyEqual(mergeLegacyProfileValue(nullptr, *over.Find("t")), *over.Find("t")));
}

TEST(PrepareChatGPTLoginPolicy, Outputs) {
  // The same setting is written below a header, inline on one line, inline over several lines and
  // as a dotted key. Each form takes a different way to its full path, and the text around the
  // value must not move. Profile b shows that an unselected profile keeps "api".
  const std::vector<EditCase> cases = {
      {"nothing to change", kBom + "forced_login_method = 'chatgpt'\n", kBom + "forced_login_method = 'chatgpt'\n"},
      {"root literal with comment", "forced_login_method = 'api'   # policy\n", "forced_login_method = \"chatgpt\"   # policy\n"},
      {"selected profile only",
       kBom + "profile = 'a'\n[profiles.a]\nforced_login_method = \"api\"\n[profiles.b]\nforced_login_method = \"api\"\n",
       kBom + "profile = 'a'\n[profiles.a]\nforced_login_method = \"chatgpt\"\n[profiles.b]\nforced_login_method = \"api\"\n"},
      {"inline profiles", "profile = 'a'\nprofiles = { a = { forced_login_method = 'api' } }\n",
       "profile = 'a'\nprofiles = { a = { forced_login_method = \"chatgpt\" } }\n"},
      {"inline profiles over lines", "profile = 'a'\nprofiles = {\n  a = {\n    forced_login_method = 'api', # p\n  },\n}\n",
       "profile = 'a'\nprofiles = {\n  a = {\n    forced_login_method = \"chatgpt\", # p\n  },\n}\n"},
      {"dotted in profiles table", "profile = 'a'\nforced_login_method = 'api'\n[profiles]\na.forced_login_method = 'api'\n",
       "profile = 'a'\nforced_login_method = \"chatgpt\"\n[profiles]\na.forced_login_method = \"chatgpt\"\n"},
  };
  ExpectEdits(cases, [](const std::string& in) { return PrepareChatGPTLoginPolicy(in); });
  EXPECT_EQ(ErrText(PrepareChatGPTLoginPolicy("forced_login_method = \n")), kMsgInvalidToml);
}

// Each row runs with the same target, which must be in AllowedModels(), or all rows would end in
// kMsgInvalidSettings.
TEST(RewriteProjectModel, Cases) {
  const std::vector<std::string> allowed = AllowedModels();
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: unchanged
    // Empty when the edit must succeed.
    std::string_view err;
  };
  // In "multi-line model" the value decodes to gpt-4o, since TOML drops the line end after the
  // opening quotes, and the whole span shrinks to one line. "other provider" keeps a model that
  // would otherwise be replaced.
  const std::vector<Case> cases = {
      {"all three",
       kBom + "model_provider = 'openai' # p\nmodel = \"gpt-4o\"\nforced_login_method = 'api'\n[t]\nmodel = 'x'\n",
       kBom + "model_provider = \"veltrasquimore\" # p\nmodel = \"gpt-6-kestrel\"\nforced_login_method = \"chatgpt\"\n[t]\nmodel = 'x'\n",
       ""},
      {"other provider", "model_provider = 'azure'\nmodel = 'gpt-4o'\n", "", ""},
      {"already fine", "model_provider = 'veltrasquimore'\nmodel = 'gpt-6.1-wren'\n", "", ""},
      {"nothing set", "[t]\nx = 1\n", "", ""},
      {"multi-line model", "model = '''\ngpt-4o'''\n", "model = \"gpt-6-kestrel\"\n", ""},
      {"nan anywhere", "model = 'gpt-4o'\n[t]\nx = nan\n", "", kMsgOwnership},
      {"model integer", "model = 4\n", "", kMsgUnexpectedType},
      {"provider table", "model_provider = {}\n", "", kMsgUnexpectedType},
      {"login bool", "model = 'gpt-4o'\nforced_login_method = false\n", "", kMsgUnexpectedType},
      {"not toml", "model = \n", "", kMsgInvalidToml},
  };
  for (const auto& c : cases) {
    auto r = RewriteProjectModel(c.in, allowed, "gpt-6-kestrel");
    // This goes before the look at want, because failing rows leave want empty too and would pass
    // for unchanged ones.
    if (!c.err.empty()) {
      EXPECT_EQ(ErrText(r), c.err) << c.name;
      continue;
    }
    // ASSERT ends the test here, as the lines below read the value of r.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    if (c.want.empty()) {
      EXPECT_FALSE(r->changed) << c.name;
      // Unchanged means the very input bytes.
      EXPECT_EQ(r->bytes, c.in) << c.name;
    } else {
      EXPECT_TRUE(r->changed) << c.name;
      EXPECT_EQ(r->bytes, c.want) << c.name;
    }
  }
}

TEST(RewriteProjectModel, InvalidArguments) {
  // An empty document has nothing to change and would succeed, so these errors can come only from
  // the arguments: an empty name, a duplicate, and a target outside the list.
  EXPECT_EQ(ErrText(RewriteProjectModel("", {"a", ""}, "a")), kMsgInvalidSettings);
  EXPECT_EQ(ErrText(RewriteProjectModel("", {"a", "a"}, "a")), kMsgInvalidSettings);
  EXPECT_EQ(ErrText(RewriteProjectModel("", {"a"}, "b")), kMsgInvalidSettings);
  // The arguments are valid here, so the call gets as far as the size check.
  EXPECT_EQ(ErrText(RewriteProjectModel(std::string(kMaxDocumentBytes + 1, '\n'), {"a"}, "a")), kMsgTooLarge);
}

}  // namespace
}  // namespace vq::config
