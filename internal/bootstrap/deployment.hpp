// The pending journal of a desktop deployment: a create-only file in the
// state folder written before a package deployment is dispatched and removed
// only with proof that it completed or never started. While it exists every
// configuration write and every other official installer is refused. A
// dispatch carries its own reservation in its context, so that its installer
// child may start while its journal exists.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::bootstrap {

inline constexpr std::string_view kDesktopJournalName = "bootstrap-desktop-deployment.pending.json";
inline constexpr std::string_view kDesktopJournalState = "reserved-before-desktop-dispatch";
inline constexpr std::string_view kDesktopProductID = "9PLM9XGG6VKS";

struct desktopDeploymentReservation {
  std::string path;
  safeio::Snapshot snapshot;

  // `ctx` carrying this reservation (desktopDeploymentContextKey).
  base::Context context(const base::Context& ctx) const;
  // Removes the journal while it still holds the written bytes; every doubt
  // is pending and leaves the file.
  base::Error clear() const;
};

// The context value of a dispatch: a key type of its own.
struct desktopDeploymentContextKey {
  desktopDeploymentReservation reservation;
};

// Pending unless the root is absolute, not a volume root, and holds no journal.
base::Error assertNoDesktopDeployment(std::string_view root);
// Route "direct-msix", "winget" or "web".
base::Result<desktopDeploymentReservation> reserveDesktopDeployment(std::string_view root, std::string_view route);
// No journal, or exactly the one the context's reservation wrote.
base::Error assertDesktopDeploymentForLaunch(const base::Context& ctx, std::string_view root);

// The compact journal text (no final newline).
std::string desktopJournalJSON(std::string_view route, std::string_view nonce);
// Whether `bytes` read as a desktop journal of ours: exactly the five keys in
// order, a known route and a 48-digit lowercase nonce.
bool desktopJournalWellFormed(std::string_view bytes);

// Shared by both journals: the absolute state folder that is not a volume root.
bool usableStateRoot(std::string_view root);
// 24 random bytes as 48 lowercase hexadecimal digits.
base::Result<std::string> journalNonce();
// A nonce of that exact form.
bool validNonce(std::string_view nonce);

}  // namespace vq::bootstrap
