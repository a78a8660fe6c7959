// Mutated corpus documents: no edit may crash, and every result it returns
// must decode.
#include <gtest/gtest.h>

#include <random>

#include "internal/config/testutil_test.hpp"

namespace vq::config {
namespace {

using namespace vq::config::testing;

// Damages corpus documents at random, or builds random bytes, and passes them to the edits and the
// scanner. An edit may refuse an input; what fails the test is a crash or a returned document that
// does not decode. Mutate applies one to four random steps, and ExpectDecodes parses what an edit
// gave back. All random choices of a test come from one generator, so an added or removed draw
// changes every later input.
std::string Mutate(std::string doc, std::mt19937& rng) {
  static const std::string pieces[] = {"[", "]", "[[", "]]", "{", "}", "=", ",", ".", "\"", "'", "'''", "\"\"\"",
                                       "#", "\n", "\r\n", "\r", " ", "\\", "model", "model_provider",
                                       "model_providers", "veltrasquimore", "profiles", "profile",
                                       "sandbox_workspace_write", "network_access", "true", "false", "nan",
                                       "\xEF\xBB\xBF", "\xff", "\x00", "1979-05-27", "api",
                                       // TOML 1.1 forms, and near misses of them
                                       "{\n", ",\n}", ", }", ",,", "\n  # c\n", "\\e", "\\x4", "\\xe9", "07:32",
                                       "T07:32Z", "0x1p3", "\xc3\xa9", "+"};
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // The position may equal the length, which lets an insertion land at the very end; replacing
    // and erasing therefore check it again.
    size_t at = doc.empty() ? 0 : rng() % (doc.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!doc.empty() && at < doc.size()) doc[at] = static_cast<char>(rng() % 256);
        break;
      case 1:
        doc.insert(at, pieces[rng() % std::size(pieces)]);
        break;
      case 2:
        // Takes out one to eight bytes, fewer when the document ends sooner.
        if (at < doc.size()) doc.erase(at, 1 + rng() % 8);
        break;
      case 3:
        doc.resize(at);
        // Cuts the document off at the position, possibly down to nothing.
        break;
      default: {
        if (doc.empty()) break;
        size_t from = rng() % doc.size();
        // Copies a slice of up to 40 bytes to another place, which can repeat a key or a table
        // header.
        doc.insert(at, doc.substr(from, 1 + rng() % 40));
      }
    }
  }
  return doc;
}

// With bom_allowed a leading mark is skipped before decoding, for edits that hand back the mark
// they were given. Otherwise the output goes to the decoder as it is.
void ExpectDecodes(const std::string& what, const std::string& input, std::string_view out, bool bom_allowed) {
  std::string_view body = out;
  if (bom_allowed && HasBom(body)) body.remove_prefix(3);
  auto t = DecodeToml(body);
  EXPECT_TRUE(t.has_value()) << what << " returned undecodable output for input:\n" << input << "\noutput:\n" << out;
}

