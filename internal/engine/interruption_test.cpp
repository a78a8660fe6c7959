// Every interruption has a way out, no key stays in clear in our files, and
// nothing a stopped run left behind stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "internal/base/faultpoint.hpp"
#include "internal/base/path.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/prepare.hpp"
#include "internal/engine/sandbox_test.hpp"
#include "internal/engine/skill.hpp"
#include "internal/fault/fault.hpp"
#include "internal/ferretkit/skillset.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::engine {
namespace {

namespace fs = std::filesystem;
namespace npath = base::path::native;
using namespace sandboxtest;

const char* kUserConfig = kPlainUserConfig;
const char* kCandidate = ".veltrasquimore-0123456789abcdef0123456789abcdef.tmp";

void flipByte(const std::string& path) {
  std::string bytes = readFile(path);
  ASSERT_GT(bytes.size(), 40u);
  bytes[bytes.size() / 2] ^= 0x01;
  writeFile(path, bytes);
}

// The names in a folder that start with `prefix`.
std::vector<std::string> named(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = FsString(it->path().filename());
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Every file under the folder that holds `needle`.
std::vector<std::string> holding(const std::string& dir, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(FsPath(dir))) {
    if (e.is_regular_file() && readFile(FsString(e.path())).find(needle) != std::string::npos) {
      out.push_back(FsString(e.path()));
    }
  }
  return out;
}

bool hasWarning(const std::vector<std::string>& warnings, std::string_view start) {
  for (const auto& w : warnings) {
    if (w.starts_with(start)) return true;
  }
  return false;
}

// A journal or record no run can finish: Apply keeps refusing with its own
// text and says the uninstall clears it; Remove sets the file aside (kept)
// and removes by the files as they are; a new Apply then works.
TEST(WayOut, RemoveClearsWhatNoRunCanFinish) {
  struct Case {
    std::string name;
    std::string fail_at;  // where the first Apply stops ("" runs it to the end)
    std::function<void(Sandbox&)> damage;
    std::string apply_code;  // the refusal of the next Apply
    std::string aside;       // the prefix of the file set aside
  };
  const std::vector<Case> cases = {
      {"journal with a flipped byte", "config", [](Sandbox& sb) { flipByte(JournalPath(sb.home)); }, "E_DPAPI",
       "transaction-set-aside-"},
      {"third-state config.toml", "config",
       [](Sandbox& sb) { writeFile(sb.file("config.toml"), readFile(sb.file("config.toml")) + "\n# by hand\n"); },
       "E_RECOVERY", "transaction-set-aside-"},
      {"record with a flipped byte", "", [](Sandbox& sb) { flipByte(InstallationPath(sb.home)); }, "E_DPAPI",
       "installation-set-aside-"},
      {"record and receipts that no longer open", "",
       [](Sandbox& sb) {
         flipByte(InstallationPath(sb.home));
         for (const auto& r : named(StateDir(sb.home), "receipt-")) flipByte(npath::Join(StateDir(sb.home), r));
       },
       "E_DPAPI", "installation-set-aside-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    writeFile(sb.file("config.toml"), kUserConfig);
    Options first = sb.options();
    first.FailAt = c.fail_at;
    (void)Apply(Ctx(), first);
    c.damage(sb);
    const std::string damaged = readFile(c.aside.starts_with("transaction") ? JournalPath(sb.home)
                                                                             : InstallationPath(sb.home));

    for (int i = 0; i < 2; ++i) {
      auto refused = Apply(Ctx(), sb.options());
      EXPECT_EQ(base::ErrorCode(refused.error.Text()), c.apply_code) << refused.error.Text();
      EXPECT_TRUE(refused.error.Text() == kMsgRecovery || !refused.error.Text().starts_with("E_RECOVERY"));
      EXPECT_EQ(refused.report.warnings, std::vector<std::string>{std::string(kWarnUninstallClears)});
    }

    auto removed = Remove(Ctx(), sb.options());
    ASSERT_FALSE(removed.error) << removed.error.Text();
    EXPECT_TRUE(removed.report.complete);
    EXPECT_TRUE(hasWarning(removed.report.warnings, c.aside.starts_with("transaction") ? kWarnJournalSetAside
                                                                                      : kWarnRecordSetAside));
    auto aside = named(StateDir(sb.home), c.aside);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(npath::Join(StateDir(sb.home), aside[0])), damaged) << "kept as it was";
    EXPECT_FALSE(exists(JournalPath(sb.home)));
    const std::string config = readFile(sb.file("config.toml"));
    EXPECT_EQ(config.find("veltrasquimore"), std::string::npos) << config;
    EXPECT_NE(config.find("theme = \"dark\""), std::string::npos) << config;
    EXPECT_FALSE(sb.vars()["OPENAI_API_KEY"].present);
    EXPECT_FALSE(sb.vars()["OPENAI_BASE_URL"].present);
    EXPECT_FALSE(exists(sb.file(kCatalogFile)));

    auto again = Apply(Ctx(), sb.options());
    ASSERT_FALSE(again.error) << again.error.Text();
    EXPECT_TRUE(again.report.warnings.empty());
  }
}

// A journal Apply can still finish is left to it.
TEST(WayOut, FinishableJournalStillRefusesTheRemoval) {
  Sandbox sb;
  Options o = sb.options();
  o.FailAt = "env_key";
  ASSERT_TRUE(Apply(Ctx(), o).error);
  EXPECT_EQ(Remove(Ctx(), sb.options()).error.Text(), kMsgInstallPending);
  EXPECT_TRUE(exists(JournalPath(sb.home)));
  EXPECT_TRUE(named(StateDir(sb.home), "transaction-set-aside-").empty());
}

// After install, skill step, repair and removal no file under the home holds
// a customer key in clear; the user's own pre-install file stays a plain copy.
TEST(Secrets, NoKeyInClearAfterACompletedRemoval) {
  const char* kOtherKey = "vqk-test-fedcba9876543210";
  Sandbox sb;
  writeFile(sb.file("config.toml"), kUserConfig);
  auto installed = Apply(Ctx(), sb.options());
  ASSERT_FALSE(installed.error) << installed.error.Text();
  EXPECT_EQ(readFile(installed.report.backups.back()), kUserConfig);
  ASSERT_EQ(ConfigureFerretkit(Ctx(), sb.home, &installed.report, nullptr).network, "enabled");
  auto repaired = Apply(Ctx(), sb.options(kOtherKey));
  ASSERT_FALSE(repaired.error) << repaired.error.Text();
  // A candidate a kill left beside config.toml holds the key too.
  writeFile(sb.file(kCandidate), readFile(sb.file("config.toml")));
  EXPECT_FALSE(holding(sb.home, kOtherKey).empty());

  auto removed = Remove(Ctx(), sb.options(kOtherKey));
  ASSERT_FALSE(removed.error) << removed.error.Text();
  ASSERT_FALSE(removed.report.backups.empty());
  auto held = readBackup(removed.report.backups.front());
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_NE(held->bytes.find(kOtherKey), std::string::npos) << "the sealed backup holds the file as it was";
  EXPECT_EQ(holding(sb.home, kKey), std::vector<std::string>{});
  EXPECT_EQ(holding(sb.home, kOtherKey), std::vector<std::string>{});
}

// Leftovers of a stopped run go at the start of the next Apply or Remove, by
// their name, in our folders only; other names and a pair that still waits
// for its missing target stay.
TEST(Sweep, StaleCandidatesAndStagingFoldersGo) {
  for (const std::string run : {"apply", "remove"}) {
    SCOPED_TRACE(run);
    Sandbox sb;
    writeFile(sb.file("config.toml"), kUserConfig);
    if (run == "remove") ASSERT_FALSE(Apply(Ctx(), sb.options()).error);
    const std::string stage = sb.file(".ferretkit-stage-0123456789abcdef");
    const std::vector<std::string> gone = {
        sb.file(kCandidate),
        npath::Join(StateDir(sb.home), kCandidate),
        npath::Join(npath::Join(BackupRoot(sb.home), "20261219T124134.507218903Z"), kCandidate),
        npath::Join(stage, "SKILL.md"),
        npath::Join(npath::Join(stage, "scripts"), "search.mjs"),
        // Beside the sandbox's variables file: a candidate of it holds the key.
        npath::Join(npath::Dir(sb.env->Path), kCandidate),
    };
    for (const auto& p : gone) writeFile(p, "stale");
    // A pair into the missing catalog file, which no removal finishes.
    const std::string pair_candidate = sb.file(".veltrasquimore-fedcba9876543210fedcba9876543210.tmp");
    const std::string pair_backup =
        sb.file(safeio::SwapBackupName(".veltrasquimore-fedcba9876543210fedcba9876543210.tmp", kCatalogFile));
    const std::vector<std::string> kept = {
        sb.file(".veltrasquimore-notes.tmp"),
        sb.file(".ferretkit-stage-mine"),
        npath::Join(npath::Join(sb.home, "sessions"), kCandidate),
        npath::Join(npath::Dir(sb.env->Path), ".veltrasquimore-notes.tmp"),
    };
    for (const auto& p : kept) writeFile(p, "mine");
    if (run == "remove") {
      fs::remove(FsPath(sb.file(kCatalogFile)));
      writeFile(pair_candidate, catalog::Bytes());
      writeFile(pair_backup, "old catalog");
    }

    if (run == "apply") {
      auto res = Apply(Ctx(), sb.options());
      ASSERT_FALSE(res.error) << res.error.Text();
    } else {
      auto res = Remove(Ctx(), sb.options());
      ASSERT_FALSE(res.error) << res.error.Text();
      EXPECT_TRUE(exists(pair_candidate));
      EXPECT_TRUE(exists(pair_backup));
    }
    for (const auto& p : gone) EXPECT_FALSE(exists(p)) << p;
    EXPECT_FALSE(exists(stage));
    for (const auto& p : kept) EXPECT_EQ(readFile(p), "mine") << p;
  }
}

// A replacement of config.toml that deleted the file and could not move the
// new one in (1176, then a failed move): the next Apply finishes the swap and
// the transaction.
TEST(WayOut, ReplacementLeftWithoutTargetIsFinishedByTheNextApply) {
  Sandbox sb;
  writeFile(sb.file("config.toml"), kUserConfig);
  std::string id;
  {
    safeio::testfs::HookReset reset;
    const std::string config = sb.file("config.toml");
    (void)base::SetFaultHook([config](std::string_view at) -> base::Error {
      if (at != "safeio.swap:config.toml") return {};
      fs::remove(FsPath(config));
      return base::NewError("ReplaceFileW: 1176");
    });
    auto first = Apply(Ctx(), sb.options());
    EXPECT_NE(first.error.Text().find(safeio::kMsgReplaceKept), std::string::npos) << first.error.Text();
    id = first.report.transaction;
  }
  ASSERT_FALSE(exists(sb.file("config.toml")));
  auto second = Apply(Ctx(), sb.options());
  ASSERT_FALSE(second.error) << second.error.Text();
  EXPECT_EQ(second.report.transaction, id);
  EXPECT_NE(readFile(sb.file("config.toml")).find("theme = \"dark\""), std::string::npos);
  EXPECT_TRUE(named(sb.home, ".veltrasquimore-").empty());
}

// Arms the fault hook to stop at `point` on its `nth` call.
struct StopAtCall {
  StopAtCall(std::string point, int nth) {
    // The hook may be copied before each call: the count lives outside it.
    auto calls = std::make_shared<int>(0);
    (void)base::SetFaultHook([point = std::move(point), nth, calls](std::string_view at) -> base::Error {
      if (at != point || ++*calls != nth) return {};
      return base::NewError("E_TEST_INTERRUPTION: " + std::string(at));
    });
  }
  ~StopAtCall() { (void)base::SetFaultHook(nullptr); }
};

// A stop between publishing the skill and confirming its ownership: the
// intent on record makes it ours, for the next skill step and the removal.
TEST(SkillOwnership, StoppedPublishIsStillOwned) {
  for (bool rerun : {true, false}) {
    SCOPED_TRACE(rerun);
    Configured c;
    {
      StopAtCall stop("engine.skill.published", 1);
      (void)ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr);
    }
    ASSERT_TRUE(exists(c.skill()));
    EXPECT_TRUE(c.record().ferretkit_intent);
    EXPECT_FALSE(c.record().owns_ferretkit);
    if (rerun) {
      EXPECT_EQ(ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr).skill, "already_installed");
      EXPECT_TRUE(c.record().owns_ferretkit);
      EXPECT_FALSE(c.record().ferretkit_intent);
    }
    auto removed = Remove(Ctx(), c.options());
    ASSERT_FALSE(removed.error) << removed.error.Text();
    EXPECT_FALSE(exists(c.skill()));
    EXPECT_FALSE(c.record().owns_ferretkit);
    EXPECT_FALSE(c.record().ferretkit_intent);
  }
}

