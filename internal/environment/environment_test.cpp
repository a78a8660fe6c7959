/*
 * Exercises the parts of the environment code that need no registry: the managed-name check, the
 * JSON form of values, the file-backed store and the merging of a child's environment. The store
 * tests work on a file in a fresh TempDir and look at the file itself as well as at what the store
 * returns. Set compares before it writes, so later calls within a test depend on the state that
 * earlier ones left behind.
 */
#include "internal/environment/environment.hpp"

#include <gtest/gtest.h>

#include "internal/safeio/safeio.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::environment {
namespace {

base::Context Ctx() { return base::Context::Background(); }

using safeio::testfs::TempDir;

const Value kAbsent{};
Value Sz(std::string text) { return Value{true, std::move(text), kRegSz}; }

TEST(Names, AllowedAndDesired) {
  EXPECT_TRUE(Allowed("OPENAI_API_KEY"));
  EXPECT_TRUE(Allowed("OPENAI_BASE_URL"));
  // Matching is exact: another letter case or a trailing space is enough for a refusal, although
  // Windows itself ignores case in variable names.
  for (std::string_view n : {"openai_api_key", "OPENAI_API_KEY ", "PATH", "", "OPENAI_ORG"}) EXPECT_FALSE(Allowed(n)) << n;

  Values d = Desired("key-123", "https://gw.example/v1");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d["OPENAI_API_KEY"], Sz("key-123"));
  EXPECT_EQ(d["OPENAI_BASE_URL"], Sz("https://gw.example/v1"));
}

TEST(ValueJson, KeysInOrderAndOmitted) {
  EXPECT_EQ(ToJson(kAbsent), R"({"present":false})");
  EXPECT_EQ(ToJson(Value{true, "%USERPROFILE%\\x", kRegExpandSz}), R"({"present":true,"value":"%USERPROFILE%\\x","kind":2})");
  // The empty text is left out but present and kind stay, so a variable set to nothing remains
  // distinct from an absent one.
  EXPECT_EQ(ToJson(Value{true, "", kRegSz}), R"({"present":true,"kind":1})");

  Values vs{{"OPENAI_API_KEY", Sz("k")}, {"OPENAI_BASE_URL", kAbsent}};
  const std::string doc = ToJson(vs);
  EXPECT_EQ(doc, R"({"OPENAI_API_KEY":{"present":true,"value":"k","kind":1},"OPENAI_BASE_URL":{"present":false}})");
  auto parsed = base::ParseJson(doc);
  ASSERT_TRUE(parsed);
  auto back = ValuesFromJson(*parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, vs);

  // All of these parse as JSON, so the refusal has to come from ValueFromJson: present of the
  // wrong type, a text on an absent variable, a negative kind, an unknown member, and an array
  // instead of an object.
  for (std::string_view bad : {R"({"present":"yes"})", R"({"present":false,"value":"x"})", R"({"present":true,"kind":-1})",
                               R"({"present":true,"other":1})", R"([])"}) {
    auto v = base::ParseJson(bad);
    ASSERT_TRUE(v) << bad;
    EXPECT_FALSE(ValueFromJson(*v)) << bad;
  }
}

TEST(FakeStore, MissingFileThenFirstSetCreatesIt) {
  TempDir dir;
  FakeStore store(dir / "environment.json");
  auto read = store.Read(Ctx());
  ASSERT_TRUE(read) << read.error().Text();
  // A missing file is not an error; it reads as both managed names absent.
  EXPECT_EQ(*read, (Values{{"OPENAI_API_KEY", kAbsent}, {"OPENAI_BASE_URL", kAbsent}}));
  // An Error tests true when it holds a failure, so EXPECT_FALSE means success here and in the Set
  // calls below.
  EXPECT_FALSE(store.Broadcast(Ctx()));

  ASSERT_FALSE(store.Set(Ctx(), "OPENAI_BASE_URL", kAbsent, Sz("https://gw/v1")));
  EXPECT_EQ(safeio::testfs::ReadFile(store.Path), "{\n  \"OPENAI_BASE_URL\": \"https://gw/v1\"\n}\n");
  EXPECT_EQ((*store.Read(Ctx()))["OPENAI_BASE_URL"], Sz("https://gw/v1"));
  EXPECT_EQ((*store.Read(Ctx()))["OPENAI_API_KEY"], kAbsent);
}

TEST(FakeStore, EndedContextChangesNothing) {
  TempDir dir;
  FakeStore store(dir / "environment.json");
  auto [ctx, cancel] = base::WithCancel(Ctx());
  cancel();
  // The expected state matches the missing file, so only the ended context can stop this write.
  EXPECT_TRUE(base::Is(store.Set(ctx, "OPENAI_BASE_URL", kAbsent, Sz("https://gw/v1")), base::ErrCanceled()));
  EXPECT_FALSE(safeio::testfs::Exists(store.Path));
}

