/*
 * Finds cached copies of the desktop app's agent and keeps those whose bytes equal an agent in the
 * app's own resources folder. discoverDesktopCache lists the cache folder, gathers candidates,
 * fingerprints one reference and then hashes the candidates of equal size against it. Reference
 * and candidates draw on one byte budget and one deadline. Each fingerprint ties a digest to a
 * file's identity, size and time, so a later check can notice a change without hashing again.
 */
#include "internal/platform/proofs.hpp"

#include <algorithm>
#include <filesystem>

#include "internal/base/crypto.hpp"
#include "internal/base/path.hpp"
#include "internal/platform/desktop.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/sys.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::platform {

namespace {

namespace np = base::path::native;
constexpr size_t kHashChunk = 65536;

// A failed call and a missing file both become nullopt here; code that must tell them apart calls
// Lstat itself.
std::optional<safeio::sys::Stat> lstat(const std::string& path) {
  auto st = safeio::sys::Lstat(path, true);
  if (!st) return std::nullopt;
  return *st;
}

// The returned function refers to the file, so it must not outlive it. It loops over partial
// reads, and a read of zero bytes before n is reached is an error.
ReadAtFunc fileReader(safeio::sys::File& file) {
  return [&file](uint64_t offset, char* out, size_t n) -> base::Error {
    while (n > 0) {
      auto got = file.ReadAt(offset, out, n);
      if (!got) return got.error();
      if (*got == 0) return base::NewError("short read");
      offset += *got;
      out += *got;
      n -= *got;
    }
    return {};
  };
}

std::string binFolder(std::string_view local) { return np::Join(local, np::Join("OpenAI", np::Join("Codex", "bin"))); }

}  // namespace

const base::Error& errDesktopCacheFile() {
  static const base::Error e = base::NewError(std::string(kErrDesktopCacheFile));
  return e;
}

const base::Error& errDesktopCacheLimit() {
  static const base::Error e = base::NewError(std::string(kErrDesktopCacheLimit));
  return e;
}

// Compares the path's present state with the recorded one and does not read the contents.
bool desktopAgentFingerprint::current() const {
  if (safeio::CheckPath(path)) return false;
  return sameDesktopFile(info, lstat(path));
}

std::function<bool()> desktopCacheProof::currentFunc() const {
  // Captures a copy, so the function stays usable after this proof is gone.
  return [proof = *this] { return proof.current(); };
}

desktopAgentLimits desktopCacheDefaults() {
  // The 64-bit type matters: 4 << 30 is 4 GiB and does not fit a 32-bit int.
  return {64, 16, int64_t{1} << 30, int64_t{4} << 30, std::chrono::seconds(30)};
}

base::Result<std::string> canonicalDiscoveryPath(std::string_view path) {
  return canonicalDiscoveryPathWith(path, longWindowsPath);
}

// Looks the file up both by the given path and by its resolved form, and refuses unless the two
// have the same id. The resolver is a parameter, so its answer is checked like any other path:
// absolute, accepted by CheckPath and present.
base::Result<std::string> canonicalDiscoveryPathWith(std::string_view path, const longPathFunc& resolve) {
  const std::string p(path);
  if (!np::IsAbs(p) || safeio::CheckPath(p)) return base::Fail(errDesktopCacheFile());
  auto first = lstat(np::Clean(p));
  if (!first) return base::Fail(errDesktopCacheFile());
  auto long_form = resolve(p);
  if (!long_form || !np::IsAbs(*long_form) || safeio::CheckPath(*long_form)) return base::Fail(errDesktopCacheFile());
  auto second = lstat(np::Clean(*long_form));
  if (!second || !(second->id == first->id)) return base::Fail(errDesktopCacheFile());
  return np::Clean(*long_form);
}

bool insidePath(std::string_view folder, std::string_view path) {
  auto rel = np::Rel(folder, path);
  if (!rel) return false;
  // The separator is part of the test so that only a real step upwards is refused: "../x" is
  // outside, while an entry named "..x" is inside. The folder itself counts as inside.
  return *rel != ".." && !rel->starts_with(std::string("..") + base::path::kSeparator);
}

// Splits the app id at '!', so "OpenAI.Codex_2p2nqsd0c76g0!App" gives the family before it and
// "App" after it. An empty result means there is no verified package folder, and callers must test
// for it before joining paths.
std::string desktopVirtualLocal(const Host& host) {
  if (!host.Desktop || !host.Desktop->RegistrationVerified) return "";
  const std::string& aumid = host.Desktop->AppUserModelID;
  const size_t bang = aumid.find('!');
  if (bang == std::string::npos) return "";
  const std::string family = aumid.substr(0, bang);
  if (registeredAppID(host.Desktop->Package, family, aumid.substr(bang + 1)).empty()) return "";
  return np::Join(host.LocalAppData, np::Join("Packages", np::Join(family, np::Join("LocalCache", "Local"))));
}

