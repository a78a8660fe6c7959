// Chat model reconciliation: after an install, chats of the product provider
// whose model is outside the catalog get the default model, in one immediate
// transaction after a backup of the previous values.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/model_reports.hpp"

namespace vq::probe {

inline constexpr size_t kMaxCatalogModels = 256;
inline constexpr size_t kMaxSlugBytes = 1024;

// Fills the report on every way out; the error is a failure record under
// "model-selection" with an E_MODEL_SELECTION_ code.
base::Error ReconcileThreadModels(const base::Context& ctx, std::string_view home, std::string_view backup_root,
                                  std::string_view provider, const StopCheck& stop, std::string_view default_model,
                                  const std::vector<std::string>& catalog, ModelSelectionReport& report);

// Tests only: called with the run's connection at "before-update" (once per
// change, inside the transaction).
using ModelHook = std::function<void(Database&, std::string_view step)>;
base::Error reconcileThreadModels(const base::Context& ctx, std::string_view home, std::string_view backup_root,
                                  std::string_view provider, const StopCheck& stop, std::string_view default_model,
                                  const std::vector<std::string>& catalog, ModelSelectionReport& report,
                                  const ModelHook& hook);

}  // namespace vq::probe
