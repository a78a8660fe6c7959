/*
 * Builds a small product folder in a temporary directory, runs sweepLeftovers over it and checks
 * by name what is gone and what is left. Each Product starts from the same tree, which holds two
 * groups: the entries in kLeftovers, which go when no journal is present, and those in kNotOurs,
 * which stay whatever journal is pending. The tests add one journal or some links to that tree
 * before the sweep, then compare the result with what should remain. The last test checks the name
 * rule alone, without a folder.
 */
#include "internal/bootstrap/leftovers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/bootstrap/deployment.hpp"
#include "internal/bootstrap/desktop_repair.hpp"
#include "internal/bootstrap/extract.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::bootstrap {
namespace {

namespace native = base::path::native;
namespace fs = std::filesystem;
using safeio::testfs::FsPath;

// Used at three depths: the product folder, the state folder and state/reports. The sweep lists
// the first two without descending, so the third copy must survive under the same name.
const std::string kCandidate = ".veltrasquimore-0123456789abcdef0123456789abcdef.tmp";

// A product folder with what killed installs and updates leave, and what
// is not theirs.
struct Product {
  // Declared first because members are initialised in this order and each path below is built from
  // the one before it.
  testkit::TempDir dir;
  std::string local = native::Join(dir.str(), "Local");
  std::string root = native::Join(local, "veltrasquimore");
  std::string state = native::Join(root, "state");

  Product() {
    Put("cli/bin/codex.exe", "MZ installed");
    Put(".cli-download-4821093756.tgz", std::string(4096, 'z'));
    Put(".cli-stage-17/bin/codex.exe", "MZ half");
    Put(".cli-stage-17/codex-package.json", "{}");
    // A second stage tells a journal that protects one named stage from an undecodable one, which
    // protects both.
    Put(".cli-stage-18/bin/codex.exe", "MZ other");
    Put(".desktop-msix-99/ChatGPT.msix", "PK");
    Put(kCandidate, "{\"destination\":");
    Put("state/" + kCandidate, "{\"schema_version\":1");
    // Not of the bootstrap's layout, or not the kind its name says.
    Put("notes.txt", "mine");
    Put(".cli-stage-x1/keep.txt", "not digits");
    // The name passes scratchName, so only the entry's kind keeps it: the stage branch asks for a
    // real folder.
    Put(".cli-stage-20", "a file, not a folder");
    Put(".cli-download-7.tgz/inner", "a folder, not a file");
    Put(".cli-download-7.zip", "another suffix");
    Put("state/reports/setup-1.json", "{}");
    Put("state/reports/" + kCandidate, "below the state folder");
    Put("state/bootstrap-notes.json", "{}");
  }
  // `rel` is written with "/" on every system and joined part by part. Parent folders are created
  // too, so one call can make a stage and the file in it.
  void Put(const std::string& rel, const std::string& bytes) {
    std::string p = root;
    for (const auto& part : base::Split(rel, "/")) p = native::Join(p, part);
    fs::create_directories(FsPath(native::Dir(p)));
    safeio::testfs::WriteFile(p, bytes);
  }
  // symlink_status does not follow links, so a link counts as present even when its target is
  // missing.
  bool Has(const std::string& rel) const {
    std::string p = root;
    for (const auto& part : base::Split(rel, "/")) p = native::Join(p, part);
    std::error_code ec;
    return fs::symlink_status(FsPath(p), ec).type() != fs::file_type::not_found;
  }
};

// Names the folders themselves, since a stage or package folder has to go whole.
const std::vector<std::string> kLeftovers = {".cli-download-4821093756.tgz", ".cli-stage-17", ".cli-stage-18",
                                             ".desktop-msix-99", kCandidate, "state/" + kCandidate};
const std::vector<std::string> kNotOurs = {"cli/bin/codex.exe",
                                           "notes.txt",
                                           ".cli-stage-x1/keep.txt",
                                           ".cli-stage-20",
                                           ".cli-download-7.tgz/inner",
                                           ".cli-download-7.zip",
                                           "state/reports/setup-1.json",
                                           "state/reports/" + kCandidate,
                                           "state/bootstrap-notes.json"};

TEST(Sweep, RemovesOnlyWhatKilledRunsLeft) {
  Product p;
  auto collector = std::make_shared<fault::Collector>();
  sweepLeftovers(fault::WithCollector(base::Context::Background(), collector), p.local);
  for (const auto& name : kLeftovers) EXPECT_FALSE(p.Has(name)) << name;
  for (const auto& name : kNotOurs) EXPECT_TRUE(p.Has(name)) << name;
  // No recorded failure: the entries left alone were skipped, not tried in vain.
  EXPECT_TRUE(collector->Details().empty());
  // Nothing there, or no absolute folder: nothing to do.
  sweepLeftovers(base::Context::Background(), p.local);
  sweepLeftovers(base::Context::Background(), native::Join(p.dir.str(), "absent"));
  sweepLeftovers(base::Context::Background(), "relative");
}

// What a pending journal still needs stays: the stage a swap journal names
// (every stage when the journal is not ours to read), and the desktop
// package and the state folder's candidates while an installer is pending.
TEST(Sweep, LeavesWhatAPendingJournalNeeds) {
  struct Case {
    const char* name;
    std::function<void(Product&)> journal;
    // Spelled as in kLeftovers, because the lookup below compares whole strings.
    std::vector<std::string> kept;  // of the leftovers
  };
  const std::vector<Case> cases = {
      {"swap journal",
       [](Product& p) {
         // The journal names stage 17, so its base name joins the kept set, while stage 18 has the
         // same form of name and still goes.
         p.Put(std::string(kSwapJournalName),
               encodeSwapJournal({native::Join(p.root, "cli"), native::Join(p.root, ".cli-stage-17"),
                                  native::Join(p.root, ".cli-stage-17.previous"), false}));
       },
       {".cli-stage-17"}},
      {"swap journal not ours", [](Product& p) { p.Put(std::string(kSwapJournalName), "{}"); },
       {".cli-stage-17", ".cli-stage-18"}},
      {"desktop deployment pending",
       [](Product& p) {
         // The sweep only asks whether this file exists; its text plays no part in the decision.
         p.Put("state/" + std::string(kDesktopJournalName), desktopJournalJSON("direct-msix", std::string(48, 'a')));
       },
       {".desktop-msix-99", "state/" + kCandidate}},
      {"installer pending",
       [](Product& p) { p.Put("state/" + std::string(kMutatorJournalName), mutatorJournalJSON(std::string(48, 'b'))); },
       {".desktop-msix-99", "state/" + kCandidate}},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, so that no journal or removal carries over to the next.
    Product p;
    c.journal(p);
    sweepLeftovers(base::Context::Background(), p.local);
    for (const auto& name : kLeftovers) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
      // Checked both ways: a leftover that stays without being listed fails as much as a listed
      // one that goes.
      EXPECT_EQ(p.Has(name), kept) << c.name << ": " << name;
    }
    for (const auto& name : kNotOurs) EXPECT_TRUE(p.Has(name)) << c.name << ": " << name;
  }
}

