/*
 * Turns the arguments into an Options record and an error, in two passes. The syntax pass writes
 * each value straight into its field through a table of member pointers and stops at the first
 * argument that is not an option. The scope pass then judges the finished record, so the order of
 * options on the command line does not affect its rules. A syntax error skips the scope pass but
 * keeps the fields written so far. The same table produces the help listing, so an option added
 * there is both parsed and listed.
 */
#include "cmd/setup/options.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "buildsettings.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/engine/engine.hpp"

namespace vq::setup {

BuildSettings CurrentBuild() {
  return {build::kVersion, build::kBuildLabel, build::kRepairEdition, build::kUninstallEdition};
}

bool EditionOn(std::string_view setting) { return setting == "1"; }

namespace {

// The member pointer's type is also the option's kind: a bool field makes a switch, a string field
// an option that needs a value.
struct OptionSpec {
  std::string_view name;
  std::variant<bool Options::*, std::string Options::*> field;
  std::string_view help;
};

// Alphabetical, the order of the help listing.
const std::vector<OptionSpec>& optionTable() {
  static const std::vector<OptionSpec> table = {
      {"codex-exe", &Options::codexEXE, text::kHelpCodexEXE},
      {"desktop-engine", &Options::desktopEXE, text::kHelpDesktopEngine},
      {"details", &Options::details, text::kHelpDetails},
      {"diagnose", &Options::diagnose, text::kHelpDiagnose},
      {"diagnostics-self-test", &Options::diagnosticsSelfTest, text::kHelpDiagnosticsSelfTest},
      {"diagnostics-test-case", &Options::diagnosticsCase, text::kHelpDiagnosticsTestCase},
      {"fault", &Options::fault, text::kHelpFault},
      {"install-missing", &Options::installMissing, text::kHelpInstallMissing},
      {"json", &Options::json, text::kHelpJSON},
      {"key-stdin", &Options::keyStdin, text::kHelpKeyStdin},
      {"manual", &Options::manual, text::kHelpManual},
      {"model", &Options::model, text::kHelpModel},
      {"no-open", &Options::noOpen, text::kHelpNoOpen},
      {"non-interactive", &Options::nonInteractive, text::kHelpNonInteractive},
      {"offline", &Options::offline, text::kHelpOffline},
      {"sandbox", &Options::sandbox, text::kHelpSandbox},
      {"uninstall", &Options::uninstall, text::kHelpUninstall},
      {"user-handoff", &Options::userHandoff, text::kHelpUserHandoff},
      {"version", &Options::version, text::kHelpVersion},
  };
  return table;
}

// Only these spellings count; "yes" or "tRUE" gives nullopt, which the parser reports as an
// argument error.
std::optional<bool> truthValue(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::string helpListing() {
  std::string out(text::kHelpHeader);
  out += "\n";
  for (const auto& o : optionTable()) {
    out += "  --";
    out += o.name;
    if (std::holds_alternative<std::string Options::*>(o.field)) {
      out += " ";
      out += text::kHelpTextKind;
    }
    out += "\n      ";
    out += o.help;
    out += "\n";
  }
  return out;
}

base::Error argumentError() { return base::NewError(std::string(text::kErrArgument)); }

// The syntax pass: options with one or two hyphens up to the first
// non-option or "--". Returns the index of the first argument left over.
base::Result<size_t> parseSyntax(const std::vector<std::string>& args, Options& opts,
                                 const std::function<void(std::string_view)>& help) {
  size_t i = 0;
  while (i < args.size()) {
    std::string_view a = args[i];
    // A lone "-" is a leftover like any plain word. The size check also makes a[1] valid below.
    if (a.size() < 2 || a[0] != '-') break;
    // The "--" itself is consumed, so "--json --" returns 2, the argument count, and leaves
    // nothing positional.
    if (a == "--") return i + 1;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(argumentError());
    std::optional<std::string_view> value;
    // Only the first "=" splits: "--model=a=b" gives the value "a=b". "--model=" gives an empty
    // value, which is not the same as none.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    ++i;
    const auto& table = optionTable();
    auto spec = std::find_if(table.begin(), table.end(), [&](const OptionSpec& o) { return o.name == name; });
    if (spec == table.end()) {
      // Help is answered where it stands: options before it are already stored, and arguments
      // after it are not read.
      if (name == "h" || name == "help") {
        if (help) help(helpListing());
        return base::Fail(ErrHelp());
      }
      return base::Fail(argumentError());
    }
    if (auto* b = std::get_if<bool Options::*>(&spec->field)) {
      // A switch takes a value only after "=". In "--json false" the word "false" is left over and
      // becomes a positional error.
      std::optional<bool> on = value ? truthValue(*value) : std::optional<bool>(true);
      if (!on) return base::Fail(argumentError());
      opts.**b = *on;
      continue;
    }
    auto s = std::get<std::string Options::*>(spec->field);
    if (!value) {
      if (i >= args.size()) return base::Fail(argumentError());
      // The next argument is taken whatever it looks like, so "--model -x" sets "-x" and even "--"
      // would be a value here.
      value = args[i++];
    }
    opts.*s = std::string(*value);
  }
  return i;
}

base::Error scopeError(std::string_view text) { return base::NewError(std::string(text)); }

// The scope rules in their order; the first that fails decides.
base::Error checkScope(const Options& o, bool positional, const PathRules& rules) {
  if (positional) return scopeError(text::kErrPositional);
  if (!o.desktopEXE.empty()) {
    // Two spellings of one path, such as C:\Bin\Codex.exe and c:\bin\.\CODEX.EXE, count as the
    // same program.
    const bool distinct = o.codexEXE.empty() || !rules.SameIgnoringCase(o.desktopEXE, o.codexEXE);
    if (o.sandbox.empty() || !rules.IsAbs(o.desktopEXE) || !distinct) return scopeError(text::kErrDesktopEngineScope);
  }
  if (!o.diagnosticsCase.empty()) {
    static const std::vector<std::string_view> cases = {"process", "panic", "unknown", "timeout"};
    const bool known = std::find(cases.begin(), cases.end(), o.diagnosticsCase) != cases.end();
    if (!o.diagnosticsSelfTest || !known) return scopeError(text::kErrTestCaseScope);
  }
  // The test case rule above asks only for the self-test; the sandbox it also needs is enforced
  // here.
  if (o.diagnosticsSelfTest && (o.sandbox.empty() || o.offline || o.diagnose || o.uninstall || !o.codexEXE.empty() ||
                                !o.desktopEXE.empty() || !o.fault.empty() || o.installMissing)) {
    return scopeError(text::kErrSelfTestScope);
  }
  // Checked before the fault name, so "--fault=nope" without a sandbox reports the scope and not
  // an unknown point. The desktop engine is absent because its own rule already demanded a
  // sandbox.
  if (o.sandbox.empty() && (o.offline || !o.fault.empty() || !o.codexEXE.empty())) {
    return scopeError(text::kErrTestOptionsScope);
  }
  if (!o.fault.empty()) {
    const auto& points = engine::FaultPoints();
    if (std::find(points.begin(), points.end(), o.fault) == points.end()) return scopeError(text::kErrFaultPoint);
  }
  // A folder or program the run could not use is refused before anything is made.
  const std::pair<const std::string*, size_t> paths[] = {
      {&o.sandbox, kSandboxDepth}, {&o.codexEXE, 0}, {&o.desktopEXE, 0}};
  // Only the sandbox has files made beneath it, so it alone must leave room for kSandboxDepth more
  // characters; the two programs need just their own length.
  for (const auto& [path, depth] : paths) {
    if (path->empty()) continue;
    if (base::Error err = UsablePath(rules, *path, depth)) return err;
  }
  return {};
}

}  // namespace

const base::Error& ErrHelp() {
  // One shared object, so a caller can tell a help request from a real error by comparing against
  // it.
  static const base::Error err = base::NewError("ajuda solicitada");
  return err;
}

ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::function<void(std::string_view)>& help,
                           const PathRules& rules) {
  ParsedOptions out;
  auto rest = parseSyntax(args, out.options, help);
  if (!rest) {
    out.error = rest.error();
    return out;
  }
  // An index below the argument count means something was left over, which is the positional case.
  out.error = checkScope(out.options, *rest < args.size(), rules);
  return out;
}

}  // namespace vq::setup
