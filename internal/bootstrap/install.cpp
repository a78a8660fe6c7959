/*
 * Puts the Codex command line program on a Windows host that lacks it and proves the result.
 * `ensure` checks client and host, looks up the package, has it installed and then believes only a
 * new discovery. `installManaged` does the disk work: it settles an interrupted swap, downloads,
 * unpacks into a stage folder and swaps that into place, with `validateCLI` judging the trees.
 * Both reach the outside through tables of functions, which the two factories near the end fill
 * for real runs. The mutation gate is asked again before the swap, and `ensure` lets a
 * cancellation outrank other results.
 */
#include "internal/bootstrap/install.hpp"

#include <algorithm>

#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/fs.hpp"
#include "internal/bootstrap/leftovers.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/bootstrap/runner.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/discover.hpp"
#include "internal/platform/pe.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::bootstrap {

namespace {

namespace native = base::path::native;
using namespace std::chrono_literals;

// The paths come in as JSON on standard input, so they stay data and never become script text.
// -LiteralPath keeps brackets in a path from acting as wildcards. An existing shortcut with
// another target ends the script with code 3 and isn't overwritten.
constexpr std::string_view kShortcutScript =
    "$ErrorActionPreference='Stop'; $p=[Console]::In.ReadToEnd()|ConvertFrom-Json; "
    "$s=(New-Object -ComObject WScript.Shell).CreateShortcut([string]$p.Link); "
    "if((Test-Path -LiteralPath $p.Link) -and ($s.TargetPath -ne $p.Target)){exit 3}; "
    "$s.TargetPath=[string]$p.Target; $s.WorkingDirectory=[string]$p.Working; "
    "$s.Description='Codex CLI - veltrasquimore'; $s.Save()";

void announce(const Progress& progress, std::string_view line) {
  if (progress) progress(line);
}

// Nothing when no entry exists at `path` (links not followed).
bool absent(const std::string& path) {
  // A failed lookup is not absence: the result is false then, and callers stop as if something
  // were there.
  auto st = safeio::sys::Lstat(path, false);
  return st && !*st;
}

std::string randomDigits(size_t n) {
  auto bytes = base::RandomBytes(n);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>('0' + (bytes ? static_cast<unsigned char>((*bytes)[i]) % 10 : i % 10));
  return out;
}

// Whether a journal left by a failed rollback names `stage` as its candidate.
bool journalNames(const std::string& journal, const std::string& stage) {
  auto snap = safeio::ReadLimit(journal, safeio::kDefaultLimit);
  // Without a journal no manual repair depends on the stage, so it may be removed.
  if (!snap || !snap->exists) return false;
  auto j = decodeSwapJournal(snap->bytes);
  return !j || native::Equal(j->candidate, stage);  // unreadable: keep the stage for the manual repair
}

// Includes the newline, so the white space after "codex-cli" may run on into the next line, as \s+
// does.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first match of (?m)^codex-cli\s+(VERSION)\s*$ with VERSION
// [0-9]+\.[0-9]+\.[0-9]+(?:[-+][A-Za-z0-9.-]+)?; its capture.
std::optional<std::string> versionOutput(std::string_view out) {
  constexpr std::string_view kWord = "codex-cli";
  // Tries the pattern at the start of each line. The "<=" gives empty output one pass too, which
  // ends at the missing newline.
  for (size_t line = 0; line <= out.size();) {
    std::string_view s = out.substr(line);
    size_t i = kWord.size();
    if (s.starts_with(kWord) && i < s.size() && isSpace(s[i])) {
      while (i < s.size() && isSpace(s[i])) ++i;
      const size_t start = i;
      bool ok = true;
      // Three runs of digits, with a dot before the second and third. "0.12.3" passes; "0.12"
      // fails because no dot follows the 12, and "0..3" because a run needs at least one digit.
      for (int part = 0; part < 3 && ok; ++part) {
        if (part > 0) ok = i < s.size() && s[i++] == '.';
        const size_t d = i;
        while (ok && i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        ok = ok && i > d;
      }
      // Optional suffix: "-alpha.1" is taken in whole, while a lone "-" with nothing after it
      // spoils the match.
      if (ok && i < s.size() && (s[i] == '-' || s[i] == '+')) {
        const size_t d = ++i;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == '-')) ++i;
        ok = i > d;
      }
      if (ok) {
        // The end is fixed before trailing white space is skipped, so the capture doesn't include
        // it.
        const size_t end = i;
        bool lineEnd = i == s.size();
        // Only white space may follow up to the newline or the end of the output: "codex-cli 1.2.3
        // beta" stops at the 'b' and doesn't match.
        while (!lineEnd && i < s.size() && isSpace(s[i])) {
          if (s[i] == '\n') lineEnd = true;
          ++i;
        }
        if (i == s.size()) lineEnd = true;
        if (lineEnd) return std::string(s.substr(start, end - start));
      }
    }
    size_t nl = out.find('\n', line);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

// Build 19044 is refused and 19045 is the lowest that passes. Both folders must be absolute
// because the install and shortcut paths are built on them.
base::Error validateHost(const platform::Host& h) {
  if ((h.OS != "Windows 10" && h.OS != "Windows 11") || h.Build <= 19044 ||
      (h.Architecture != "amd64" && h.Architecture != "arm64")) {
    return base::NewError(kMsgPlatform);
  }
  if (!native::IsAbs(h.Profile) || !native::IsAbs(h.LocalAppData)) return base::NewError(kMsgProfile);
  return {};
}

// For the CLI the flag alone isn't enough: path and version must be known too. An unknown client
// counts as not present.
bool present(std::string_view client, const platform::Host& h) {
  if (client == "cli") return h.StandaloneCLI && !h.StandaloneCLIPath.empty() && !h.StandaloneCLIVersion.empty();
  if (client == "desktop") return h.Desktop && !h.Desktop->Path.empty();
  return false;
}

// Up to three attempts, with pauses of 1 and 2 seconds between them and none after the last. A
// package that fails `validate` is treated like a failed lookup and tried again. The context is
// checked on both sides of the lookup, so a cancelled lookup isn't reported as bad metadata.
base::Result<cliPackage> latestForInstall(const base::Context& ctx, std::string_view arch, const LatestLookup& lookup,
                                          const Pause& pause, std::string_view registry) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (ctx.Err()) return base::Fail(ErrBootstrapCanceled());
    auto pkg = lookup(ctx, arch);
    if (!pkg) (void)fault::Record(ctx, "bootstrap.latest-metadata", pkg.error());  // the flow goes on
    if (ctx.Err()) return base::Fail(ErrBootstrapCanceled());
    if (pkg && !validate(*pkg, registry)) return pkg;
    if (attempt < 3 && pause) {
      // Any error from the pause is taken as a cancellation.
      if (pause(ctx, std::chrono::seconds(attempt))) return base::Fail(ErrBootstrapCanceled());
    }
  }
  return base::Fail(ErrBootstrapMetadata());
}

