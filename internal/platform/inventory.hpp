// The whole-system process inventory, the identity rules of a process (ids
// are reused, so a process is its id together with its creation time,
// session, owner and image), the Codex name rules, and the choice of the
// Codex processes that a Host may stop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/records.hpp"

namespace vq::platform {

struct processInfo {
  uint32_t PID = 0;
  uint32_t ParentPID = 0;  // may name a process that no longer exists
  uint32_t SessionID = 0;
  std::string Name;      // base name as the system list gives it; empty for the idle process
  std::string Image;     // full Win32 path; empty unless inspected
  std::string OwnerSID;  // token user; empty unless inspected
  uint64_t Created = 0;  // 100 ns units since 1601-01-01 UTC
  bool InspectError = false;  // inspection failed, or found another process under the id

  friend bool operator==(const processInfo&, const processInfo&) = default;
};

// Both inspected, and equal in PID, Created, SessionID, OwnerSID and
// normalised Image.
bool sameProcess(const processInfo& a, const processInfo& b);
// Trimmed, slashes, one leading "//?/" dropped, cleaned, lower case: the one
// form of an executable path for every comparison and path-keyed set.
std::string normalizeImage(std::string_view path);
// "codex.exe" or "chatgpt.exe" (base name, any case).
bool codexProcessName(std::string_view name);
// A Codex process name, or "codex-*.exe".
bool codexShutdownName(std::string_view name);

// ---- the system list ----

inline constexpr uint32_t kSnapshotFirstBuffer = 65536;
inline constexpr int kSnapshotMaxQueries = 10;
inline constexpr uint32_t kSnapshotMaxBuffer = 33554432;
inline constexpr size_t kSnapshotRecordSize = 256;
inline constexpr uint32_t kStatusInfoLengthMismatch = 0xC0000004;
inline constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;

// One query of the system process information into `buffer` of `size` bytes:
// the NT status and the length the system wrote or needs.
struct SnapshotQuery {
  uint32_t status = 0;
  uint32_t length = 0;
};
using SnapshotQueryFunc = std::function<SnapshotQuery(char* buffer, uint32_t size)>;

// The buffer rules around a query: 64 KiB first, at most 10 queries and
// 32 MiB, then the strict parse. E_PROCESS_ENUM.
base::Result<std::vector<processInfo>> systemProcessSnapshotWith(const SnapshotQueryFunc& query);
// The raw list of this system (PID, ParentPID, SessionID, Name, Created).
base::Result<std::vector<processInfo>> systemProcessSnapshot();
// The records of the 64-bit system process information list; any malformed
// record fails the whole list. Name addresses are read relative to
// bytes.data(), as the system writes them into the caller's buffer.
base::Result<std::vector<processInfo>> parseSystemProcessSnapshot(std::string_view bytes);

// ---- inspection ----

#ifdef _WIN32
using ProcessHandle = void*;  // a HANDLE with limited-query and synchronize rights
#else
using ProcessHandle = int;  // a pidfd
#endif

// The record completed with Image, OwnerSID and a fresh SessionID and
// Created, or with InspectError set.
processInfo inspectProcess(const processInfo& record);
processInfo inspectProcessHandle(ProcessHandle process, const processInfo& record);
// True only when the process is known to be gone.
bool processHasExited(uint32_t pid);

// The raw list completed: Codex-named processes and explorer.exe are
// inspected (an inspection that finds another creation time or session marks
// the raw record InspectError); InspectError records stay only while their
// process has not exited.
std::vector<processInfo> completeSnapshot(std::vector<processInfo> raw,
                                          const std::function<processInfo(const processInfo&)>& inspect,
                                          const std::function<bool(uint32_t)>& exited);
// Every process of every session (the session argument is not used).
base::Result<std::vector<processInfo>> snapshotProcesses(uint32_t session);
using SnapshotFunc = std::function<base::Result<std::vector<processInfo>>(uint32_t session)>;

// ---- scope and stop targets ----

// E_PROCESS_SCOPE unless the Host was made by this process, user and session.
base::Error validateScope(const Host& host);

struct Targets {
  std::vector<processInfo> targets;  // by PID ascending
  base::Error error;                 // the refusals joined, or the failure
};
// validateScope, the snapshot, then selectTargets.
Targets targetsFromSnapshot(const SnapshotFunc& snapshot, const Host& host);
// The Codex processes of the Host's user and session; refusals for those that
// cannot be proven (E_PROCESS_ACCESS) or sit in another session
// (E_OTHER_SESSION) come joined beside the targets. E_PROCESS_SCOPE and
// E_PARENT_CODEX come alone.
Targets selectTargets(const std::vector<processInfo>& processes, const Host& host);
// Whether `pid` runs below a Codex process; an id missing from the list or a
// parent loop counts as yes.
bool hasCodexAncestor(const std::vector<processInfo>& processes, uint32_t pid);

}  // namespace vq::platform
