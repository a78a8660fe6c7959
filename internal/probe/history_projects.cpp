// The project model reconciliation.
#include "internal/probe/history_projects.hpp"
#include "internal/probe/history_restore.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/syserror.hpp"
#include "internal/config/config.hpp"
#include "internal/config/toml.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/appserver.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_entry.hpp"
#include "internal/probe/history_sqlite.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace np = base::path::native;

constexpr std::string_view kOperation = "project-models";
// Written as .git/HEAD under the scratch's empty-project folder, the working folder of the
// throw-away clients.
constexpr std::string_view kHead = "ref: refs/heads/config-check\n";
// One budget for both clients and all their reads. It starts before planning, so the time spent
// rewriting files in between counts too; kReadLimit applies inside it to each single read.
constexpr auto kNativeLimit = 120s;
constexpr auto kReadLimit = 15s;

// Going through char8_t makes the library take the bytes as UTF-8; a plain char string would be
// read in the platform's narrow encoding, which on Windows need not be UTF-8.
fs::path fsPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

base::Error plain(std::string_view text) { return base::NewError(std::string(text)); }
base::Error checkError(const base::Error& cause) { return fault::Wrap(kErrProjectCheck, kOperation, cause); }

// `next` joined after `run` (the earliest error first).
void join(base::Error& run, base::Error next) {
  if (!next) return;
  run = run ? base::Join({run, std::move(next)}) : std::move(next);
}

// Absent and null both come back as empty text, so callers cannot tell them from a real empty
// string; any other type is an error.
base::Result<std::string> textMember(const base::JsonValue& obj, std::string_view name) {
  const base::JsonValue* v = obj.Find(name);
  if (!v || v->IsNull()) return std::string();
  if (!v->IsString()) return base::Fail("config/read: " + std::string(name) + " não é texto");
  return v->string;
}

// "config/read" of one folder, under its own limit.
base::Result<nativeProjectConfig> nativeRead(const base::Context& ctx, migrationRPC& rpc, std::string_view folder) {
  auto [read_ctx, cancel] = base::WithTimeout(ctx, kReadLimit);
  base::JsonWriter params;
  params.BeginObject().Member("cwd", folder).Member("includeLayers", true).EndObject();
  auto reply = rpc.call(read_ctx, "config/read", params.str());
  cancel();
  if (!reply) return base::Fail(reply.error());
  return decodeNativeProjectConfig(*reply);
}

// The client in the throw-away profile of `scratch`.
base::Result<std::unique_ptr<migrationRPC>> startShadow(const base::Context& ctx, std::string_view executable,
                                                        const std::string& scratch) {
  const std::string profile = np::Join(scratch, "profile");
  std::vector<std::string> args;
  for (auto& o : migrationOverrides()) {
    // The throw-away client runs without this one override. Each remaining override becomes two
    // arguments, "-c" and its text.
    if (o == "features.shell_snapshot=false") continue;
    args.push_back("-c");
    args.push_back(std::move(o));
  }
  auto child = startRPCArgs(ctx, executable, np::Join(scratch, "empty-project"),
                            schemaEnvironment(profile, np::Join(profile, ".codex")), args);
  if (!child) return base::Fail(child.error());
  if (base::Error e = (*child)->initialize(ctx)) {
    (*child)->close();
    return base::Fail(e);
  }
  return std::unique_ptr<migrationRPC>(std::move(*child));
}

// The effective configuration after the rewrite: a catalog model, not
// "openai", not the API-key login.
base::Error acceptable(const nativeProjectConfig& c, const std::set<std::string>& catalog) {
  // An absent model passes, as does an empty provider or login: what is refused is an explicit
  // value that conflicts. The checks run in order and the first conflict is the one reported.
  if (c.model && !catalog.contains(*c.model)) {
    std::string text(kErrProjectModelEffective);
    size_t at = text.find("%q");
    text.replace(at, 2, quoteText(*c.model));
    // The search for the second placeholder resumes behind the inserted model. Starting over from
    // the beginning would hit a "%q" inside the model's own name and put the provider there.
    at = text.find("%q", at + quoteText(*c.model).size());
    text.replace(at, 2, quoteText(c.model_provider));
    return plain(text);
  }
  if (c.model_provider == "openai") return plain(kErrProjectProviderEffective);
  if (c.forced_login_method == "api") return plain(kErrProjectAuthEffective);
  return {};
}

}  // namespace

