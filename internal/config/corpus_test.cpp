// Properties of the edits over the golden corpus in testdata/.
#include <gtest/gtest.h>

#include "internal/config/testutil_test.hpp"

namespace vq::config {
namespace {

using namespace vq::config::testing;

// Runs the edits over every document that Corpus() names and checks how they combine: a rewrite is
// validated and repeated, a removal follows a rewrite, and a network restore follows an enable.
// Some checks compare exact bytes, others the decoded values, depending on what the edit promises.
// Input() reads the file anew on each call, so a test may change its copy freely.
class CorpusTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::string Input() { return ReadFile("testdata/" + GetParam() + ".toml"); }
};

TEST_P(CorpusTest, RewriteMatchesGoldenAndIsIdempotent) {
  const std::string in = Input();
  ASSERT_FALSE(in.empty());
  for (const auto& [mode, settings] : {std::pair{"url", UrlSettings()}, std::pair{"file", FileSettings()}}) {
    SCOPED_TRACE(mode);
    auto out = Rewrite(in, settings);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    ExpectGolden("testdata/" + GetParam() + "." + mode + ".golden", *out);
    EXPECT_FALSE(HasBom(*out));
    // Validate returns an error object that is false on success.
    EXPECT_FALSE(Validate(*out, settings));
    auto again = Rewrite(*out, settings);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(*out, *again);
    // Every inserted line takes the document's line-break style.
    std::string body = HasBom(in) ? in.substr(3) : in;
    // The style is read from the input without its byte order mark, and only CRLF documents are
    // checked byte by byte.
    if (detectEOL(body) == "\r\n") {
      for (size_t i = 0; i < out->size(); ++i) {
        if ((*out)[i] == '\n') EXPECT_TRUE(i > 0 && (*out)[i - 1] == '\r') << "bare LF at " << i;
      }
    }
  }
}

// Bytes of user expressions survive the edit: every line of the input that
// holds no owned setting appears in the output in the same order.
TEST_P(CorpusTest, RewriteKeepsUserLinesInOrder) {
  std::string in = Input();
  if (HasBom(in)) in.erase(0, 3);
  if (GetParam().starts_with("inline_providers")) GTEST_SKIP() << "the providers table moves by design";
  auto out = Rewrite(in, UrlSettings());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // The scan runs on the text without the mark, because the offsets it returns index into that
  // same string.
  auto exprs = scanExpressions(in, "veltrasquimore");
  ASSERT_TRUE(exprs.has_value());
  size_t pos = 0;
  for (size_t i = 0; i < exprs->size(); ++i) {
    if ((*exprs)[i].remove) continue;
    // The last expression has no successor, so the end of the document bounds it.
    int64_t next = i + 1 < exprs->size() ? (*exprs)[i + 1].start : static_cast<int64_t>(in.size());
    std::string span = in.substr(static_cast<size_t>((*exprs)[i].start),
                                 static_cast<size_t>(expressionEnd(in, (*exprs)[i].start, next) - (*exprs)[i].start));
    // Searching from the end of the previous match proves the order, and makes two identical
    // expressions need two separate occurrences.
    size_t at = out->find(span, pos);
    ASSERT_NE(at, std::string::npos) << "lost: " << span;
    pos = at + span.size();
  }
}

// Removing the proxy from the installed document gives the user's meaning
// back with the provider "openai".
TEST_P(CorpusTest, RemoveAfterRewriteRestoresMeaning) {
  const std::string in = Input();
  for (const Settings& s : {UrlSettings(), FileSettings()}) {
    auto out = Rewrite(in, s);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    auto removed = RemoveProxy(*out, s.Provider, FileSettings().CatalogPath);
    ASSERT_TRUE(removed.has_value()) << removed.error().Text();
    // The expected tree comes from the original input with the owned values taken out. The
    // provider is then set to "openai" whatever the input had, so values are compared here, not
    // bytes.
    TomlValue want = MustDecode(in);
    removeOwnedValues(want, s.Provider);
    want.table["model_provider"] = TomlValue::MakeString("openai");
    TomlValue got = MustDecode(*removed);
    EXPECT_TRUE(semanticallyEqual(want, got)) << *removed;
    auto info = ProxyKey(*removed, s.Provider);
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->configured);
  }
}

TEST_P(CorpusTest, NetworkEnableThenRestoreGivesOriginal) {
  std::string in = Input();
  if (HasBom(in)) {
    // This edit refuses a document with a byte order mark; the rest of the test uses the stripped
    // text.
    EXPECT_EQ(ErrText(EnableWorkspaceNetwork(in)), kMsgInvalidToml);
    in.erase(0, 3);
  }
  auto on = EnableWorkspaceNetwork(in);
  ASSERT_TRUE(on.has_value()) << on.error().Text();
  // A non-empty state means the edit changed something, so no corpus document may already have
  // network access on.
  ASSERT_FALSE(on->state.empty());
  const TomlValue t = MustDecode(on->bytes);
  const TomlValue* na = t.Find("sandbox_workspace_write")->Find("network_access");
  ASSERT_TRUE(na && na->IsBoolean() && na->boolean);
  auto twice = EnableWorkspaceNetwork(on->bytes);
  ASSERT_TRUE(twice.has_value());
  // A second enable must return the same bytes and an empty state, or a caller could record a
  // state for a change that never happened.
  EXPECT_EQ(twice->bytes, on->bytes);
  EXPECT_EQ(twice->state, "");
  auto back = RestoreWorkspaceNetwork(on->bytes, on->state);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  std::string want = in;
  if (on->state == "new-table" && !in.empty() && in.back() != '\n' && t.table.size() > 0) {
    // The line break added in front of a table appended at the end stays.
    want += detectEOL(in);
  }
  EXPECT_EQ(*back, want);
}

TEST_P(CorpusTest, OtherEditsKeepTheByteOrderMark) {
  const std::string in = Input();
  // Both edits share one signature, so one loop covers them. Unlike Rewrite, whose output never
  // starts with the mark, they must keep it exactly when the input had it.
  for (auto edit : {&FlattenLegacyProfile, &PrepareChatGPTLoginPolicy}) {
    auto out = edit(in);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(HasBom(*out), HasBom(in));
    auto again = edit(*out);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *out);
  }
}

// Each name stands for an input, name.toml, and two expected outputs, name.url.golden and
// name.file.golden.
INSTANTIATE_TEST_SUITE_P(Files, CorpusTest, ::testing::ValuesIn(Corpus()));

}  // namespace
}  // namespace vq::config
