#include "internal/engine/skill.hpp"

#include "internal/base/path.hpp"
#include "internal/config/config.hpp"
#include "internal/engine/journal.hpp"
#include "internal/ferretkit/ferretkit.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::engine {

namespace {

bool refused(const GateFunc& gate) { return gate && static_cast<bool>(gate()); }

SkillOutcome configure(std::string_view home, Report* report, const GateFunc& gate) {
  if (report == nullptr || report->transaction.empty() || !report->environment_verified ||
      !base::path::native::IsAbs(home) || report->backups.empty()) {
    return {"skipped_setup", "not_applied"};
  }
  if (refused(gate)) return {"skipped_busy", "not_applied"};

  const std::string config_path = HomeFile(home, "config.toml");
  auto before = safeio::Read(config_path);
  if (!before || !before->exists || safeio::Hash(before->bytes) != report->config_sha256) {
    return {"skipped_changed", "not_applied"};
  }
  auto info = InstallationInfo(home);
  if (!info || !info->active || info->pending_removal) return {"skipped_state", "not_applied"};
  Installation rec = *info;
  if (config::FerretkitDisabled(before->bytes)) return {"disabled", "not_applied"};

  const std::string skill = ferretkit::Install(home);
  if (skill != "installed" && skill != "already_installed" && skill != "upgraded") return {skill, "not_applied"};
  if (skill == "installed") {
    // Recorded at once: whatever stops the step later, a skill this run
    // created is never left without an owner for the removal.
    rec.owns_ferretkit = true;
    if (SaveInstallation(home, rec)) return {skill, "skipped_state"};
  }

  auto edit = config::EnableWorkspaceNetwork(before->bytes);
  const std::string previous = edit ? edit->state : std::string();
  if (!previous.empty()) rec.workspace_network_before = previous;

  if (refused(gate)) return {skill, "skipped_busy"};
  if (!previous.empty() && SaveInstallation(home, rec)) return {skill, "skipped_state"};
  if (!edit) return {skill, "skipped_layout"};
  if (previous.empty()) return {skill, "already_enabled"};

  const std::string folder = base::path::native::Join(BackupRoot(home), report->transaction);
  auto backup = safeio::Backup(folder, "config", *before);
  if (!backup) return {skill, "skipped_backup"};
  report->backups.push_back(*backup);

  if (refused(gate)) return {skill, "skipped_busy"};
  if (safeio::WriteAtomicCompare(config_path, *before, edit->bytes)) return {skill, "skipped_write"};
  report->config_sha256 = safeio::Hash(edit->bytes);
  report->config_changed = true;
  return {skill, "enabled"};
}

}  // namespace

SkillOutcome ConfigureFerretkit(std::string_view home, Report* report, const GateFunc& gate) {
  try {
    return configure(home, report, gate);
  } catch (...) {
    return {"skipped_internal", "not_verified"};
  }
}

}  // namespace vq::engine