#ifndef _WIN32
// A link of our names is no scratch of ours: neither it nor what it points
// to is touched.
TEST(Sweep, FollowsNoLink) {
  Product p;
  const std::string outside = native::Join(p.dir.str(), "outside");
  fs::create_directories(FsPath(outside));
  safeio::testfs::WriteFile(native::Join(outside, "precious.txt"), "keep");
  // These three names pass scratchName, but the entries are read without following links and count
  // neither as file nor as folder.
  fs::create_directory_symlink(FsPath(outside), FsPath(native::Join(p.root, ".cli-stage-30")));
  fs::create_directory_symlink(FsPath(outside), FsPath(native::Join(p.root, ".desktop-msix-31")));
  fs::create_symlink(FsPath(native::Join(outside, "precious.txt")), FsPath(native::Join(p.root, ".cli-download-32.tgz")));
  // This link lies inside a real stage that does go, so the removal of the tree must take the link
  // and not enter its target.
  fs::create_directory_symlink(FsPath(outside), FsPath(native::Join(p.root, ".cli-stage-17/linked")));
  sweepLeftovers(base::Context::Background(), p.local);
  EXPECT_EQ(safeio::testfs::ReadFile(native::Join(outside, "precious.txt")), "keep");
  EXPECT_TRUE(p.Has(".cli-stage-30"));
  EXPECT_TRUE(p.Has(".desktop-msix-31"));
  EXPECT_TRUE(p.Has(".cli-download-32.tgz"));
  EXPECT_FALSE(p.Has(".cli-stage-17"));  // the link inside went as a link

  // A link on the way to the product folder: nothing below it is touched.
  Product q;
  const std::string real = native::Join(q.dir.str(), "RealLocal");
  // The tree moves and a link takes its old place, so the path check ends the sweep before
  // anything is listed.
  fs::rename(FsPath(q.local), FsPath(real));
  fs::create_directory_symlink(FsPath(real), FsPath(q.local));
  sweepLeftovers(base::Context::Background(), q.local);
  EXPECT_TRUE(fs::exists(FsPath(native::Join(native::Join(real, "veltrasquimore"), ".cli-stage-17"))));
}
#endif

TEST(Sweep, ScratchNames) {
  EXPECT_TRUE(scratchName(".cli-stage-0", kStagePrefix));
  EXPECT_TRUE(scratchName(".cli-download-18446744073.tgz", kDownloadPrefix, kDownloadSuffix));
  // The first name is 11 characters, as long as the prefix, so no digit is left for the middle
  // part; the others break the digit rule or the prefix.
  for (const char* bad : {".cli-stage-", ".cli-stage-1a", ".cli-stage-1.previous", "x.cli-stage-1", ".cli-stage--1"}) {
    EXPECT_FALSE(scratchName(bad, kStagePrefix)) << bad;
  }
  EXPECT_FALSE(scratchName(".cli-download-.tgz", kDownloadPrefix, kDownloadSuffix));
  EXPECT_FALSE(scratchName(".cli-download-12.tgz.part", kDownloadPrefix, kDownloadSuffix));
}

}  // namespace
}  // namespace vq::bootstrap
