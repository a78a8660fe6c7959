/*
 * Finds the Codex desktop package and judges which files are native executables. Package records
 * come either from a PowerShell query whose JSON is parsed here, or from the image paths of
 * running processes; desktopFromManifest then reads the package's manifest and picks the first
 * application with a usable executable. Of the two sources only the query marks a record as
 * registered for the current user, which the verified registration, the app ID and the store alias
 * all need. addKnown fills the Host's set of known images, in normalised form.
 */
#include "internal/platform/desktop.hpp"

#include <array>
#include <set>

#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/clients.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/sys.hpp"
#include "internal/platform/xml.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::platform {

namespace {

namespace wp = base::path::win;

// The Windows form of a path inside a package, made native for the join (the
// host build's package folders are POSIX paths).
std::string nativeJoin(std::string_view folder, std::string windows_relative) {
#ifndef _WIN32
  for (char& c : windows_relative) {
    if (c == '\\') c = '/';
  }
#endif
  return base::path::native::Join(folder, windows_relative);
}

bool appIdChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '.';
}

}  // namespace

base::Result<std::string> runDiscoveryHelper(const base::Context& ctx, const std::string& executable,
                                             const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = executable;
  cmd.args = args;
  limitedBuffer out;
  HelperRun run = runHelper(ctx, "discovery.helper", std::move(cmd), &out);
  if (run.error) return base::Fail(run.error);
  // Output over the limit is an error, not a shortened answer, so the parser does not get half a
  // document.
  if (out.Exceeded()) return base::Fail(std::string(kErrHelperOutput));
  return out.Bytes();
}

base::Result<std::vector<packageRecord>> queryPackages(const base::Context& ctx) {
  auto dir = windowsDirectory();
  if (!dir) return base::Fail(dir.error());
  auto limited = base::WithTimeout(ctx, kPackageQueryTimeout);
  auto out = runDiscoveryHelper(limited.ctx, wp::Join(*dir, "System32\\WindowsPowerShell\\v1.0\\powershell.exe"),
                                {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                 WindowsPowerShellScript(kPackageQueryScript)});
  limited.cancel();
  if (!out) return base::Fail(out.error());
  return packagesFromCurrentUserQuery(*out);
}

