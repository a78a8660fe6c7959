// The uninstall edit, the proxy key, the skill switch and workspace network.
#include <gtest/gtest.h>

#include "internal/config/testutil_test.hpp"

namespace vq::config {
namespace {

using namespace vq::config::testing;

// Passed to RemoveProxy as the catalog path the install owns. The C++ escapes leave single
// backslashes, and the cases put the path in single-quoted TOML strings, where a backslash is
// plain text, so both sides hold the same characters.
const std::string kCatalog = "C:\\Users\\ana\\.codex\\catalogo-veltrasquimore.json";

// Expected texts are whole documents, so a stray blank line or a lost comment fails a case. A
// byte-order mark survives when nothing has to change, but the root selection case, which is
// edited, comes out without it.
TEST(RemoveProxy, Outputs) {
  // A model is judged together with its own scope. Where the root or a profile selects the
  // provider or refers to the catalog, a managed model goes with it, while 'o3' stays. Under
  // provider 'azure' even gpt-6-kestrel is kept, and so is the one in [profiles.home], which
  // selects nothing. A removed selection is not just cut: its line becomes "model_provider" =
  // "openai", in the same place and with the profile path in front when the key was dotted. A
  // catalog reference has no replacement line.
  const std::vector<EditCase> cases = {
      {"no trace keeps bytes and bom", kBom + "model = 'gpt-6-kestrel'\n", kBom + "model = 'gpt-6-kestrel'\n"},
      {"root selection", kBom + "model_provider = 'veltrasquimore' # x\r\nmodel = 'gpt-6-kestrel'\r\nother = 1\r\n",
       "\"model_provider\" = \"openai\"\r\nother = 1\r\n"},
      {"retired root model goes", "model = 'gpt-5.6-finch'\nmodel_provider = 'veltrasquimore'\n",
       "\"model_provider\" = \"openai\"\n"},
      {"foreign root model stays", "model = 'o3'\nmodel_provider = 'veltrasquimore'\n",
       "model = 'o3'\n\"model_provider\" = \"openai\"\n"},
      {"other provider keeps catalog model", "model = 'gpt-6-kestrel'\nmodel_provider = 'azure'\n[model_providers.veltrasquimore]\nname = 'v'\n",
       "model = 'gpt-6-kestrel'\nmodel_provider = 'azure'\n"},
      {"catalog reference makes root managed", "model = 'gpt-6-kestrel'\nmodel_catalog_json = '" + kCatalog + "'\nk = 1\n",
       "k = 1\n"},
      {"dotted catalog reference alone", "profiles.work.model_catalog_json = '" + kCatalog + "'\nk = 1\n", "k = 1\n"},
      {"profile table", "[profiles.work]\nmodel_provider = \"veltrasquimore\"\nmodel = 'gpt-6.1-wren'\nx = 1\n",
       "[profiles.work]\n\"model_provider\" = \"openai\"\nx = 1\n"},
      {"dotted profile key", "profiles.work.model_provider = 'veltrasquimore'\n[profiles.home]\nmodel = 'gpt-6-kestrel'\n",
       "\"profiles\".\"work\".\"model_provider\" = \"openai\"\n[profiles.home]\nmodel = 'gpt-6-kestrel'\n"},
      {"dotted inside profiles header", "[profiles]\nwork.model_provider = 'veltrasquimore'\nwork.model = 'gpt-6-kestrel'\n",
       "[profiles]\n\"work\".\"model_provider\" = \"openai\"\n"},
      {"provider table with sub-tables keeps comments",
       "a = 1\n# ours\n[model_providers.veltrasquimore]\nname = 'v' # n\n\n[model_providers.veltrasquimore.http_headers]\nX = 'k'\n"
       "[[model_providers.veltrasquimore.more]]\n[b]\n",
       "a = 1\n# ours\n\n[b]\n"},
      {"provider entry over lines", "a = 1\n[model_providers]\nveltrasquimore = {\n  name = 'v', # ours\n}\nother = { name = 'o', }\n",
       "a = 1\n[model_providers]\nother = { name = 'o', }\n"},
  };
  // Provider name and catalog path are the same for all cases, so only the document varies.
  ExpectEdits(cases, [](const std::string& in) { return RemoveProxy(in, "veltrasquimore", kCatalog); });
}

// The catalog reference is matched as a path, not as text, so a differently spelled path to the
// same file still counts as managed. What counts as the same file depends on the system, hence two
// sets of inputs.
TEST(RemoveProxy, CatalogPathSpellingsOnThisSystem) {
#ifdef _WIN32
  const std::string catalog = kCatalog;
  // Differs from the catalog in letter case (c:, users, ANA), in slash direction, and by an extra
  // slash and a "." step. All of these must be ignored on Windows.
  const std::string written = "c:/users/ANA/.codex//./catalogo-veltrasquimore.json";
#else
  const std::string catalog = "/home/ana/.codex/catalogo-veltrasquimore.json";
  // Going into x and back out by ".." cancels, and the double slash and "." add nothing, which
  // leaves /home/ana/.codex. Letter case is kept equal because it is not ignored on this branch.
  const std::string written = "/home/ana/x/../.codex//./catalogo-veltrasquimore.json";
#endif
  // The same spelling is used at the root and inside a profile, so both places have to go through
  // the path comparison.
  auto out = RemoveProxy("model_catalog_json = '" + written + "'\n[profiles.p]\nmodel_catalog_json = '" + written + "'\n",
                         "veltrasquimore", catalog);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // Both references are gone, but the profile's header stays even though its table is now empty.
  EXPECT_EQ(*out, "[profiles.p]\n");
}

// Three kinds of refusal besides size: the provider sits inside an inline table that the edit does
// not take apart (layout), a known key holds the wrong type, or the text is not TOML. In the
// layout cases the provider is present, so returning the document unchanged would leave it
// configured.
TEST(RemoveProxy, Failures) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"[profiles]\nwork = { model_provider = 'veltrasquimore' }\n[model_providers.veltrasquimore]\n", kMsgLayout},
      {"model_providers = { veltrasquimore = { name = 'v' } }\n", kMsgLayout},
      {"[profiles]\nwork = {\n  model_provider = 'veltrasquimore', # mine\n}\n[model_providers.veltrasquimore]\n", kMsgLayout},
      {"model_providers = {\n  veltrasquimore = { name = 'v' },\n}\n", kMsgLayout},
      {"model = 1\n", kMsgUnexpectedType},
      {"model_providers.veltrasquimore = 1\n", kMsgUnexpectedType},
      {"model = \n", kMsgInvalidToml},
  };
  // The input is printed on failure because these cases have no names.
  for (const auto& [in, want] : cases) EXPECT_EQ(ErrText(RemoveProxy(in, "veltrasquimore", kCatalog)), want) << in;
  // One byte over the limit. A document of bare line feeds is valid TOML, so its size is the only
  // thing that can fail it.
  EXPECT_EQ(ErrText(RemoveProxy(std::string(kMaxDocumentBytes + 1, '\n'), "veltrasquimore", kCatalog)), kMsgTooLarge);
}

