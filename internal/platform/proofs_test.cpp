/*
 * Exercises the cache proofs and their path helpers on real files in a temporary directory. Each
 * test builds a Profile, which lays out a package and a cache bin folder, and then adds agents and
 * copies through its helpers. The images are the shared console image or byte patches of it, so a
 * test controls exactly which property differs: digest, size or header field. Limits and hosts are
 * changed on local copies and passed in, which keeps the tests independent of one another.
 */
#include "internal/platform/proofs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/path.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/testutil_test.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::platform {
namespace {

namespace np = base::path::native;
using safeio::testfs::TempDir;
using testutil::Console;
using testutil::Rel;
namespace fs = std::filesystem;

// The same image with its last byte changed: same size, another digest.
std::string OtherConsole() {
  std::string b = Console();
  // Flipping one bit changes the byte whatever it held; writing a fixed value might leave it as it
  // was.
  b.back() = static_cast<char>(b.back() ^ 1);
  return b;
}

// The test image has its PE header at offset 128. After the 4-byte signature and the 20-byte file
// header the optional header starts at 128 + 24, with the subsystem 68 bytes in; the
// characteristics are the file header's last two bytes, at 128 + 22. Only the low byte of the
// subsystem is written, which is enough for the values used here.
std::string WithSubsystem(uint16_t subsystem, uint16_t characteristics = 0x0022) {
  std::string b = Console();
  b[128 + 24 + 68] = static_cast<char>(subsystem);
  b[128 + 22] = static_cast<char>(characteristics & 0xff);
  b[128 + 23] = static_cast<char>(characteristics >> 8);
  return b;
}

// A user profile with a verified desktop package and its cache bin folder.
struct Profile {
  TempDir dir;
  Host host;
  std::string bin;
  Profile() {
    host.LocalAppData = dir / "Local";
    bin = np::Join(host.LocalAppData, Rel("OpenAI\\Codex\\bin"));
    fs::create_directories(safeio::testfs::FsPath(bin));
    // The last two values are RegistrationVerified and storeAlias. The AUMID's part before "!" is
    // the family name that the virtual cache path is built from.
    host.Desktop = Desktop{dir / Rel("pkg\\app\\Codex.exe"), "26.1.2.0", "OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0",
                           "OpenAI.Codex_2p2nqsd0c76g0!App", true, false};
    Put(Rel("pkg\\app\\Codex.exe"), Console());
  }
  // Takes a path relative to the temporary directory, creates its parents and returns the full
  // path for later comparison. Putting to the same path again replaces the content, which the
  // reference test relies on.
  std::string Put(const std::string& rel, const std::string& bytes) const {
    const std::string p = dir / rel;
    fs::create_directories(safeio::testfs::FsPath(np::Dir(p)));
    safeio::testfs::WriteFile(p, bytes);
    return p;
  }
  // Writes the first of the three places that are searched for the reference.
  std::string Agent(const std::string& bytes = Console()) const { return Put(Rel("pkg\\app\\resources\\codex.exe"), bytes); }
  // One folder per version below bin is the depth at which the scan looks for codex.exe.
  std::string Copy(const std::string& version, const std::string& bytes = Console()) const {
    return Put(Rel("Local\\OpenAI\\Codex\\bin\\" + version + "\\codex.exe"), bytes);
  }
};

// Keeps the order of the proofs, so comparisons check the ranking as well as the set.
std::vector<std::string> Candidates(const std::vector<desktopCacheProof>& proofs) {
  std::vector<std::string> out;
  for (const auto& p : proofs) out.push_back(p.candidate.path);
  return out;
}

auto ctx = base::Context::Background();

TEST(DesktopCache, ProvesIdenticalCopiesOnlyAndPrefersThePreferred) {
  Profile p;
  p.Agent();
  const std::string a = p.Copy("1.0");
  const std::string b = p.Copy("2.0");
  p.Copy("3.0", OtherConsole());
  // One byte longer with an intact header: still a console executable, but neither its size nor
  // its digest matches.
  p.Copy("4.0", Console() + "x");
  // Neither a folder without a client nor a client lying directly in bin may yield a proof or make
  // the scan fail.
  fs::create_directories(safeio::testfs::FsPath(p.bin + Rel("\\5.0-empty")));
  safeio::testfs::WriteFile(np::Join(p.bin, "codex.exe"), Console());  // not in a folder

  auto proofs = discoverDesktopCache(ctx, "", desktopCacheDefaults(), p.host);
  ASSERT_TRUE(proofs) << proofs.error().Text();
  EXPECT_EQ(Candidates(*proofs), (std::vector<std::string>{a, b}));
  for (const auto& proof : *proofs) {
    EXPECT_EQ(proof.reference.path, np::Join(np::Dir(p.host.Desktop->Path), Rel("resources\\codex.exe")));
    EXPECT_TRUE(proof.current());
  }
  // Naming 2.0 as preferred turns {a, b} into {b, a}; no copy is lost or gained.
  auto preferred = discoverDesktopCache(ctx, b, desktopCacheDefaults(), p.host);
  ASSERT_TRUE(preferred);
  EXPECT_EQ(Candidates(*preferred), (std::vector<std::string>{b, a}));
}

TEST(DesktopCache, InjectedLimits) {
  Profile p;
  p.Agent();
  for (const char* v : {"1", "2", "3"}) p.Copy(v);
  fs::create_directories(safeio::testfs::FsPath(np::Join(p.bin, "no-client")));
  desktopAgentLimits l = desktopCacheDefaults();
  // The bin folder has four entries, the folders 1, 2, 3 and no-client. A limit of 4 is met
  // exactly and passes, while 3 is exceeded and fails the whole scan instead of shortening its
  // result.
  l.entries = 4;
  EXPECT_TRUE(discoverDesktopCache(ctx, "", l, p.host)) << "4 entries fit";
  l.entries = 3;
  auto over = discoverDesktopCache(ctx, "", l, p.host);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), errDesktopCacheLimit()));

  l = desktopCacheDefaults();
  l.candidates = 3;
  EXPECT_TRUE(discoverDesktopCache(ctx, "", l, p.host)) << "a folder without codex.exe is no candidate";
  l.candidates = 2;
  EXPECT_TRUE(base::Is(discoverDesktopCache(ctx, "", l, p.host).error(), errDesktopCacheLimit()));

  l = desktopCacheDefaults();
  // Four files of equal size need hashing, the reference and three copies, so a budget for three
  // runs out at the last copy.
  l.totalBytes = static_cast<int64_t>(Console().size()) * 3;  // the reference and two copies
  EXPECT_TRUE(base::Is(discoverDesktopCache(ctx, "", l, p.host).error(), errDesktopCacheLimit()));
  l = desktopCacheDefaults();
  // The image is larger than 100 bytes, as its subsystem field alone lies at offset 220.
  l.fileBytes = 100;
  EXPECT_TRUE(base::Is(discoverDesktopCache(ctx, "", l, p.host).error(), errDesktopCacheLimit()));
  l.entries = 0;
  EXPECT_TRUE(base::Is(discoverDesktopCache(ctx, "", l, p.host).error(), errDesktopCacheLimit()));
}

