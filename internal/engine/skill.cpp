#include "internal/engine/skill.hpp"

#include "internal/base/faultpoint.hpp"
#include "internal/base/path.hpp"
#include "internal/config/config.hpp"
#include "internal/engine/prepare.hpp"
#include "internal/fault/fault.hpp"
#include "internal/ferretkit/ferretkit.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::engine {

namespace {

constexpr std::string_view kSkillOperation = "engine.skill";

// A status word that stands for a failure: its cause goes into the run's
// collector first, since the result keeps only the word.
std::string because(const base::Context& ctx, std::string_view word, const base::Error& cause) {
  // Record hands the error back; the word is what the step reports.
  (void)fault::Record(ctx, kSkillOperation, base::Annotate(word, cause));
  return std::string(word);
}

base::Error changedSince() { return base::NewError("config.toml mudou desde a configuração"); }
base::Error notActive() { return base::NewError("a instalação não está ativa"); }

SkillOutcome configure(const base::Context& ctx, std::string_view home, Report* report, const GateFunc& gate) {
  if (report == nullptr || report->transaction.empty() || !report->environment_verified ||
      !base::path::native::IsAbs(home) || report->backups.empty()) {
    return {"skipped_setup", "not_applied"};
  }
  auto refused = [&] { return gate ? gate() : base::Error(); };
  if (auto err = refused()) return {because(ctx, "skipped_busy", err), "not_applied"};

  const std::string config_path = HomeFile(home, "config.toml");
  auto before = safeio::Read(config_path);
  if (!before) return {because(ctx, "skipped_changed", before.error()), "not_applied"};
  if (!before->exists || safeio::Hash(before->bytes) != report->config_sha256) {
    return {because(ctx, "skipped_changed", changedSince()), "not_applied"};
  }
  auto info = InstallationInfo(home);
  if (!info) return {because(ctx, "skipped_state", info.error()), "not_applied"};
  if (!info->active || info->pending_removal) return {because(ctx, "skipped_state", notActive()), "not_applied"};
  Installation rec = *info;
  if (config::FerretkitDisabled(before->bytes)) return {"disabled", "not_applied"};

  // A skill folder missing beside an earlier version in the backups is the
  // middle of an upgrade a stop cut short: publishing it finishes that
  // upgrade, which never claims the folder.
  const bool unfinishedUpgrade = !Present(ferretkit::SkillDir(home)) && ferretkit::EarlierVersionAside(home);
  // The intent to own goes on record before the skill is published into an
  // absent folder, so a stop right after the publish leaves it owned.
  auto intend = [&]() -> base::Error {
    if (unfinishedUpgrade || rec.ferretkit_intent || Present(ferretkit::SkillDir(home))) return {};
    rec.ferretkit_intent = true;
    return SaveInstallation(home, rec);
  };
  if (auto err = intend()) return {because(ctx, "skipped_state", err), "not_applied"};
  std::string skill = ferretkit::Install(ctx, home);
  if (unfinishedUpgrade && skill == "installed") skill = "upgraded";
  if (skill == "preserved_existing" && rec.owns_ferretkit &&
      ferretkit::RemoveOwned(ctx, home) == ferretkit::Removal::kGone) {
    // What a stopped removal left of our skill is finished, then installed anew.
    if (auto err = intend()) return {because(ctx, "skipped_state", err), "not_applied"};
    skill = ferretkit::Install(ctx, home);
  }
  if (auto stop = base::FaultPoint("engine.skill.published")) return {skill, because(ctx, "skipped_state", stop)};
  // Confirmed at once: whatever stops the step later, a skill this run or a
  // stopped one published is never left without an owner for the removal.
  const bool ours = skill == "installed" || (rec.ferretkit_intent && skill == "already_installed");
  if (ours || rec.ferretkit_intent) {
    rec.owns_ferretkit = rec.owns_ferretkit || ours;
    rec.ferretkit_intent = false;
    if (auto err = SaveInstallation(home, rec)) return {skill, because(ctx, "skipped_state", err)};
  }
  if (skill != "installed" && skill != "already_installed" && skill != "upgraded") return {skill, "not_applied"};

  auto edit = config::EnableWorkspaceNetwork(before->bytes);
  const std::string previous = edit ? edit->state : std::string();
  if (!previous.empty()) rec.workspace_network_before = previous;

  if (auto err = refused()) return {skill, because(ctx, "skipped_busy", err)};
  if (!previous.empty()) {
    if (auto err = SaveInstallation(home, rec)) return {skill, because(ctx, "skipped_state", err)};
  }
  if (!edit) return {skill, because(ctx, "skipped_layout", edit.error())};
  if (previous.empty()) return {skill, "already_enabled"};

  const std::string folder = base::path::native::Join(BackupRoot(home), report->transaction);
  auto backup = backupCopy(folder, "config", *before, {});
  if (!backup) return {skill, because(ctx, "skipped_backup", backup.error())};
  report->backups.push_back(*backup);

  if (auto err = refused()) return {skill, because(ctx, "skipped_busy", err)};
  if (auto err = safeio::WriteAtomicCompare(config_path, *before, edit->bytes)) {
    return {skill, because(ctx, "skipped_write", err)};
  }
  report->config_sha256 = safeio::Hash(edit->bytes);
  report->config_changed = true;
  return {skill, "enabled"};
}

}  // namespace

SkillOutcome ConfigureFerretkit(const base::Context& ctx, std::string_view home, Report* report,
                                const GateFunc& gate) {
  try {
    return configure(ctx, home, report, gate);
  } catch (...) {
    // A bug here must not read as a fault in the user's files: the record
    // keeps what was thrown.
    (void)fault::Record(ctx, kSkillOperation, base::Annotate("skipped_internal", base::CaughtException()));
    return {"skipped_internal", "not_verified"};
  }
}

}  // namespace vq::engine
