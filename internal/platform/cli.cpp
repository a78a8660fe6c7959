/*
 * Finds the command-line clients on the machine, asks each for its version and fills in the Host's
 * client fields. discoverCLI gathers candidates in order of preference from PATH, npm, the managed
 * folders and the desktop app, then makes each path canonical, drops repeats and probes the rest.
 * The npm helpers turn a command shim into an install prefix and that prefix into possible
 * executables. Copies in the desktop cache count only while their proof is current, which is
 * checked before and after the probe and once more at the end.
 */
#include "internal/platform/cli.hpp"

#include <charconv>
#include <map>
#include <set>

#include <re2/re2.h>

#include "buildsettings.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/base/strings.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/clients.hpp"
#include "internal/platform/desktop.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/proofs.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::platform {

namespace {

namespace np = base::path::native;

// Joins the parts of a Windows-style relative path with this system's rules.
std::string join(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string out(base);
  for (auto p : parts) out = np::Join(out, p);
  return out;
}

// The fallback decides what a failure means: "" drops the path, while passing the plain path keeps
// it usable for comparisons.
std::string canonicalOr(std::string_view path, std::string fallback) {
  auto c = canonicalDiscoveryPath(path);
  return c ? *c : fallback;
}

}  // namespace

// The order is the order of trial. For "arm64" it returns eight paths, the four arm64 ones first;
// any other architecture gets the four x64 ones.
std::vector<std::string> npmLayouts(std::string_view prefix, std::string_view architecture) {
  std::vector<std::pair<std::string_view, std::string_view>> rows;
  if (architecture == "arm64") rows.emplace_back("codex-win32-arm64", "aarch64-pc-windows-msvc");
  rows.emplace_back("codex-win32-x64", "x86_64-pc-windows-msvc");
  const std::string c = join(prefix, {"node_modules", "@openai", "codex"});
  std::vector<std::string> out;
  for (const auto& [n, t] : rows) {
    out.push_back(join(c, {"node_modules", "@openai", n, "vendor", t, "bin", "codex.exe"}));
    out.push_back(join(c, {"node_modules", "@openai", n, "vendor", t, "codex", "codex.exe"}));
    out.push_back(join(c, {"vendor", t, "codex", "codex.exe"}));
    out.push_back(join(c, {"vendor", t, "bin", "codex.exe"}));
  }
  return out;
}

// Surrounding white space is trimmed first; the version is the pattern's first group, and no match
// gives an empty result.
std::optional<std::string> parseCliVersion(std::string_view output) {
  static const RE2 pattern{std::string(kCliVersionPattern)};
  std::string version;
  const std::string_view text = base::TrimSpace(output);
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &version)) return std::nullopt;
  return version;
}

// A test build may set both limits in milliseconds: "500,2000" gives 500 for the first try and
// 2000 for the second. Text such as "500", "0,5" or "5,6x" fails a check and leaves both defaults,
// so the pair changes together or not at all.
cliVersionLimits defaultCliVersionLimits() {
  cliVersionLimits limits;
  if constexpr (build::kTestBuild) {
    const std::string v = base::GetEnv("VQ_TEST_CLI_VERSION_LIMITS").value_or("");
    unsigned first = 0, again = 0;
    const char* end = v.data() + v.size();
    auto a = std::from_chars(v.data(), end, first);
    if (a.ec == std::errc() && a.ptr != end && *a.ptr == ',') {
      auto b = std::from_chars(a.ptr + 1, end, again);
      if (b.ec == std::errc() && b.ptr == end && first > 0 && again > 0) {
        limits.first = std::chrono::milliseconds(first);
        limits.again = std::chrono::milliseconds(again);
      }
    }
  }
  return limits;
}

const base::Error& ErrCliUnanswered() {
  static const base::Error e = base::NewError(std::string(kErrCliUnanswered));
  return e;
}

