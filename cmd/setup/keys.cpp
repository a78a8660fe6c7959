// The key sources, the early key entry and step 1 of the run.
#include "cmd/setup/keys.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>

#include "buildsettings.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/console.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/syserror.hpp"
#include "internal/embeddedkey/embeddedkey.hpp"
#include "internal/fault/fault.hpp"
#include "internal/keyinput/keyinput.hpp"

namespace vq::setup {

namespace {

// Finds the customer key and proves it against the gateway. ProcessKeyInput binds standard input
// and the console editor, readKey chooses between them, and settingsFromSources ranks their answer
// below a start-up key and the embedded slot. prepareStartupKey may run first and leave a key in
// the options, which the later steps then prefer. initialSettings ties these together: it asks the
// source for settings, probes the gateway and, after a rejection, changes its own copy of the
// options so that the next round asks for a new key.
constexpr size_t kKeyLineLimit = 4098;  // a 4096-byte key with CR LF
constexpr std::string_view kCatalogFile = "catalogo-veltrasquimore.json";

base::Error fail(std::string_view text) { return base::NewError(std::string(text)); }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Stops after a line feed, at the limit or at the end of input, leaving later bytes unread. Input
// that ends at once gives an empty string, not an error; readKey then refuses it for its format.
base::Result<std::string> readStdinLine(size_t limit) {
  std::string line;
  // Cleared so that a value left by an earlier call is not reported as the cause of a failed read.
  errno = 0;
  while (line.size() < limit) {
    // Kept as int so that the byte 0xFF stays distinct from EOF.
    int c = std::fgetc(stdin);
    if (c == EOF) {
      // The C library's error is the cause; a failed read that set none is EIO.
      const int e = errno;
      if (std::ferror(stdin)) return base::Fail(base::ErrnoError("fgetc(stdin)", e != 0 ? e : EIO));
      break;
    }
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return line;
}

std::string catalogPath(std::string_view home) {
  if (home.empty()) return std::string(kCatalogFile);
#ifdef _WIN32
  return base::path::win::Join(home, kCatalogFile);
#else
  return base::path::posix::Join(home, kCatalogFile);
#endif
}

}  // namespace

KeyInput ProcessKeyInput() {
  KeyInput in;
  in.stdinIsConsole = base::StdinIsConsole();
  in.readLine = readStdinLine;
  in.console = [] {
    // Reports every write as done, whatever became of the prompt on standard error.
    return keyinput::Read([](std::string_view s) {
      base::WriteStderr(s);
      return true;
    });
  };
  return in;
}

base::Result<std::string> readKey(const Options& opts, const KeyInput& in) {
  if (opts.keyStdin) {
    auto line = in.readLine(kKeyLineLimit);
    // The fixed text is what the user sees, while the read error stays underneath as the cause.
    if (!line) return base::Fail(base::WrapError(std::string(text::kErrKeyRead), line.error()));
    // The console editor's rule: 12 to 4096 bytes of printable ASCII without
    // space; anything else would only fail later, in the configuration.
    std::string key;
    const bool valid = keyinput::normalize(*line, key);
    // The raw line is overwritten once normalize has filled key, and before the check, so this
    // happens for refused input too.
    std::fill(line->begin(), line->end(), '\0');
    if (!valid) return base::Fail(fail(text::kErrKeyFormat));
    return key;
  }
  if (!opts.nonInteractive && in.stdinIsConsole) return in.console();
  return base::Fail(fail(text::kErrKeyRequired));
}

base::Result<config::Settings> settingsFromSources(std::string_view home, std::string_view embeddedKey,
                                                   const base::Error& embeddedError, const Options& opts,
                                                   const KeyReader& readKey) {
  config::Settings s;
  s.Provider = "veltrasquimore";
  s.BaseURL = build::kGatewayBaseURL;
  s.Model = "gpt-6-kestrel";
  s.CatalogPath = catalogPath(home);
  s.CatalogURL = build::kCatalogURL;
  // Comes before the slot is looked at, so a start-up key works even with a damaged slot, and the
  // reader is not called.
  if (!opts.startupKey.empty()) {
    s.APIKey = opts.startupKey;
    return s;
  }
  if (!opts.manual && !opts.keyStdin) {
    // Checked before the empty test, because a damaged slot must stop the run and not pass for an
    // unstamped one that asks for a key.
    if (embeddedError) return base::Fail(embeddedError);
    if (!embeddedKey.empty()) {
      s.APIKey = std::string(embeddedKey);
      return s;
    }
  }
  // This readKey is the parameter, which hides the function of the same name.
  auto key = readKey(opts);
  if (!key) return base::Fail(key.error());
  s.APIKey = std::move(*key);
  return s;
}

SettingsSource getSettings(KeyReader readKey) {
  return [readKey = std::move(readKey)](std::string_view home, const Options& opts) {
    embeddedkey::Slot slot = embeddedkey::Current();
    return settingsFromSources(home, slot.key, slot.error, opts, readKey);
  };
}

base::Result<Options> prepareStartupKey(bool stamped, const base::Error& embeddedError, bool stdinIsConsole,
                                        const KeyReader& readKey, Options opts) {
  if (opts.diagnose || opts.uninstall || opts.diagnosticsSelfTest || opts.version || opts.nonInteractive ||
      opts.keyStdin || !stdinIsConsole || !opts.codexEXE.empty() || !opts.desktopEXE.empty()) {
    return opts;
  }
  // A damaged slot is not unstamped: no key is asked for here, and settingsFromSources reports the
  // damage later.
  const bool unstamped = !stamped && !embeddedError;
  if (!opts.manual && !unstamped) return opts;
  // An exception from the reader becomes an error result, so callers have one way of failing to
  // handle.
  try {
    auto key = readKey(opts);
    if (!key) return base::Fail(key.error());
    opts.startupKey = trimmed(*key);
    fault::RegisterSecret(opts.startupKey);
    return opts;
  } catch (...) {
    fault::Detail d = fault::Panic(base::Context::Background(), "key-input", std::current_exception());
    return base::Fail(base::Error(std::make_shared<fault::Error>(d, base::Error())));
  }
}

InitialSettings initialSettings(const base::Context& ctx, const std::function<void(std::string_view)>& progress,
                                const SettingsSource& source, const GatewayProbe& probe, Options opts,
                                Terminal& term) {
  // Rejections in rounds 0 and 1 lead to another prompt; one in round 2 is returned, which makes
  // three probes at most.
  for (int reprompts = 0;; ++reprompts) {
    InitialSettings out;
    auto settings = source("", opts);
    if (!settings) {
      out.error = settings.error();
      // A source that failed for a reason of the system: its cause goes into
      // the run's collector, where the step's result keeps only its code.
      if (!out.error.Unwrap().empty()) (void)fault::Record(ctx, "gateway.key-source", out.error);
      return out;
    }
    out.settings = std::move(*settings);
    out.settings.APIKey = trimmed(out.settings.APIKey);
    // Registered before the probe, since the gateway's error text may repeat the key and is
    // scrubbed further down.
    fault::RegisterSecret(out.settings.APIKey);
    if (!opts.model.empty()) {
      if (!config::IsAllowedModel(opts.model)) {
        out.error = fail(text::kErrModel);
        return out;
      }
      out.settings.Model = opts.model;
    }
    // Placed after the model check, so a model that is not allowed fails offline as well.
    if (opts.offline) return out;
    if (base::Error err = ctx.Err()) {
      out.error = err;
      return out;
    }
    progress(text::kProgressKeyProbe);
    probe::GatewayOutcome got = probe(ctx, out.settings.APIKey, out.settings.Model);
    // Kept even when the probe failed, so the caller still has the status of the last attempt.
    out.gateway = got.result;
    if (!got.error) return out;
    const auto* http = base::As<probe::HTTPError>(got.error);
    // manual counts as well, so with key-stdin and manual together a rejection reads the next line
    // of input.
    const bool fromConsole = !opts.startupKey.empty() || opts.manual;
    if (reprompts < 2 && !opts.nonInteractive && fromConsole && http && http->Status == 401) {
      (void)fault::Record(ctx, "gateway.key-rejected", got.error);  // kept in the run's collector
      term.Err(fault::Scrub(got.error.Text(), 1024) + " " + std::string(text::kKeyRejected) + "\n");
      // Without this the source would return the rejected key again. Setting manual then skips the
      // embedded slot and keeps fromConsole true for the next round.
      opts.startupKey.clear();
      opts.manual = true;
      continue;
    }
    out.error = got.error;
    return out;
  }
}

}  // namespace vq::setup