// Wraps the text in double quotes, keeps valid UTF-8 as it is and escapes the rest, so that the
// result stays on one line. The bytes 61 0A FF come out as "a\n\xff", quotes included.
std::string quoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xBF) gives 0.
      // When the sequence is cut short or invalid, this one byte is escaped below and scanning
      // resumes at the next, so a valid character after it is still kept.
      const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      if (n > 0 && i + n <= s.size() && base::ValidUtf8(s.substr(i, n))) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // High bytes arriving here belong to no valid sequence. The two nibbles are written in
        // hex: 0x7f becomes \x7f.
        if (c < 0x20 || c == 0x7f || c >= 0x80) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

// Turns the "config/read" reply into typed fields. A missing or null member is tolerated, a member
// of the wrong type fails the whole reply, so the planner does not act on a half-understood
// configuration.
base::Result<nativeProjectConfig> decodeNativeProjectConfig(std::string_view result) {
  auto doc = base::ParseJson(result);
  if (!doc) return base::Fail(doc.error());
  if (!doc->IsObject()) return base::Fail("config/read: resposta não é um objeto");
  nativeProjectConfig out;
  if (const base::JsonValue* c = doc->Find("config"); c && !c->IsNull()) {
    if (!c->IsObject()) return base::Fail("config/read: config não é um objeto");
    if (const base::JsonValue* m = c->Find("model"); m && !m->IsNull()) {
      if (!m->IsString()) return base::Fail("config/read: model não é texto");
      out.model = m->string;
    }
    auto provider = textMember(*c, "model_provider");
    if (!provider) return base::Fail(provider.error());
    out.model_provider = *provider;
    auto login = textMember(*c, "forced_login_method");
    if (!login) return base::Fail(login.error());
    out.forced_login_method = *login;
  }
  const base::JsonValue* layers = doc->Find("layers");
  // No layers is different from an empty list: here out.layers stays unset and planning rejects
  // the folder, while an empty list means that no project file applies.
  if (!layers || layers->IsNull()) return out;
  if (!layers->IsArray()) return base::Fail("config/read: layers não é uma lista");
  out.layers.emplace();
  for (const auto& l : layers->items) {
    if (!l.IsObject()) return base::Fail("config/read: camada não é um objeto");
    nativeProjectLayer layer;
    if (const base::JsonValue* name = l.Find("name"); name && !name->IsNull()) {
      if (!name->IsObject()) return base::Fail("config/read: name não é um objeto");
      auto type = textMember(*name, "type");
      auto folder = textMember(*name, "dotCodexFolder");
      if (!type) return base::Fail(type.error());
      if (!folder) return base::Fail(folder.error());
      layer.type = *type;
      layer.dotCodexFolder = *folder;
    }
    // Any text, even an empty one, sets the field, and the planner then counts the layer as
    // disabled.
    if (const base::JsonValue* d = l.Find("disabledReason"); d && !d->IsNull()) {
      if (!d->IsString()) return base::Fail("config/read: disabledReason não é texto");
      layer.disabledReason = d->string;
    }
    out.layers->push_back(std::move(layer));
  }
  return out;
}

// Cleaning comes first so that differences in dot segments or doubled separators vanish before the
// folded spellings are compared. Nothing is looked up on disk, so two links to the same file count
// as different.
bool sameProjectPath(std::string_view a, std::string_view b) {
  return base::path::win::Fold(np::Clean(a)) == base::path::win::Fold(np::Clean(b));
}

bool projectPathWithin(std::string_view root, std::string_view path) {
  auto rel = np::Rel(np::Clean(root), np::Clean(path));
  if (!rel) return false;
  const std::string up = std::string("..") + base::path::kSeparator;
  // The root itself counts as inside. With root /a/b, the path /a/b/c gives "c" and passes, while
  // /a/bc gives "../bc" and fails. Testing for ".." plus a separator, not just for two dots, lets
  // a child named "..x" pass.
  return *rel != ".." && !rel->starts_with(up) && !np::IsAbs(*rel);
}

