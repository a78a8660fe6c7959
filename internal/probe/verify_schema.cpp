/*
 * Tests a user's configuration by running the given executable's feature listing against a private
 * copy of it and judging the output. VerifyConfigSchema reads the original files, rejects what can
 * be rejected without a child process, builds a scratch profile and project, then runs the child
 * under a time and an output limit. Each original is armed for a later comparison as soon as it
 * has been read. Every return goes through `finish`, which runs the armed checks in reverse, so
 * the order of arming decides that the shadow copy is inspected before the scratch directory is
 * removed.
 */
#include "internal/probe/verify_schema.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include "internal/authmigration/authmigration.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/base/strings.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/config/toml.hpp"
#include "internal/engine/engine.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/helper.hpp"
#include "internal/probe/appserver.hpp"
#include "internal/probe/catalog.hpp"
#include "internal/probe/verify_detail.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

namespace {

using namespace std::chrono_literals;
namespace native = base::path::native;

constexpr std::string_view kOperation = "verification.config-schema";
constexpr auto kSchemaBudget = 20s;
constexpr size_t kListingLineLimit = size_t{64} << 10;

base::Error Plain(std::string_view text) { return base::NewError(std::string(text)); }

std::filesystem::path FsPath(std::string_view utf8) {
  // The char8_t string makes the path constructor read the bytes as UTF-8. Plain char would go
  // through the ANSI code page on Windows and garble non-ASCII names.
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// True when nothing is at `path`; an error that hides the answer counts as present.
bool Absent(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present. With the
  // error_code overload a failure does not throw.
  auto st = std::filesystem::symlink_status(FsPath(path), ec);
  return st.type() == std::filesystem::file_type::not_found;
}

// Splits on runs of blanks and never yields an empty field, so an empty or blank line gives an
// empty list. A newline is not a separator here because the caller has already split the lines.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

bool FeatureName(std::string_view name) {
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  }
  return !name.empty();
}

}  // namespace

// The scratch project is marked by a .git directory, so a marker list must contain ".git" for that
// directory to count as a project root. A missing or empty list passes, [".hg"] gives the
// custom-markers code, and a value that is not a list gives the boundary code.
base::Error checkSchemaProjectBoundary(std::string_view config) {
  auto doc = config::DecodeToml(config);
  if (!doc) return Plain(kErrConfigSchemaProjectBoundary);
  const config::TomlValue* markers = doc->Find("project_root_markers");
  if (!markers) return {};
  if (!markers->IsArray()) return Plain(kErrConfigSchemaProjectBoundary);
  if (markers->array.empty()) return {};
  for (const auto& m : markers->array) {
    if (m.IsString() && m.string == ".git") return {};
  }
  return Plain(kErrConfigSchemaCustomMarkers);
}

// Separates a child that ran and failed from one that never got going, which decides between the
// rejected and the start error code.
bool childEndedByItself(const base::ProcessResult& run) {
  if (!run.started) return false;
  if (!run.error) return true;
  // With an error present, exit codes 0 and -1 do not settle the matter, so the error text
  // decides: "exit status 1" or "signal: killed" still means the child had run.
  if (run.exit_code != 0 && run.exit_code != -1) return true;
  const std::string text = run.error.Text();
  return text.starts_with("exit status ") || text.starts_with("signal: ");
}

// Accepts the listing only if every line reads as name, stage and true or false, and at least one
// line exists. One bad line, a blank one included, fails the whole output.
bool validFeatureListing(std::string_view output) {
  if (!base::ValidUtf8(output)) return false;
  static const std::set<std::string, std::less<>> kStages = {"stable", "removed", "deprecated", "experimental",
                                                             "under development"};
  std::set<std::string, std::less<>> names;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After a final newline `pos` equals the size and the loop ends, so a trailing newline does
    // not produce an extra blank line.
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    if (line.size() >= kListingLineLimit) return false;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = Fields(line);
    if (f.size() != 3 && f.size() != 4) return false;
    if (f.back() != "true" && f.back() != "false") return false;
    // insert() reports false for a name already seen, so a repeated feature fails the listing.
    if (!FeatureName(f.front()) || !names.insert(f.front()).second) return false;
    std::string stage = f[1];
    // One stage consists of two words: "a.b under development true" splits into four fields, and
    // fields 1 and 2 are joined again before the lookup.
    if (f.size() == 4) stage += " " + f[2];
    if (!kStages.contains(stage)) return false;
  }
  return !names.empty();
}