// Every result carries the host that was passed in, except the one after a successful install,
// which carries the newly discovered host.
ensureResult ensure(const base::Context& ctx, std::string_view client, const Progress& progress,
                    const platform::Host& host, const ensureOps& ops) {
  auto done = [&](base::Error e) { return ensureResult{host, std::move(e)}; };
  if (ctx.Err()) return done(ErrBootstrapCanceled());
  if (client != "desktop" && client != "cli") return done(base::NewError(kMsgClient));
  if (base::Error e = validateHost(host)) return done(e);
  // An installed desktop client satisfies a request for the CLI, so nothing is installed then.
  if (client == "cli" && host.Desktop) return done({});
  if (present(client, host)) return done({});
  // The desktop client is never installed from here; the caller gets the message about doing it by
  // hand.
  if (client == "desktop") return done(base::NewError(kMsgDesktopManual));
  // Asked before the sweep, because the sweep already changes the disk.
  if (base::Error e = ops.mutationGate(host)) return done(e);
  if (ctx.Err()) return done(ErrBootstrapCanceled());
  sweepLeftovers(ctx, host.LocalAppData);
  announce(progress, kLineLookup);
  auto pkg = latestForInstall(ctx, host.Architecture, ops.latest, ops.pause, ops.registry);
  if (ctx.Err()) return done(ErrBootstrapCanceled());
  if (!pkg) return done(pkg.error());
  if (validate(*pkg, ops.registry)) return done(ErrBootstrapMetadata());
  if (base::Error e = ops.install(ctx, progress, host, *pkg)) return done(e);
  if (ctx.Err()) return done(ErrBootstrapCanceled());
  platform::Host fresh;
  base::Error found = ops.discovery(ctx, fresh);
  if (ctx.Err()) return done(ErrBootstrapCanceled());
  if (found) (void)fault::Record(ctx, "bootstrap.rediscovery", found);  // goes on to the verdict
  // A successful return from the install step isn't enough; the new discovery has to find the CLI
  // with its path and version.
  if (!found && present("cli", fresh)) return ensureResult{fresh, {}};
  return done(base::NewError(kMsgVerify));
}

