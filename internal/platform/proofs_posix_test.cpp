/*
 * Checks that the cache scan does not follow symbolic links: of one real copy, a linked file and a
 * linked folder, only the real copy comes back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/path.hpp"
#include "internal/platform/proofs.hpp"
#include "internal/platform/testutil_test.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

// Wine cannot make links, so this runs on the host only.
TEST(DesktopCache, ALinkedCopyIsNeverACandidate) {
  safeio::testfs::TempDir dir;
  const std::string console = testutil::Console();
  Host h;
  h.LocalAppData = dir / "Local";
  h.Desktop = Desktop{dir / "pkg/app/Codex.exe", "1", "OpenAI.Codex_1_x64__2p2nqsd0c76g0",
                      "OpenAI.Codex_2p2nqsd0c76g0!App", true, false};
  fs::create_directories(dir / "pkg/app/resources");
  // The package's agent and the real copy hold the same bytes, so a digest comparison alone would
  // accept the linked paths too; being links is all that can exclude them.
  safeio::testfs::WriteFile(dir / "pkg/app/resources/codex.exe", console);
  const std::string bin = dir / "Local/OpenAI/Codex/bin";
  fs::create_directories(bin + "/real");
  safeio::testfs::WriteFile(bin + "/real/codex.exe", console);
  fs::create_directories(bin + "/file-link");
  fs::create_symlink(bin + "/real/codex.exe", bin + "/file-link/codex.exe");
  // With this link followed, folder-link/codex.exe would look like a regular file, so the folder
  // needs its own check.
  fs::create_directory_symlink(bin + "/real", bin + "/folder-link");
  auto proofs = discoverDesktopCache(base::Context::Background(), "", desktopCacheDefaults(), h);
  ASSERT_TRUE(proofs) << proofs.error().Text();
  ASSERT_EQ(proofs->size(), 1u);
  EXPECT_EQ((*proofs)[0].candidate.path, bin + "/real/codex.exe");
}

}  // namespace
}  // namespace vq::platform