base::Result<std::vector<packageRecord>> packagesFromCurrentUserQuery(std::string_view bytes) {
  // A UTF-8 byte order mark may come before the JSON and is not part of the document.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto doc = base::ParseJson(bytes);
  if (!doc) return base::Fail(doc.error());
  if (!doc->IsArray()) return base::Fail("json: package list expected");
  std::vector<packageRecord> out;
  for (const auto& item : doc->items) {
    if (!item.IsObject()) return base::Fail("json: package record expected");
    packageRecord r;
    const std::pair<const char*, std::string*> fields[] = {{"Name", &r.Name},
                                                           {"Version", &r.Version},
                                                           {"InstallLocation", &r.InstallLocation},
                                                           {"PackageFullName", &r.PackageFullName},
                                                           {"PackageFamilyName", &r.PackageFamilyName}};
    for (const auto& [key, dest] : fields) {
      const base::JsonValue* v = item.Find(key);
      // A missing or null field stays empty and the record is kept; the checks in
      // desktopFromManifest decide what the empty text costs. A field of another type fails the
      // whole list.
      if (!v || v->IsNull()) continue;
      if (!v->IsString()) return base::Fail(std::string("json: ") + key + " is not a text");
      *dest = v->string;
    }
    r.currentUserRegistration = true;
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<appManifest> readAppManifest(const std::string& path) {
  auto file = safeio::sys::File::OpenRead(path);
  if (!file) return base::Fail(file.error());
  // A longer manifest is cut here and then fails to decode.
  std::string bytes(kManifestLimit, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    auto n = file->Read(bytes.data() + got, bytes.size() - got);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);
  (void)file->Close();  // read-only: nothing to lose
  auto root = parseXml(bytes);
  if (!root) return base::Fail(root.error());
  appManifest m;
  // Only the first Identity counts; without one both texts stay empty and desktopFromManifest
  // refuses the package.
  for (const xmlElement* id : root->Children("Identity")) {
    m.IdentityName = id->Attribute("Name");
    m.IdentityVersion = id->Attribute("Version");
    break;
  }
  for (const xmlElement* apps : root->Children("Applications")) {
    for (const xmlElement* app : apps->Children("Application")) {
      appManifest::application a{app->Attribute("Id"), app->Attribute("Executable"), {}};
      for (const xmlElement* exts : app->Children("Extensions")) {
        for (const xmlElement* ext : exts->Children("Extension")) {
          appManifest::extension e{ext->Attribute("Category"), ext->Attribute("Executable"), {}};
          for (const xmlElement* alias : ext->Children("AppExecutionAlias")) {
            for (const xmlElement* ea : alias->Children("ExecutionAlias")) e.Aliases.push_back(ea->Attribute("Alias"));
          }
          a.Extensions.push_back(std::move(e));
        }
      }
      m.Applications.push_back(std::move(a));
    }
  }
  return m;
}

base::Result<Desktop> desktopFromManifest(const packageRecord& record) {
  if (record.Name != kDesktopPackageName || !base::path::native::IsAbs(record.InstallLocation)) {
    return base::Fail(std::string(kErrUnrecognizedPackage));
  }
  const std::string folder = base::path::native::Clean(record.InstallLocation);
  auto manifest = readAppManifest(base::path::native::Join(folder, kDesktopManifestFile));
  if (!manifest) return base::Fail(manifest.error());
  if (manifest->IdentityName != kDesktopPackageName) return base::Fail(std::string(kErrPackageIdentity));
  for (const auto& app : manifest->Applications) {
    std::string exe = base::ReplaceAll(app.Executable, "/", "\\");
    // The manifest must name a file relative to the package: an empty name, "C:\x.exe", "C:x.exe"
    // and "\x.exe" are all passed over.
    if (exe.empty() || wp::IsAbs(exe) || !wp::VolumeName(exe).empty() || exe.starts_with("\\")) continue;
    if (!codexProcessName(wp::Base(exe))) continue;
    const std::string joined = nativeJoin(folder, exe);
    auto rel = base::path::native::Rel(folder, joined);
    // "..\x.exe" leads out of the package and is skipped; the separator in the test lets a folder
    // named "..data" through.
    if (!rel || *rel == ".." || rel->starts_with(std::string("..") + base::path::kSeparator)) continue;
    if (!nativeExecutable(joined)) continue;
    Desktop d;
    d.Path = joined;
    d.Version = manifest->IdentityVersion;
    d.Package = record.PackageFullName;
    // The record must come from the current user's query, carry a full name, and have the version
    // that the manifest on disk states. Otherwise the Desktop is still returned, but without app
    // ID or alias.
    d.RegistrationVerified = record.currentUserRegistration && !record.PackageFullName.empty() &&
                             !record.Version.empty() && record.Version == manifest->IdentityVersion;
    if (d.RegistrationVerified) {
      d.AppUserModelID = registeredAppID(record.PackageFullName, record.PackageFamilyName, app.Id);
      for (const auto& ext : app.Extensions) {
        if (ext.Category != kDesktopAliasCategory) continue;
        // An extension without an executable is taken to belong to the application; one that names
        // another executable says nothing about this one.
        if (!ext.Executable.empty() && normalizeImage(ext.Executable) != normalizeImage(app.Executable)) continue;
        for (const auto& alias : ext.Aliases) {
          if (base::EqualFoldAscii(alias, kDesktopAlias) && !d.AppUserModelID.empty()) d.storeAlias = true;
        }
      }
    }
    return d;
  }
  return base::Fail(std::string(kErrNoPackageExecutable));
}

std::vector<packageRecord> runningPackagesForOwner(const std::vector<processInfo>& inventory, std::string_view owner,
                                                   std::string_view windows_apps) {
  std::vector<packageRecord> out;
  // An empty owner would match every process whose SID is empty, so it yields no packages.
  if (owner.empty() || !wp::IsAbs(windows_apps)) return out;
  std::set<std::string> seen;
  const std::string prefix = std::string(kDesktopPackageName) + "_";
  for (const auto& p : inventory) {
    if (p.InspectError || p.Image.empty() || p.OwnerSID != owner) continue;
    auto rel = wp::Rel(windows_apps, p.Image);
    if (!rel) continue;
    // The first part below windows_apps is taken as the package's full name: P_1_x64__h\app\c.exe
    // gives P_1_x64__h. Without a separator the whole text is taken.
    const std::string first = rel->substr(0, rel->find_first_of("\\/"));
    // The insert comes last, so just the accepted names enter the set, and a package is listed
    // once however many processes it runs.
    if (first.size() <= 12 || !first.starts_with(prefix) || !seen.insert(first).second) continue;
    packageRecord r;
    r.Name = std::string(kDesktopPackageName);
    r.PackageFullName = first;
    r.InstallLocation = wp::Join(windows_apps, first);
    out.push_back(std::move(r));
  }
  return out;
}

bool nativeExecutable(const std::string& path) {
  auto file = safeio::sys::File::OpenRead(path);
  if (!file) return false;
  auto st = file->Fstat();
  if (!st || !st->regular || st->size < 64) return false;
  std::array<char, 4> head{};
  auto got = file->ReadAt(0, head.data(), head.size());
  if (!got || *got != head.size()) return false;
  // "MZ" opens a Windows executable; other formats are left to sys::hostExecutable, which gets the
  // path and the four bytes.
  return (head[0] == 'M' && head[1] == 'Z') || sys::hostExecutable(path, std::string_view(head.data(), head.size()));
}

void addKnown(Host& host, const std::string& path) {
  if (!nativeExecutable(path)) return;
  if (!host.knownImages) host.knownImages.emplace();
  host.knownImages->insert(normalizeImage(path));
  // Both spellings are kept, so an image reported under the link or under its target is found. A
  // path that cannot be resolved keeps just the first entry.
  if (auto resolved = sys::resolveLinks(base::path::native::Clean(path))) {
    host.knownImages->insert(normalizeImage(*resolved));
  }
}

// With N for the package name, "N_1.0_x64_r_abcdefgh12345" splits into five parts, the last of
// them 13 characters long; with the family name "N_abcdefgh12345" and the app ID "App" the result
// is "N_abcdefgh12345!App". Anything that does not fit gives an empty text, which also keeps the
// store alias off.
std::string registeredAppID(std::string_view full_name, std::string_view family_name, std::string_view app_id) {
  const std::vector<std::string> parts = base::Split(full_name, "_");
  if (parts.size() != 5 || parts[0] != kDesktopPackageName || parts[4].size() != 13) return "";
  for (char c : parts[4]) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "";
  }
  if (app_id.empty() || app_id.size() > 64) return "";
  for (size_t i = 0; i < app_id.size(); ++i) {
    if (!appIdChar(app_id[i], i == 0)) return "";
  }
  const std::string family = parts[0] + "_" + parts[4];
  if (family_name != family) return "";
  return family + "!" + std::string(app_id);
}

// Parts are compared as numbers from the left, so "1.10" is greater than "1.9". A missing part
// counts as 0, so "1.2" and "1.2.0" are equal and neither is greater.
bool versionGreater(std::string_view a, std::string_view b) {
  const std::vector<std::string> pa = base::Split(a, "."), pb = base::Split(b, ".");
  auto part = [](const std::vector<std::string>& p, size_t i) -> uint64_t {
    if (i >= p.size() || p[i].empty()) return 0;
    uint64_t v = 0;
    for (char c : p[i]) {
      // One character that is not a digit makes the whole part 0: "3b" counts like "0".
      if (c < '0' || c > '9') return 0;
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Holding the value at one above UINT32_MAX keeps the next multiplication by ten far inside
      // 64 bits, however long the text is. The return then caps it, so 4294967296 and 5000000000
      // compare as equal.
      if (v > UINT32_MAX) v = UINT32_MAX + uint64_t{1};
    }
    return std::min<uint64_t>(v, UINT32_MAX);
  };
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const uint64_t x = part(pa, i), y = part(pb, i);
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace vq::platform