// Gives a slow client a second try with its own limit. An answer without a readable version fails
// at once, since the client did respond.
base::Result<std::string> cliVersionWith(const base::Context& ctx, const std::string& path,
                                         const cliVersionLimits& limits) {
  base::Error timedOut;
  for (const auto limit : {limits.first, limits.again}) {
    auto limited = base::WithTimeout(ctx, limit);
    auto out = runDiscoveryHelper(limited.ctx, path, {std::string(kCliVersionArgument)});
    limited.cancel();
    if (out) {
      auto version = parseCliVersion(*out);
      if (!version) return base::Fail(std::string(kErrCliVersion));
      return *version;
    }
    // Only the query's own limit earns another try.
    if (ctx.Err() || !base::Is(out.error(), base::ErrDeadlineExceeded())) return base::Fail(out.error());
    timedOut = out.error();
  }
  (void)fault::Record(ctx, "discovery.cli-version",
                      fault::Wrap(kErrCliUnanswered, "discovery.cli-version", timedOut));  // the client stays found
  // This particular error lets discoverCLI tell a client that stayed silent from one that failed,
  // and keep it as unverified.
  return base::Fail(ErrCliUnanswered());
}

base::Result<std::string> cliVersion(const base::Context& ctx, const std::string& path) {
  return cliVersionWith(ctx, path, defaultCliVersionLimits());
}