bool projectHasConfig(std::string_view folder, std::string_view home, std::string_view sandbox) {
  const std::string own = np::Join(home, "config.toml");
  std::string current = np::Clean(folder);
  while (sandbox.empty() || projectPathWithin(sandbox, current)) {
    std::string candidate = np::Join(np::Join(current, ".codex"), "config.toml");
    // The home's own config.toml can lie on the way up, when a project sits below the home's
    // parent. It is not a project file and must not make the folder a candidate.
    if (!sameProjectPath(candidate, own)) {
      std::error_code ec;
      auto st = fs::status(fsPath(candidate), ec);
      if (!ec && st.type() != fs::file_type::not_found) return true;
      // An error other than absence counts as a hit, so a folder whose config cannot be examined
      // still goes on to the client instead of being dropped silently.
      if (ec && ec != std::errc::no_such_file_or_directory && st.type() != fs::file_type::not_found) return true;
    }
    std::string parent = np::Dir(current);
    // The topmost folder is its own parent; without this test the climb would not end.
    if (parent == current) break;
    current = parent;
  }
  return false;
}

// Merges two sources: the projects marked trusted in the configuration and the working folders of
// threads stored under kInstallProvider. The set removes duplicates after cleaning and gives a
// sorted, repeatable order. Folders are not checked for existence here; ReconcileProjectModels
// does that.
base::Result<std::vector<std::string>> projectModelDirectories(const base::Context& ctx, std::string_view home,
                                                               std::string_view config) {
  (void)ctx;
  // The UTF-8 byte order mark is not part of the TOML text, so it is cut before decoding.
  if (config.starts_with("\xEF\xBB\xBF")) config.remove_prefix(3);
  std::set<std::string> found;
  auto doc = config::DecodeToml(config);
  if (!doc) return base::Fail(plain(kErrProjectConfig));
  if (const config::TomlValue* projects = doc->Find("projects"); projects && projects->IsTable()) {
    for (const auto& [path, entry] : projects->table) {
      const config::TomlValue* trust = entry.Find("trust_level");
      // One malformed entry fails the whole discovery. An entry without trust_level is fine and is
      // just not collected.
      if (!entry.IsTable() || (trust && !trust->IsString())) return base::Fail(plain(kErrProjectConfig));
      if (trust && trust->string == "trusted") found.insert(np::Clean(path));
    }
  } else if (projects) {
    return base::Fail(plain(kErrProjectConfig));
  }

  const std::string state = historyDatabase(home, "state_5.sqlite");
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present and reaches
  // CheckPath.
  auto st = fs::symlink_status(fsPath(state), ec);
  // The type is tested before ec because absence may set ec as well, and a missing database is a
  // normal case: the configuration's folders are then the whole result.
  if (st.type() != fs::file_type::not_found) {
    if (ec) return base::Fail(base::ErrnoError("project-models.stat", ec.value()));
    if (base::Error e = safeio::CheckPath(state)) return base::Fail(e);
    auto db = Database::Open(historyURI(state), false);
    if (!db) return base::Fail(db.error());
    auto count = (*db)->Prepare("SELECT count(*) FROM pragma_table_info('threads') WHERE name='cwd'");
    if (!count) return base::Fail(count.error());
    auto row = count->Step();
    if (!row) return base::Fail(row.error());
    auto n = *row ? count->Int(0) : base::Result<std::optional<int64_t>>(std::optional<int64_t>(0));
    if (!n) return base::Fail(n.error());
    if (n->value_or(0) > 0) {
      auto q = (*db)->Prepare("SELECT DISTINCT cwd FROM threads WHERE model_provider=?");
      if (!q) return base::Fail(q.error());
      q->Bind(1, kInstallProvider);
      for (;;) {
        auto more = q->Step();
        if (!more) return base::Fail(more.error());
        if (!*more) break;
        if (q->IsNull(0)) continue;
        auto cwd = q->Text(0);
        if (!cwd) return base::Fail(cwd.error());
        if (!cwd->empty()) found.insert(np::Clean(*cwd));
      }
    }
  }
  return std::vector<std::string>(found.begin(), found.end());
}