// The two results are independent. The provider counts as configured through its table, through
// the root selection alone, or even through an entry of the wrong type, and in those cases the key
// is just empty.
TEST(ProxyKey, Cases) {
  struct Case {
    std::string in;
    std::string key;
    bool configured;
  };
  // In the first case the key is read from behind a byte-order mark. A value of 3 for the provider
  // or 5 for the header gives an empty key, not an error, while a different provider under
  // model_providers does not count as configured.
  const std::vector<Case> cases = {
      {kBom + "[model_providers.veltrasquimore]\nhttp_headers = { X-Proxy-Key = 'k1' }\n", "k1", true},
      {"[model_providers.veltrasquimore]\nname = 'v'\n", "", true},
      {"model_provider = 'veltrasquimore'\n", "", true},
      {"model_providers.veltrasquimore = 3\n", "", true},
      {"[model_providers.veltrasquimore.http_headers]\nX-Proxy-Key = 5\n", "", true},
      {"model_provider = 'openai'\n[model_providers.other]\n", "", false},
  };
  for (const auto& c : cases) {
    auto r = ProxyKey(c.in, "veltrasquimore");
    // Stops before r is read when there is no result. Wrong types must get past this line, since
    // text that does not parse is the failure tested below.
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(r->key, c.key) << c.in;
    EXPECT_EQ(r->configured, c.configured) << c.in;
  }
  EXPECT_EQ(ErrText(ProxyKey("x = ", "veltrasquimore")), kMsgInvalidToml);
}

