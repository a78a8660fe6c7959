// The desktop compatibility update flow, on its operations table.
#include "internal/bootstrap/deployment.hpp"
#include "internal/bootstrap/desktop_repair.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/install.hpp"
#include "internal/bootstrap/leftovers.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/bootstrap/runner.hpp"
#include "internal/platform/discover.hpp"
#include "internal/platform/helper.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::bootstrap {

namespace {

namespace native = base::path::native;

// The path arrives as JSON on standard input, so it needs no quoting inside the command, and
// -LiteralPath keeps brackets in it from acting as wildcards. Status is cast to a string because
// ConvertTo-Json would otherwise write the enum as a number, which signatureStatus rejects.
constexpr std::string_view kSignatureScript =
    "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=New-Object System.Text.UTF8Encoding($false); "
    "$p=[Console]::In.ReadToEnd()|ConvertFrom-Json; $s=Get-AuthenticodeSignature -LiteralPath $p.Path; "
    "$publisher=''; if($s.SignerCertificate){$publisher=$s.SignerCertificate.GetNameInfo("
    "[System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName,$false)}; "
    "@{Status=[string]$s.Status;Publisher=$publisher}|ConvertTo-Json -Compress";

// The receipt starts as completed but not succeeded, and the try block only changes the outcome. A
// refused package therefore still prints a full receipt with its HRESULT, which lets the caller
// tell a finished failure from a helper that died without an answer.
constexpr std::string_view kDeployScript =
    "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'; "
    "$p=[Console]::In.ReadToEnd()|ConvertFrom-Json; "
    "$receipt=@{schema=1;operation='Add-AppxPackage';state='completed';succeeded=$false;hresult=0;message=''}; "
    "try { Add-AppxPackage -Path ([string]$p.Path) -ErrorAction Stop; $receipt.succeeded=$true } "
    "catch { $receipt.hresult=[long]$_.Exception.HResult; $receipt.message=[string]$_.Exception.Message }; "
    "$receipt|ConvertTo-Json -Compress -Depth 4";

// The signature answer's "Status"; an error when it is no such JSON.
base::Result<std::string> signatureStatus(std::string_view out) {
  auto doc = base::ParseJson(base::TrimSpace(out));
  if (!doc) return base::Fail(doc.error());
  if (!doc->IsObject()) return base::Fail("json: the signature answer is not an object");
  const base::JsonValue* status = doc->Find("Status");
  const base::JsonValue* publisher = doc->Find("Publisher");
  // A missing or null member is allowed. A null Status then comes back as an empty string, which
  // the caller refuses because it is not "Valid".
  if ((status && !status->IsString() && !status->IsNull()) ||
      (publisher && !publisher->IsString() && !publisher->IsNull())) {
    return base::Fail("json: the signature answer has members of the wrong type");
  }
  return status && status->IsString() ? status->string : std::string();
}

// The message alone, or paired with its cause when there is one.
base::Error withCause(std::string_view message, const base::Error& cause) {
  return cause ? pairError(base::NewError(message), cause) : base::NewError(message);
}

}  // namespace

// The order goes from cheap to costly: disk space, an empty file, the download, the manifest, and
// last a PowerShell process for the signature. The path is returned only after all of them passed.
base::Result<std::string> prepareDesktopRepairPackage(const base::Context& ctx, const desktopFeedPackage& pkg,
                                                      const Progress& progress, const platform::Host& host,
                                                      const prepareOps& ops) {
  const std::string root = native::Join(host.LocalAppData, "veltrasquimore");
  // The space asked for is 1280 MiB against a package limit of 1024 MiB, which leaves 256 MiB of
  // headroom. A folder that cannot be prepared gives the same message as a full disk.
  if (safeio::PrivateDir(root) || !enoughDisk(root, kDesktopRepairSpace)) {
    return base::Fail(base::NewError(kMsgDesktopRepairDisk));
  }
  // A failure here returns directly, as there is no package path to clean up yet; later failures
  // go through failed().
  auto folder = privateWork(kPackageFolderPrefix, host);
  if (!folder) return folder;
  const std::string path = native::Join(*folder, kPackageFileName);
  // The cleanup waits 100 ms at most, so a slow delete cannot hold back the error.
  auto failed = [&](base::Error e) -> base::Result<std::string> {
    cleanupDesktopRepairPackageBounded(path, cleanupPreparedDesktopPackage);
    return base::Fail(std::move(e));
  };
  {
    // Exclusive creation fails if the name already exists, so the download goes into a file made
    // here. The handle is closed before downloadTo receives the path.
    auto f = safeio::sys::File::CreateExclusive(path);
    if (!f) return failed(f.error());
    if (base::Error e = f->Close()) return failed(e);
  }
  if (base::Error e = downloadTo(ctx, ops.client, pkg.url, path, "", kDesktopPackageLimit, progress)) return failed(e);
  if (base::Error e = validateDesktopPackageManifest(path, pkg.version, pkg.architecture)) return failed(e);
  if (base::Error e = safeio::CheckPath(path)) return failed(e);
  base::JsonWriter w;
  w.BeginObject().Member("Path", path).EndObject();
  auto out = ops.powershell(ctx, kSignatureScript, w.str());
  // A PowerShell run that failed and an answer that cannot be read end alike, as an integrity
  // error joined with the cause.
  auto status = out ? signatureStatus(*out) : base::Result<std::string>(base::Fail(out.error()));
  if (!status) return failed(base::Join({ErrBootstrapIntegrity(), status.error()}));
  // Only the exact word passes; "NotSigned" or "HashMismatch", for example, is refused and named
  // in the error.
  if (*status != "Valid") {
    return failed(base::WrapError(std::string(kMsgIntegrity) + ": MSIX Authenticode status " + *status,
                                  ErrBootstrapIntegrity()));
  }
  return path;
}