bool desktopCachePath(std::string_view path, const Host& host) {
  if (insidePath(binFolder(host.LocalAppData), path)) return true;
  const std::string local = desktopVirtualLocal(host);
  return !local.empty() && insidePath(binFolder(local), path);
}

// The order matters: discovery takes the first of these that can be fingerprinted as its
// reference.
std::vector<std::string> desktopResourceAgents(const std::optional<Desktop>& desktop) {
  if (!desktop || !np::IsAbs(desktop->Path)) return {};
  const std::string resources = np::Join(np::Dir(desktop->Path), "resources");
  return {np::Join(resources, "codex.exe"), np::Join(resources, np::Join("codex", "codex.exe")),
          np::Join(resources, np::Join("bin", "codex.exe"))};
}

// Two missing files are not the same file. The id reveals a replaced file, while size and mtime
// reveal one rewritten in place.
bool sameDesktopFile(const std::optional<safeio::sys::Stat>& a, const std::optional<safeio::sys::Stat>& b) {
  return a && b && a->regular && b->regular && a->id == b->id && a->size == b->size && a->mtime == b->mtime;
}

base::Error desktopConsoleHeader(const base::Context& ctx, const ReadAtFunc& read, uint64_t size) {
  auto headers = ReadPeHeaders(ctx, read, size);
  if (!headers) {
    // A cancelled or expired context keeps its own error; other header failures become the one
    // cache-file error.
    if (base::Error e = ctx.Err()) return e;
    return errDesktopCacheFile();
  }
  return ConsoleExecutable(*headers) ? base::Error() : errDesktopCacheFile();
}

base::Result<std::array<uint8_t, 32>> hashDesktopReader(const base::Context& ctx, const ReadAtFunc& read,
                                                        uint64_t size, int64_t* budget) {
  // A negative budget is raised to 0 before the cast, or it would turn into a huge unsigned
  // allowance. The whole size is charged before reading, so a hash that fails midway still uses it
  // up.
  if (size > static_cast<uint64_t>(std::max<int64_t>(*budget, 0))) return base::Fail(errDesktopCacheLimit());
  *budget -= static_cast<int64_t>(size);
  base::Sha256 sha;
  std::string chunk;
  for (uint64_t at = 0; at < size;) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    // The last chunk is cut to what remains: 150000 bytes are read as 65536, 65536 and 18928.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kHashChunk, size - at));
    chunk.resize(n);
    if (read(at, chunk.data(), n)) return base::Fail(errDesktopCacheFile());
    sha.Update(chunk);
    at += n;
    if (base::Error e = ctx.Err()) return base::Fail(e);
  }
  return sha.Final();
}

base::Result<desktopAgentFingerprint> fingerprintDesktopAgent(const base::Context& ctx, std::string_view path,
                                                              const desktopAgentLimits& limits, int64_t* budget) {
  if (base::Error e = ctx.Err()) return base::Fail(e);
  auto canonical = canonicalDiscoveryPath(path);
  if (!canonical) return base::Fail(canonical.error());
  auto file = safeio::sys::File::OpenRead(*canonical);
  if (!file) return base::Fail(errDesktopCacheFile());
  auto first = file->Fstat();
  if (!first || !first->regular || first->size < 64) return base::Fail(errDesktopCacheFile());
  // Refuses an oversized file before any of it is read; the budget is only charged later, in
  // hashDesktopReader.
  if (first->size > static_cast<uint64_t>(limits.fileBytes) || static_cast<int64_t>(first->size) > *budget) {
    return base::Fail(errDesktopCacheLimit());
  }
  const ReadAtFunc read = fileReader(*file);
  std::string head(4, '\0');
  if (read(0, head.data(), head.size())) return base::Fail(errDesktopCacheFile());
  // A file accepted as a host executable skips the PE check; others must be Windows console
  // images.
  if (!sys::hostExecutable(*canonical, head)) {
    if (base::Error e = desktopConsoleHeader(ctx, read, first->size)) return base::Fail(e);
  }
  auto digest = hashDesktopReader(ctx, read, first->size, budget);
  if (!digest) return base::Fail(digest.error());
  auto again = file->Fstat();
  desktopAgentFingerprint fp{*canonical, *first, *digest};
  // The second Fstat shows that the open file did not change during hashing, and current() that
  // the path still leads to that same file.
  if (!again || !sameDesktopFile(*first, *again) || !fp.current()) return base::Fail(errDesktopCacheFile());
  if (base::Error e = ctx.Err()) return base::Fail(e);
  return fp;
}

// One failed check fails the whole list instead of dropping that entry.
base::Error auditDesktopCache(const base::Context& ctx, const std::vector<desktopCacheProof>& proofs,
                              const std::function<bool(const desktopCacheProof&)>& check) {
  for (const auto& p : proofs) {
    if (base::Error e = ctx.Err()) return e;
    if (!check(p)) return errDesktopCacheFile();
  }
  return {};
}