// Reads a whole regular file of at most limit bytes; a relative path, a failed check, a read error
// or a larger file gives an empty result.
std::optional<std::string> readDiscoveryText(std::string_view path, size_t limit) {
  if (!np::IsAbs(path) || safeio::CheckPath(path)) return std::nullopt;
  auto file = safeio::sys::File::OpenRead(np::Clean(path));
  if (!file) return std::nullopt;
  auto st = file->Fstat();
  if (!st || !st->regular || st->size > limit) return std::nullopt;
  // One byte more than allowed shows a file that grew after Fstat: with a limit of 10 the buffer
  // holds 11, and an 11th byte read means refusal.
  std::string out(limit + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto n = file->Read(out.data() + got, out.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  if (got > limit) return std::nullopt;
  out.resize(got);
  return out;
}

// Accepts a shim only if its name, its text, the package manifest and the script beside it all
// agree; the prefix is then the shim's canonical directory.
std::optional<std::string> npmPrefixFromCommand(std::string_view shim) {
  const std::string name = base::ToLowerAscii(base::path::win::Base(shim));
  if (name != "codex.cmd" && name != "codex.ps1") return std::nullopt;
  auto canonical = canonicalDiscoveryPath(shim);
  if (!canonical) return std::nullopt;
  auto text = readDiscoveryText(*canonical, kShimLimit);
  if (!text) return std::nullopt;
  // Slashes and case are evened out first, so "node_modules\@openai\codex\bin\codex.js" matches
  // too.
  if (!base::ToLowerAscii(base::ReplaceAll(*text, "\\", "/")).contains("node_modules/@openai/codex/bin/codex.js")) {
    return std::nullopt;
  }
  const std::string prefix = np::Dir(*canonical);
  const std::string package = join(prefix, {"node_modules", "@openai", "codex"});
  auto manifest = readDiscoveryText(np::Join(package, "package.json"), kNpmFileLimit);
  if (!manifest) return std::nullopt;
  auto doc = base::ParseJson(*manifest);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const base::JsonValue* pkg_name = doc->Find("name");
  const base::JsonValue* bin = doc->Find("bin");
  if (!pkg_name || !pkg_name->IsString() || pkg_name->string != kCliNpmPackage) return std::nullopt;
  if (!bin || !bin->IsObject()) return std::nullopt;
  // Every entry must be a string, not just "codex"; this is also why entry->string is read below
  // without another type test.
  for (const auto& [k, v] : bin->members) {
    if (!v.IsString()) return std::nullopt;
  }
  const base::JsonValue* entry = bin->Find("codex");
  if (!entry || entry->string != "bin/codex.js") return std::nullopt;
  auto script = readDiscoveryText(join(package, {"bin", "codex.js"}), kNpmFileLimit);
  if (!script || script->empty()) return std::nullopt;
  return prefix;
}

// True for a path in the desktop cache or below the directory of the desktop executable.
bool desktopManagedCLI(std::string_view path, const Host& host) {
  if (desktopCachePath(path, host)) return true;
  return host.Desktop && np::IsAbs(host.Desktop->Path) && insidePath(np::Dir(host.Desktop->Path), path);
}

// Results go into host. A candidate that fails is skipped, while an ended context stops the search
// with its error, possibly after some known images were added.
base::Error discoverCLI(const base::Context& ctx, Host& host, std::string_view path_exe, std::string_view roaming,
                        const versionProbeFunc& probe, const std::vector<std::string>& shims) {
  if (!host.knownImages) host.knownImages.emplace();
  // 1-2: the location tests use canonical forms where they can be made.
  Host w = host;
  if (auto local = canonicalDiscoveryPath(host.LocalAppData)) w.LocalAppData = *local;
  if (w.Desktop && np::IsAbs(w.Desktop->Path)) {
    if (auto dir = canonicalDiscoveryPath(np::Dir(w.Desktop->Path))) {
      w.Desktop->Path = np::Join(*dir, np::Base(w.Desktop->Path));
    }
  }
  const std::string plain_bin = join(host.LocalAppData, {"OpenAI", "Codex", "bin"});
  const std::string desktop_bin = canonicalOr(plain_bin, plain_bin);

  // 3: the PATH executable.
  std::vector<cliCandidate> candidates;
  // Held back so that a PATH entry inside the desktop app's folder ranks after the proven cache
  // copies instead of first.
  std::optional<cliCandidate> late;
  std::string preferred;
  if (!path_exe.empty()) preferred = canonicalOr(path_exe, "");
  if (!preferred.empty()) {
    if (insidePath(desktop_bin, preferred) || desktopCachePath(preferred, w)) {
      // Only through a cache proof.
    } else if (desktopManagedCLI(preferred, w)) {
      late = cliCandidate{preferred, std::string(kSourceDesktopBundled)};
    } else {
      candidates.push_back({preferred, std::string(kSourcePath)});
    }
  }
  // 4-6: npm.
  std::string default_prefix;
  if (!roaming.empty()) default_prefix = canonicalOr(np::Join(roaming, "npm"), "");
  auto addLayouts = [&](std::string_view prefix, std::string_view source) {
    for (auto& p : npmLayouts(prefix, host.Architecture)) candidates.push_back({std::move(p), std::string(source)});
  };
  for (const auto& shim : shims) {
    auto prefix = npmPrefixFromCommand(shim);
    if (!prefix) continue;
    // Decides only the source label: a shim in the default npm folder counts as the ordinary npm
    // install, any other as a custom one.
    const bool in_default = !default_prefix.empty() && normalizeImage(default_prefix) == normalizeImage(*prefix);
    addLayouts(*prefix, in_default ? kSourceNpm : kSourceNpmCustom);
  }
  // Tried even when no shim was found; paths repeated from the loop above are dropped while
  // measuring.
  if (!roaming.empty()) addLayouts(np::Join(roaming, "npm"), kSourceNpm);
  // 7: the managed copies, unless the swap of the managed tree is still in
  // flight: the install's recovery finishes it first.
  auto swapJournal = safeio::sys::Lstat(join(host.LocalAppData, {"veltrasquimore", "cli-update.json"}), false);
  // The journal must be known to be absent. If the lookup itself fails, the managed copies are
  // left out as well.
  if (swapJournal && !*swapJournal) {
    candidates.push_back({join(host.LocalAppData, {"veltrasquimore", "cli", "bin", "codex.exe"}), std::string(kSourceManaged)});
    candidates.push_back({join(host.LocalAppData, {"veltrasquimore", "bin", "codex.exe"}), std::string(kSourceManaged)});
  }

  // 8: cache proofs, also of the package's virtual local folder.
  std::vector<desktopCacheProof> proofs;
  auto scan = discoverDesktopCache(ctx, preferred, desktopCacheDefaults(), host);
  if (scan) {
    proofs = std::move(*scan);
  } else {
    (void)fault::Record(ctx, "discovery.desktop-cache", scan.error());  // counts as no proofs
  }
  if (const std::string local = desktopVirtualLocal(host); !local.empty()) {
    // A copy of host with only the local folder changed lets the same scan run on the second
    // location.
    Host v = host;
    v.LocalAppData = local;
    auto more = discoverDesktopCache(ctx, preferred, desktopCacheDefaults(), v);
    if (more) {
      proofs.insert(proofs.end(), more->begin(), more->end());
    } else {
      (void)fault::Record(ctx, "discovery.desktop-localcache", more.error());
    }
  }
  if (base::Error e = ctx.Err()) return e;

  // 10-11.
  std::map<std::string, const desktopCacheProof*> by_key;
  // The map points into proofs, so that vector must not grow or move from here on.
  for (const auto& p : proofs) by_key[normalizeImage(p.candidate.path)] = &p;
  for (const auto& p : proofs) candidates.push_back({p.candidate.path, std::string(kSourceDesktopBundled)});
  if (late) candidates.push_back(*late);
  for (auto& a : desktopResourceAgents(host.Desktop)) candidates.push_back({std::move(a), std::string(kSourceDesktopBundled)});

  // 12: measure.
  std::set<std::string> accepted;
  std::vector<measuredCandidate> measured;
  for (const auto& c : candidates) {
    if (base::Error e = ctx.Err()) return e;
    auto v = canonicalDiscoveryPath(c.path);
    if (!v) continue;
    const std::string x = normalizeImage(*v);
    auto proof_it = by_key.find(x);
    const desktopCacheProof* proof = proof_it == by_key.end() ? nullptr : proof_it->second;
    if (accepted.contains(x)) continue;
    // A proven cache copy skips this check; any other candidate must pass it as a console
    // executable.
    if (!proof && ValidateConsoleExecutable(*v)) continue;
    // Inside the desktop cache a path alone is not enough: without a current proof the candidate
    // is not run.
    if ((insidePath(desktop_bin, *v) || desktopCachePath(*v, w)) && !(proof && proof->current())) continue;
    // Marked before the probe, so a client reachable through several candidates is run once, under
    // the source that came first.
    accepted.insert(x);
    addKnown(host, *v);
    auto version = probe(ctx, *v);
    if (base::Error e = ctx.Err()) return e;
    // The file may have changed while it was being probed, so a version from a copy whose proof
    // has lapsed is thrown away.
    if (proof && !proof->current()) {
      host.knownImages->erase(x);
      continue;
    }
    if (version) {
      measured.push_back({{*v, c.source}, *version, proof != nullptr});
    } else if (base::Is(version.error(), ErrCliUnanswered()) && host.UnverifiedCLI.empty()) {
      host.UnverifiedCLI = *v;
      host.UnverifiedCLISource = c.source;
    }
  }
  // 13: proofs checked once more.
  std::set<std::string> dropped;
  for (const auto& [key, proof] : by_key) {
    if (!proof->current()) {
      dropped.insert(key);
      host.knownImages->erase(key);
    }
  }
  if (base::Error e = ctx.Err()) return e;

  // 15: the Host's client fields.
  bool chosen_standalone = false;
  for (const auto& m : measured) {
    if (m.isCache && dropped.contains(normalizeImage(m.candidate.path))) continue;
    const bool standalone = m.candidate.source != kSourceDesktopBundled;
    if (standalone) {
      if (!host.StandaloneCLI) {
        host.StandaloneCLIPath = m.candidate.path;
        host.StandaloneCLIVersion = m.version;
      }
      host.StandaloneCLI = true;
    } else if (host.DesktopCLI.empty()) {
      host.DesktopCLI = m.candidate.path;
      host.DesktopCLIVersion = m.version;
    }
    // The first client is taken, and a bundled one gives way to the first standalone one. With a
    // PATH client a and a bundled b, CLI is a and DesktopCLI is b; with b alone, both are b.
    if (host.CLI.empty() || (!chosen_standalone && standalone)) {
      host.CLI = m.candidate.path;
      host.CLIVersion = m.version;
      host.CLISource = m.candidate.source;
      chosen_standalone = standalone;
    }
  }
  return {};
}

// Decides whether a failed package query ends the discovery: a standalone client with both path
// and version is enough to go on, otherwise the wrapped failure is returned.
base::Error acceptStandaloneAfterPackageFailure(const base::Context& ctx, Host& host, const base::Error& query_error) {
  if (base::Error e = ctx.Err()) return e;
  base::Error failure = fault::Wrap(kErrDesktopDiscovery, "discovery.desktop-packages",
                                    query_error ? query_error : base::NewError("package query failed"));
  // Set in both outcomes, so a successful return still shows that the desktop side was not fully
  // searched.
  host.DesktopDiscoveryIncomplete = true;
  if (host.StandaloneCLI && !host.StandaloneCLIPath.empty() && !host.StandaloneCLIVersion.empty()) {
    (void)fault::Record(ctx, "discovery.desktop-packages", failure);  // kept for the report; discovery goes on
    return {};
  }
  return failure;
}

}  // namespace vq::platform
