// The catalog mode of the whole configuration, and the byte search for the
// catalog-URL setting in a client executable.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "internal/base/crypto.hpp"
#include "internal/base/syserror.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/probe/catalog.hpp"

namespace vq::probe {

namespace {

constexpr const char kModeURL[] = "url";
constexpr const char kModeSnapshot[] = "remote-snapshot";
constexpr size_t kChunk = 131072;
constexpr std::string_view kNeedle = "model_catalog_url";
// 16 bytes, the longest piece of the 17-byte name that can end one chunk without being a full
// match.
constexpr size_t kCarry = kNeedle.size() - 1;

}  // namespace

CatalogModeOutcome SelectCatalogMode(const std::vector<CatalogCapability>& capabilities,
                                     const config::Settings& settings, const RemoteCatalogSnapshot& snapshot) {
  CatalogModeOutcome out;
  // The outcome starts with the caller's settings and a complete "url" report, so every early
  // return below hands back untouched settings and a usable report.
  out.settings = settings;
  const std::string digest = base::Sha256Hex(snapshot.Bytes);
  out.report = CatalogModeReport{kModeURL, snapshot.SourceURL, digest, true, capabilities};

  // The snapshot must come from the configured URL. A missing digest is accepted, but one that is
  // present must match the bytes.
  bool consistent = !snapshot.SourceURL.empty() && snapshot.SourceURL == settings.CatalogURL &&
                    !snapshot.Bytes.empty() && static_cast<int64_t>(snapshot.Bytes.size()) <= kCatalogLimit &&
                    (snapshot.Digest.empty() || snapshot.Digest == digest);
  if (!consistent) {
    out.error = base::NewError(std::string(kErrCatalogSnapshot));
    return out;
  }
  auto models = catalog::Models(snapshot.Bytes);
  if (!models) {
    out.error = models.error();
    return out;
  }
  if (std::find(models->begin(), models->end(), settings.Model) == models->end()) {
    out.error = base::NewError(std::string(kErrCatalogDefault));
    return out;
  }
  // The first client that is unknown or takes neither format ends the selection. An empty list
  // passes and keeps "url" mode.
  for (const auto& c : capabilities) {
    if (!c.Known) {
      out.error = base::NewError(std::string(kErrCatalogModeUnknown));
      return out;
    }
    if (c.SupportsURL) continue;
    if (!c.SupportsLocalSnapshot) {
      out.error = base::NewError(std::string(kErrCatalogUnsupported));
      return out;
    }
    // One client without URL support puts every client on the snapshot.
    out.report.Mode = kModeSnapshot;
    out.report.AutomaticRefresh = false;
  }

  // Exactly one source is left set: the URL, or the downloaded bytes. An older snapshot is dropped
  // in both modes.
  config::Settings adjusted = settings;
  adjusted.CatalogSnapshot.clear();
  if (out.report.Mode == kModeSnapshot) {
    adjusted.CatalogURL.clear();
    adjusted.CatalogSnapshot = snapshot.Bytes;
  }
  out.settings = std::move(adjusted);
  return out;
}

base::Error requireCatalogURLCapability(std::string_view path) {
  // Going through char8_t makes the path UTF-8 on Windows too, where a narrow string would be read
  // in the system code page.
  std::ifstream in(std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size())),
                   std::ios::binary);
  if (!in) return base::ErrnoError("open " + std::string(path), errno);
  std::string window;  // the carried tail of the data before, then this chunk
  std::string chunk(kChunk, '\0');
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize n = in.gcount();
    if (n > 0) {
      window.append(chunk.data(), static_cast<size_t>(n));
      if (window.find(kNeedle) != std::string::npos) return {};
      // A name starting 8 bytes before a chunk's end leaves those 8 in the tail, and the next read
      // adds the other 9.
      window.erase(0, window.size() > kCarry ? window.size() - kCarry : 0);
    }
    // Must come before the failure check: a short last read sets both eof and fail, and would
    // otherwise be reported as a read error. Its bytes have already been searched.
    if (in.eof()) return base::NewError(std::string(kErrCatalogURLUnsupported));
    if (!in) return base::ErrnoError("read " + std::string(path), errno);
  }
}

}  // namespace vq::probe