TEST(DesktopCache, ReferenceIsTheFirstResourceAgentThatFingerprints) {
  Profile p;
  const std::string copy = p.Copy("1.0");
  auto none = discoverDesktopCache(ctx, "", desktopCacheDefaults(), p.host);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "no resource agent: no proofs, no failure";

  // Only the agent in resources\bin equals the copy, but the differing one in resources\codex is
  // found first and becomes the reference. The search does not go on to look for one that matches.
  p.Put(Rel("pkg\\app\\resources\\bin\\codex.exe"), Console());
  p.Put(Rel("pkg\\app\\resources\\codex\\codex.exe"), OtherConsole());
  auto second = discoverDesktopCache(ctx, "", desktopCacheDefaults(), p.host);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty()) << "resources\\codex\\codex.exe comes before resources\\bin\\codex.exe";

  // The first place now fails to fingerprint, so the second is used, and its bytes now equal the
  // copy's.
  p.Agent(WithSubsystem(2));  // a GUI program is skipped as a reference
  p.Put(Rel("pkg\\app\\resources\\codex\\codex.exe"), Console());
  auto third = discoverDesktopCache(ctx, "", desktopCacheDefaults(), p.host);
  ASSERT_TRUE(third);
  EXPECT_EQ(Candidates(*third), std::vector<std::string>{copy});
}

