/*
 * Checks daemon discovery in temporary folders and with a running child process. Homes writes a
 * release folder with its description and executable, and the first test asks managedDaemonHome
 * about folders that agree or disagree with their description. The second test runs a child from
 * such a folder, finds it in the process inventory, and runs discovery twice over that one
 * inventory: once with a managed image of the same bytes, once with changed bytes.
 */
#include "internal/platform/daemon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/desktop.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/sys.hpp"
#include "internal/platform/testutil_test.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::platform {
namespace {

namespace np = base::path::native;
namespace fs = std::filesystem;
using testutil::Console;
using testutil::Rel;

constexpr const char* kRelease = "1.2.3-x86_64-pc-windows-msvc";
// Version and target joined with a dash give exactly kRelease, which is the agreement
// managedDaemonHome asks for.
constexpr const char* kDescription =
    R"({"layoutVersion":1,"version":"1.2.3","target":"x86_64-pc-windows-msvc","variant":"codex","entrypoint":"bin/codex.exe"})";

// Every name lower case: known images are kept in their normalised form.
struct Homes {
  safeio::testfs::TempDir dir;
  std::string home = dir / "home";
  std::string Release(const std::string& name, const std::string& description, const std::string& bytes) {
    const std::string folder = np::Join(home, Rel("packages\\app-server-daemon\\releases\\" + name));
    fs::create_directories(safeio::testfs::FsPath(np::Join(folder, "bin")));
    safeio::testfs::WriteFile(np::Join(folder, "codex-package.json"), description);
    const std::string exe = np::Join(folder, Rel("bin\\codex.exe"));
    safeio::testfs::WriteFile(exe, bytes);
    return exe;
  }
};

TEST(DaemonHome, ReleaseFolderAndDescriptionMustAgree) {
  Homes h;
  const std::string console = testutil::Console();
  const std::string good = h.Release(kRelease, kDescription, console);
  // The first home in the list holds no such release, so the answer has to come from the second.
  EXPECT_EQ(managedDaemonHome(good, {h.dir / "other", h.home}, "amd64"), h.home);
  EXPECT_EQ(managedDaemonHome(good, {h.home}, "arm64"), "") << "the target follows the architecture";
  EXPECT_EQ(managedDaemonHome(good, {h.home}, "386"), "");
  struct Case {
    const char* name;
    std::string folder, description;
  };
  // The first case puts version 1.2.4 into a folder named 1.2.3. The next two keep folder and
  // version in step, so only the entrypoint or the layout number can refuse them. The last
  // description is 4097 bytes, one over kDaemonFileLimit.
  const Case cases[] = {
      {"other version", "1.2.3-x86_64-pc-windows-msvc",
       R"({"layoutVersion":1,"version":"1.2.4","target":"x86_64-pc-windows-msvc","variant":"codex","entrypoint":"bin/codex.exe"})"},
      {"backslash entrypoint", "1.2.5-x86_64-pc-windows-msvc",
       R"({"layoutVersion":1,"version":"1.2.5","target":"x86_64-pc-windows-msvc","variant":"codex","entrypoint":"bin\\codex.exe"})"},
      {"layout 2", "1.2.6-x86_64-pc-windows-msvc",
       R"({"layoutVersion":2,"version":"1.2.6","target":"x86_64-pc-windows-msvc","variant":"codex","entrypoint":"bin/codex.exe"})"},
      {"not JSON", "1.2.7-x86_64-pc-windows-msvc", "{"},
      {"too large", "1.2.8-x86_64-pc-windows-msvc", std::string(4097, ' ')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(managedDaemonHome(h.Release(c.folder, c.description, console), {h.home}, "amd64"), "") << c.name;
  }
}

TEST(DaemonDiscovery, ARunningDaemonWithTheBytesOfAKnownImageIsRecorded) {
  Homes h;
  const std::string child = safeio::testfs::ReadFile(testkit::TestChildPath());
  const std::string daemon = h.Release(kRelease, kDescription, child);
  const std::string managed = h.dir / Rel("local\\veltrasquimore\\cli\\bin\\codex.exe");
  fs::create_directories(safeio::testfs::FsPath(np::Dir(managed)));
  safeio::testfs::WriteFile(managed, child);
#ifndef _WIN32
  for (const auto& f : {daemon, managed}) fs::permissions(f, fs::perms::owner_all, fs::perm_options::add);
#endif

  auto run = base::WithCancel(base::Context::Background());
  base::Command cmd;
  cmd.path = daemon;
  cmd.args = {"sleep", "forever"};
  std::thread t([&] { (void)base::RunProcess(run.ctx, cmd); });
  std::optional<processInfo> listed;
  std::vector<processInfo> inventory;
  // At most 200 rounds with 50 ms between them, about ten seconds, for the child to show up; the
  // inventory of the last round serves both discoveries.
  for (int i = 0; i < 200 && !listed; ++i) {
    auto snap = snapshotProcesses(0);
    ASSERT_TRUE(snap);
    inventory = *snap;
    for (const auto& p : inventory) {
      if (!p.Image.empty() && normalizeImage(p.Image) == normalizeImage(daemon)) listed = p;
    }
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Each call builds a new Host but rewrites the same managed file, so the second call also
  // changes the image on which the first Host's proof rests. The last expectation of the test
  // depends on that order.
  auto discover = [&](const std::string& known_bytes) {
    safeio::testfs::WriteFile(managed, known_bytes);
    Host host;
    host.Architecture = "amd64";
    host.ownerSID = *currentSID();
    host.knownImages.emplace();
    addKnown(host, managed);
    EXPECT_FALSE(discoverManagedDaemons(base::Context::Background(), host, inventory, {h.home}));
    return host;
  };
  Host same = discover(child);
  std::string changed = child;
  // One flipped bit in the last byte keeps the size equal, so comparing sizes cannot tell the two
  // images apart.
  changed.back() = static_cast<char>(changed.back() ^ 1);
  Host other = discover(changed);
  // ASSERT_TRUE returns from the test when it fails, and destroying a joinable std::thread ends
  // the program, so the child is cancelled and joined before the results are checked.
  run.cancel();
  t.join();
  ASSERT_TRUE(listed) << "the daemon was never listed";

  ASSERT_EQ(same.DaemonImages.size(), 1u);
  EXPECT_TRUE(np::Equal(same.DaemonImages[0], daemon));
  ASSERT_TRUE(same.daemonImages.contains(normalizeImage(daemon)));
  const managedDaemonImage& image = same.daemonImages.at(normalizeImage(daemon));
  EXPECT_EQ(image.home, h.home);
  EXPECT_TRUE(same.knownImages->contains(normalizeImage(daemon)));
  EXPECT_TRUE(other.DaemonImages.empty());
  EXPECT_TRUE(other.daemonImages.empty());
  // Replacing the known image ends the proof.
  EXPECT_FALSE(image.current());
}

}  // namespace
}  // namespace vq::platform