// An upgrade stopped after the earlier version went into the backups and
// before the new one was published leaves no skill folder. The next skill
// step finishes that upgrade and, as an upgrade never does, claims nothing:
// the removal leaves the skill where it is.
TEST(SkillOwnership, StoppedUpgradeIsNeverClaimed) {
  Configured c;
  auto earlier = ferretkit::EarlierSet();
  ASSERT_TRUE(earlier);
  const std::string aside = npath::Join(npath::Join(BackupRoot(c.home), "ferretkit-v1-0123abcd"), "ferretkit");
  for (const auto& [key, bytes] : *earlier) writeFile(ferretkit::KeyPath(aside, key), bytes);
  fs::create_directories(FsPath(npath::Dir(c.skill())));
  EXPECT_EQ(ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr).skill, "upgraded");
  EXPECT_FALSE(c.record().owns_ferretkit);
  EXPECT_FALSE(c.record().ferretkit_intent);
  auto set = ferretkit::CurrentSet();
  ASSERT_TRUE(set);
  EXPECT_TRUE(ferretkit::Pristine(c.skill(), *set));
  ASSERT_FALSE(Remove(Ctx(), c.options()).error);
  EXPECT_TRUE(ferretkit::Pristine(c.skill(), *set)) << "not ours to remove";
  EXPECT_TRUE(ferretkit::Pristine(aside, *earlier));
}

