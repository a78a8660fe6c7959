/*
 * Finds running daemons that were installed under a client home and proves them against clients
 * already known. For a process image of the right owner and name, the path must fit the release
 * layout of a home and the package file there must agree with it. The executable's digest must
 * then equal that of a known image. Accepted daemons are written into the Host, so the known
 * images have to be discovered before this runs.
 */
#include "internal/platform/daemon.hpp"

#include <algorithm>
#include <set>

#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/proofs.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::platform {

namespace {

namespace np = base::path::native;

base::Error scopeError() { return base::NewError(std::string(kErrDaemonScope)); }

std::string join(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string out(base);
  for (auto p : parts) out = np::Join(out, p);
  return out;
}

}  // namespace

// Reads and parses a small JSON file into the caller's storage. A failed open returns the file's
// own error; a refused path, a file that is irregular or too large, a read error and bad JSON all
// give the scope error.
base::Result<base::JsonValue> readDaemonJSON(const std::string& path, std::string* storage) {
  if (safeio::CheckPath(path)) return base::Fail(scopeError());
  auto file = safeio::sys::File::OpenRead(np::Clean(path));
  if (!file) return base::Fail(file.error());
  auto st = file->Fstat();
  if (!st || !st->regular || st->size > kDaemonFileLimit) return base::Fail(scopeError());
  // One byte more than the limit lets the loop notice a file that grew after Fstat: at exactly the
  // limit it passes, with one byte more got exceeds it and the file is refused.
  storage->assign(kDaemonFileLimit + 1, '\0');
  size_t got = 0;
  while (got < storage->size()) {
    auto n = file->Read(storage->data() + got, storage->size() - got);
    if (!n) return base::Fail(scopeError());
    if (*n == 0) break;
    got += *n;
  }
  if (got > kDaemonFileLimit) return base::Fail(scopeError());
  storage->resize(got);
  auto doc = base::ParseJson(*storage);
  if (!doc) return base::Fail(scopeError());
  return doc;
}

// Returns the canonical home whose releases folder holds the executable, or an empty string. Only
// the homes are made canonical here, so the executable must arrive that way. For example,
// releases\1.2.3-x86_64-pc-windows-msvc\bin\codex.exe needs a package file with version 1.2.3 and
// that target.
std::string managedDaemonHome(std::string_view executable, const std::vector<std::string>& homes,
                              std::string_view architecture) {
  std::string target;
  if (architecture == "amd64") target = "x86_64-pc-windows-msvc";
  if (architecture == "arm64") target = "aarch64-pc-windows-msvc";
  if (target.empty()) return "";
  for (const auto& home : homes) {
    auto canonical = canonicalDiscoveryPath(home);
    if (!canonical) continue;
    const std::string releases = join(*canonical, {"packages", "app-server-daemon", "releases"});
    auto rel = np::Rel(releases, executable);
    if (!rel) continue;
    std::vector<std::string> parts;
    for (auto& p : base::Split(base::ReplaceAll(*rel, "\\", "/"), "/")) parts.push_back(std::move(p));
    // Exactly release folder, bin and file name may remain; a leading ".." means the executable
    // lies outside this home.
    if (parts.size() != 3 || parts[0] == ".." || !base::EqualFoldAscii(parts[1], "bin") ||
        !base::EqualFoldAscii(parts[2], "codex.exe")) {
      continue;
    }
    std::string storage;
    auto doc = readDaemonJSON(join(releases, {parts[0], "codex-package.json"}), &storage);
    if (!doc || !doc->IsObject()) continue;
    const base::JsonValue* layout = doc->Find("layoutVersion");
    const base::JsonValue* version = doc->Find("version");
    const base::JsonValue* tgt = doc->Find("target");
    const base::JsonValue* variant = doc->Find("variant");
    const base::JsonValue* entry = doc->Find("entrypoint");
    if (!layout || layout->AsInt64() != 1) continue;
    if (!version || !version->IsString() || version->string.empty()) continue;
    if (!tgt || !tgt->IsString() || tgt->string != target) continue;
    if (!variant || !variant->IsString() || variant->string != "codex") continue;
    if (!entry || !entry->IsString() || entry->string != "bin/codex.exe") continue;
    // Ties the package file to its folder, so one copied from another release does not pass.
    if (parts[0] != version->string + "-" + target) continue;
    return *canonical;
  }
  return "";
}

base::Error discoverManagedDaemons(const base::Context& ctx, Host& host, const std::vector<processInfo>& inventory,
                                   const std::vector<std::string>& homes) {
  if (!host.knownImages) host.knownImages.emplace();
  auto sub = base::WithTimeout(ctx, desktopCacheDefaults().time);
  const desktopAgentLimits limits = desktopCacheDefaults();
  int64_t budget = limits.totalBytes;
  // A snapshot taken before the loop: daemons accepted below join host.knownImages but do not
  // become references for later ones.
  const std::vector<std::string> known(host.knownImages->begin(), host.knownImages->end());  // byte order
  std::set<std::string> seen;
  std::optional<std::vector<desktopAgentFingerprint>> known_prints;
  for (const auto& p : inventory) {
    if (p.InspectError || p.OwnerSID != host.ownerSID || !base::EqualFoldAscii(p.Name, "codex.exe")) continue;
    const std::string image_key = normalizeImage(p.Image);
    // Several processes of one image are checked once. Images that later fail also count towards
    // the limit.
    if (!seen.insert(image_key).second) continue;
    if (seen.size() > kDaemonImageLimit) break;
    auto canonical = canonicalDiscoveryPath(p.Image);
    if (!canonical) continue;
    const std::string home = managedDaemonHome(*canonical, homes, host.Architecture);
    if (home.empty()) continue;
    auto daemon = fingerprintDesktopAgent(sub.ctx, *canonical, limits, &budget);
    if (!daemon) continue;
    // Fingerprints are costly, so they are made when the first daemon fits a home and then reused.
    // They draw on the same budget and time limit as the daemons.
    if (!known_prints) {
      known_prints.emplace();
      for (const auto& k : known) {
        if (known_prints->size() >= kDaemonImageLimit) break;
        if (k == normalizeImage(*canonical)) continue;
        auto fp = fingerprintDesktopAgent(sub.ctx, k, limits, &budget);
        if (fp) known_prints->push_back(std::move(*fp));
      }
    }
    for (const auto& k : *known_prints) {
      desktopCacheProof proof{k, *daemon};
      if (k.digest != daemon->digest || !proof.current()) continue;
      managedDaemonImage image{home, *canonical, proof.currentFunc()};
      // Stored under the process's spelling and the canonical one, so a lookup by either finds it.
      host.daemonImages[image_key] = image;
      host.daemonImages[normalizeImage(*canonical)] = image;
      host.knownImages->insert(image_key);
      host.knownImages->insert(normalizeImage(*canonical));
      host.DaemonImages.push_back(*canonical);
      break;
    }
  }
  sub.cancel();
  // Reports the caller's context, not the inner one: running out of the local time limit merely
  // leaves fewer daemons found.
  return ctx.Err();
}

}  // namespace vq::platform