// The answer is a plain bool, so a document that cannot be read has no error to return and counts
// as disabled. The last two cases fix this: broken TOML, and a byte-order mark in front of valid
// text.
TEST(FerretkitDisabled, Cases) {
  // An entry matches by name or by a path with the skill's folder in it, in any letter case and
  // with either slash. The whole folder name has to match, so notferretkit does not. Being
  // disabled takes a real boolean false: a missing enabled or the string 'false' leaves the skill
  // on.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[[skills.config]]\npath = 'C:\\Users\\a\\.codex\\skills\\FERRETKIT\\SKILL.md'\nenabled = false\n", true},
      {"[[skills.config]]\npath = 'C:\\x\\FerretKit\\'\nenabled = false\n", true},
      {"[[skills.config]]\nname = 'ferretkit'\nenabled = false\n", true},
      {"[[skills.config]]\nname = 'ferretkit'\nenabled = true\n", false},
      {"[[skills.config]]\nname = 'ferretkit'\n", false},
      {"[[skills.config]]\npath = '/s/ferretkit/SKILL.md'\n", false},
      {"[[skills.config]]\nname = 'other'\nenabled = false\n", false},
      {"[[skills.config]]\npath = '/s/notferretkit'\nenabled = false\n", false},
      {"[[skills.config]]\nname = 'ferretkit'\nenabled = 'false'\n", false},
      {"skills = { config = 'x' }\n", false},
      {"", false},
      {"skills = ", true},
      {kBom + "a = 1\n", true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FerretkitDisabled(in), want) << in;
}

// Runs the edit and its undo as a pair. Enabling returns the new text and a state word, and the
// restore gets nothing else, so that word must hold all that is needed to go back.
TEST(WorkspaceNetwork, EnableAndRestore) {
  struct Case {
    const char* name;
    std::string in;
    std::string enabled;
    // "new-table" means the header was added along with the key, "missing" that the key was added
    // to a table already there, and "false" that an existing value was flipped.
    std::string state;
    // Not the same as the input where enabling had to add a final line break: "a = 1" comes back
    // as "a = 1\n".
    std::string restored;  // what restoring with the state gives
  };
  const std::string hdr = "[sandbox_workspace_write]\n";
  // Where the key goes depends on the form of the table. A new table is put before the first
  // header and after the comments above it. In an inline table the key goes right after the brace,
  // before the space that was there, which explains the two spaces in "true,  writable_roots".
  // When the table exists only through dotted keys or a sub-table, a dotted key is written at the
  // root, before the first header, because after one it would belong to that table.
  const std::vector<Case> cases = {
      {"empty file", "", hdr + "network_access = true\n", "new-table", ""},
      {"no final line break", "a = 1", "a = 1\n" + hdr + "network_access = true\n", "new-table", "a = 1\n"},
      {"before first header", "a = 1\n# c\n[x]\ny = 1\n", "a = 1\n# c\n" + hdr + "network_access = true\n[x]\ny = 1\n",
       "new-table", "a = 1\n# c\n[x]\ny = 1\n"},
      {"CR LF", "[x]\r\n", "[sandbox_workspace_write]\r\nnetwork_access = true\r\n[x]\r\n", "new-table", "[x]\r\n"},
      {"false with comment", hdr + "network_access = false # keep\n", hdr + "network_access = true # keep\n", "false",
       hdr + "network_access = false # keep\n"},
      {"inline false", "sandbox_workspace_write = { network_access = false }\n",
       "sandbox_workspace_write = { network_access = true }\n", "false",
       "sandbox_workspace_write = { network_access = false }\n"},
      {"inline other keys", "sandbox_workspace_write = { writable_roots = [] }\n",
       "sandbox_workspace_write = {network_access = true,  writable_roots = [] }\n", "missing",
       "sandbox_workspace_write = { writable_roots = [] }\n"},
      {"inline over lines", "sandbox_workspace_write = {\n  writable_roots = [], # cache\n}\n",
       "sandbox_workspace_write = {network_access = true, \n  writable_roots = [], # cache\n}\n", "missing",
       "sandbox_workspace_write = {\n  writable_roots = [], # cache\n}\n"},
      {"inline false over lines", "sandbox_workspace_write = {\n  network_access = false, # off\n}\n",
       "sandbox_workspace_write = {\n  network_access = true, # off\n}\n", "false",
       "sandbox_workspace_write = {\n  network_access = false, # off\n}\n"},
      {"inline empty", "sandbox_workspace_write = {}\n", "sandbox_workspace_write = {network_access = true}\n", "missing",
       "sandbox_workspace_write = {}\n"},
      {"table without key", hdr + "writable_roots = []\n[y]\n", hdr + "network_access = true\nwritable_roots = []\n[y]\n",
       "missing", hdr + "writable_roots = []\n[y]\n"},
      {"empty table last line", "[sandbox_workspace_write]", "[sandbox_workspace_write]\nnetwork_access = true\n", "missing",
       "[sandbox_workspace_write]\n"},
      {"dotted keys", "sandbox_workspace_write.writable_roots = []\n[x]\n",
       "sandbox_workspace_write.writable_roots = []\nsandbox_workspace_write.network_access = true\n[x]\n", "missing",
       "sandbox_workspace_write.writable_roots = []\n[x]\n"},
      {"sub-table only", "[sandbox_workspace_write.sub]\nk = 1\n",
       "sandbox_workspace_write.network_access = true\n[sandbox_workspace_write.sub]\nk = 1\n", "missing",
       "[sandbox_workspace_write.sub]\nk = 1\n"},
  };
  for (const auto& c : cases) {
    auto on = EnableWorkspaceNetwork(c.in);
    ASSERT_TRUE(on.has_value()) << c.name << ": " << on.error().Text();
    EXPECT_EQ(on->bytes, c.enabled) << c.name;
    EXPECT_EQ(on->state, c.state) << c.name;
    // Restores from the text just produced, not from the expected one, so the two functions are
    // tested against each other.
    auto back = RestoreWorkspaceNetwork(on->bytes, on->state);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().Text();
    EXPECT_EQ(*back, c.restored) << c.name;
  }
}

