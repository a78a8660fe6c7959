#include "internal/bootstrap/desktop_repair.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/zipfile_test.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::bootstrap {
namespace {

using testzip::manifest;
using testzip::ZipMember;
using testzip::zipOf;

using namespace std::chrono_literals;
namespace native = base::path::native;
constexpr std::string_view kFeed = "https://feed.example";

// The limits follow from uint16_t parts: 65535 is accepted and 65536 is not. Signs, spaces, empty
// parts and leading zeros fail too, so each version has exactly one accepted spelling.
TEST(DesktopRepair, PackageVersions) {
  std::array<uint16_t, 4> p{};
  EXPECT_TRUE(packageVersionParts("26.1.3.0", p));
  EXPECT_EQ(p, (std::array<uint16_t, 4>{26, 1, 3, 0}));
  EXPECT_TRUE(packageVersionParts("65535.0.0.0", p));
  for (const char* bad : {"26.1.3", "26.1.3.0.1", "65536.0.0.0", "01.1.1.1", "+1.1.1.1", " 1.1.1.1", "1..1.1",
                          "1.1.1.", "a.1.1.1", ""}) {
    EXPECT_FALSE(packageVersionParts(bad, p)) << bad;
  }
  EXPECT_EQ(newerDesktopVersion("26.2.0.0", "26.1.9.9"), true);
  // Parts compare as numbers: 10 is above 9 here, while a text comparison would put "10" before
  // "9". In the line above, the second part decides (2 over 1) although the later 9.9 is larger
  // than 0.0.
  EXPECT_EQ(newerDesktopVersion("26.1.3.10", "26.1.3.9"), true);
  EXPECT_EQ(newerDesktopVersion("26.1.3.0", "26.1.3.0"), false);
  EXPECT_EQ(newerDesktopVersion("26.1.2.0", "26.1.3.0"), false);
  // A three-part version is an error and not "older", so a caller can tell an unusable version
  // from one that needs no update.
  auto bad = newerDesktopVersion("26.2.0.0", "26.1.3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrBootstrapMetadata());
}

// Wraps package entries into a schema 1 feed. The entries are inserted as raw JSON, so a case can
// pass none, one or several joined by a comma.
std::string feedDoc(std::string_view packages, std::string_view version = "26.2.0.0") {
  return R"({"schemaVersion":1,"packageVersion":")" + std::string(version) + R"(","packages":[)" +
         std::string(packages) + "]}";
}
std::string entry(std::string_view arch, std::string_view url) {
  return R"({"architecture":")" + std::string(arch) + R"(","downloadUrl":")" + std::string(url) + R"("})";
}
// Both URLs carry the version as a folder, which must stay equal to feedDoc's default version for
// the accepted cases to hold.
const std::string kX64 = std::string(kFeed) + "/codex-app-prod/releases/26.2.0.0/ChatGPT-x64.msix";
const std::string kArm = std::string(kFeed) + "/codex-app-prod/releases/26.2.0.0/ChatGPT-arm64.msix";

TEST(DesktopRepair, FeedDocuments) {
  struct Case {
    const char* name;
    std::string body;
    std::string arch;
    bool ok;
  };
  // Trailing spaces keep the JSON valid, so size is the sole difference between these two bodies:
  // 1048576 bytes must parse and 1048577 must not.
  std::string big = feedDoc(entry("x64", kX64));
  big.append(1048577 - big.size(), ' ');
  std::string exact = feedDoc(entry("x64", kX64));
  exact.append(1048576 - exact.size(), ' ');
  const std::vector<Case> cases = {
      {"x64", feedDoc(entry("arm64", kArm) + "," + entry("x64", kX64)), "amd64", true},
      {"arm64", feedDoc(entry("arm64", kArm)), "arm64", true},
      {"exactly 1 MiB", exact, "amd64", true},
      {"1 MiB + 1", big, "amd64", false},
      {"two x64 entries", feedDoc(entry("x64", kX64) + "," + entry("x64", kX64)), "amd64", false},
      {"another file name", feedDoc(entry("x64", std::string(kFeed) + "/codex-app-prod/releases/26.2.0.0/Other.msix")),
       "amd64", false},
      {"another host", feedDoc(entry("x64", "https://evil.example/codex-app-prod/releases/26.2.0.0/ChatGPT-x64.msix")),
       "amd64", false},
      {"only arm64 on x64", feedDoc(entry("arm64", kArm)), "amd64", false},
      {"schema 2", R"({"schemaVersion":2,"packageVersion":"26.2.0.0","packages":[)" + entry("x64", kX64) + "]}",
       "amd64", false},
      {"three-part version", feedDoc(entry("x64", kX64), "26.2.0"), "amd64", false},
      {"architecture 386", feedDoc(entry("x64", kX64)), "386", false},
      {"not JSON", "{", "amd64", false},
      {"packages not a list", R"({"schemaVersion":1,"packageVersion":"26.2.0.0","packages":{}})", "amd64", false},
  };
  // The request uses the host's word and the answer the feed's: "amd64" selects the "x64" entry,
  // while "arm64" is the same on both sides. "386" has no counterpart and fails.
  for (const auto& c : cases) {
    auto r = parseDesktopRepairFeed(c.body, c.arch, kFeed);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->version, "26.2.0.0") << c.name;
      EXPECT_EQ(r->url, c.arch == "arm64" ? kArm : kX64) << c.name;
      EXPECT_EQ(r->architecture, c.arch == "arm64" ? "arm64" : "x64") << c.name;
    } else {
      // Every parse failure is the bare metadata error, hence plain equality; the HTTP failure in
      // FeedRequest adds a detail and needs base::Is.
      EXPECT_EQ(r.error(), ErrBootstrapMetadata()) << c.name;
    }
  }
}

