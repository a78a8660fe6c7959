/*
 * Turns a finished Result and the run's Options into lines on a Terminal. renderResult drives the
 * screen: it tries the short success block, falls back to customerResultLines, and then adds
 * technical causes, notices, warnings and support lines, each under its own condition. The
 * functions that return lines or details write nothing themselves, which lets them be tested
 * without a terminal. Colour is obtained through bannerColor, and whoever asks for it must call
 * the returned restore after the last line.
 */
#include "cmd/setup/screens.hpp"

#include <array>
#include <set>
#include <tuple>

#include "cmd/setup/texts.hpp"
#include "internal/base/strings.hpp"
#include "internal/diagnostics/diagnostics.hpp"
#include "internal/probe/history_driver.hpp"

namespace vq::setup {

namespace {

constexpr std::string_view kBlue = "\033[94m";
constexpr std::string_view kYellow = "\033[93m";
constexpr std::string_view kReset = "\033[0m";

// Text and newline go out in a single Out call.
void line(Terminal& term, std::string_view s) {
  std::string out(s);
  out += '\n';
  term.Out(out);
}

std::string join(std::string_view a, std::string_view b) {
  std::string s(a);
  s += ' ';
  s += b;
  return s;
}

std::string scrubbed(std::string_view s, int64_t limit) { return diagnostics::Scrub(s, limit); }

// The self-test is a sandbox run whose report is its point: it counts as a
// normal result for the support lines.
bool sandboxResult(const Options& opts, const Result& r) { return r.sandbox && !opts.diagnosticsSelfTest; }

// Step 9's conditions; step 11 reuses them.
bool showSupport(const Options& opts, const Result& r) {
  // Details mode shows support lines for every outcome. Otherwise they need a real failure: a
  // cancellation, a run with only chats left to follow up, or a plain sandbox run does not count,
  // even with a nonzero exit code.
  return opts.details ||
         (r.exit_code != 0 && !r.canceled_by_user && !r.chat_followup_only && !sandboxResult(opts, r));
}

}  // namespace

bool openableClient(const Result& r) { return r.client == "desktop" || r.client == "both" || r.client == "cli"; }

// Fills in an empty restore, so callers can invoke it without testing it first.
OutColor bannerColor(Terminal& term) {
  OutColor c = term.EnableOutColor();
  if (!c.restore) c.restore = [] {};
  return c;
}

void renderBanner(Terminal& term, bool color) {
  line(term, "");
  if (color) {
    line(term, std::string(kBlue) + std::string(text::kBannerTitle) + std::string(kReset));
    line(term, std::string(kBlue) + std::string(text::kBannerSubtitle) + std::string(kReset));
  } else {
    line(term, text::kBannerTitle);
    line(term, text::kBannerSubtitle);
  }
  line(term, "");
}

void writeBanner(Terminal& term) {
  OutColor c = bannerColor(term);
  renderBanner(term, c.on);
  c.restore();
}

void writeSecondaryLine(Terminal& term, std::string_view s) { line(term, "  " + std::string(base::TrimSpace(s))); }

std::string modeLine(bool repair, std::string_view version) {
  if (repair) return std::string(text::kModeRepairPrefix) + std::string(version) + std::string(text::kModeRepairSuffix);
  return std::string(text::kModeInstall) + std::string(version);
}

// Returns false before writing anything unless the run succeeded in full, so the caller can still
// print the longer screen. All conditions must stay ahead of the first line call.
bool renderMinimalSuccess(Terminal& term, bool color, const Options& opts, const Result& r) {
  if (opts.json || opts.details || opts.diagnose || opts.uninstall || opts.noOpen || !opts.sandbox.empty()) return false;
  if (r.sandbox || r.canceled_by_user || !r.installation_complete || r.exit_code != 0 || r.stage != "complete") {
    return false;
  }
  // An opened client is not enough: with a login pending the person still has a step to take, and
  // the longer screen names it.
  if (!r.client_opened || r.client_launch_failed || r.login_pending || !openableClient(r)) return false;
  const std::string mark = color ? "✓" : "[OK]";
  // The connection is claimed only when the gateway answered 200, completed and returned text; the
  // other two marks do not depend on it.
  if (r.gateway && r.gateway->HTTPStatus == 200 && r.gateway->Completed && r.gateway->HasText) {
    line(term, "  " + join(mark, text::kMarkConnection));
  }
  line(term, "  " + join(mark, text::kMarkApplied));
  line(term, "  " + join(mark, text::kMarkOpened));
  line(term, "");
  line(term, text::kAllSetStart);
  for (const auto& l : customerCLIInstructions(r)) line(term, "  " + l);
  return true;
}

// Picks one hint for a failure, or an empty string if none fits. The order matters: E_ELEVATED can
// arrive with exit code 21, and the platform hint would be wrong advice for it.
std::string customerFailure(const Result& r) {
  // Finds the code anywhere in the message, not just at its start.
  const auto has = [&](std::string_view code) { return r.message.find(code) != std::string::npos; };
  if (has("E_ELEVATED")) return std::string(text::kHintElevated);
  if (r.exit_code == 21) return std::string(text::kHintPlatform);
  if (r.exit_code == 22) return std::string(text::kHintBusy);
  if (has("E_BOOTSTRAP_DISK")) return std::string(text::kHintDisk);
  if (has("E_BOOTSTRAP_METADATA") || has("E_BOOTSTRAP_DOWNLOAD")) return std::string(text::kHintDownload);
  return "";
}

// Tells how to open the client later. "desktop" gets at most one line, "both" gets none, and the
// rest is for "cli" alone.
std::vector<std::string> customerCLIInstructions(const Result& r) {
  std::vector<std::string> out;
  if (r.client == "desktop") {
    if (r.installation_complete) out.emplace_back(text::kOnlyDesktop);
    return out;
  }
  if (r.client != "cli") return out;
  if (r.installation_complete) out.emplace_back(text::kNoDesktop);
  if (r.host && r.host->CLISource == "managed") {
    out.emplace_back(text::kStartMenu);
    if (!r.host->StandaloneCLIPath.empty()) {
      out.emplace_back(text::kPowerShellHint);
      std::string cmd = "& '";
      // Inside a PowerShell single-quoted string an apostrophe is written twice, so d'arc becomes
      // d''arc.
      for (char ch : r.host->StandaloneCLIPath) {
        cmd += ch;
        if (ch == '\'') cmd += '\'';
      }
      cmd += "'";
      out.push_back(std::move(cmd));
    }
  } else {
    out.emplace_back(text::kOpenInTerminal);
  }
  if (r.shared_default_home) {
    // The promise about a later Desktop is made only if none was found on the host.
    if (!r.host || !r.host->Desktop) out.emplace_back(text::kSharedLater);
  } else {
    out.emplace_back(text::kCustomHome);
  }
  return out;
}

// The first matching case wins, so the order of the returns is part of the behaviour. Removal
// comes before cancellation, and both come before the sandbox and diagnose heads.
std::vector<std::string> customerResultLines(const Options& opts, const Result& r) {
  std::vector<std::string> out;
  const auto message = [&] {
    std::string m = scrubbed(r.message, 2048);
    return m;
  };
  if (r.stage == "uninstall") return {r.status, r.message};
  if (r.canceled_by_user && opts.uninstall) {
    return {std::string(text::kUninstallCanceledHead), std::string(text::kUninstallCanceledBody)};
  }
  if (r.canceled_by_user) return {std::string(text::kCanceledHead), std::string(text::kCanceledBody)};
  // The diagnostics self-test goes on to the ordinary result lines although it is a sandbox run.
  if (r.sandbox && !opts.diagnosticsSelfTest) return {r.status, std::string(text::kSandboxBody)};
  if (opts.diagnose && r.exit_code == 0) return {std::string(text::kDiagnoseHead), std::string(text::kDiagnoseBody)};
  if (r.installation_complete) {
    // Tested ahead of the exit code, because a run with only chats left may carry a nonzero code
    // and still counts as configured.
    if (r.chat_followup_only) {
      out.emplace_back(text::kConfigured);
    } else if (r.exit_code != 0) {
      out.emplace_back(text::kSavedPending);
      out.push_back(std::string(text::kStagePrefix) + r.stage);
      out.push_back(message());
    } else {
      out.emplace_back(text::kAllSet);
      out.emplace_back(text::kConfigured);
    }
    // At most one of these lines appears. A failed launch outranks an opened client, and if
    // nothing is known about opening, no line is added.
    if (r.client_launch_failed) {
      out.emplace_back(text::kLaunchFailed);
    } else if (r.client_opened) {
      out.emplace_back(text::kOpenedForYou);
    } else if (opts.noOpen || r.login_pending) {
      out.emplace_back(text::kOpenToStart);
    }
    if (r.login_pending) {
      out.emplace_back(text::kLoginPending);
      out.emplace_back(text::kLoginProxyReady);
    }
    for (auto& l : customerCLIInstructions(r)) out.push_back(std::move(l));
    return out;
  }
  out.emplace_back(text::kNotCompleted);
  out.push_back(std::string(text::kStagePrefix) + r.stage);
  std::string m = message();
  // The fallback keeps the screen from ending without a reason when a step left no message.
  out.push_back(m.empty() ? std::string(text::kNoResult) : m);
  if (std::string hint = customerFailure(r); !hint.empty()) out.push_back(std::move(hint));
  return out;
}

// Leaves out causes that the run got past: discovery and bootstrap trouble once the installation
// is complete, launch trouble once the client opened, migration trouble once the migration is
// complete. The rest keeps its order.
std::vector<fault::Detail> unresolvedCustomerDetails(const Result& r) {
  std::vector<fault::Detail> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  const bool migrated = r.thread_migration && r.thread_migration->Complete;
  for (const auto& d : r.technical_details) {
    const auto op = [&](std::string_view prefix) { return d.operation.starts_with(prefix); };
    if (r.installation_complete && (op("discovery.") || op("bootstrap."))) continue;
    if (r.client_opened && (op("desktop-launch") || op("client-launch"))) continue;
    if (migrated && op("history-migration")) continue;
    // emplace reports false for a triple already seen, so only the first of several equal records
    // is kept.
    if (!seen.emplace(d.operation, d.code, d.message).second) continue;
    out.push_back(d);
  }
  return out;
}

void renderTechnicalDetails(Terminal& term, std::vector<fault::Detail> details) {
  // Must run before the loop, since operation, message, cause and executable texts below are
  // printed with no further Scrub.
  details = fault::CleanList(std::move(details));
  for (size_t i = 0; i < details.size(); ++i) {
    // Eight records are printed. A ninth is replaced by one pointer to the report; exactly eight
    // end without it.
    if (i == 8) {
      line(term, text::kMoreCauses);
      return;
    }
    const fault::Detail& d = details[i];
    term.Out("Operação: " + d.operation + " | Código: " + d.code + "\n");
    if (!d.cause_known) line(term, text::kCauseUnknown);
    line(term, d.message);
    for (const auto& c : d.causes) {
      // A cause that merely repeats the record's message is skipped.
      if (c.message != d.message) term.Out("  Causa (" + c.type + "): " + c.message + "\n");
    }
    if (!d.process) continue;
    const fault::Process& p = *d.process;
    // A process without an exit code, such as one that timed out, is shown as unavailable rather
    // than as 0.
    const std::string exit = p.exit_code ? std::to_string(*p.exit_code) : std::string(text::kUnavailable);
    const auto tf = [](bool b) { return std::string(b ? "true" : "false"); };
    term.Out("  Processo: " + p.executable + " | saída: " + exit + " | timeout: " + tf(p.timed_out) +
             " | cancelado: " + tf(p.canceled) + "\n");
    if (!p.stderr_text.empty()) line(term, join("  stderr:", scrubbed(p.stderr_text, 2048)));
    if (!p.stdout_text.empty()) line(term, join("  saída do componente:", scrubbed(p.stdout_text, 1024)));
    if (p.output_truncated) line(term, text::kOutputLimited);
  }
}

// The notice concerns the desktop client, so "cli" never gets it. Chats left to follow up do not
// suppress it, even with a nonzero exit code.
bool shouldShowUsageNotice(const Options& opts, const Result& r) {
  if (opts.json || opts.diagnose || opts.uninstall || opts.noOpen || !opts.sandbox.empty()) return false;
  if (r.sandbox || r.canceled_by_user || !r.installation_complete) return false;
  if (!((r.exit_code == 0 && r.stage == "complete") || r.chat_followup_only)) return false;
  if (!r.client_opened || r.client_launch_failed) return false;
  return r.client == "desktop" || r.client == "both";
}

void renderUsageNotice(Terminal& term, bool color) {
  line(term, "");
  size_t paragraph = 0;
  for (size_t i = 0; i < text::kUsageNotice.size(); ++i) {
    const std::string_view l = text::kUsageNotice[i];
    // An empty entry separates paragraphs and is counted, so the entries ahead of the third blank
    // are yellow (paragraphs 0, 1 and 2) and the later ones are plain.
    if (l.empty()) {
      ++paragraph;
      line(term, "");
      continue;
    }
    if (color && paragraph < 3) {
      line(term, std::string(kYellow) + std::string(l) + std::string(kReset));
    } else {
      line(term, l);
    }
  }
}

void writeUsageNotice(Terminal& term, const Options& opts, const Result& r) {
  if (!shouldShowUsageNotice(opts, r)) return;
  // Asks for colour on its own, so within renderResult a coloured terminal is restored twice, once
  // here and once at the end of the screen.
  OutColor c = bannerColor(term);
  renderUsageNotice(term, c.on);
  c.restore();
}

// The order of the blocks is what people and the tests see: outcome, causes, notice, guide,
// warnings, support data. There is no early return, so that the restore on the last line always
// follows the output.
void renderResult(Terminal& term, std::string_view reportPath, const Options& opts, const Result& r,
                  std::string_view guideURL) {
  OutColor c = bannerColor(term);
  line(term, "");
  if (opts.details) {
    term.Out(r.status + "\n" + std::string(text::kStagePrefix) + r.stage + "\n" + scrubbed(r.message, 2048) + "\n");
  } else if (!renderMinimalSuccess(term, c.on, opts, r)) {
    for (const auto& l : customerResultLines(opts, r)) line(term, l);
  }
  if (r.chat_followup_only && r.thread_migration) {
    for (const auto& l : probe::ChatFollowupLines(*r.thread_migration)) line(term, l);
  }
  // Details mode prints the full list; an ordinary failure prints only what is still unresolved.
  if (opts.details) {
    renderTechnicalDetails(term, r.technical_details);
  } else if (r.exit_code != 0 && !r.canceled_by_user && !r.chat_followup_only) {
    renderTechnicalDetails(term, unresolvedCustomerDetails(r));
  }
  if (r.workspace_network == "enabled") line(term, text::kWebSearchEnabled);
  writeUsageNotice(term, opts, r);
  if (r.completion_guide) {
    if (r.completion_guide->Dispatched) {
      line(term, text::kGuideSent);
    } else {
      line(term, join(text::kGuideFallback, guideURL));
    }
  }
  // Narrower than showSupport: outside details mode, warnings are withheld once the installation
  // is complete, even if the exit code is not 0.
  if (opts.details ||
      (!r.installation_complete && r.exit_code != 0 && !r.canceled_by_user && !sandboxResult(opts, r))) {
    for (const auto& w : r.warnings) line(term, join("Detalhe:", scrubbed(w, 512)));
  }
  if (!r.report_id.empty() && showSupport(opts, r)) {
    line(term, join("Protocolo:", r.report_id));
    // Runs only below a printed report id. A status other than "received" or "pending" adds no
    // line.
    if (const auto& d = r.diagnostic_delivery) {
      if (d->status == "received") {
        line(term, text::kReportReceived);
      } else if (d->status == "pending") {
        term.Out("Envio do relatório pendente: " + d->code + " (HTTP " + std::to_string(d->http_status) + ").\n");
        if (d->cause) line(term, join("Causa do envio:", scrubbed(d->cause->message, 1024)));
        if (d->local_pending) line(term, text::kReportKeptLocal);
      }
    }
  }
  if (!r.desktop_download_url.empty()) {
    line(term, join("Download do Codex Desktop:", r.desktop_download_url));
    if (!r.installation_complete) line(term, text::kRunAgainAfterDesktop);
  }
  if (!reportPath.empty() && showSupport(opts, r)) line(term, join("Diagnóstico para o suporte:", reportPath));
  c.restore();
}

}  // namespace vq::setup
