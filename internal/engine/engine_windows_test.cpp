// The transaction against the registry and DPAPI.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "buildsettings.hpp"
#include "internal/base/path.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/prepare.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/environment/environment.hpp"
#include "internal/environment/registry_windows.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::engine {
namespace {

base::Context Ctx() { return base::Context::Background(); }

// Expected values go through ManagedValue, as InstallationInfo does for its own, so the
// comparisons below check the stored value as a whole and not just its text.
environment::Value regSz(std::string text) { return ManagedValue(std::move(text)); }

// The registry code of the user store on a scratch key of its own, so that
// other test programs working on HKCU\Environment at the same time do not
// meet this one.
class ScratchRegistryStore final : public environment::Store {
 public:
  // The random suffix gives each instance its own key, so two runs at the same time do not share
  // variables.
  ScratchRegistryStore() : subkey_(L"Software\\VeltrasquimoreTest\\Environment-" + base::Widen(base::RandomHex(8))) {}
  ~ScratchRegistryStore() override { RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str()); }
  // Broadcast alone goes to the real user store; Read and Set stay on the scratch key.
  base::Error Broadcast(const base::Context& ctx) override { return environment::UserStore().Broadcast(ctx); }
  base::Result<environment::Values> Read(const base::Context&) override {
    return environment::registry::ReadKey(HKEY_CURRENT_USER, subkey_.c_str());
  }
  base::Error Set(const base::Context&, std::string_view name, const environment::Value& expected,
                  const environment::Value& desired) override {
    return environment::registry::SetKey(HKEY_CURRENT_USER, subkey_.c_str(), name, expected, desired);
  }

 private:
  std::wstring subkey_;
};

TEST(ApplyWindows, RegistryAndDpapiRoundTrip) {
  auto store = std::make_shared<ScratchRegistryStore>();
  // This snapshot supplies the expected values for the two Set calls that follow.
  auto before = store->Read(Ctx());
  ASSERT_TRUE(before) << before.error().Text();
  // A prior user value that the removal must put back.
  ASSERT_FALSE(store->Set(Ctx(), "OPENAI_BASE_URL", (*before)["OPENAI_BASE_URL"], regSz("https://api.example.org/v1")));
  // The API key starts out absent and the base URL present, so the removal is checked both for
  // deleting a variable and for restoring one.
  ASSERT_FALSE(store->Set(Ctx(), "OPENAI_API_KEY", (*before)["OPENAI_API_KEY"], environment::Value{}));

  testkit::TempDir dir;
  const std::string home = dir.File("codex-home");
  std::filesystem::create_directories(FsPath(home));
  Options o;
  o.Home = home;
  o.Settings.Provider = "veltrasquimore";
  o.Settings.BaseURL = build::kGatewayBaseURL;
  o.Settings.APIKey = "vqk-test-0123456789abcdef";
  o.Settings.Model = "gpt-6.2-kestrel";
  o.Settings.CatalogPath = base::path::win::Join(home, kCatalogFile);
  // The test and the engine share this store, so each Read below sees what Apply and Remove wrote.
  o.Env = store;
  o.MigrateAPIKey = true;
  // An empty Error lets the run go on, so the outcome does not depend on what else is running on
  // the machine.
  o.Gate = [] { return base::Error(); };

  auto applied = Apply(Ctx(), o);
  ASSERT_FALSE(applied.error) << applied.error.Text();
  auto vars = store->Read(Ctx());
  ASSERT_TRUE(vars);
  EXPECT_TRUE((*vars)["OPENAI_API_KEY"] == regSz(o.Settings.APIKey));
  EXPECT_TRUE((*vars)["OPENAI_BASE_URL"] == regSz(build::kGatewayBaseURL));
  // The receipt opens only through DPAPI.
  auto receipt = LoadTransaction(ReceiptPath(CleanHome(home), applied.report.transaction));
  // The outer test catches a failed load, the inner one a load that found no receipt. The message
  // asks for the error only when there is one.
  ASSERT_TRUE(receipt && *receipt) << (receipt ? "" : receipt.error().Text());
  EXPECT_EQ((*receipt)->phase, "complete");

  auto removed = Remove(Ctx(), o);
  ASSERT_FALSE(removed.error) << removed.error.Text();
  // Read again, because the earlier map still holds the values from after Apply.
  vars = store->Read(Ctx());
  ASSERT_TRUE(vars);
  // Had Remove deleted both variables, this check would pass and the next one would fail.
  EXPECT_FALSE((*vars)["OPENAI_API_KEY"].present);
  EXPECT_TRUE((*vars)["OPENAI_BASE_URL"] == regSz("https://api.example.org/v1"));
}

}  // namespace
}  // namespace vq::engine
