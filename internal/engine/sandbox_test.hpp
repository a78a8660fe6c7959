// A sandbox Codex home with a FakeStore for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "buildsettings.hpp"
#include "internal/base/path.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/prepare.hpp"
#include "internal/environment/environment.hpp"
#include "internal/ferretkit/skillset.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::engine::sandboxtest {

// Default API key for options(). Tests also search raw backup bytes for it to prove that the
// stored copy is sealed.
inline constexpr const char* kKey = "vqk-test-0123456789abcdef";

// Binary mode keeps line endings untouched, so the result can be hashed and compared byte for
// byte. A missing file reads as an empty string; use exists() where that difference matters.
inline std::string readFile(const std::string& p) {
  std::ifstream in(FsPath(p), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders first, so a test can plant a file deep inside a home that does
// not have the folder yet.
inline void writeFile(const std::string& p, std::string_view bytes) {
  std::filesystem::create_directories(FsPath(p).parent_path());
  std::ofstream out(FsPath(p), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool exists(const std::string& p) { return std::filesystem::exists(FsPath(p)); }

// The context a test hands in: no deadline, no collector.
inline base::Context Ctx() { return base::Context::Background(); }

// A gate that lets the first `open` calls pass and refuses every later one:
// a removal stopped by a client that started part-way.
inline std::function<base::Error()> gateOpenFor(int open) {
  // The count is shared because copying a std::function copies its captures; every copy of the
  // gate must advance the same number. With open = 2, calls 1 and 2 pass and call 3 is refused.
  auto calls = std::make_shared<int>(0);
  return [calls, open]() -> base::Error {
    return ++*calls > open ? base::NewError("E_CODEX_RUNNING: cliente iniciado") : base::Error();
  };
}

class Sandbox {
 public:
  Sandbox() : home(dir.File("codex-home")) {
    std::filesystem::create_directories(FsPath(home));
    env = std::make_shared<environment::FakeStore>(dir.File("environment.json"));
  }

  Options options(std::string key = kKey) const {
    Options o;
    o.Home = home;
    o.Settings.Provider = "veltrasquimore";
    o.Settings.BaseURL = build::kGatewayBaseURL;
    o.Settings.APIKey = std::move(key);
    o.Settings.Model = "gpt-6.2-kestrel";
    o.Settings.CatalogPath = base::path::native::Join(home, kCatalogFile);
    o.Env = env;
    o.MigrateAPIKey = true;
    o.Sandbox = true;
    return o;
  }

  std::string file(std::string_view name) const { return base::path::native::Join(home, name); }
  environment::Values vars() const { return *env->Read(Ctx()); }

  // Declared before home because the constructor derives home from it, and members are initialised
  // in declaration order.
  testkit::TempDir dir;
  std::string home;
  std::shared_ptr<environment::FakeStore> env;
};

inline constexpr const char* kPlainUserConfig = "# my settings\nmodel = \"gpt-5\"\n\n[tui]\ntheme = \"dark\"\n";

// A home configured by a sandbox Apply.
class Configured : public Sandbox {
 public:
  explicit Configured(std::string_view user_config = kPlainUserConfig) {
    writeFile(file("config.toml"), user_config);
    auto res = Apply(Ctx(), options());
    // EXPECT rather than ASSERT: a fatal assertion returns from the function, which a constructor
    // does not allow.
    EXPECT_FALSE(res.error) << res.error.Text();
    report = res.report;
  }

  std::string skill() const { return ferretkit::SkillDir(home); }
  // Loads the record again on each call, so tests see what was saved rather than a copy held in
  // memory.
  Installation record() const {
    auto info = InstallationInfo(home);
    EXPECT_TRUE(info) << info.error().Text();
    return info ? *info : Installation{};
  }

  // Report of the Apply above; ConfigureFerretkit takes its address and updates it in place.
  Report report;
};

}  // namespace vq::engine::sandboxtest
