/*
 * Keeps a journal file in the state folder as the mark that a desktop deployment may be under way.
 * Reserving checks that no journal exists, writes one with a random nonce and returns its path and
 * exact bytes. Those bytes are the proof of ownership: the launch check and the removal both
 * compare them with the file again. A reservation reaches the launch check inside a context. A
 * journal that cannot be read, or does not match, gives a pending error.
 */
#include "internal/bootstrap/deployment.hpp"

#include <memory>

#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/errors.hpp"

namespace vq::bootstrap {

namespace pathn = base::path::native;

namespace {

base::Error pendingInstall() { return pendingDesktopDeployment(ErrBootstrapInstall()); }

bool knownRoute(std::string_view route) { return route == "winget" || route == "web" || route == "direct-msix"; }

std::string journalPath(std::string_view root) { return pathn::Join(pathn::Clean(root), kDesktopJournalName); }

// An empty file does not count, so a reservation with a default snapshot can neither launch nor
// clear anything.
bool existingSnapshot(const safeio::Snapshot& s) { return s.exists && !s.bytes.empty(); }

}  // namespace

bool usableStateRoot(std::string_view root) {
  if (root.empty() || !pathn::IsAbs(root)) return false;
  const std::string clean = pathn::Clean(root);
  // A volume root is its own parent: Dir("/") is "/" again, while Dir("/a") differs from "/a".
  // Cleaning first also catches "/.".
  return pathn::Dir(clean) != clean;
}

base::Result<std::string> journalNonce() {
  auto bytes = base::RandomBytes(24);
  if (!bytes) return base::Fail(bytes.error());
  if (bytes->size() != 24) return base::Fail("bootstrap: short random read");
  return base::HexLower(*bytes);
}

bool validNonce(std::string_view nonce) {
  if (nonce.size() != 48) return false;
  auto raw = base::HexDecode(nonce);
  // Encoding the decoded bytes again gives lowercase digits, so a nonce written with uppercase
  // ones differs and is refused.
  return raw && raw->size() == 24 && base::HexLower(*raw) == nonce;
}

// Member order and spacing are part of the format, because desktopJournalWellFormed rebuilds this
// text and compares bytes. A change here makes journals already on disk unrecognised.
std::string desktopJournalJSON(std::string_view route, std::string_view nonce) {
  base::JsonWriter w;
  w.BeginObject()
      .Member("schema_version", 1)
      .Member("state", kDesktopJournalState)
      .Member("product_id", kDesktopProductID)
      .Member("route", route)
      .Member("nonce", nonce)
      .EndObject();
  return w.Take();
}

bool desktopJournalWellFormed(std::string_view bytes) {
  auto doc = base::ParseJson(bytes);
  if (!doc || !doc->IsObject() || doc->members.size() != 5) return false;
  const auto* route = doc->Find("route");
  const auto* nonce = doc->Find("nonce");
  if (!route || !route->IsString() || !knownRoute(route->string)) return false;
  if (!nonce || !nonce->IsString() || !validNonce(nonce->string)) return false;
  // Our writer's exact bytes: nothing else counts as our journal.
  return desktopJournalJSON(route->string, nonce->string) == bytes;
}

base::Error assertNoDesktopDeployment(std::string_view root) {
  if (!usableStateRoot(root)) return pendingInstall();
  auto got = safeio::ReadLimit(journalPath(root), safeio::kDefaultLimit);
  // A failed read counts as pending, since it cannot show that the journal is absent. A file that
  // exists but is empty blocks as well.
  if (!got || got->exists) return pendingInstall();
  return base::Error();
}

// The steps run from harmless to lasting: the route is checked before the disk is touched, and the
// folder is prepared only once no journal was found. Failures of the route, the folder or the
// nonce are marked as not started, because no journal has been written by then.
base::Result<desktopDeploymentReservation> reserveDesktopDeployment(std::string_view root, std::string_view route) {
  if (!knownRoute(route)) return base::Fail(updateNotStarted(ErrBootstrapInstall()));
  if (base::Error err = assertNoDesktopDeployment(root)) return base::Fail(err);
  if (base::Error err = safeio::PrivateDir(pathn::Clean(root))) {
    return base::Fail(updateNotStarted(base::Join({ErrBootstrapInstall(), err})));
  }
  auto nonce = journalNonce();
  if (!nonce) return base::Fail(updateNotStarted(base::Join({ErrBootstrapInstall(), nonce.error()})));
  desktopDeploymentReservation r;
  r.path = journalPath(root);
  r.snapshot = safeio::Snapshot{true, desktopJournalJSON(route, *nonce)};
  // The empty snapshot is the expected state, no file, so a journal that appeared since the check
  // above makes this write fail.
  if (base::Error err = safeio::WriteAtomicCompareLimit(r.path, safeio::Snapshot{}, r.snapshot.bytes,
                                                        safeio::kDefaultLimit)) {
    // A journal may exist now.
    return base::Fail(pendingDesktopDeployment(base::Join({ErrBootstrapInstall(), err})));
  }
  return r;
}

base::Context desktopDeploymentReservation::context(const base::Context& ctx) const {
  // The context gets its own copy, so it does not depend on this object staying alive.
  return base::WithValue(ctx, std::make_shared<desktopDeploymentContextKey>(desktopDeploymentContextKey{*this}));
}

base::Error assertDesktopDeploymentForLaunch(const base::Context& ctx, std::string_view root) {
  auto carried = ctx.Value<desktopDeploymentContextKey>();
  // Without a carried reservation a journal of any origin blocks the launch. With one, the file
  // must be present and match it, so a vanished journal blocks too.
  if (!carried) return assertNoDesktopDeployment(root);
  const desktopDeploymentReservation& r = carried->reservation;
  if (root.empty() || !pathn::IsAbs(root)) return pendingInstall();
  if (!pathn::Equal(pathn::Clean(r.path), journalPath(root))) return pendingInstall();
  if (!existingSnapshot(r.snapshot)) return pendingInstall();
  auto got = safeio::ReadLimit(r.path, safeio::kDefaultLimit);
  if (!got || !safeio::Same(*got, r.snapshot)) return pendingInstall();
  return base::Error();
}

base::Error desktopDeploymentReservation::clear() const {
  if (path.empty() || !existingSnapshot(snapshot)) return pendingInstall();
  auto got = safeio::ReadLimit(path, safeio::kDefaultLimit);
  // A missing file is refused like a changed one, as it no longer proves whose journal was there.
  if (!got || !safeio::Same(*got, snapshot)) return pendingInstall();
  if (base::Error err = safeio::RemoveOwned(path, snapshot)) {
    return pendingDesktopDeployment(base::Join({ErrBootstrapInstall(), err}));
  }
  return base::Error();
}

}  // namespace vq::bootstrap