TEST(DesktopCache, NoScanForADesktopThatIsNotVerified) {
  Profile p;
  p.Agent();
  p.Copy("1.0");
  // With all limits at zero a scan that started would fail, so success with an empty list shows
  // that the host is checked before the limits matter.
  desktopAgentLimits unusable{};
  // Each change breaks one condition alone: verified registration, a Desktop at all, its version,
  // and an absolute LocalAppData.
  for (auto change : std::vector<std::function<void(Host&)>>{
           [](Host& h) { h.Desktop->RegistrationVerified = false; }, [](Host& h) { h.Desktop.reset(); },
           [](Host& h) { h.Desktop->Version = ""; }, [](Host& h) { h.LocalAppData = "Local"; }}) {
    Host h = p.host;
    change(h);
    auto proofs = discoverDesktopCache(ctx, "", unusable, h);
    ASSERT_TRUE(proofs);
    EXPECT_TRUE(proofs->empty());
  }
}

TEST(DesktopCache, AChangedCopyLosesItsProof) {
  Profile p;
  p.Agent();
  const std::string copy = p.Copy("1.0");
  auto proofs = discoverDesktopCache(ctx, "", desktopCacheDefaults(), p.host);
  ASSERT_TRUE(proofs);
  ASSERT_EQ(proofs->size(), 1u);
  // The function is kept and called twice to show that it looks at the files anew on each call.
  auto current = (*proofs)[0].currentFunc();
  EXPECT_TRUE(current());
  // Only the modification time moves; the bytes and the digest stay the same. The proof is lost
  // all the same, because it rests on the file's recorded state and not on hashing again.
  fs::last_write_time(safeio::testfs::FsPath(copy), fs::last_write_time(safeio::testfs::FsPath(copy)) + std::chrono::seconds(5));
  EXPECT_FALSE(current());
  EXPECT_FALSE((*proofs)[0].current());
}

TEST(Fingerprint, RefusesWhatIsNotAConsoleExecutable) {
  Profile p;
  // Large enough that the refusals below come from the files and not from the budget.
  int64_t budget = int64_t{1} << 30;
  const auto limits = desktopCacheDefaults();
  EXPECT_TRUE(fingerprintDesktopAgent(ctx, p.Put("ok.exe", Console()), limits, &budget));
  // The DLL keeps the console subsystem and differs by the added 0x2000 bit in its
  // characteristics, so both header fields have to be checked. The last two have no usable header:
  // one ends after two bytes, the other is plain text.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"gui.exe", WithSubsystem(2)}, {"dll.exe", WithSubsystem(3, 0x2022)}, {"short.exe", "MZ"},
           {"text.exe", std::string(400, 'x')}}) {
    auto fp = fingerprintDesktopAgent(ctx, p.Put(name, bytes), limits, &budget);
    ASSERT_FALSE(fp) << name;
    EXPECT_TRUE(base::Is(fp.error(), errDesktopCacheFile())) << name;
  }
  EXPECT_TRUE(base::Is(fingerprintDesktopAgent(ctx, "relative.exe", limits, &budget).error(), errDesktopCacheFile()));
  // A successful call takes exactly the file's size from the shared budget.
  const int64_t before = budget;
  EXPECT_TRUE(fingerprintDesktopAgent(ctx, p.Put("ok2.exe", Console()), limits, &budget));
  EXPECT_EQ(before - budget, static_cast<int64_t>(Console().size()));
  // Too small for the image: this is a limit error, which callers can tell from an unsuitable
  // file.
  budget = 100;
  EXPECT_TRUE(base::Is(fingerprintDesktopAgent(ctx, p.Put("ok3.exe", Console()), limits, &budget).error(),
                       errDesktopCacheLimit()));

  auto canceled = base::WithCancel(ctx);
  canceled.cancel();
  // Refilled from 100, so that the cancellation is what stops the call.
  budget = 1 << 20;
  EXPECT_TRUE(base::Is(fingerprintDesktopAgent(canceled.ctx, p.Put("ok4.exe", Console()), limits, &budget).error(),
                       base::ErrCanceled()));
}