TEST(FakeStore, SortedTwoSpaceJsonKeepsOtherNames) {
  TempDir dir;
  FakeStore store(dir / "environment.json");
  safeio::testfs::WriteFile(store.Path, R"({"ZED":"z","ALPHA":"a <b> & c","OPENAI_API_KEY":"old"})");
  ASSERT_FALSE(store.Set(Ctx(), "OPENAI_API_KEY", Sz("old"), Sz("new")));
  ASSERT_FALSE(store.Set(Ctx(), "OPENAI_BASE_URL", kAbsent, Sz("u")));
  EXPECT_EQ(safeio::testfs::ReadFile(store.Path),
            "{\n"
            "  \"ALPHA\": \"a \\u003cb\\u003e \\u0026 c\",\n"
            "  \"OPENAI_API_KEY\": \"new\",\n"
            "  \"OPENAI_BASE_URL\": \"u\",\n"
            "  \"ZED\": \"z\"\n"
            "}\n");

  ASSERT_FALSE(store.Set(Ctx(), "OPENAI_API_KEY", Sz("new"), kAbsent));
  // Going from absent to absent succeeds and leaves the other names alone.
  ASSERT_FALSE(store.Set(Ctx(), "OPENAI_API_KEY", kAbsent, kAbsent));
  EXPECT_EQ(safeio::testfs::ReadFile(store.Path), "{\n  \"ALPHA\": \"a \\u003cb\\u003e \\u0026 c\",\n  \"OPENAI_BASE_URL\": \"u\",\n  \"ZED\": \"z\"\n}\n");
}

TEST(FakeStore, RefusalsWriteNothing) {
  TempDir dir;
  FakeStore store(dir / "environment.json");
  const std::string original = "{\n  \"OPENAI_API_KEY\": \"k\"\n}\n";
  safeio::testfs::WriteFile(store.Path, original);

  struct Case {
    const char* name;
    std::string var;
    Value expected;
    Value desired;
    std::string want;  // exact text; empty: ErrChanged
  };
  const Case cases[] = {
      {"lower-case name", "openai_api_key", Sz("k"), Sz("x"), "E_ENV_SCOPE: variável não autorizada"},
      {"other name", "PATH", kAbsent, Sz("x"), "E_ENV_SCOPE: variável não autorizada"},
      {"expects absent, exists", "OPENAI_API_KEY", kAbsent, Sz("x"), ""},
      {"expects other text", "OPENAI_API_KEY", Sz("j"), Sz("x"), ""},
      {"expects kind 2", "OPENAI_API_KEY", Value{true, "k", kRegExpandSz}, Sz("x"), ""},
      {"invalid UTF-8", "OPENAI_API_KEY", Sz("k"), Sz("\xff"), "E_ENV: codificação inválida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = store.Set(Ctx(), c.var, c.expected, c.desired);
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(err, safeio::ErrChanged())) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    // Checked after each case, so a refusal that still rewrote the file would show, and the next
    // case starts from the same contents.
    EXPECT_EQ(safeio::testfs::ReadFile(store.Path), original);
  }
}

TEST(FakeStore, InvalidFileIsRefused) {
  TempDir dir;
  FakeStore store(dir / "environment.json");
  // The last text repeats a name, which is refused instead of letting one of the two values win.
  for (std::string_view bad : {"null", "[]", "{\"OPENAI_API_KEY\":1}", "{", "{\"A\":\"x\",\"A\":\"y\"}"}) {
    safeio::testfs::WriteFile(store.Path, bad);
    EXPECT_EQ(ErrOf(store.Read(Ctx())).Text(), "E_ENV: ambiente de sandbox inválido") << bad;
    EXPECT_EQ(store.Set(Ctx(), "OPENAI_API_KEY", kAbsent, Sz("x")).Text(), "E_ENV: ambiente de sandbox inválido") << bad;
    EXPECT_EQ(safeio::testfs::ReadFile(store.Path), bad);
  }
}

TEST(ForChild, DropsOverriddenNamesIgnoringCase) {
  const std::vector<std::string> env = {"Path=C:\\Windows", "=C:=C:\\work", "NOEQUALS", "HOME=/h", "openai_api_key=old"};
  auto out = ForChild(env, {{"PATH", "C:\\bin"}, {"OPENAI_API_KEY", "new"}});
  // Path and openai_api_key go because an override has the same name in another case. The entry
  // starting with "=" has an empty name and stays. Overrides follow in map order, so
  // OPENAI_API_KEY precedes PATH although PATH was listed first.
  EXPECT_EQ(out, (std::vector<std::string>{"=C:=C:\\work", "NOEQUALS", "HOME=/h", "OPENAI_API_KEY=new", "PATH=C:\\bin"}));
  EXPECT_EQ(ForChild(env, {}), env);
}

}  // namespace
}  // namespace vq::environment