TEST(DesktopRepair, FeedRequest) {
  int status = 200;
  std::string path;
  // The handler reads status and path by reference. Both are declared before the server so that
  // they outlive it, and changing status below alters the next answer without a second server.
  testkit::HttpServer srv([&](const testkit::ServerRequest& r) {
    path = r.target;
    return testkit::ServerResponse{status, {}, feedDoc(entry("x64", "http://127.0.0.1:1/x"))};
  });
  const std::string origin = srv.URL();
  auto ok = latestDesktopRepairPackage(base::Context::Background(), officialHTTPClient(), "amd64", origin);
  // Checked before the result, because this first call is meant to fail: the path shows that the
  // request did reach the server and that the failure came from the document.
  EXPECT_EQ(path, "/codex-app-prod/windows-release.json");
  ASSERT_FALSE(ok);  // the entry's URL is not the feed's own
  status = 503;
  auto down = latestDesktopRepairPackage(base::Context::Background(), officialHTTPClient(), "amd64", origin);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), std::string(kMsgMetadata) + ": desktop feed HTTP 503");
  EXPECT_TRUE(base::Is(down.error(), ErrBootstrapMetadata()));
}

// ---------- package manifests ----------

TEST(DesktopRepair, PackageManifests) {
  // The manifest comes second, behind a 5000-byte member, so a reader that only looks at the first
  // entry would fail. The index 1 used for the stored variant depends on this order.
  const std::vector<ZipMember> base = {{"app/Codex.exe", std::string(5000, 'e')}, {"AppxManifest.xml", manifest()}};
  struct Case {
    const char* name;
    std::string zip;
    bool ok;
  };
  std::vector<ZipMember> stored = base;
  stored[1].deflate = false;
  std::vector<ZipMember> twice = base;
  // Differs from the first manifest's name in letter case alone and still has to count as a second
  // manifest, since Windows file names ignore case.
  twice.push_back({"appxmanifest.XML", manifest()});
  std::vector<ZipMember> nested = {{"sub/AppxManifest.xml", manifest()}};
  std::vector<ZipMember> doctype = {{"AppxManifest.xml", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + manifest()}};
  // The padding deflates to very little, so this case passes only if the limit is applied to the
  // expanded manifest and not to its compressed size.
  std::vector<ZipMember> large = {{"AppxManifest.xml", manifest() + std::string(1048577, ' ')}};
  std::string damaged = zipOf(base);
  // The first match is the member's name in front of its data. The name has 16 characters, so an
  // offset of 20 lands on the fifth byte after it.
  damaged[damaged.find("AppxManifest.xml") + 20] ^= 0x55;  // inside the deflated manifest
  const std::vector<Case> cases = {
      {"deflated", zipOf(base), true},
      {"stored", zipOf(stored), true},
      {"ZIP64", zipOf(base, true), true},
      {"arm64 manifest on x64", zipOf({{"AppxManifest.xml", manifest("arm64")}}), false},
      {"another publisher", zipOf({{"AppxManifest.xml", manifest("x64", "CN=Someone Else")}}), false},
      {"another version", zipOf({{"AppxManifest.xml", manifest("x64", kDesktopPublisher, "26.1.0.0")}}), false},
      {"two manifests", zipOf(twice), false},
      {"only below a folder", zipOf(nested), false},
      {"a DOCTYPE", zipOf(doctype), false},
      {"above 1 MiB", zipOf(large), false},
      {"damaged", damaged, false},
      {"not a zip", std::string(4096, 'z'), false},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    const std::string pkg = dir.Write(std::string(c.name) + ".msix", c.zip);
    base::Error e = validateDesktopPackageManifest(pkg, "26.2.0.0", "x64");
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.Text();
    if (e) {
      EXPECT_TRUE(base::Is(e, ErrBootstrapIntegrity())) << c.name;
      EXPECT_EQ(e.Text().rfind("E_BOOTSTRAP_INTEGRITY", 0), 0u) << c.name;
    }
  }
}

