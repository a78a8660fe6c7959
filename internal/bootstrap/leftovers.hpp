// What the bootstrap keeps in the product folder (<LocalAppData>\veltrasquimore)
// while it works, and the sweep of what killed runs left there: a run may
// end anywhere, and a download or a stage folder holds hundreds of megabytes.
#pragma once

#include <string_view>

#include "internal/base/context.hpp"

namespace vq::bootstrap {

inline constexpr std::string_view kSwapJournalName = "cli-update.json";
inline constexpr std::string_view kStagePrefix = ".cli-stage-";
inline constexpr std::string_view kDownloadPrefix = ".cli-download-";
inline constexpr std::string_view kDownloadSuffix = ".tgz";

// Whether `name` is `prefix`, one or more decimal digits and `suffix`: the
// names the bootstrap draws for its scratch files and folders.
bool scratchName(std::string_view name, std::string_view prefix, std::string_view suffix = "");

// Removes what earlier runs left: the downloads, stage folders, desktop
// package folders and write candidates in the product folder, and the write
// candidates in its state folder. Only names of the bootstrap's own layout,
// each as it was just read (a file as a file, a folder as a real folder),
// never through a link, and nothing a journal still pending needs: the
// stage a swap journal names, the desktop package and the state folder's
// candidates while an installer journal is pending, a half-done replacement.
// Failures go to the run's records; none stops the run.
void sweepLeftovers(const base::Context& ctx, std::string_view local_app_data);

}  // namespace vq::bootstrap
