/*
 * Handles the data around a repair of the desktop package: it reads the release feed and picks the
 * package for an architecture, checks a package file's manifest, removes the scratch copy and
 * decodes the receipt of the installation. Feed and manifest are read strictly, so a missing,
 * repeated or differing value ends in a metadata or integrity error instead of a guess. The
 * receipt decoder is looser and passes over members it does not know. Cleanup reports no errors,
 * and its bounded form limits how long a caller waits.
 */
#include "internal/bootstrap/desktop_repair.hpp"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/zip.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/xml.hpp"
#include "internal/safeio/dirs.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::bootstrap {

namespace {

namespace native = base::path::native;

// Anything but "arm64" becomes "x64", so the caller must have checked the architecture first, as
// parseDesktopRepairFeed does.
std::string_view feedArchitecture(std::string_view arch) { return arch == "arm64" ? "arm64" : "x64"; }

// An explicit null counts as absent, so callers test one pointer for both cases.
const base::JsonValue* member(const base::JsonValue& obj, std::string_view name) {
  const base::JsonValue* v = obj.Find(name);
  return v && !v->IsNull() ? v : nullptr;
}

}  // namespace

// Accepts exactly four dot-separated numbers from 0 to 65535 without leading zeros, so each
// version has one spelling. On false, `parts` may already be partly filled.
bool packageVersionParts(std::string_view text, std::array<uint16_t, 4>& parts) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    // The last part runs to the end of the text. For "1.2.3.4.5" it is "4.5", where from_chars
    // stops at the dot and the end check below refuses it.
    size_t end = i < 3 ? text.find('.', at) : text.size();
    if (end == std::string_view::npos) return false;
    std::string_view part = text.substr(at, end - at);
    // Five digits cannot overflow `v`, so a value such as 70000 is still read and then refused by
    // the range check.
    if (part.empty() || part.size() > 5 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 65535) return false;
    parts[i] = static_cast<uint16_t>(v);
    at = end + 1;
  }
  return true;
}

base::Result<bool> newerDesktopVersion(std::string_view candidate, std::string_view installed) {
  std::array<uint16_t, 4> c{}, i{};
  if (!packageVersionParts(candidate, c) || !packageVersionParts(installed, i)) {
    return base::Fail(ErrBootstrapMetadata());
  }
  return c > i;
}

base::Result<desktopFeedPackage> parseDesktopRepairFeed(std::string_view body, std::string_view arch,
                                                        std::string_view feed) {
  if (body.size() > kMaxMetadataBody || (arch != "amd64" && arch != "arm64")) {
    return base::Fail(ErrBootstrapMetadata());
  }
  auto doc = base::ParseJson(body);
  if (!doc || !doc->IsObject()) return base::Fail(ErrBootstrapMetadata());
  const base::JsonValue* schema = member(*doc, "schemaVersion");
  const base::JsonValue* version = member(*doc, "packageVersion");
  const base::JsonValue* packages = member(*doc, "packages");
  std::array<uint16_t, 4> parts{};
  if (!schema || !schema->IsNumber() || schema->AsInt64() != 1 || !version || !version->IsString() ||
      !packageVersionParts(version->string, parts) || (packages && !packages->IsArray())) {
    return base::Fail(ErrBootstrapMetadata());
  }
  const std::string feedArch(feedArchitecture(arch));
  // The address is built here from the feed base, the version and the architecture. The feed's own
  // address must equal it and cannot send the download elsewhere.
  const std::string want = std::string(feed) + "/codex-app-prod/releases/" + version->string + "/ChatGPT-" + feedArch +
                           ".msix";
  std::optional<desktopFeedPackage> found;
  for (const auto& p : packages ? packages->items : std::vector<base::JsonValue>{}) {
    if (!p.IsObject()) return base::Fail(ErrBootstrapMetadata());
    const base::JsonValue* a = member(p, "architecture");
    const base::JsonValue* u = member(p, "downloadUrl");
    if ((a && !a->IsString()) || (u && !u->IsString())) return base::Fail(ErrBootstrapMetadata());
    // Entries for other architectures are skipped, but only after their types were checked, so one
    // malformed entry spoils the whole feed.
    if (!a || a->string != feedArch) continue;
    // A second entry for the same architecture is refused even when it is identical to the first.
    if (found || !u || u->string != want) return base::Fail(ErrBootstrapMetadata());
    found = desktopFeedPackage{version->string, feedArch, want};
  }
  // A feed without a package list also ends here, because the loop then runs over an empty list.
  if (!found) return base::Fail(ErrBootstrapMetadata());
  return *found;
}

base::Result<desktopFeedPackage> latestDesktopRepairPackage(const base::Context& ctx, const OfficialClient& client,
                                                            std::string_view arch, std::string_view feed) {
  auto bounded = base::WithTimeout(ctx, kMetadataTimeout);
  base::HttpRequest req = client.Request(std::string(feed) + "/codex-app-prod/windows-release.json");
  req.body_status = 200;
  // One byte more than the limit, so a body that is too long, kept in part, still exceeds
  // kMaxMetadataBody and the parser refuses it by size.
  req.max_body = kMaxMetadataBody + 1;
  req.keep_partial = true;
  auto resp = base::HttpDo(bounded.ctx, req);
  bounded.cancel();
  if (!resp) return base::Fail(fault::Wrap(kMsgMetadata, "bootstrap.desktop-feed", resp.error()));
  if (resp->status != 200) {
    return base::Fail(base::WrapError(std::string(kMsgMetadata) + ": desktop feed HTTP " +
                                          std::to_string(resp->status),
                                      ErrBootstrapMetadata()));
  }
  // The too-large error is let through on purpose, for the parser's size check to answer. Other
  // body errors are returned as they are.
  if (resp->body_error && resp->body_error != base::ErrHttpBodyTooLarge()) return base::Fail(resp->body_error);
  return parseDesktopRepairFeed(resp->body, arch, feed);
}

