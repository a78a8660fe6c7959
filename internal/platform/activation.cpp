/*
 * Starts the desktop app through a child process and then looks for the agent it brings. The
 * parent encodes a JSON request, runs its own executable with it on standard input and turns the
 * decoded reply into an ActivationResult. The child checks the request against the user's
 * registered packages before it calls the system and writes its reply. Priming sits on top: it
 * activates the app, falls back to a second method, and repeats discovery between pauses under one
 * shared deadline. System calls reach the child and priming through the activationOps and primeOps
 * tables, so both can run on scripted functions.
 */
#include "internal/platform/activation.hpp"

#include <algorithm>
#include <cstdio>
#include <istream>
#include <ostream>

#include "internal/base/json.hpp"
#include "internal/base/process.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/discover.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"

namespace vq::platform {

namespace {

// Takes a missing member as nullptr. The range check comes before the cast, which would otherwise
// wrap: 4294967295 passes, 4294967296 and -1 give nullopt.
std::optional<uint32_t> uint32Of(const base::JsonValue* v) {
  auto n = v && v->IsNumber() ? v->AsInt64() : std::nullopt;
  if (!n || *n < 0 || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// Refuses unknown members but does not ask for the known ones: an empty object passes, and the
// decoders check presence themselves.
bool onlyKeys(const base::JsonValue& doc, std::initializer_list<std::string_view> keys) {
  for (const auto& [name, value] : doc.members) {
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) return false;
  }
  return true;
}

// Builds the text of a refusal from its Windows code; snprintf cuts it at 95 characters.
base::Error rejected(uint32_t code) {
  char buf[96];
  std::snprintf(buf, sizeof buf, kErrActivationRejectedFormat, code);
  return base::NewError(buf);
}

}  // namespace

std::string encodeActivationRequest(const activationRequest& r) {
  base::JsonWriter w;
  w.BeginObject().Member("method", r.Method).Member("app_user_model_id", r.AppID).EndObject();
  return w.Take();
}

// Checks the shape only. Whether the method exists and the ID is registered is decided in
// desktopActivationEntryWith.
std::optional<activationRequest> decodeActivationRequest(std::string_view bytes) {
  auto doc = base::ParseJson(bytes);
  if (!doc || !doc->IsObject() || !onlyKeys(*doc, {"method", "app_user_model_id"})) return std::nullopt;
  const base::JsonValue* method = doc->Find("method");
  const base::JsonValue* app = doc->Find("app_user_model_id");
  if (!method || !method->IsString() || !app || !app->IsString()) return std::nullopt;
  return activationRequest{method->string, app->string};
}

std::string encodeActivationReply(const activationReply& r) {
  base::JsonWriter w;
  w.BeginObject().Key("pid").Uint(r.PID).Key("windows_error").Uint(r.NativeError).Member("accepted", r.Accepted);
  w.EndObject();
  return w.Take() + "\n";
}

// All three members are required, with pid and windows_error in the range of uint32_t.
std::optional<activationReply> decodeActivationReply(std::string_view bytes) {
  auto doc = base::ParseJson(bytes);
  if (!doc || !doc->IsObject() || !onlyKeys(*doc, {"pid", "windows_error", "accepted"})) return std::nullopt;
  auto pid = uint32Of(doc->Find("pid"));
  auto code = uint32Of(doc->Find("windows_error"));
  const base::JsonValue* accepted = doc->Find("accepted");
  if (!pid || !code || !accepted || !accepted->IsBool()) return std::nullopt;
  return activationReply{*pid, *code, accepted->boolean};
}

// ---- parent side ----

ActivationResult runActivationHelper(const base::Context& ctx, const std::vector<std::string>& environment,
                                     std::string_view method, const Host& host) {
  // Checked before a process is started; the child would find no registration for an empty ID.
  if (!host.Desktop || !host.Desktop->RegistrationVerified || host.Desktop->AppUserModelID.empty()) {
    return {0, 0, base::NewError(std::string(kErrRegistrationBare))};
  }
  auto self = OwnExecutable();
  if (!self) return {0, 0, self.error()};
  auto limited = base::WithTimeout(ctx, kActivationTimeout);

  base::Command cmd;
  cmd.path = *self;
  cmd.args = {std::string(kDesktopActivateMode)};
  cmd.dir = host.Profile;
  cmd.env = environment;
  cmd.drain_grace = kActivationDrainGrace;
  // The application it activates is the user's from then on.
  cmd.keep_descendants = true;
  cmd.stdin_data = encodeActivationRequest({std::string(method), host.Desktop->AppUserModelID});
  limitedBuffer out;
  cmd.stdout_sink = out.Sink();
  cmd.stderr_sink = {};
  fault::ProcessCapture capture = fault::Observe(limited.ctx, "desktop.activation." + std::string(method), cmd, true);
  const base::ProcessResult run = base::RunProcess(limited.ctx, cmd);
  limited.cancel();
  // A nonzero exit means the child gave no usable answer. A refusal by Windows is different: the
  // child exits with 0 and the reply carries the code.
  if (!run.started || run.exit_code != 0) {
    return {0, 0, fault::Wrap(kErrActivationHelper, "desktop.activation", capture.Finish(run))};
  }
  // Output past the buffer's limit counts as no reply, and so does unreadable output. Both end as
  // a rejection with code 0.
  auto reply = out.Exceeded() ? std::nullopt : decodeActivationReply(out.Bytes());
  if (reply && reply->Accepted) return {reply->PID, reply->NativeError, {}};
  const uint32_t code = reply ? reply->NativeError : 0;
  return {0, code, capture.Finish(rejected(code))};
}

// ---- child side ----

activationOps systemActivationOps() {
  return activationOps{queryPackages, activateRegisteredApplication, shellActivateDesktopTarget};
}

// Order matters: the request is parsed, its method and ID are checked, and only then is something
// activated. Exit code 0 says that a reply was written, not that the activation was accepted.
int desktopActivationEntryWith(std::istream& in, std::ostream& out, const activationOps& ops) {
  std::string bytes(kActivationRequestLimit, '\0');
  // Blocks until the limit is reached or the input ends, so the parent has to close its end after
  // a short request. gcount gives the length really read.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  auto request = decodeActivationRequest(bytes);
  if (!request) return 2;
  const std::string& m = request->Method;
  // Compared exactly, case included, and before the slower package query.
  if (m != kMethodAppActivation && m != kMethodCodexProtocol && m != kMethodAppsFolder) return 2;

  // The identity must be one of this user's live registrations.
  auto limited = base::WithTimeout(base::Context::Background(), kRegistrationCheckTimeout);
  auto packages = ops.packages(limited.ctx);
  limited.cancel();
  if (!packages) return 2;
  bool registered = false;
  for (const auto& record : *packages) {
    // Goes on past records that give no verified desktop, since a later one may match.
    auto d = desktopFromManifest(record);
    if (d && d->RegistrationVerified && !d->AppUserModelID.empty() && d->AppUserModelID == request->AppID) {
      registered = true;
      break;
    }
  }
  if (!registered) return 2;

  activationReply reply;
  if (m == kMethodAppActivation) {
    reply = ops.application(request->AppID);
  } else if (m == kMethodCodexProtocol) {
    // The target is fixed here; the request's ID served only for the registration check.
    reply = ops.shell(std::string(kDesktopActivationURI));
  } else {
    reply = ops.shell(std::string(kAppsFolderPrefix) + request->AppID);
  }
  out << encodeActivationReply(reply);
  out.flush();
  // A failed write or flush leaves the stream in a failed state, and the parent must not take that
  // for a reply.
  return out ? 0 : 2;
}

int DesktopActivationEntry(std::istream& in, std::ostream& out) {
  return desktopActivationEntryWith(in, out, systemActivationOps());
}

// ---- priming ----

primeOps systemPrimeOps() {
  primeOps ops;
  ops.environment = [] { return WindowsHelperEnvironment(base::CurrentEnvironment()); };
  ops.activate = runActivationHelper;
  ops.discover = Discover;
  ops.pause = [](const base::Context& ctx, std::chrono::milliseconds d) -> base::Error {
    // WaitFor returns true when the context ended before the pause was over.
    if (ctx.WaitFor(d)) return ctx.Err();
    return {};
  };
  return ops;
}

// Returns the host unchanged and without error when there is no desktop or its agent is already
// known. On failure the returned host is still the newest discovery of the same user and session,
// if there was one.
HostResult primeDesktopAgentWith(const base::Context& ctx, const Host& host, const primeOps& ops) {
  if (!host.Desktop || !host.DesktopCLI.empty()) return {host, {}};
  if (!host.Desktop->RegistrationVerified || host.Desktop->AppUserModelID.empty()) {
    return {host, base::NewError(std::string(kErrRegistration))};
  }
  auto env = ops.environment();
  if (!env) return {host, env.error()};
  // One deadline for both activations, the pauses and the discoveries. The pauses alone add up to
  // 1 + 2 + 4 + 6 + 8 = 21 s.
  auto limited = base::WithTimeout(ctx, kPrimeTimeout);

  ActivationResult first = ops.activate(limited.ctx, *env, kMethodAppActivation, host);
  base::Error activation = first.error;
  bool bothFailed = false;
  if (activation) {
    // Only the outcome of this second try is kept: its success clears the first error, its failure
    // replaces it.
    ActivationResult second = ops.activate(limited.ctx, *env, kMethodAppsFolder, host);
    activation = second.error;
    bothFailed = static_cast<bool>(activation);
  }

  Host current = host;
  base::Error step;
  for (auto pause : kPrimePauses) {
    step = ops.pause(limited.ctx, pause);
    if (step) break;  // the context ended: no discovery can succeed now
    Host fresh;
    step = ops.discover(limited.ctx, fresh);
    // A discovery for another user or session is ignored, even if it found an agent.
    if (!step && fresh.Desktop && fresh.ownerSID == current.ownerSID && fresh.SessionID == current.SessionID) {
      current = std::move(fresh);
      // Path and version must both be known; a host with only one of them is kept, but the waiting
      // goes on.
      if (!current.DesktopCLI.empty() && !current.DesktopCLIVersion.empty()) return {current, {}};
    }
    // Placed after the discovery, so that one look is still taken when both activations failed, in
    // case the app is running anyway.
    if (bothFailed) break;
  }
  limited.cancel();
  // Empty errors add nothing to the text. step holds the last pause or discovery error only.
  return {current, base::Join({base::NewError(std::string(kErrDesktopEngine)), activation, step})};
}

HostResult PrimeDesktopAgent(const base::Context& ctx, const Host& host) {
  return primeDesktopAgentWith(ctx, host, systemPrimeOps());
}

}  // namespace vq::platform