// An empty list means there is nothing to prove, such as no registered app, cache folder or
// reference. Exceeded limits, a dead context and an unreadable cache folder are errors instead.
base::Result<std::vector<desktopCacheProof>> discoverDesktopCache(const base::Context& ctx, std::string_view preferred,
                                                                  const desktopAgentLimits& limits, const Host& host) {
  using Proofs = std::vector<desktopCacheProof>;
  if (base::Error e = ctx.Err()) return base::Fail(e);
  if (!host.Desktop || !host.Desktop->RegistrationVerified || host.Desktop->Package.empty() ||
      host.Desktop->Version.empty() || !np::IsAbs(host.LocalAppData)) {
    return Proofs{};
  }
  if (limits.entries <= 0 || limits.candidates <= 0 || limits.fileBytes < 64 || limits.totalBytes < 64 ||
      limits.time <= std::chrono::nanoseconds(0)) {
    return base::Fail(errDesktopCacheLimit());
  }
  auto scan = base::WithTimeout(ctx, limits.time);
  struct cancelOnExit {
    base::CancelFunc f;
    // Runs on every return below, so the timeout context is cancelled on early exits too.
    ~cancelOnExit() { f(); }
  } done{scan.cancel};
  const base::Context& sub = scan.ctx;
  // Shared by all hashing: with 1000 bytes, a 400-byte reference and one 400-byte match leave 200,
  // and a second 400-byte candidate fails the discovery with the limit error.
  int64_t budget = limits.totalBytes;

  const std::string bin = binFolder(host.LocalAppData);
  auto bin_stat = safeio::sys::Lstat(bin, false);
  // Only a successful lookup that found nothing counts as an absent cache; a failed lookup goes on
  // to the stricter path check.
  if (bin_stat && !*bin_stat) return Proofs{};
  auto canonical_bin = canonicalDiscoveryPath(bin);
  if (!canonical_bin) return base::Fail(errDesktopCacheFile());

  std::vector<std::string> names;
  std::error_code ec;
  // Going through u8string makes the path be read as UTF-8, not in the system's narrow encoding.
  std::filesystem::directory_iterator it(std::filesystem::path(std::u8string(canonical_bin->begin(), canonical_bin->end())), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Proofs{};
    return base::Fail(errDesktopCacheFile());
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(errDesktopCacheFile());
    auto u8 = it->path().filename().u8string();
    names.emplace_back(u8.begin(), u8.end());
    if (static_cast<int64_t>(names.size()) > limits.entries) return base::Fail(errDesktopCacheLimit());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // shows up here.
  if (ec) return base::Fail(errDesktopCacheFile());
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());

  std::vector<std::string> candidates;
  for (const auto& name : names) {
    const std::string folder = np::Join(*canonical_bin, name);
    auto folder_stat = lstat(folder);
    // A linked folder is skipped, since its target could lie outside the cache.
    if (!folder_stat || !folder_stat->directory || folder_stat->link) continue;
    const std::string exe = np::Join(folder, "codex.exe");
    if (safeio::CheckPath(exe)) continue;
    auto exe_stat = lstat(exe);
    if (!exe_stat || !exe_stat->regular) continue;
    candidates.push_back(exe);
    if (static_cast<int64_t>(candidates.size()) > limits.candidates) return base::Fail(errDesktopCacheLimit());
  }
  if (candidates.empty()) return Proofs{};
  const std::string want = normalizeImage(preferred);
  // Moves the preferred image to the front and leaves the rest sorted: a, b, c with b preferred
  // becomes b, a, c.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const std::string& c) { return !preferred.empty() && normalizeImage(c) == want; });

  std::optional<desktopAgentFingerprint> reference;
  for (const auto& agent : desktopResourceAgents(host.Desktop)) {
    auto fp = fingerprintDesktopAgent(sub, agent, limits, &budget);
    if (fp) {
      reference = std::move(*fp);
      break;
    }
    // Only a limit or a finished context ends the search; after other failures the next resource
    // path is tried.
    if (sub.Err() || base::Is(fp.error(), errDesktopCacheLimit())) return base::Fail(fp.error());
  }
  if (!reference) return Proofs{};

  Proofs proofs;
  for (const auto& c : candidates) {
    if (base::Error e = sub.Err()) return base::Fail(e);
    auto st = lstat(c);
    // A different size cannot give equal contents, so such files cost no hashing and no budget.
    if (!st || st->size != reference->info.size) continue;
    auto fp = fingerprintDesktopAgent(sub, c, limits, &budget);
    if (!fp) {
      if (base::Is(fp.error(), errDesktopCacheLimit())) return base::Fail(fp.error());
      continue;
    }
    if (fp->digest != reference->digest) continue;
    desktopCacheProof proof{*reference, std::move(*fp)};
    if (proof.current()) proofs.push_back(std::move(proof));
  }
  if (base::Error e = sub.Err()) return base::Fail(e);
  // Proofs made early may have gone stale while later candidates were hashed, so all are checked
  // once more before they are returned.
  if (base::Error e = auditDesktopCache(sub, proofs, [](const desktopCacheProof& p) { return p.current(); })) {
    return base::Fail(e);
  }
  return proofs;
}

}  // namespace vq::platform