// Covers documents changed by hand between enabling and restoring, so the state no longer has to
// fit the text. The restore undoes what it still finds and leaves a user's later choice alone.
TEST(WorkspaceNetwork, RestoreEdges) {
  struct Case {
    const char* name;
    std::string in;
    std::string state;
    std::string want;
    // Empty means the restore must succeed and want is compared. Otherwise want is ignored.
    std::string_view err;
  };
  const std::string hdr = "[sandbox_workspace_write]\n";
  // Removing the key must leave valid TOML. As the last inline key it takes the comma before it,
  // so "{ a = 1, network_access = true }" becomes "{ a = 1 }". Standing on a line of its own in
  // such a table, it is refused. A header is removed only for "new-table" and only when it reads
  // as it was written, so one with a comment added stays. A comment behind the removed key keeps
  // its line.
  const std::vector<Case> cases = {
      {"comment stays on its line", hdr + "x = 1\nnetwork_access = true # mine\n", "missing", hdr + "x = 1\n# mine\n", ""},
      {"inline last key takes comma", "sandbox_workspace_write = { a = 1, network_access = true }\n", "missing",
       "sandbox_workspace_write = { a = 1 }\n", ""},
      {"inline only key leaves empty table", "sandbox_workspace_write = { network_access = true }\n", "new-table",
       "sandbox_workspace_write = {  }\n", ""},
      {"header kept when not as written", "[sandbox_workspace_write] # c\nnetwork_access = true\n", "new-table",
       "[sandbox_workspace_write] # c\n", ""},
      {"header kept for missing state", hdr + "network_access = true\n", "missing", hdr, ""},
      {"root dotted key alone", "sandbox_workspace_write.network_access = true\n", "missing", "", ""},
      {"user already switched off", hdr + "network_access = false\n", "false", hdr + "network_access = false\n", ""},
      {"user removed it", "a = 1\n", "new-table", "a = 1\n", ""},
      {"nothing recorded changes nothing", hdr + "network_access = false\n", "", hdr + "network_access = false\n", ""},
      {"inline last key on a line of its own", "sandbox_workspace_write = {\n  a = 1,\n  network_access = true\n}\n",
       "missing", "", kMsgLayout},
      {"unknown state", hdr + "network_access = true\n", "bogus", "", kMsgLayout},
      {"not a table", "sandbox_workspace_write = 1\n", "false", "", kMsgUnexpectedType},
      {"not a boolean", hdr + "network_access = 'yes'\n", "false", "", kMsgUnexpectedType},
      {"byte-order mark", kBom + hdr + "network_access = true\n", "false", "", kMsgInvalidToml},
  };
  for (const auto& c : cases) {
    auto r = RestoreWorkspaceNetwork(c.in, c.state);
    if (!c.err.empty()) {
      EXPECT_EQ(ErrText(r), c.err) << c.name;
      // There is no text to compare after an expected error.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  EXPECT_EQ(ErrText(EnableWorkspaceNetwork("sandbox_workspace_write = [1]\n")), kMsgUnexpectedType);
  // Access is already on, so nothing is changed and the state is empty. Restoring with an empty
  // state changes nothing either, which keeps a setting the user made.
  auto on = EnableWorkspaceNetwork(hdr + "network_access = true\n");
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(on->state, "");
  EXPECT_EQ(on->bytes, hdr + "network_access = true\n");
}

}  // namespace
}  // namespace vq::config