// A stop right after the skills folder was made: it is owner-only already,
// and the next skill step installs into it.
TEST(SkillFolder, StopAfterItsCreationLeavesItPrivate) {
  Configured c;
  const std::string skills = npath::Dir(c.skill());
  {
    StopAtCall stop("ferretkit.skills.made", 1);
    EXPECT_EQ(ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr).skill, "skipped_directory");
  }
  ASSERT_TRUE(exists(skills));
#ifndef _WIN32
  EXPECT_EQ(fs::status(FsPath(skills)).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_EQ(ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr).skill, "installed");
  EXPECT_TRUE(c.record().owns_ferretkit);
}

// A skill folder the user had before is never taken over, stop or not.
TEST(SkillOwnership, ExistingSkillIsNeverClaimed) {
  Configured c;
  auto set = ferretkit::CurrentSet();
  ASSERT_TRUE(set);
  for (const auto& [key, bytes] : *set) writeFile(ferretkit::KeyPath(c.skill(), key), bytes);
  {
    StopAtCall stop("engine.skill.published", 1);
    (void)ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr);
  }
  EXPECT_EQ(ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr).skill, "already_installed");
  EXPECT_FALSE(c.record().owns_ferretkit);
  ASSERT_FALSE(Remove(Ctx(), c.options()).error);
  EXPECT_TRUE(ferretkit::Pristine(c.skill(), *set));
}

