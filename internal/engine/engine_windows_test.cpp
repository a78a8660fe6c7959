// The transaction against the real user registry and DPAPI (the Wine prefix
// of the test run is throw-away, but the variables are put back anyway).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "buildsettings.hpp"
#include "internal/base/path.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/journal.hpp"
#include "internal/environment/environment.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::engine {
namespace {

environment::Value regSz(std::string text) { return ManagedValue(std::move(text)); }

class RegistryRestore {
 public:
  explicit RegistryRestore(std::shared_ptr<environment::Store> s) : store_(std::move(s)) {
    auto v = store_->Read();
    if (v) saved_ = *v;
  }
  ~RegistryRestore() {
    auto cur = store_->Read();
    if (!cur) return;
    for (const auto& [name, want] : saved_) {
      auto it = cur->find(name);
      environment::Value now = it == cur->end() ? environment::Value{} : it->second;
      if (!(now == want)) (void)store_->Set(name, now, want);
    }
  }

 private:
  std::shared_ptr<environment::Store> store_;
  environment::Values saved_;
};

TEST(ApplyWindows, RegistryAndDpapiRoundTrip) {
  auto store = std::make_shared<environment::UserStore>();
  RegistryRestore restore(store);
  auto before = store->Read();
  ASSERT_TRUE(before) << before.error().Text();
  // A prior user value that the removal must put back.
  ASSERT_FALSE(store->Set("OPENAI_BASE_URL", (*before)["OPENAI_BASE_URL"], regSz("https://api.example.org/v1")));
  ASSERT_FALSE(store->Set("OPENAI_API_KEY", (*before)["OPENAI_API_KEY"], environment::Value{}));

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
  o.Env = store;
  o.MigrateAPIKey = true;
  o.Gate = [] { return base::Error(); };

  auto applied = Apply(o);
  ASSERT_FALSE(applied.error) << applied.error.Text();
  auto vars = store->Read();
  ASSERT_TRUE(vars);
  EXPECT_TRUE((*vars)["OPENAI_API_KEY"] == regSz(o.Settings.APIKey));
  EXPECT_TRUE((*vars)["OPENAI_BASE_URL"] == regSz(build::kGatewayBaseURL));
  // The receipt opens only through DPAPI.
  auto receipt = LoadTransaction(ReceiptPath(CleanHome(home), applied.report.transaction));
  ASSERT_TRUE(receipt && *receipt) << (receipt ? "" : receipt.error().Text());
  EXPECT_EQ((*receipt)->phase, "complete");

  auto removed = Remove(o);
  ASSERT_FALSE(removed.error) << removed.error.Text();
  vars = store->Read();
  ASSERT_TRUE(vars);
  EXPECT_FALSE((*vars)["OPENAI_API_KEY"].present);
  EXPECT_TRUE((*vars)["OPENAI_BASE_URL"] == regSz("https://api.example.org/v1"));
}

}  // namespace
}  // namespace vq::engine