namespace vq::config {
namespace {

// The removal's way back to root settings: which differ, and one copied over
// from the document the install found, in place, added or taken out.
TEST(RootSettings, ChangedAndCopied) {
  // The two documents differ in three ways: another model, an added model_provider, and a "# mine"
  // comment in a new place. The comment must not show up as a changed setting.
  const std::string before = "# mine\nmodel = \"gpt-5.5\"  # fast\nreasoning = 'high'\n\n[tui]\ntheme = 1\n";
  const std::string written =
      "model_provider = \"veltrasquimore\"\nmodel = \"gpt-6.2-kestrel\"\n# mine\nreasoning = 'high'\n\n[tui]\n"
      "theme = 1\n";
  // model is listed because its value differs and model_provider because one side lacks it.
  // reasoning is equal on both sides and is left out.
  auto keys = ChangedRootSettings(before, written);
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_EQ(*keys, (std::vector<std::string>{"model", "model_provider"}));
  // Values are compared, not their spelling: the same model in double and in single quotes is
  // equal.
  auto same = SameRootSetting(written, "model = 'gpt-6.2-kestrel'\n", "model");
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);

  struct Case {
    const char* name;
    std::string document, source, key, want;
  };
  // The source's line is taken over as written, with its quotes and its "# fast" comment, but not
  // the "# mine" line above it. If the values are already equal the document keeps its own
  // spelling, as in model='gpt-5.5'. A key the source lacks is removed, and the quoted form of the
  // key is found too.
  const std::vector<Case> cases = {
      {"value put back in place", "a = 1\nmodel = 'x'\n[t]\nk = 2\n", before, "model",
       "a = 1\nmodel = \"gpt-5.5\"  # fast\n[t]\nk = 2\n"},
      {"missing one added before the first expression", "# top\na = 1\n[t]\n", before, "model",
       "# top\nmodel = \"gpt-5.5\"  # fast\na = 1\n[t]\n"},
      {"taken out when the source has none", "\"model_provider\" = \"openai\"\r\nx = 1\r\n", before,
       "model_provider", "x = 1\r\n"},
      {"already equal keeps bytes", "model='gpt-5.5'\n", before, "model", "model='gpt-5.5'\n"},
      {"empty document", "", before, "model", "model = \"gpt-5.5\"  # fast\n"},
      {"byte-order mark kept", "\xEF\xBB\xBFmodel = 'x'\n", before, "model",
       "\xEF\xBB\xBFmodel = \"gpt-5.5\"  # fast\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = CopyRootSetting(c.document, c.source, c.key);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, c.want);
  }
  // A table under that name, or a setting held in a form the edit does not
  // own, is refused rather than guessed.
  EXPECT_FALSE(CopyRootSetting("[model]\nx = 1\n", before, "model"));
  // Here the document is plain and the source is the reason for the refusal: model.x makes model a
  // table, so there is no single line to copy.
  EXPECT_FALSE(CopyRootSetting("a = 1\n", "model.x = 1\n", "model"));
}

}  // namespace
}  // namespace vq::config