// Errors before the child runs are marked as not started, which lets the flow drop its
// reservation. Once run() has returned without an error of its own, anything short of a completed
// receipt is uncertain, because Windows may already have taken the package.
base::Result<desktopRepairReceipt> deployDesktopRepairPackage(const base::Context& ctx, const std::string& package,
                                                              const Progress& progress, const platform::Host& host,
                                                              const DeployRunner& run) {
  if (!native::IsAbs(package) || safeio::CheckPath(package)) {
    return base::Fail(updateNotStarted(ErrBootstrapIntegrity()));
  }
  auto windows = platform::windowsDirectory();
  if (!windows) return base::Fail(updateNotStarted(windows.error()));
  base::JsonWriter w;
  w.BeginObject().Member("Path", package).EndObject();
  // Built from the Windows folder instead of searched for, so PATH has no say in which
  // powershell.exe runs.
  const std::string program = base::path::win::Join(*windows, "System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  runResult r = run(ctx, program,
                    {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", platform::WindowsPowerShellScript(kDeployScript)},
                    progress, w.str(), "", stateFolderOf(host.LocalAppData));
  // Passed on unchanged: the flow looks for a not-started proof in this error.
  if (r.error) return base::Fail(r.error);
  // The script catches a failing Add-AppxPackage itself, so a nonzero exit means it broke
  // elsewhere and says nothing about whether the package was installed.
  if (r.exit_code != 0) {
    return base::Fail(uncertainUpdate(base::WrapError(
        std::string(kMsgInstall) + ": MSIX helper exit " + std::to_string(r.exit_code) + " without completion proof",
        ErrBootstrapInstall())));
  }
  auto receipt = decodeDesktopRepairReceipt(r.output);
  if (!receipt) return base::Fail(uncertainUpdate(pairError(ErrBootstrapInstall(), receipt.error())));
  if (!receipt->Completed()) return base::Fail(uncertainUpdate(base::NewError(kMsgDesktopReceipt)));
  return *receipt;
}

// Ends in one of three ways: success, a warning with an empty err, or an err without warnings.
// Problems that leave the installed app usable become warnings; failed preconditions, cancellation
// and an undecided deployment become errors.
desktopRepairResult repairDesktopCompatibility(const base::Context& ctx, const Progress& progress,
                                               const desktopRepairOps& ops, const platform::Host& host) {
  // What every exit returns as host. It changes only when a discovery is accepted, so a failed
  // lookup never replaces a good record with an empty one.
  platform::Host current = host;
  auto warn = [&](const base::Error& failure) {
    (void)fault::Record(ctx, "bootstrap.desktop-compatibility", failure);  // the run goes on with the app it has
    return desktopRepairResult{current, {std::string(kWarnDesktopRepair)}, {}};
  };
  auto notStarted = [&](const base::Error& failure) { return warn(updateNotStarted(failure)); };
  auto canceled = [&](const base::Error& step = {}) {
    return desktopRepairResult{current, {}, base::Join({ErrBootstrapCanceled(), ctx.Err(), step})};
  };
  auto fail = [&](base::Error e) { return desktopRepairResult{current, {}, std::move(e)}; };

  if (ctx.Err()) return canceled();
  if (base::Error e = validateHost(host)) return fail(e);
  if (!present("desktop", host)) return fail(base::NewError(kMsgDesktopRepair));
  const std::string state = stateFolderOf(host.LocalAppData);
  if (base::Error e = assertNoDesktopDeployment(state)) return fail(e);
  if (base::Error e = ops.mutationGate(host)) return fail(e);
  // Runs after both gates, so a machine with an unfinished deployment returns before anything is
  // swept.
  sweepLeftovers(ctx, host.LocalAppData);

  auto feed = ops.feed(ctx, host.Architecture);
  // Tested before the feed's own error, because a cancelled request also fails and would otherwise
  // be reported as a mere warning.
  if (ctx.Err()) return canceled();
  if (!feed) return notStarted(feed.error());
  auto newer = newerDesktopVersion(feed->version, host.Desktop->Version);
  if (!newer || !*newer) return notStarted(withCause(kMsgDesktopNoNewer, newer ? base::Error() : newer.error()));

  if (progress) progress(kLineDesktopPreparing);
  auto prepared = ops.prepare(ctx, *feed, progress, host);
  if (!prepared) return ctx.Err() ? canceled(prepared.error()) : notStarted(prepared.error());

  // The prepared package goes on every way out, except while a deployment
  // may have used it without proof.
  struct packageCleanup {
    // Both members are references: `prepared` and `ops` must outlive the guard, which holds
    // because `prepared` is declared before it.
    const std::string& path;
    const PackageCleanup& cleanup;
    bool active = true;
    ~packageCleanup() {
      if (active) cleanupDesktopRepairPackageBounded(path, cleanup);
    }
  } cleanPackage{*prepared, ops.cleanup};

  if (ctx.Err()) return canceled();
  // The download may take long, and the app can be updated or removed meanwhile, so the decision
  // is made again on a fresh record.
  platform::Host fresh;
  base::Error found = ops.discovery(ctx, fresh);
  if (ctx.Err()) return canceled();
  if (found || !present("desktop", fresh)) return notStarted(pairError(ErrBootstrapInstall(), found));
  current = fresh;
  newer = newerDesktopVersion(feed->version, fresh.Desktop->Version);
  if (!newer || !*newer) return notStarted(withCause(kMsgDesktopChanged, newer ? base::Error() : newer.error()));

  if (ctx.Err()) return canceled();
  // Asked again because the first answer dates from before the download and was given for the
  // older record.
  if (base::Error e = ops.mutationGate(current)) return fail(e);
  auto reservation = reserveDesktopDeployment(state, "direct-msix");
  if (!reservation) return fail(reservation.error());
  // Switched off before the deployment starts: from here until an outcome is proven, no return may
  // delete a package that Windows could still be reading.
  cleanPackage.active = false;

  auto receipt = ops.deploy(reservation->context(ctx), *prepared, progress, current);
  base::Error deployErr = receipt ? base::Error() : receipt.error();
  // With proof that nothing started, the reservation can be cleared and the package removed. If
  // clearing fails, the result is a pending deployment and the package stays.
  if (deployErr && hasNotStartedProof(deployErr)) {
    if (base::Error released = reservation->clear()) {
      return fail(pendingDesktopDeployment(pairError(deployErr, released)));
    }
    cleanPackage.active = true;
    if (ctx.Err() || base::Is(deployErr, ErrBootstrapCanceled())) return canceled(deployErr);
    return warn(deployErr);
  }
  // The outcome is unknown, so neither the reservation is cleared nor the package removed.
  // Cancellation counts here even when a receipt came back. Completed() is tested again because
  // ops.deploy can be any function, not just the one that already checks it.
  if (deployErr || ctx.Err() || !receipt->Completed()) {
    return fail(pendingDesktopDeployment(base::Join({ErrBootstrapInstall(), deployErr, ctx.Err()})));
  }
  if (base::Error released = reservation->clear()) return fail(released);
  cleanPackage.active = true;
  // A finished but refused deployment is only a warning: the reservation is cleared, and `current`
  // still holds the record found just before it.
  if (!receipt->succeeded) return warn(base::NewError(desktopRepairTerminal(*receipt)));

  platform::Host after;
  found = ops.discovery(ctx, after);
  if (ctx.Err()) return canceled();
  // The receipt alone is not enough; the app must also be found again with a verified
  // registration.
  if (found || !present("desktop", after) || !after.Desktop->RegistrationVerified) {
    return warn(withCause(kMsgDesktopRegistration, found));
  }
  newer = newerDesktopVersion(feed->version, after.Desktop->Version);
  if (!newer || *newer) return warn(withCause(kMsgDesktopVersionMissing, newer ? base::Error() : newer.error()));
  current = after;
  return desktopRepairResult{current, {}, {}};
}

desktopRepairOps nativeDesktopRepairOperations() {
  desktopRepairOps ops;
  ops.feed = [](const base::Context& ctx, std::string_view arch) {
    return latestDesktopRepairPackage(ctx, officialHTTPClient(), arch);
  };
  ops.prepare = [](const base::Context& ctx, const desktopFeedPackage& pkg, const Progress& progress,
                   const platform::Host& host) {
    return prepareDesktopRepairPackage(ctx, pkg, progress, host, prepareOps{officialHTTPClient(), powershell});
  };
  // A lambda is needed since deployDesktopRepairPackage has a fifth parameter with a default, and
  // defaults are lost when a function is stored by its pointer.
  ops.deploy = [](const base::Context& ctx, const std::string& package, const Progress& progress,
                  const platform::Host& host) { return deployDesktopRepairPackage(ctx, package, progress, host); };
  ops.discovery = platform::Discover;
  ops.mutationGate = AssertMutationReady;
  ops.cleanup = cleanupPreparedDesktopPackage;
  return ops;
}

base::Result<std::vector<std::string>> RepairDesktopCompatibility(const base::Context& ctx, const Progress& progress,
                                                                  platform::Host& host) {
  desktopRepairResult r = repairDesktopCompatibility(ctx, progress, nativeDesktopRepairOperations(), host);
  // Assigned before the error check, so the caller gets the newest accepted record even when the
  // update fails.
  host = std::move(r.host);
  if (r.err) return base::Fail(r.err);
  return r.warnings;
}

}  // namespace vq::bootstrap