TEST(CanonicalPath, TheLongFormMustNameTheSameFile) {
  Profile p;
  const std::string a = p.Put("a.exe", Console());
  const std::string b = p.Put("b.exe", Console());
  auto same = canonicalDiscoveryPathWith(a, [](const std::string& s) { return base::Result<std::string>(s); });
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, a);
  // b.exe has the same bytes as a.exe and is refused still: the long form must name the same file,
  // not an equal one.
  EXPECT_FALSE(canonicalDiscoveryPathWith(a, [&](const std::string&) { return base::Result<std::string>(b); }));
  EXPECT_FALSE(canonicalDiscoveryPath(p.dir / "missing.exe"));
  EXPECT_FALSE(canonicalDiscoveryPath("a.exe"));
  auto plain = canonicalDiscoveryPath(a);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_TRUE(np::Equal(*plain, a));
}

TEST(CachePaths, InsideTestsAndLocations) {
  Profile p;
  EXPECT_TRUE(insidePath(p.bin, p.bin));
  EXPECT_TRUE(insidePath(p.bin, np::Join(p.bin, Rel("1\\codex.exe"))));
  EXPECT_FALSE(insidePath(p.bin, np::Dir(p.bin)));
  // "bin2" starts with the text of "bin" but is a sibling, so a plain prefix comparison would be
  // wrong here.
  EXPECT_FALSE(insidePath(p.bin, p.bin + "2"));
  EXPECT_FALSE(insidePath(p.bin, "relative"));

  const std::string local = np::Join(p.host.LocalAppData, Rel("Packages\\OpenAI.Codex_2p2nqsd0c76g0\\LocalCache\\Local"));
  EXPECT_EQ(desktopVirtualLocal(p.host), local);
  EXPECT_TRUE(desktopCachePath(np::Join(p.bin, Rel("1\\codex.exe")), p.host));
  EXPECT_TRUE(desktopCachePath(np::Join(local, Rel("OpenAI\\Codex\\bin\\1\\codex.exe")), p.host));
  // Below the virtual local folder but outside its OpenAI\Codex\bin.
  EXPECT_FALSE(desktopCachePath(np::Join(local, Rel("OpenAI\\Codex\\codex.exe")), p.host));
  Host unverified = p.host;
  unverified.Desktop->RegistrationVerified = false;
  EXPECT_EQ(desktopVirtualLocal(unverified), "");
  Host bad_id = p.host;
  // An application id that starts with a digit makes the AUMID invalid, and with it the family
  // name unusable.
  bad_id.Desktop->AppUserModelID = "OpenAI.Codex_2p2nqsd0c76g0!1x";
  EXPECT_EQ(desktopVirtualLocal(bad_id), "");

  EXPECT_TRUE(desktopResourceAgents(std::nullopt).empty());
  // A relative executable path gives no folder to search, so the list is empty.
  EXPECT_TRUE(desktopResourceAgents(Desktop{"Codex.exe"}).empty());
  const std::string res = np::Join(np::Dir(p.host.Desktop->Path), "resources");
  EXPECT_EQ(desktopResourceAgents(p.host.Desktop),
            (std::vector<std::string>{np::Join(res, "codex.exe"), np::Join(res, Rel("codex\\codex.exe")),
                                      np::Join(res, Rel("bin\\codex.exe"))}));
}

}  // namespace
}  // namespace vq::platform