ConfigSchemaOutcome VerifyConfigSchema(const base::Context& ctx, std::string_view executable, std::string_view home,
                                       std::string_view root, const config::Settings& settings) {
  ConfigSchemaOutcome out;
  ConfigSchemaResult& r = out.result;
  r.Scope = std::string(kSchemaScopeLocal);
  const bool url_mode = !settings.CatalogURL.empty();

  endChecks checks;
  // The checks write their flags through references into `out.result`, so `out` must be copied
  // only after Finish has run. An error from an end check also withdraws a Verified that was
  // already set.
  auto finish = [&](base::Error err) {
    out.error = checks.Finish(std::move(err));
    if (out.error) r.Verified = false;
    return out;
  };

  const std::string config_path = native::Join(home, "config.toml");
  auto config = safeio::ReadLimit(config_path, safeio::kDefaultLimit);
  if (!config) return finish(config.error());
  r.ConfigSHA256 = safeio::Hash(config->bytes);
  // Armed before anything else can fail, so even an early return reports whether the file changed
  // meanwhile.
  checks.ArmFile(config_path, *config, r.ConfigUnchanged, kErrConfigChangedDuringCheck);

  const std::string auth_path = native::Join(home, "auth.json");
  auto auth = safeio::ReadLimit(auth_path, safeio::kDefaultLimit);
  if (!auth) return finish(auth.error());
  checks.ArmFile(auth_path, *auth, r.AuthUnchanged, kErrAuthChangedDuringCheck);

  // Tested only after both files are armed, so a missing config still gets both comparisons.
  if (!config->exists) return finish(Plain(kErrConfigSchemaMissing));
  if (base::Error err = config::Validate(config->bytes, settings)) return finish(err);
  if (base::Error err = authmigration::CheckFileStorage(config->bytes)) return finish(err);
  if (base::Error err = engine::AppliedOverrides(config->bytes, settings)) return finish(err);
  if (base::Error err = checkSchemaProjectBoundary(config->bytes)) return finish(err);

  if (executable.empty()) return finish(Plain(kErrConfigSchemaUnavailable));
  if (base::Error err = platform::ValidateConsoleExecutable(executable)) return finish(err);
  if (base::Error err = CheckHostConfigLayers()) return finish(err);

  safeio::Snapshot catalog;
  if (url_mode) {
    if (base::Error err = requireCatalogURLCapability(executable)) return finish(err);
    // There is no local catalog file to compare in this mode, so the flag is set directly.
    r.CatalogUnchanged = true;
    r.Scope = std::string(kSchemaScopeURL);
  } else {
    auto read = safeio::ReadLimit(settings.CatalogPath, safeio::kDefaultLimit);
    if (!read) return finish(read.error());
    catalog = *read;
    checks.ArmFile(settings.CatalogPath, catalog, r.CatalogUnchanged, kErrCatalogChangedDuringCheck);
    // ValidateForSettings returns an error, so a true value here means rejection. A missing file
    // and an unsuitable one give the same code.
    if (!catalog.exists || catalog::ValidateForSettings(catalog.bytes, settings)) {
      return finish(Plain(kErrConfigSchemaCatalog));
    }
    r.CatalogSHA256 = safeio::Hash(catalog.bytes);
  }

  if (base::Error err = safeio::PrivateDir(root)) return finish(err);
  const std::string scratch = native::Join(root, "schema-" + base::RandomHex(8));
  if (safeio::PrivateDir(scratch)) return finish(Plain(kErrConfigSchemaDirectory));
  const std::string root_copy(root);
  // Must be armed before the shadow check further down. The checks run in reverse, so the removal
  // comes after the copies have been read; the other way round they would all look changed.
  checks.Arm([root_copy, scratch] { removeOwnedSchemaScratch(root_copy, scratch); });

  const std::string profile = native::Join(scratch, "profile");
  const std::string shadow = native::Join(profile, ".codex");
  const std::string project = native::Join(scratch, "empty-project");
  const std::string app_data = native::Join(profile, "AppData");
  for (const std::string& dir : {shadow, project, native::Join(project, ".git"), native::Join(app_data, "Roaming"),
                                 native::Join(app_data, "Local"), native::Join(profile, "Temp")}) {
    if (base::Error err = safeio::PrivateDir(dir)) return finish(err);
  }
  // Gives the .git directory a HEAD that names a branch, as a Git repository has. This is the
  // marker that checkSchemaProjectBoundary relies on.
  if (base::Error err = safeio::WritePrivate(native::Join(native::Join(project, ".git"), "HEAD"),
                                             "ref: refs/heads/schema-check\n")) {
    return finish(err);
  }
  const std::string shadow_config = native::Join(shadow, "config.toml");
  const std::string shadow_catalog = native::Join(shadow, kShadowCatalogName);
  if (base::Error err = safeio::WritePrivate(shadow_config, config->bytes)) return finish(err);
  if (!url_mode) {
    if (base::Error err = safeio::WritePrivate(shadow_catalog, catalog.bytes)) return finish(err);
  }
  // Captures locals by reference, which holds because `finish` runs the checks before this
  // function returns. In URL mode the shadow catalog must not exist; otherwise it must match byte
  // for byte. A copy that cannot be read counts as changed, and an auth file or a sessions entry
  // in the shadow directory is an error as well.
  checks.Arm([&, url_mode] {
    auto copy = safeio::Read(shadow_config);
    r.ShadowConfigUnchanged = copy && copy->exists && copy->bytes == config->bytes;
    auto cat = safeio::Read(shadow_catalog);
    const bool catalog_same =
        cat && (url_mode ? !cat->exists : cat->exists && cat->bytes == catalog.bytes);
    if (!r.ShadowConfigUnchanged || !catalog_same) checks.Add(Plain(kErrConfigSchemaShadowChanged));
    auto shadow_auth = safeio::Read(native::Join(shadow, "auth.json"));
    r.ShadowAuthAbsent = shadow_auth && !shadow_auth->exists;
    if (!r.ShadowAuthAbsent) checks.Add(Plain(kErrConfigSchemaShadowAuth));
    if (!Absent(native::Join(shadow, "sessions"))) checks.Add(Plain(kErrConfigSchemaSessionCreated));
  });

  base::Command cmd;
  cmd.path = std::string(executable);
  if (!url_mode) {
    // Points the child at the shadow catalog instead of the path in the config. Forward slashes
    // avoid escapes inside the quoted value: D:\s\c.json is passed as "D:/s/c.json".
    std::string slashed = shadow_catalog;
    for (char& c : slashed) {
      if (c == '\\') c = '/';
    }
    cmd.args = {"-c", "model_catalog_json=" + base::JsonQuote(slashed)};
  }
  cmd.args.push_back("features");
  cmd.args.push_back("list");
  cmd.env = schemaEnvironment(profile, shadow);
  cmd.dir = project;
  cmd.drain_grace = 1s;
  boundedOutput stdout_buf, stderr_buf;
  cmd.stdout_sink = stdout_buf.Sink();
  cmd.stderr_sink = stderr_buf.Sink();
  auto [run_ctx, cancel] = base::WithTimeout(ctx, kSchemaBudget);
  fault::ProcessCapture capture = fault::Observe(ctx, kOperation, cmd, false);
  base::ProcessResult run = base::RunProcess(run_ctx, cmd);
  // Taken before cancel(), so that ending the context here is not mistaken for a timeout.
  const base::Error deadline = run_ctx.Err();
  cancel();

  // Judged before the exit status, because a child killed at the limit would otherwise pass for
  // one that rejected the config. The caller's own context error takes precedence over the local
  // deadline.
  if (run.timed_out || run.canceled || deadline || ctx.Err()) {
    base::Error cause = base::Join({run.error, ctx.Err() ? ctx.Err() : deadline});
    return finish(fault::Wrap(kErrConfigSchemaTimeout, kOperation, capture.Finish(cause)));
  }
  if (stdout_buf.Exceeded() || stderr_buf.Exceeded()) {
    return finish(capture.Finish(Plain(kErrConfigSchemaOutputLimit)));
  }
  // The order matters: a child that never ran also carries an error and would be reported as a
  // rejection by the next line.
  if (!childEndedByItself(run)) return finish(fault::Wrap(kErrConfigSchemaStart, kOperation, capture.Finish(run)));
  if (run.error) return finish(fault::Wrap(kErrConfigSchemaRejected, kOperation, capture.Finish(run)));
  if (!validFeatureListing(stdout_buf.Bytes())) return finish(Plain(kErrConfigSchemaOutput));
  // Provisional: `finish` resets it if one of the end checks adds an error.
  r.Verified = true;
  return finish({});
}

}  // namespace vq::probe
