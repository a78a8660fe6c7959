/*
 * Turns the raw list of system processes into the set that a Host may stop, and refuses where an
 * identity is in doubt. A query callback fills a growing buffer, the parser walks the chained
 * records in it, and completeSnapshot swaps the records of interest for inspected ones.
 * targetsFromSnapshot first proves that the Host belongs to this process, then hands a snapshot to
 * selectTargets, which returns targets and refusals side by side. No state is kept between calls.
 */
#include "internal/platform/inventory.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/sys.hpp"

namespace vq::platform {

namespace {

base::Error enumError() { return base::NewError(std::string(kErrProcessEnum)); }

template <class T>
T load(std::string_view data, size_t at) {
  // The copy needs no alignment, but the caller must have checked that the whole value lies inside
  // data.
  T v;
  std::memcpy(&v, data.data() + at, sizeof v);
  return v;
}

// The lower-case base name: the text after the last slash or backslash,
// trailing separators removed.
std::string baseName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return base::ToLowerAscii(name);
}

}  // namespace

bool sameProcess(const processInfo& a, const processInfo& b) {
  return !a.InspectError && !b.InspectError && a.PID == b.PID && a.Created == b.Created &&
         a.SessionID == b.SessionID && a.OwnerSID == b.OwnerSID && normalizeImage(a.Image) == normalizeImage(b.Image);
}