// `version` and `arch` must be in the manifest's own spelling, so "x64" and not "amd64", because
// the attributes are compared as exact text.
base::Error validateDesktopPackageManifest(const std::string& package, std::string_view version,
                                           std::string_view arch) {
  auto fail = [](base::Error cause = {}) { return cause ? base::Join({ErrBootstrapIntegrity(), cause}) : ErrBootstrapIntegrity(); };
  auto f = safeio::sys::File::OpenRead(package);
  if (!f) return fail(f.error());
  auto entries = zipDirectory(*f, kMaxPackageEntries);
  if (!entries) return fail(entries.error());
  const zipEntry* manifest = nullptr;
  for (const auto& e : *entries) {
    if (!base::EqualFoldAscii(e.name, "AppxManifest.xml")) continue;
    // The search goes on after a match to find a second manifest. Names that differ only in case
    // count as the same, since it would be unclear which one describes the package.
    if (manifest) return fail();
    manifest = &e;
  }
  // The size given in the directory is checked before anything is unpacked, and zipRead gets the
  // same limit for the read itself.
  if (!manifest || manifest->size > kMaxManifest) return fail();
  auto bytes = zipRead(*f, *manifest, kMaxManifest);
  (void)f->Close();  // read only
  if (!bytes) return fail(bytes.error());
  auto root = platform::parseXml(*bytes);
  if (!root) return fail(root.error());
  if (root->name != "Package") return fail();
  auto ids = root->Children("Identity");
  if (ids.empty()) return fail();
  const platform::xmlElement& id = *ids.front();
  if (id.Attribute("Name") != kDesktopIdentityName || id.Attribute("Publisher") != kDesktopPublisher ||
      id.Attribute("Version") != version || id.Attribute("ProcessorArchitecture") != arch) {
    return fail();
  }
  return {};
}

// Deletes only under an absolute path with the expected file name and folder prefix, and returns
// silently for any other. The file goes first because the folder can be removed only when empty.
void cleanupPreparedDesktopPackage(const std::string& package) {
  const std::string folder = native::Dir(package);
  if (!native::IsAbs(package) || native::Base(package) != kPackageFileName ||
      !native::Base(folder).starts_with(kPackageFolderPrefix)) {
    return;
  }
  (void)safeio::sys::RemoveFile(package);  // scratch: errors are ignored
  (void)safeio::dirs::RemoveDir(folder);  // a folder that is not empty stays
}

// Returns true when the cleanup ended in time or none was given, and false when kCleanupWait ran
// out. The cleanup is not stopped then and goes on in its detached thread.
bool cleanupDesktopRepairPackageBounded(const std::string& package, const PackageCleanup& cleanup) {
  if (!cleanup) return true;
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared ownership is needed because the thread may outlive this call. It also holds its own
  // copies of the path and the function.
  auto s = std::make_shared<state>();
  std::thread([s, package, cleanup] {
    // An exception leaving a thread's function would end the whole process.
    try {
      cleanup(package);
    } catch (...) {
      // A cleanup of scratch files has nothing to report; the flag below still ends the wait.
    }
    std::lock_guard<std::mutex> l(s->mu);
    s->done = true;
    s->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(s->mu);
  // The predicate covers a cleanup that finished before the wait began, whose notification would
  // otherwise be missed, and wakeups without cause.
  return s->cv.wait_for(l, kCleanupWait, [&] { return s->done; });
}

// A member that is null or missing keeps the receipt's default, and an unknown name is ignored. A
// known name with the wrong type fails the whole receipt.
base::Result<desktopRepairReceipt> decodeDesktopRepairReceipt(std::string_view out) {
  auto doc = base::ParseJson(out);
  if (!doc) return base::Fail(doc.error());
  if (!doc->IsObject()) return base::Fail("json: the receipt is not an object");
  desktopRepairReceipt r;
  for (const auto& [name, v] : doc->members) {
    if (v.IsNull()) continue;
    bool ok = true;
    if (name == "schema" || name == "hresult") {
      auto n = v.IsNumber() ? v.AsInt64() : std::nullopt;
      // A number that yields no 64-bit integer is treated as a wrong type.
      ok = n.has_value();
      if (ok) (name == "schema" ? r.schema : r.hresult) = *n;
    } else if (name == "operation" || name == "state" || name == "message") {
      ok = v.IsString();
      if (ok) (name == "operation" ? r.operation : name == "state" ? r.state : r.message) = v.string;
    } else if (name == "succeeded") {
      ok = v.IsBool();
      if (ok) r.succeeded = v.boolean;
    }
    if (!ok) return base::Fail("json: receipt member " + name + " has the wrong type");
  }
  return r;
}

std::string desktopRepairTerminal(const desktopRepairReceipt& r) {
  char hex[16];
  // The cast keeps the low 32 bits, so the signed and unsigned forms of a code print alike:
  // -2147024891 and 2147942405 both give 80070005.
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(static_cast<uint32_t>(r.hresult)));
  return "E_DESKTOP_REPAIR_TERMINAL: Add-AppxPackage HRESULT 0x" + std::string(hex) + ": " +
         fault::Scrub(r.message, 2048);
}

}  // namespace vq::bootstrap