base::Error installManaged(const base::Context& ctx, const Progress& progress, const platform::Host& host,
                           const cliPackage& pkg, const installOps& ops) {
  if (base::Error e = ops.mutationGate(host)) return e;
  if (validate(pkg, ops.registry)) return ErrBootstrapMetadata();
  const std::string root = native::Join(host.LocalAppData, "veltrasquimore");
  const std::string dest = native::Join(root, "cli");
  const std::string journal = native::Join(root, kSwapJournalName);
  // Judges any folder given to it by its bin\codex.exe, against the architecture and version of
  // `pkg`. An interrupted swap is therefore measured by the package that is wanted now.
  TreeCheck check = [&](const std::string& folder) {
    return ops.validateCLI(ctx, native::Join(native::Join(folder, "bin"), "codex.exe"), pkg.architecture,
                           pkg.version);
  };
  SwapGuard guard = [&] { return ops.mutationGate(host); };
  auto installed = [&]() -> base::Error {
    announce(progress, kLineInstalled);
    // A missing shortcut only adds a progress line; the install still counts as a success.
    if (ops.createShortcut(ctx, native::Join(native::Join(dest, "bin"), "codex.exe"), host.Profile)) {
      announce(progress, kLineNoShortcut);
    }
    return {};
  };

  // A swap that a killed run left in flight goes forward or back first.
  auto recovered = recoverSwap(ctx, dest, journal, check, guard);
  // Recovery has to come before the checks for an existing folder and journal below, which would
  // otherwise refuse whatever an interrupted swap left.
  if (!recovered) return recovered.error();
  // The swap went forward, so the wanted tree is in place and the download is skipped.
  if (*recovered == swapRecovery::kCompleted) return installed();
  if (*recovered == swapRecovery::kRestored) sweepLeftovers(ctx, host.LocalAppData);  // the candidate it kept

  // What is still here after recovery did not come from a swap that could be finished or undone,
  // so it is not overwritten.
  if (!absent(dest)) return ErrBootstrapRecovery();
  // The disk must hold the unpacked package plus a spare amount.
  if (safeio::PrivateDir(root) || !ops.enoughDisk(root, static_cast<uint64_t>(pkg.unpackedSize) + kSwapSpare)) {
    return base::NewError(kMsgDisk);
  }
  if (!absent(journal)) return ErrBootstrapRecovery();
  auto stage = ops.privateWork(kStagePrefix, host);
  if (!stage) return stage.error();

  // The stage folder goes on every way out, unless a failed rollback left a
  // journal that names it for the manual repair.
  struct stageCleanup {
    // Both members are references, so the strings must be declared before the cleanup object to
    // outlive it.
    const std::string& stage;
    const std::string& journal;
    ~stageCleanup() {
      if (!journalNames(journal, stage)) (void)fs::removeTree(stage);  // scratch: best effort
    }
  } cleanStage{*stage, journal};

  const std::string tarball = native::Join(root, std::string(kDownloadPrefix) + randomDigits(10) + std::string(kDownloadSuffix));
  {
    // Exclusive creation fails when the name is taken, so a file of another run is never reused.
    auto f = safeio::sys::File::CreateExclusive(tarball);
    if (!f) return fault::Wrap(kMsgInstall, "bootstrap.system-operation", f.error());
    (void)f->Close();  // an empty file: the download reopens and checks its own writes
  }
  struct fileCleanup {
    const std::string& path;
    ~fileCleanup() { (void)safeio::sys::RemoveFile(path); }  // scratch: best effort
  } cleanTarball{tarball};

  announce(progress, kLineDownload);
  if (base::Error e = downloadTo(ctx, ops.client, pkg.tarballURL, tarball, pkg.integrity, kTarballLimit, progress)) {
    return e;
  }
  announce(progress, kLinePrepare);
  if (base::Error e = extractNative(ctx, tarball, *stage, pkg, ops.registry)) return e;
  // Unpacked: the tarball is of no more use, and a kill from here on leaves
  // less behind.
  (void)safeio::sys::RemoveFile(tarball);  // scratch: the cleanup tries again
  // Download and unpacking can take long, so the gate's answer from the start may be out of date.
  if (base::Error e = ops.mutationGate(host)) return e;
  if (base::Error e = swapTree(ctx, dest, *stage, journal, check, guard)) return e;
  return installed();
}

// Reads only the headers and runs nothing. The file must be a regular one, a 64-bit console image,
// and built for the wanted machine; any architecture other than "arm64" is checked as x64.
base::Error checkImage(const std::string& exe, std::string_view arch) {
  auto f = safeio::sys::File::OpenRead(exe);
  if (!f) return ErrBootstrapIntegrity();
  auto st = f->Fstat();
  if (!st || !st->regular) return ErrBootstrapIntegrity();
  platform::ReadAtFunc read = [&](uint64_t offset, char* out, size_t n) -> base::Error {
    // A read may return fewer bytes than asked for: if 40 of 64 arrive, the next pass asks for 24
    // at offset + 40. A read of zero bytes means the file has ended; without that check the loop
    // would never stop.
    for (size_t got = 0; got < n;) {
      auto r = f->ReadAt(offset + got, out + got, n - got);
      if (!r) return r.error();
      if (*r == 0) return base::NewError("image: cut short");
      got += *r;
    }
    return {};
  };
  auto headers = platform::ReadPeHeaders(base::Context::Background(), read, st->size);
  (void)f->Close();  // read only: nothing to lose
  const uint16_t machine = arch == "arm64" ? 0xAA64 : 0x8664;
  if (!headers || headers->magic != platform::kImageMagic64 || headers->subsystem != platform::kSubsystemConsole ||
      headers->machine != machine) {
    return ErrBootstrapIntegrity();
  }
  return {};
}