std::string normalizeImage(std::string_view path) {
  std::string p(base::TrimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  // Runs after the backslashes are replaced, so both spellings of the prefix match:
  // \\?\C:\A\..\B.exe becomes C:/A/../B.exe here and ends as c:/b.exe.
  if (p.starts_with("//?/")) p.erase(0, 4);
  return base::path::win::Fold(base::path::posix::Clean(p));
}

bool codexProcessName(std::string_view name) {
  const std::string b = baseName(name);
  return b == "codex.exe" || b == "chatgpt.exe";
}

bool codexShutdownName(std::string_view name) {
  const std::string b = baseName(name);
  // The pattern is tested on the base name alone: codex-x.exe matches, while codex-x and
  // mycodex-x.exe do not.
  return codexProcessName(b) || (b.starts_with("codex-") && b.ends_with(".exe"));
}

base::Result<std::vector<processInfo>> systemProcessSnapshotWith(const SnapshotQueryFunc& query) {
  uint32_t size = kSnapshotFirstBuffer;
  std::string buffer;
  for (int queries = 1;; ++queries) {
    buffer.assign(size, '\0');
    const SnapshotQuery q = query(buffer.data(), size);
    if (q.status == kStatusInfoLengthMismatch || q.status == kStatusBufferTooSmall) {
      if (q.length > kSnapshotMaxBuffer) return base::Fail(enumError());
      // A reported need of 100000 bytes gives 165536, which leaves room if the list grows before
      // the next query. A length no larger than the buffer doubles the size instead, so a retry
      // never repeats the same size; pure doubling reaches 32 MiB on the tenth query. The 64-bit
      // sum cannot wrap before the limit check.
      const uint64_t next = q.length > size ? uint64_t{q.length} + kSnapshotFirstBuffer : uint64_t{size} * 2;
      if (queries >= kSnapshotMaxQueries || next > kSnapshotMaxBuffer) return base::Fail(enumError());
      size = static_cast<uint32_t>(next);
      continue;
    }
    // NT_SUCCESS: the status read as a signed number is not negative.
    if (static_cast<int32_t>(q.status) < 0) return base::Fail(enumError());
    if (q.length == 0 || q.length > size) return base::Fail(enumError());
    // The view must point into buffer itself: the names are found through absolute addresses in
    // it, and a copy would have another origin.
    return parseSystemProcessSnapshot(std::string_view(buffer).substr(0, q.length));
  }
}

// Records are read by byte copies: Windows aligns them to 8 bytes, Wine does
// not (next offsets such as 434), so only the bounds are checked.
base::Result<std::vector<processInfo>> parseSystemProcessSnapshot(std::string_view data) {
  if (data.size() < kSnapshotRecordSize) return base::Fail(enumError());
  const uintptr_t origin = reinterpret_cast<uintptr_t>(data.data());
  std::vector<processInfo> out;
  size_t at = 0;
  for (;;) {
    if (data.size() - at < kSnapshotRecordSize) return base::Fail(enumError());
    const uint32_t next = load<uint32_t>(data, at);
    const int64_t created = load<int64_t>(data, at + 32);
    const uint16_t name_len = load<uint16_t>(data, at + 56);
    const uint64_t name_addr = load<uint64_t>(data, at + 64);
    const uint64_t pid = load<uint64_t>(data, at + 80);
    const uint64_t ppid = load<uint64_t>(data, at + 88);
    const uint32_t session = load<uint32_t>(data, at + 100);
    // The ids are 64-bit in the record and narrowed below, so a larger value is refused rather
    // than cut to some other process's id.
    if (pid > UINT32_MAX || ppid > UINT32_MAX || created < 0) return base::Fail(enumError());

    processInfo p;
    p.PID = static_cast<uint32_t>(pid);
    p.ParentPID = static_cast<uint32_t>(ppid);
    p.SessionID = session;
    p.Created = static_cast<uint64_t>(created);
    if (name_len != 0) {
      if (name_len % 2 != 0 || name_addr < origin) return base::Fail(enumError());
      const uint64_t offset = name_addr - origin;
      // The offset is held against the size before the subtraction, so the difference cannot wrap
      // and the name lies wholly inside data.
      if (offset % 2 != 0 || offset > data.size() || name_len > data.size() - offset) return base::Fail(enumError());
      std::u16string name(name_len / 2, u'\0');
      std::memcpy(name.data(), data.data() + offset, name_len);
      p.Name = base::Utf16ToUtf8(name);
    }
    out.push_back(std::move(p));

    if (next == 0) return out;
    // next is a distance from the current record. Requiring at least one record size keeps the
    // walk moving forward, and a whole record must remain at the new place before anything is read
    // there.
    if (next < kSnapshotRecordSize || next > data.size() - at || data.size() - at - next < kSnapshotRecordSize) {
      return base::Fail(enumError());
    }
    at += next;
  }
}

std::vector<processInfo> completeSnapshot(std::vector<processInfo> raw,
                                          const std::function<processInfo(const processInfo&)>& inspect,
                                          const std::function<bool(uint32_t)>& exited) {
  std::vector<processInfo> out;
  out.reserve(raw.size());
  for (auto& p : raw) {
    if (codexShutdownName(p.Name) || base::EqualFoldAscii(p.Name, "explorer.exe")) {
      processInfo seen = inspect(p);
      // With a listed Created of 100 and an inspected 200, the raw record is kept and marked, so
      // the newcomer's owner and image are not taken for the listed process.
      if (!seen.InspectError && (seen.Created != p.Created || seen.SessionID != p.SessionID)) {
        // The id now belongs to another process.
        p.InspectError = true;
      } else {
        p = std::move(seen);
      }
    }
    // A process that quit between the listing and the inspection drops out here; otherwise
    // selectTargets could report a refusal for something already gone.
    if (p.InspectError && exited(p.PID)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<std::vector<processInfo>> snapshotProcesses(uint32_t) {
  auto raw = systemProcessSnapshot();
  if (!raw) return raw;
  return completeSnapshot(std::move(*raw), inspectProcess, processHasExited);
}

base::Error validateScope(const Host& host) {
  if (sys::currentPID() != host.selfPID || host.ownerSID.empty() || !host.knownImages) {
    return base::NewError(std::string(kErrScopeForeign));
  }
  auto sid = currentSID();
  // A failed lookup counts as a mismatch, so an unknown user is refused like a foreign one.
  if (!sid || *sid != host.ownerSID) return base::NewError(std::string(kErrScopeUser));
  auto session = sys::currentSession();
  if (!session || *session != host.SessionID) return base::NewError(std::string(kErrScopeSession));
  return {};
}

Targets targetsFromSnapshot(const SnapshotFunc& snapshot, const Host& host) {
  // The scope comes first, so no snapshot is taken for a Host that does not belong here.
  if (base::Error e = validateScope(host)) return {{}, e};
  auto processes = snapshot(host.SessionID);
  if (!processes) return {{}, processes.error()};
  return selectTargets(*processes, host);
}

Targets selectTargets(const std::vector<processInfo>& processes, const Host& host) {
  if (host.ownerSID.empty() || host.selfPID == 0 || !host.knownImages) {
    return {{}, base::NewError(std::string(kErrScopeMissing))};
  }
  // A selfPID absent from the list is refused here too, since hasCodexAncestor then answers true.
  if (host.ParentCodex || hasCodexAncestor(processes, host.selfPID)) {
    return {{}, base::NewError(std::string(kErrParentCodex))};
  }
  Targets out;
  std::vector<base::Error> refusals;
  for (const auto& p : processes) {
    if (!codexShutdownName(p.Name) || p.PID == host.selfPID) continue;
    // Must come before the owner test: a failed inspection can leave OwnerSID empty, and the
    // record would then pass silently as another user's process.
    if (p.InspectError) {
      if (p.SessionID == host.SessionID) {
        refusals.push_back(base::NewError(std::string(kErrProcessAccessPrefix) + std::to_string(p.PID)));
      }
      continue;
    }
    if (p.OwnerSID != host.ownerSID) continue;  // another user's process
    if (p.SessionID != host.SessionID) {
      refusals.push_back(base::NewError(std::string(kErrOtherSession)));
      continue;
    }
    if (p.Image.empty()) {
      refusals.push_back(base::NewError(std::string(kErrProcessIdentityPrefix) + std::to_string(p.PID) +
                                        std::string(kErrProcessIdentitySuffix)));
      continue;
    }
    out.targets.push_back(p);
  }
  std::stable_sort(out.targets.begin(), out.targets.end(),
                   [](const processInfo& a, const processInfo& b) { return a.PID < b.PID; });
  // The error can be set while targets is not empty, so a caller has to look at both.
  out.error = base::Join(std::move(refusals));
  return out;
}

bool hasCodexAncestor(const std::vector<processInfo>& processes, uint32_t pid) {
  std::unordered_map<uint32_t, const processInfo*> byPID;
  // The map points into processes, and the first record wins if an id occurs twice.
  for (const auto& p : processes) byPID.emplace(p.PID, &p);
  auto it = byPID.find(pid);
  if (it == byPID.end()) return true;
  std::set<uint32_t> visited{pid};
  const processInfo* child = it->second;
  for (;;) {
    // If 30 has parent 20 (cmd.exe) and 20 has parent 10 (codex.exe), the second step answers
    // true. The name of the starting process itself is not tested.
    const uint32_t parent = child->ParentPID;
    if (parent == 0) return false;
    if (visited.contains(parent)) return true;
    auto found = byPID.find(parent);
    // A parent missing from the list ends the chain with no, unlike a missing starting id, which
    // counts as yes.
    if (found == byPID.end()) return false;
    const processInfo* p = found->second;
    // A "parent" created after its child holds a reused id: the real parent
    // is gone, and with it the chain.
    if (p->Created > child->Created) return false;
    if (codexShutdownName(p->Name)) return true;
    visited.insert(parent);
    child = p;
  }
}

}  // namespace vq::platform
