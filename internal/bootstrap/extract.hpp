// Strict unpacking of the client's npm platform tarball into an empty stage
// folder, and the journaled swap of a checked folder into place. Both refuse
// rather than guess: a doubtful archive is an integrity failure, and a swap
// that cannot be undone leaves its journal for a manual repair.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bootstrap/package_source.hpp"

namespace vq::bootstrap {

inline constexpr int kMaxArchiveEntries = 2048;
inline constexpr int64_t kMaxEntrySize = 536870912;      // 512 MiB
inline constexpr int64_t kStreamSlack = 8388609;         // 8 MiB + 1 byte above the unpacked size

// Whether a slash-separated member name is safe to create on Windows.
bool archivePath(std::string_view name);

// Whether `path` lies strictly inside `base` (base itself does not count).
bool inside(std::string_view base, std::string_view path);

// Unpacks the package's gzip tarball into the empty stage folder: the native
// folder becomes the stage's root, package.json lands as npm-package.json
// and README.md beside it; anything else is refused.
base::Error extractNative(const base::Context& ctx, std::string_view archive, std::string_view stage,
                          const cliPackage& pkg, std::string_view registry = registryOrigin());

// The journal of a swap in flight (compact JSON in this key order).
struct swapJournal {
  std::string destination;
  std::string candidate;
  std::string backup;  // candidate + ".previous"
  bool had_original = false;
};
std::string encodeSwapJournal(const swapJournal& j);
// The journal when `bytes` are exactly what encodeSwapJournal writes.
std::optional<swapJournal> decodeSwapJournal(std::string_view bytes);

using TreeCheck = std::function<base::Error(const std::string& folder)>;
using SwapGuard = std::function<base::Error()>;

// Moves the checked candidate folder to `destination` under the journal
// `journal`, keeping any previous tree at candidate + ".previous". Every
// failure rolls back to the state before; a rollback that cannot finish
// keeps the journal and gives ErrBootstrapRecovery joined with the failure.
base::Error swapTree(const base::Context& ctx, const std::string& destination, const std::string& candidate,
                     const std::string& journal, const TreeCheck& check, const SwapGuard& guard);

// How a rerun ended a swap that a killed run left in flight.
enum class swapRecovery {
  kNone,       // no journal: nothing was in flight
  kCompleted,  // the new tree is at the destination, checked there
  kRestored,   // back to the state before the swap
};

// Ends the swap left under `journal` for `destination`: forward when the new
// tree passes the check, otherwise back to the state before; the journal goes
// either way. ErrBootstrapRecovery (the journal kept) for a journal this swap
// did not write, folders in no state a swap leaves, or a step that fails; an
// ended context keeps the journal for the next run.
base::Result<swapRecovery> recoverSwap(const base::Context& ctx, const std::string& destination,
                                       const std::string& journal, const TreeCheck& check, const SwapGuard& guard);

}  // namespace vq::bootstrap