TEST(Fuzz, MutatedCorpusNeverCrashesAndResultsDecode) {
  // VQ_FUZZ_ROUNDS and VQ_FUZZ_SEED allow longer runs by hand.
  const char* rounds_env = std::getenv("VQ_FUZZ_ROUNDS");
  const char* seed_env = std::getenv("VQ_FUZZ_SEED");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 250;
  // The fixed default seed makes ordinary runs repeat the same inputs.
  std::mt19937 rng(seed_env ? static_cast<unsigned>(std::atoi(seed_env)) : 20261221u);
  std::vector<std::string> seeds;
  for (const auto& name : Corpus()) seeds.push_back(ReadFile("testdata/" + name + ".toml"));
  // The count is taken first because the loop appends to the same vector; it must visit only the
  // original files.
  const size_t files = seeds.size();
  for (size_t i = 0; i < files; ++i) {
    // Already rewritten documents join the seeds, so that removal and validation also meet the
    // managed settings.
    if (auto out = Rewrite(seeds[i], UrlSettings())) seeds.push_back(*out);
  }
  const Settings url = UrlSettings();
  const Settings file = FileSettings();
  // Counts successful URL-mode rewrites. The closing check wants more than 100 of them, but only
  // from 250 rounds up, so short manual runs do not fail on it.
  int ok = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& seed : seeds) {
      const std::string in = Mutate(seed, rng);
      // Writes the input before any edit runs, so that it is on record if one of them crashes.
      if (std::getenv("VQ_FUZZ_TRACE")) WriteFile(std::getenv("VQ_FUZZ_TRACE"), in);
      if (auto r = Rewrite(in, url)) {
        ExpectDecodes("Rewrite", in, *r, false);
        EXPECT_FALSE(Validate(*r, url));
        ++ok;
      }
      if (auto r = Rewrite(in, file)) ExpectDecodes("Rewrite", in, *r, false);
      (void)Validate(in, url);
      if (auto r = FlattenLegacyProfile(in)) ExpectDecodes("FlattenLegacyProfile", in, *r, true);
      if (auto r = PrepareChatGPTLoginPolicy(in)) ExpectDecodes("PrepareChatGPTLoginPolicy", in, *r, true);
      if (auto r = RewriteProjectModel(in, AllowedModels(), "gpt-6-kestrel")) {
        ExpectDecodes("RewriteProjectModel", in, r->bytes, true);
      }
      if (auto r = RemoveProxy(in, "veltrasquimore", file.CatalogPath)) ExpectDecodes("RemoveProxy", in, *r, true);
      (void)ProxyKey(in, "veltrasquimore");
      (void)FerretkitDisabled(in);
      if (auto r = EnableWorkspaceNetwork(in)) {
        ExpectDecodes("EnableWorkspaceNetwork", in, r->bytes, false);
        // An empty state means nothing was changed. With any other state the undo must succeed on
        // the bytes just produced.
        if (!r->state.empty()) {
          auto back = RestoreWorkspaceNetwork(r->bytes, r->state);
          EXPECT_TRUE(back.has_value()) << in;
          if (back) ExpectDecodes("RestoreWorkspaceNetwork", in, *back, false);
        }
      }
      // These states did not come from enabling this input, so an error is a fine answer and only
      // returned text is checked.
      for (const char* state : {"false", "missing", "new-table"}) {
        if (auto r = RestoreWorkspaceNetwork(in, state)) ExpectDecodes("RestoreWorkspaceNetwork", in, *r, false);
      }
      (void)ScanToml(in, true);
    }
  }
  // The mutations must leave enough valid documents to exercise the edits.
  if (rounds >= 250) EXPECT_GT(ok, 100);
}

// Inputs of 0 to 63 bytes, with no check on the results: the test passes if no call crashes.
TEST(Fuzz, RandomBytes) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string in(rng() % 64, '\0');
    for (char& c : in) c = static_cast<char>(rng() % 256);
    (void)Rewrite(in, UrlSettings());
    (void)RemoveProxy(in, "veltrasquimore", "C:\\c.json");
    (void)EnableWorkspaceNetwork(in);
    (void)FlattenLegacyProfile(in);
    (void)ScanToml(in, true);
  }
  // Deep nesting is refused, not a stack overflow.
  std::string deep = "a = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_FALSE(Rewrite(deep, UrlSettings()).has_value());
  // The scanner is called directly as well, so its own nesting limit is tested apart from Rewrite.
  EXPECT_TRUE(ScanToml(deep, true).syntax_error);
  // Here the nesting comes from inline tables that are never closed.
  std::string deep_inline = "a = ";
  for (int i = 0; i < 50000; ++i) deep_inline += "{b = ";
  EXPECT_FALSE(EnableWorkspaceNetwork(deep_inline).has_value());
}

}  // namespace
}  // namespace vq::config