// Returns true once the new bytes are on disk and read back, false when the file is absent or
// needs no edit. The order matters: backup written, backup verified, rewrite recorded, then the
// file itself replaced. An error at any of these steps before the replacement leaves the project
// file as it was.
base::Result<bool> rewriteProjectModelFile(std::string_view file, std::string_view backup_root,
                                           const std::vector<std::string>& catalog, std::string_view default_model,
                                           const projectCheck& check) {
  auto before = safeio::Read(file);
  if (!before) return base::Fail(before.error());
  if (!before->exists) return false;
  auto edit = config::RewriteProjectModel(before->bytes, catalog, default_model);
  if (!edit) return base::Fail(edit.error());
  if (!edit->changed) return false;
  // Asked before anything is written, so a stop at this point leaves not even a backup behind.
  if (base::Error e = check()) return base::Fail(e);

  const std::string files = np::Join(backup_root, "files");
  if (base::Error e = safeio::PrivateDir(files)) return base::Fail(e);
  // The name depends on path and content, so a repeated run over the same bytes finds its own
  // backup and changed bytes get a new one. A path cannot contain the zero byte, which keeps the
  // two parts apart: "/ab" with "c" and "/a" with "bc" hash different input.
  const std::string backup =
      np::Join(files, safeio::Hash(np::Clean(file) + std::string(1, '\0') + before->bytes) + ".toml");
  auto existing = safeio::Read(backup);
  if (!existing) return base::Fail(existing.error());
  // An existing backup is not overwritten; the comparison below decides whether it can serve.
  if (!existing->exists) {
    if (base::Error e = safeio::WriteAtomicCompareLimit(backup, safeio::Snapshot{}, before->bytes,
                                                        safeio::kDefaultLimit)) {
      return base::Fail(e);
    }
  }
  auto kept = safeio::Read(backup);
  // Checked for new and old backups alike. If the bytes differ from the original, the project file
  // stays untouched, since it could not be restored from this copy.
  if (!kept || !kept->exists || kept->bytes != before->bytes) {
    return base::Fail(base::Join({plain(kErrProjectBackup), kept ? base::Error() : kept.error()}));
  }

  // Asked again because the backup's disk work may have taken time; this is the last point to stop
  // before the record and the replacement.
  if (base::Error e = check()) return base::Fail(e);
  // Recorded before the write: an interruption between the two leaves a record of a rewrite that
  // did not happen, rather than a changed file without a record.
  if (base::Error e = rememberProjectRewrite(backup_root, file, backup, edit->bytes)) return base::Fail(e);
  if (base::Error e = safeio::WriteAtomicCompareLimit(file, *before, edit->bytes, safeio::kDefaultLimit)) {
    return base::Fail(e);
  }
  auto after = safeio::Read(file);
  if (!after || !after->exists || after->bytes != edit->bytes) {
    return base::Fail(base::Join({plain(kErrProjectVerify), after ? base::Error() : after.error()}));
  }
  return true;
}