// Checks the context before and after, and an error from fatalUpdateError goes ahead of the
// check's own result. A cancelled validation is thus not mistaken for a bad file.
base::Error withCLIValidationContext(const base::Context& ctx, const std::function<base::Error()>& check) {
  if (base::Error e = fatalUpdateError(ctx, {})) return e;
  base::Error result = check();
  if (base::Error e = fatalUpdateError(ctx, result)) return e;
  return result;
}

// Tells two failures apart: a program that did not run properly or in time is an install error,
// while one that ran and named no version or another one is an integrity error. The comparison is
// exact, so "1.2.3-beta" is not "1.2.3".
base::Error cliVersionValidationError(const base::Context& ctx, const base::Context& query, std::string_view output,
                                      const base::Error& runErr, std::string_view version) {
  return withCLIValidationContext(ctx, [&]() -> base::Error {
    if (query.Err() || runErr) return ErrBootstrapInstall();
    auto got = versionOutput(base::TrimSpace(output));
    if (!got || *got != version) return ErrBootstrapIntegrity();
    return {};
  });
}

// The order matters: the program is started only after its path and its image headers have passed.
base::Error validateCLI(const base::Context& ctx, const std::string& exe, std::string_view arch,
                        std::string_view version) {
  return withCLIValidationContext(ctx, [&]() -> base::Error {
    if (safeio::CheckPath(exe)) return ErrBootstrapIntegrity();
    if (base::Error e = checkImage(exe, arch)) return e;
    auto query = base::WithTimeout(ctx, kVersionTimeout);
    runResult r = command(query.ctx, exe, {"--version"}, nullptr, "");
    base::Error verdict = cliVersionValidationError(ctx, query.ctx, r.output, r.error, version);
    // Cancel only after the verdict: it reads query.Err(), and a context cancelled earlier would
    // turn a good run into an install error.
    query.cancel();
    return verdict;
  });
}

base::Error createShortcut(const base::Context& ctx, const std::string& target, const std::string& working) {
  auto programs = platform::sys::knownFolderPath(platform::knownFolder::Programs);
  if (!programs) return fault::Wrap(kMsgInstall, "bootstrap.system-operation", programs.error());
  const std::string link = native::Join(*programs, kShortcutName);
  if (safeio::CheckPath(link)) return ErrBootstrapIntegrity();
  base::JsonWriter w;
  // The member names must match the $p.Link, $p.Target and $p.Working that the script reads. The
  // writer escapes the backslashes in the paths.
  w.BeginObject().Member("Link", link).Member("Target", target).Member("Working", working).EndObject();
  auto out = powershell(ctx, kShortcutScript, w.str());
  return out ? base::Error() : out.error();
}

installOps systemInstallOps() {
  installOps ops;
  ops.mutationGate = AssertMutationReady;
  ops.privateWork = privateWork;
  ops.enoughDisk = enoughDisk;
  ops.client = officialHTTPClient();
  ops.validateCLI = validateCLI;
  ops.createShortcut = createShortcut;
  ops.registry = registryOrigin();
  return ops;
}

ensureOps nativeDependencies() {
  ensureOps ops;
  ops.discovery = platform::Discover;
  ops.mutationGate = AssertMutationReady;
  ops.latest = [](const base::Context& ctx, std::string_view arch) {
    return latestPackage(ctx, officialHTTPClient(), arch);
  };
  // The inner table is built anew for each install, so nothing is set up when the client is
  // already present.
  ops.install = [](const base::Context& ctx, const Progress& progress, const platform::Host& host,
                   const cliPackage& pkg) { return installManaged(ctx, progress, host, pkg, systemInstallOps()); };
  ops.pause = wait;
  ops.registry = registryOrigin();
  return ops;
}

// `host` is assigned on failure too, but `ensure` then hands back the value it was given, so the
// caller's host stays as it was.
base::Error Ensure(const base::Context& ctx, std::string_view client, const Progress& progress, platform::Host& host) {
  ensureResult r = ensure(ctx, client, progress, host, nativeDependencies());
  host = std::move(r.host);
  return r.err;
}

}  // namespace vq::bootstrap