// Ownership ends only with the folder: a removal of the skill that stopped
// part-way, or that the gate refused, is finished by the next removal (or
// the next skill step), even after the rest of the removal completed.
TEST(SkillOwnership, UnfinishedSkillRemovalStaysOwned) {
  struct Case {
    std::string name;
    std::function<RemoveResult(Configured&)> first;
    bool partial;  // the folder lost some of its files
    std::string next;  // "remove" or "skill"
  };
  auto stopped = [](Configured& c) {
    StopAtCall stop("ferretkit.remove.file", 2);
    return Remove(Ctx(), c.options());
  };
  auto refused = [](Configured& c) {
    Options o = c.options();
    const std::string catalog = c.file(kCatalogFile);
    // Refuses once the catalog file is gone: the skill is the step after it.
    o.Gate = [catalog]() { return exists(catalog) ? base::Error() : base::NewError("E_PROCESS_GATE_BUSY"); };
    return Remove(Ctx(), o);
  };
  const std::vector<Case> cases = {
      {"stopped, then a removal", stopped, true, "remove"},
      {"stopped, then a new install", stopped, true, "skill"},
      {"gate refused, then a removal", refused, false, "remove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configured h;
    ASSERT_EQ(ConfigureFerretkit(Ctx(), h.home, &h.report, nullptr).skill, "installed");
    auto first = c.first(h);
    ASSERT_FALSE(first.error) << first.error.Text();
    EXPECT_TRUE(first.report.complete);
    ASSERT_TRUE(exists(h.skill()));
    auto set = ferretkit::CurrentSet();
    EXPECT_EQ(ferretkit::Exact(h.skill(), *set), !c.partial);
    EXPECT_TRUE(h.record().owns_ferretkit);
    EXPECT_FALSE(h.record().active);

    if (c.next == "remove") {
      auto again = Remove(Ctx(), h.options());
      ASSERT_FALSE(again.error) << again.error.Text();
      EXPECT_FALSE(exists(h.skill()));
      EXPECT_FALSE(h.record().owns_ferretkit);
    } else {
      auto res = Apply(Ctx(), h.options());
      ASSERT_FALSE(res.error) << res.error.Text();
      EXPECT_TRUE(h.record().owns_ferretkit) << "a new install keeps the unfinished ownership";
      EXPECT_EQ(ConfigureFerretkit(Ctx(), h.home, &res.report, nullptr).skill, "installed");
      EXPECT_TRUE(ferretkit::Pristine(h.skill(), *set));
      EXPECT_TRUE(h.record().owns_ferretkit);
    }
  }
}

}  // namespace
}  // namespace vq::engine