// Finds candidate folders, asks a first client which project files apply, rewrites them, then asks
// a second client whether the result is acceptable. Failures of setup return at once and leave
// report.Complete as the caller passed it. Failures of one folder are joined into run and the next
// folder follows, so one bad project does not hold up the others.
base::Error ReconcileProjectModels(const base::Context& ctx, std::string_view executable, std::string_view home,
                                   std::string_view backup_root, const StopCheck& stop,
                                   std::string_view default_model, const std::vector<std::string>& catalog,
                                   std::string_view sandbox, ProjectModelReport& report) {
  // The observer keeps its phase-4 figures apart, so this step does not reset the percentage on
  // the console.
  maintenanceStep(ctx, 5, 0, 0);
  std::set<std::string> allowed;
  for (const auto& slug : catalog) {
    // insert reports false for a slug already present, so duplicates are refused together with
    // empty names.
    if (slug.empty() || !allowed.insert(slug).second) return plain(kErrProjectCatalog);
  }
  if (!allowed.contains(std::string(default_model))) return plain(kErrProjectCatalog);
  // Cancellation takes precedence over the caller's stop check; an empty stop means there is no
  // such check.
  auto check = [&]() -> base::Error {
    if (base::Error e = ctx.Err()) return e;
    return stop ? stop() : base::Error();
  };
  if (base::Error e = check()) return e;

  const std::string config_path = np::Join(home, "config.toml");
  auto snapshot = safeio::Read(config_path);
  if (!snapshot) return snapshot.error();
  auto candidates = projectModelDirectories(ctx, home, snapshot->bytes);
  if (!candidates) return fault::Wrap(kErrProjectDiscovery, kOperation, candidates.error());

  base::Error run;
  std::vector<std::string> kept;
  for (const auto& folder : *candidates) {
    // Relative folders and those outside the sandbox are passed over without touching a counter.
    if (!np::IsAbs(folder) || (!sandbox.empty() && !projectPathWithin(sandbox, folder))) continue;
    std::error_code ec;
    auto st = fs::status(fsPath(folder), ec);
    // Something that exists but is not a directory counts as missing too. The not_found type is
    // tested regardless of ec, since absence may come with an error code.
    if (st.type() == fs::file_type::not_found || (!ec && st.type() != fs::file_type::directory)) {
      report.MissingDirectories++;
      continue;
    }
    if (ec) {
      report.Failed++;
      join(run, base::ErrnoError("project-models.stat", ec.value()));
      continue;
    }
    if (projectHasConfig(folder, home, sandbox)) kept.push_back(folder);
  }
  report.Directories = static_cast<int64_t>(kept.size());
  // Ends before the engine is required, so an empty executable is no error when there is nothing
  // to do. Complete is still false if a folder could not be examined above.
  if (kept.empty()) {
    report.Complete = !run;
    return run;
  }

  if (executable.empty()) return plain(kErrProjectEngine);
  if (base::Error e = CheckHostConfigLayers()) return e;

  // The scratch holds a copy of config.toml (with the customer's key): a
  // failure to remove it is recorded, not dropped.
  if (base::Error e = safeio::PrivateDir(backup_root)) return e;
  auto scratch = newNativeFolder(backup_root);
  if (!scratch) return scratch.error();
  // Removes the scratch on every return from here on. Declared before the clients, it is destroyed
  // after them. A destructor has no way to return the error, so it goes to fault::Record.
  struct removal {
    const base::Context& ctx;
    std::string root, dir;
    ~removal() {
      if (base::Error left = removeOwnedSchemaScratchLeft(root, dir)) {
        (void)fault::Record(ctx, kOperation, fault::Wrap(kErrProjectScratch, kOperation, left));
      }
    }
  } remove{ctx, std::string(backup_root), *scratch};
  const std::string profile = np::Join(*scratch, "profile");
  const std::string git = np::Join(np::Join(*scratch, "empty-project"), ".git");
  for (const std::string& d : {np::Join(profile, ".codex"), np::Join(profile, "Temp"),
                               np::Join(np::Join(profile, "AppData"), "Local"),
                               np::Join(np::Join(profile, "AppData"), "Roaming"), git}) {
    if (base::Error e = safeio::PrivateDir(d)) return e;
  }
  if (base::Error e = safeio::WritePrivate(np::Join(git, "HEAD"), kHead)) return e;
  // Uses the bytes already read for discovery, not a new read, so discovery, clients and the final
  // comparison all rest on the same snapshot.
  if (base::Error e = safeio::WritePrivate(np::Join(np::Join(profile, ".codex"), "config.toml"), snapshot->bytes)) {
    return e;
  }

  auto [native_ctx, cancel] = base::WithTimeout(ctx, kNativeLimit);
  struct release {
    std::function<void()> f;
    ~release() { f(); }
  } release_limit{cancel};
  auto first = startShadow(native_ctx, executable, *scratch);
  if (!first) return first.error();

  // Planning: which project files apply to each folder.
  const std::string own = np::Join(home, "config.toml");
  std::vector<projectPlan> plans;
  // Set when the time limit or a stop ends the work. Plans already made are then not carried out,
  // and verification is skipped.
  bool ended = false;
  for (const auto& folder : kept) {
    if (base::Error e = native_ctx.Err()) {
      join(run, e);
      ended = true;
      break;
    }
    projectPlan plan{folder, {}};
    base::Error failure = [&]() -> base::Error {
      auto read = nativeRead(native_ctx, **first, folder);
      if (!read) return read.error();
      if (!read->layers) return plain(kErrProjectLayers);
      const std::string& provider = read->model_provider;
      // A project set to some other provider is left alone: it is counted, not treated as a
      // failure, and the emptied directory tells the code after the lambda to drop the plan.
      if (provider != "" && provider != "openai" && provider != kInstallProvider) {
        report.OtherProviders++;
        plan.directory.clear();
        return {};
      }
      for (const auto& layer : *read->layers) {
        if (layer.type != "project") continue;
        if (layer.disabledReason) {
          report.DisabledLayers++;
          continue;
        }
        std::string file = np::Join(layer.dotCodexFolder, "config.toml");
        // The home's own file is left out here, as in projectHasConfig; it must come through the
        // run unchanged, which the last step checks.
        if (sameProjectPath(file, own)) continue;
        const std::string dot = np::Clean(layer.dotCodexFolder);
        // The layer's folder must be named .codex and sit in the project folder or one of its
        // ancestors. For /w/a/b, /w/a/.codex passes and /w/x/.codex is refused. A single refused
        // layer fails the whole folder, so none of its files are rewritten through this plan.
        if (np::Base(dot) != ".codex" || !projectPathWithin(np::Dir(dot), folder) ||
            (!sandbox.empty() && !projectPathWithin(sandbox, file))) {
          return plain(kErrProjectScope);
        }
        plan.files.push_back(np::Clean(file));
      }
      return {};
    }();
    if (failure) {
      report.Failed++;
      join(run, checkError(failure));
      continue;
    }
    if (!plan.directory.empty()) plans.push_back(std::move(plan));
  }
  (*first)->close();

  // Rewriting, folder by folder.
  std::vector<std::string> verify;
  for (const auto& plan : plans) {
    if (ended) break;
    if (base::Error e = check()) {
      join(run, e);
      ended = true;
      break;
    }
    base::Error failure;
    for (const auto& file : plan.files) {
      auto changed = rewriteProjectModelFile(file, backup_root, catalog, default_model, check);
      if (!changed) {
        failure = changed.error();
        break;
      }
      if (*changed) report.FilesChanged++;
    }
    // Files of this folder changed before the failure stay changed and counted; the folder is just
    // not put up for verification.
    if (failure) {
      report.Failed++;
      join(run, checkError(failure));
      continue;
    }
    verify.push_back(plan.directory);
  }

  // Verification by a second child.
  if (!ended && !verify.empty()) {
    base::Error e = check();
    std::unique_ptr<migrationRPC> second;
    if (!e) {
      // A new process has not loaded any project file from before the rewrite, so its answers
      // cannot come from such a state.
      auto started = startShadow(native_ctx, executable, *scratch);
      if (started) {
        second = std::move(*started);
      } else {
        e = started.error();
      }
    }
    join(run, e);
    // Without a second client the loop does nothing; the reason is already in run.
    for (size_t i = 0; second && i < verify.size(); ++i) {
      // Folders not reached when the limit ends are counted neither as verified nor as failed; the
      // joined error alone marks the run incomplete.
      if (base::Error end = native_ctx.Err()) {
        join(run, end);
        break;
      }
      auto read = nativeRead(native_ctx, *second, verify[i]);
      base::Error failure = read ? acceptable(*read, allowed) : read.error();
      if (failure) {
        report.Failed++;
        join(run, checkError(failure));
      } else {
        report.Verified++;
      }
    }
    if (second) second->close();
  }

  // The home's config.toml must be as it was.
  auto now = safeio::Read(config_path);
  // Reached after a stop or failed folders as well, because files may have been rewritten by then.
  // The error of the read is attached if that is what went wrong.
  if (!now || !safeio::Same(*now, *snapshot)) {
    join(run, base::Join({plain(kErrProjectRootChanged), now ? base::Error() : now.error()}));
  }
  // Any joined error makes the run incomplete. Missing folders, disabled layers and other
  // providers are counted but do not.
  report.Complete = !run;
  return run;
}

}  // namespace vq::probe
