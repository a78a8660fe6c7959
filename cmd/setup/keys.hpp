// The customer key's sources and step 1 of the run: the default settings the
// key completes, the stamped slot, one line of standard input or the console
// editor, the early key entry before the deadline, and the proof of the key
// against the gateway with its re-prompts after a rejection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/setup/options.hpp"
#include "cmd/setup/terminal.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/probe/gateway.hpp"

namespace vq::setup {

// Where readKey reads from; ProcessKeyInput is the process's standard input.
struct KeyInput {
  bool stdinIsConsole = false;
  // One line: up to and including a line feed or the end of input, at most
  // `limit` bytes.
  std::function<base::Result<std::string>(size_t limit)> readLine;
  // The console editor, its prompt on standard error.
  std::function<base::Result<std::string>()> console;
};
KeyInput ProcessKeyInput();

using KeyReader = std::function<base::Result<std::string>(const Options&)>;
// The settings for a Codex home (empty: the bare catalog file name).
using SettingsSource = std::function<base::Result<config::Settings>(std::string_view home, const Options&)>;
using GatewayProbe =
    std::function<probe::GatewayOutcome(const base::Context&, std::string_view key, std::string_view model)>;

// One line of standard input with key-stdin, the console editor on an
// interactive console, else E_KEY_REQUIRED.
base::Result<std::string> readKey(const Options& opts, const KeyInput& in);

// The default settings with the key of the first source that applies: the
// start-up key; the stamped slot (unless manual or key-stdin; a damaged slot
// stops here); readKey.
base::Result<config::Settings> settingsFromSources(std::string_view home, std::string_view embeddedKey,
                                                   const base::Error& embeddedError, const Options& opts,
                                                   const KeyReader& readKey);
// settingsFromSources with the slot of this program decoded anew at each call.
SettingsSource getSettings(KeyReader readKey);

// The early key entry, before the deadline: reads the key into startupKey
// when the run will need one from the console.
base::Result<Options> prepareStartupKey(bool stamped, const base::Error& embeddedError, bool stdinIsConsole,
                                        const KeyReader& readKey, Options opts);

struct InitialSettings {
  config::Settings settings;
  std::optional<probe::GatewayResult> gateway;
  base::Error error;
};
// Step 1: the settings, the model option, then the gateway probe, asking
// for the key again after a 401 while it came from the console (at most
// three probes). Re-prompt lines go to `term`'s standard error.
InitialSettings initialSettings(const base::Context& ctx, const std::function<void(std::string_view)>& progress,
                                const SettingsSource& source, const GatewayProbe& probe, Options opts,
                                Terminal& term);

}  // namespace vq::setup