// ---------- cleanup, receipts ----------

TEST(DesktopRepair, CleanupTouchesOnlyAPreparedPackage) {
  // One package fits the pattern exactly; the others each break one condition: the folder prefix,
  // the file name, or a folder that is not empty. In the last case the package goes but its folder
  // stays with extra.txt. The bare "ChatGPT.msix" has no parent folder to match.
  testkit::TempDir dir;
  const std::string pkg = dir.Write(".desktop-msix-123/ChatGPT.msix", "msix");
  const std::string other = dir.Write("keep/ChatGPT.msix", "msix");
  const std::string renamed = dir.Write(".desktop-msix-9/Other.msix", "msix");
  const std::string full = dir.Write(".desktop-msix-7/ChatGPT.msix", "msix");
  dir.Write(".desktop-msix-7/extra.txt", "x");
  cleanupPreparedDesktopPackage(pkg);
  cleanupPreparedDesktopPackage(other);
  cleanupPreparedDesktopPackage(renamed);
  cleanupPreparedDesktopPackage(full);
  cleanupPreparedDesktopPackage("ChatGPT.msix");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".desktop-msix-123"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "keep" / "ChatGPT.msix"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".desktop-msix-9" / "Other.msix"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".desktop-msix-7" / "ChatGPT.msix"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".desktop-msix-7" / "extra.txt"));

  EXPECT_TRUE(cleanupDesktopRepairPackageBounded(pkg, nullptr));
  EXPECT_TRUE(cleanupDesktopRepairPackageBounded(pkg, [](const std::string&) {}));
  // Shared ownership is needed because the cleanup task is still running when the bounded call
  // gives up. A plain local flag could be gone by the time the task reads it again; setting the
  // flag afterwards lets the task end.
  auto release = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(cleanupDesktopRepairPackageBounded(pkg, [release](const std::string&) {
    while (!release->load()) std::this_thread::sleep_for(5ms);
  }));
  release->store(true);
}

TEST(DesktopRepair, Receipts) {
  // The script reports HRESULTs as signed numbers: -2147024891 has the same 32 bits as 0x80070005,
  // the form the message must show.
  auto r = decodeDesktopRepairReceipt(
      R"({"schema":1,"operation":"Add-AppxPackage","state":"completed","succeeded":false,"hresult":-2147024891,"message":"Acesso negado."})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Completed());
  EXPECT_EQ(desktopRepairTerminal(*r), "E_DESKTOP_REPAIR_TERMINAL: Add-AppxPackage HRESULT 0x80070005: Acesso negado.");
  r->hresult = 0;
  r->message = "";
  EXPECT_EQ(desktopRepairTerminal(*r), "E_DESKTOP_REPAIR_TERMINAL: Add-AppxPackage HRESULT 0x00000000: ");
  // Members left out keep their defaults, so this decodes without error; it is the state "started"
  // that makes Completed() false. Only wrong types, a non-object or empty text are decoding
  // errors.
  auto pending = decodeDesktopRepairReceipt(R"({"schema":1,"operation":"Add-AppxPackage","state":"started"})");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->Completed());
  EXPECT_FALSE(decodeDesktopRepairReceipt(""));
  EXPECT_FALSE(decodeDesktopRepairReceipt(R"({"schema":"1"})"));
  EXPECT_FALSE(decodeDesktopRepairReceipt("[1]"));
}

}  // namespace
}  // namespace vq::bootstrap
