/*
 * Runs the registry store against a live registry. The fixture saves the two managed values as raw
 * bytes, removes them so that each test starts from absent, and writes them back afterwards. Tests
 * change values through the store and check some results through RawRead, which queries the
 * registry without the store's own reading code. The last test needs no fixture, since it passes a
 * scratch key to the registry functions directly.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/environment/environment.hpp"
#include "internal/environment/registry_windows.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::environment {
namespace {

base::Context Ctx() { return base::Context::Background(); }

const Value kAbsent{};
Value Sz(std::string text) { return Value{true, std::move(text), kRegSz}; }
Value ExpandSz(std::string text) { return Value{true, std::move(text), kRegExpandSz}; }

// The test works on the real HKEY_CURRENT_USER\Environment (of the test's own
// Wine prefix) and puts the two managed values back as they were.
class UserStoreTest : public ::testing::Test {
 protected:
  // A value exactly as the registry holds it, type and bytes, so that even a type the store
  // refuses can be restored.
  struct Raw {
    bool present = false;
    DWORD type = 0;
    std::string data;
  };

  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                              nullptr, key_.Put(), nullptr),
              ERROR_SUCCESS);
    // Both values are saved before either is deleted; a failure to open the key ends SetUp before
    // this point.
    for (auto name : kManagedNames) saved_[std::string(name)] = RawRead(std::string(name));
    // The result is ignored because a value that was already missing is just as good.
    for (auto name : kManagedNames) RegDeleteValueW(key_.Get(), base::Widen(name).c_str());
  }

  void TearDown() override {
    for (const auto& [name, raw] : saved_) {
      const std::wstring w = base::Widen(name);
      // The saved bytes go back with their original length and type, so a terminator is restored
      // only if there was one. A name that was absent is deleted, which removes whatever the test
      // wrote.
      if (raw.present) {
        RegSetValueExW(key_.Get(), w.c_str(), 0, raw.type, reinterpret_cast<const BYTE*>(raw.data.data()),
                       static_cast<DWORD>(raw.data.size()));
      } else {
        RegDeleteValueW(key_.Get(), w.c_str());
      }
    }
    key_.Reset();
  }

  Raw RawRead(const std::string& name) {
    Raw raw;
    DWORD size = 0;
    const std::wstring w = base::Widen(name);
    // The first query passes no buffer and only learns type and size; if it fails, the value
    // counts as absent.
    if (RegQueryValueExW(key_.Get(), w.c_str(), nullptr, &raw.type, nullptr, &size) != ERROR_SUCCESS) return raw;
    raw.present = true;
    raw.data.resize(size);
    RegQueryValueExW(key_.Get(), w.c_str(), nullptr, &raw.type, reinterpret_cast<BYTE*>(raw.data.data()), &size);
    // Trimmed to the size that the second query reported.
    raw.data.resize(size);
    return raw;
  }

  base::win::UniqueKey key_;
  std::map<std::string, Raw> saved_;
  UserStore store_;
};

TEST_F(UserStoreTest, RoundTripsBothKindsAndDeletes) {
  auto empty = store_.Read(Ctx());
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, (Values{{"OPENAI_API_KEY", kAbsent}, {"OPENAI_BASE_URL", kAbsent}}));

  ASSERT_FALSE(store_.Set(Ctx(), "OPENAI_BASE_URL", kAbsent, ExpandSz("%USERPROFILE%\\gateway")));
  // Read around the store, to prove that the kind reached the registry as its type and not just as
  // text.
  EXPECT_EQ(RawRead("OPENAI_BASE_URL").type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ((*store_.Read(Ctx()))["OPENAI_BASE_URL"], ExpandSz("%USERPROFILE%\\gateway")) << "read unexpanded";

  // Same text, other kind: not what the caller expects.
  EXPECT_TRUE(base::Is(store_.Set(Ctx(), "OPENAI_BASE_URL", Sz("%USERPROFILE%\\gateway"), Sz("x")), safeio::ErrChanged()));
  EXPECT_EQ((*store_.Read(Ctx()))["OPENAI_BASE_URL"], ExpandSz("%USERPROFILE%\\gateway"));

  // Replacing the value changes its type along with its text, from REG_EXPAND_SZ to REG_SZ.
  ASSERT_FALSE(store_.Set(Ctx(), "OPENAI_BASE_URL", ExpandSz("%USERPROFILE%\\gateway"), Sz("https://gw.example/v1")));
  EXPECT_EQ(RawRead("OPENAI_BASE_URL").type, static_cast<DWORD>(REG_SZ));
  // Non-ASCII text is widened to UTF-16 for the registry and narrowed back to UTF-8, and must
  // return unchanged or the store's own verification would fail.
  ASSERT_FALSE(store_.Set(Ctx(), "OPENAI_API_KEY", kAbsent, Sz("chave-ação-ü")));
  EXPECT_EQ(*store_.Read(Ctx()), (Values{{"OPENAI_API_KEY", Sz("chave-ação-ü")}, {"OPENAI_BASE_URL", Sz("https://gw.example/v1")}}));

  ASSERT_FALSE(store_.Set(Ctx(), "OPENAI_API_KEY", Sz("chave-ação-ü"), kAbsent));
  // The value is really gone, not left behind with an empty text.
  EXPECT_FALSE(RawRead("OPENAI_API_KEY").present);
  ASSERT_FALSE(store_.Set(Ctx(), "OPENAI_API_KEY", kAbsent, kAbsent));
  EXPECT_FALSE(store_.Broadcast(Ctx()));
}

TEST_F(UserStoreTest, RefusalsWriteNothing) {
  ASSERT_FALSE(store_.Set(Ctx(), "OPENAI_API_KEY", kAbsent, Sz("current")));
  struct Case {
    const char* name;
    std::string var;
    Value expected;
    Value desired;
    std::string want;  // text prefix; empty: ErrChanged
  };
  // In the kind, NUL and UTF-8 cases the expected state is right, so the refusal comes from the
  // checks on the desired value. The NUL text is built with an explicit length of 5, since a plain
  // literal would stop at "ab".
  const Case cases[] = {
      {"lower-case name", "openai_api_key", Sz("current"), Sz("x"), "E_ENV_SCOPE: variável não autorizada"},
      {"expects absent", "OPENAI_API_KEY", kAbsent, Sz("x"), ""},
      {"expects kind 2", "OPENAI_API_KEY", ExpandSz("current"), Sz("x"), ""},
      {"desired kind 7", "OPENAI_API_KEY", Sz("current"), Value{true, "x", 7}, "E_ENV: tipo desejado inválido"},
      {"desired kind 0", "OPENAI_API_KEY", Sz("current"), Value{true, "x", 0}, "E_ENV: tipo desejado inválido"},
      {"NUL in the text", "OPENAI_API_KEY", Sz("current"), Sz(std::string("ab\0cd", 5)),
       "E_ENV: falha ao atualizar variável do usuário"},
      {"invalid UTF-8", "OPENAI_API_KEY", Sz("current"), Sz("\xff"), "E_ENV: falha ao atualizar variável do usuário"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = store_.Set(Ctx(), c.var, c.expected, c.desired);
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(err, safeio::ErrChanged())) << err.Text();
    } else {
      // Only the start is compared, because some of these messages are wrapped around a cause.
      EXPECT_TRUE(err.Text().starts_with(c.want)) << err.Text();
    }
    // Each case must leave the seeded value in place, which is also what the next case expects.
    EXPECT_EQ((*store_.Read(Ctx()))["OPENAI_API_KEY"], Sz("current"));
  }
}

TEST_F(UserStoreTest, ValueOfAnotherTypeIsRefused) {
  const DWORD number = 42;
  ASSERT_EQ(RegSetValueExW(key_.Get(), L"OPENAI_BASE_URL", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                           sizeof number),
            ERROR_SUCCESS);
  const std::string want = "E_ENV: valor existente tem tipo não suportado";
  EXPECT_EQ(ErrOf(store_.Read(Ctx())).Text(), want);
  // The current value cannot be read as text, so Set fails with the type error before it reaches
  // the comparison and does not return ErrChanged.
  EXPECT_EQ(store_.Set(Ctx(), "OPENAI_BASE_URL", kAbsent, Sz("x")).Text(), want);
  EXPECT_EQ(RawRead("OPENAI_BASE_URL").type, static_cast<DWORD>(REG_DWORD));
}

TEST(UserStoreKeys, MissingKeyReadsAbsentAndSetCreatesIt) {
  const std::wstring parent = L"Software\\VeltrasquimoreTest";
  // The random suffix gives each run a key of its own, so the first read finds it missing.
  const std::wstring sub = parent + L"\\Environment-" + base::Widen(base::RandomHex(6));
  auto read = registry::ReadKey(HKEY_CURRENT_USER, sub.c_str());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, (Values{{"OPENAI_API_KEY", kAbsent}, {"OPENAI_BASE_URL", kAbsent}}));

  // RegCreateKeyExW creates missing parent levels too, so nothing has to be prepared.
  ASSERT_FALSE(registry::SetKey(HKEY_CURRENT_USER, sub.c_str(), "OPENAI_API_KEY", kAbsent, Sz("k")));
  EXPECT_EQ((*registry::ReadKey(HKEY_CURRENT_USER, sub.c_str()))["OPENAI_API_KEY"], Sz("k"));
  // Removes the parent with everything below it, including scratch keys that an interrupted run
  // left.
  RegDeleteTreeW(HKEY_CURRENT_USER, parent.c_str());
}

}  // namespace
}  // namespace vq::environment
