// The way back of the chat model reconciliation on removal: the models its
// backups recorded, the selection that gives a moved-back rollout its model
// again, and the guarded update of the state database's rows.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_report.hpp"

namespace vq::probe {

// <home>/backups/veltrasquimore/model-selection-v1
std::string modelSelectionFolder(std::string_view home);

// Every change that a previous-models.json under the root records, by chat
// id; of two files naming one chat the later written one wins. A missing
// root is no change; a file that does not decode is skipped.
base::Result<std::map<std::string, restoredModel>> recordedModelChanges(std::string_view root);

// The selection of a move back: the recorded chats whose row still holds
// the model the reconciliation wrote (a chat the user went on with under
// another model keeps it). None when nothing is to go back.
base::Result<std::shared_ptr<const historySelection>> restoreSelection(std::string_view home);

// Rows that left the product provider and still hold the written model get
// the recorded one back, in one immediate transaction; `restored` counts
// them. A rerun finds nothing left to do.
base::Error restoreThreadModels(const base::Context& ctx, std::string_view home, const StopCheck& stop,
                                int64_t& restored);

// The move back to "openai" with the recorded models: the rollouts in the
// same pass as their provider, then the rows. A failure of either does not
// stop the other; the report is filled on every way out.
base::Error moveBackLocalHistories(const base::Context& ctx, std::string_view home, const StopCheck& stop,
                                   ThreadMigrationReport& report);

// <home>/backups/veltrasquimore/project-models-v1
std::string projectModelsFolder(std::string_view home);

// The way back of one project file about to be rewritten: under the root's
// "restore" folder, its path, its backup and the SHA-256 of what is written.
base::Error rememberProjectRewrite(std::string_view backup_root, std::string_view file, std::string_view backup,
                                   std::string_view written);

struct ProjectRestore {
  std::vector<std::string> restored;  // files back as they were
  std::vector<std::string> kept;      // files changed since, left as they are
};
// Puts every recorded project file back from its backup where it still holds
// what the reconciliation wrote; a record is dropped once its file is settled.
base::Error RestoreProjectFiles(const base::Context& ctx, std::string_view home, const StopCheck& stop,
                                ProjectRestore& out);

// Whether the home keeps any record of conversations moved to the product
// provider: an origin file or a pending journal of the migration.
base::Result<bool> HasRecordedMove(std::string_view home);

}  // namespace vq::probe
