// The process inventory on Linux, for sandbox runs and host tests: /proc for
// the list, and a pidfd as the handle that an identity is proven on.
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "internal/platform/errors.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/sys.hpp"

namespace vq::platform {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochDelta = 11644473600;

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// 100 ns units since 1601 of the boot, from /proc/stat's btime.
std::optional<uint64_t> bootTime() {
  auto text = readText("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("btime ")) {
      auto secs = number(line.substr(6));
      if (secs) return (*secs + kEpochDelta) * 10000000;
    }
  }
  return std::nullopt;
}

struct procStat {
  std::string comm;
  uint32_t ppid = 0;
  uint32_t session = 0;
  uint64_t created = 0;
};

// nullopt: the process is gone (or the text is not a stat line).
std::optional<procStat> readStat(uint32_t pid, uint64_t boot) {
  auto text = readText("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const size_t open = text->find('(');
  const size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  procStat st;
  st.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  std::string field;
  // Fields after the name, counted from 3 (the state).
  for (int n = 3; rest >> field; ++n) {
    if (n == 4 || n == 6 || n == 22) {
      auto v = number(field);
      if (!v) return std::nullopt;
      if (n == 4) st.ppid = static_cast<uint32_t>(*v);
      if (n == 6) st.session = static_cast<uint32_t>(*v);
      if (n == 22) {
        const uint64_t ticks = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
        st.created = boot + *v * 10000000 / (ticks ? ticks : 100);
        return st;
      }
    }
  }
  return std::nullopt;
}

int pidfdOpen(uint32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

bool pidfdExited(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

namespace sys {

uint32_t currentPID() { return static_cast<uint32_t>(::getpid()); }

base::Result<uint32_t> currentSession() {
  pid_t s = ::getsid(0);
  if (s < 0) return base::Fail("getsid failed");
  return static_cast<uint32_t>(s);
}

}  // namespace sys

base::Result<std::vector<processInfo>> systemProcessSnapshot() {
  auto boot = bootTime();
  DIR* dir = ::opendir("/proc");
  if (!boot || !dir) {
    if (dir) ::closedir(dir);
    return base::Fail(std::string(kErrProcessEnum));
  }
  std::vector<processInfo> out;
  // readdir reports its failure only through errno, so clear it before each
  // call: the reads of a vanished process's files in between leave ENOENT.
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;
    auto pid = number(e->d_name);
    if (!pid || *pid > UINT32_MAX) continue;
    // A process that ended while the list was read is simply not in it.
    auto st = readStat(static_cast<uint32_t>(*pid), *boot);
    if (!st) continue;
    processInfo p;
    p.PID = static_cast<uint32_t>(*pid);
    p.ParentPID = st->ppid;
    p.SessionID = st->session;
    p.Name = st->comm;
    p.Created = st->created;
    out.push_back(std::move(p));
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return base::Fail(std::string(kErrProcessEnum));
  return out;
}

processInfo inspectProcess(const processInfo& record) {
  const int fd = pidfdOpen(record.PID);
  if (fd < 0) {
    processInfo out = record;
    out.InspectError = true;
    return out;
  }
  processInfo out = inspectProcessHandle(fd, record);
  ::close(fd);
  return out;
}

processInfo inspectProcessHandle(ProcessHandle process, const processInfo& record) {
  processInfo out = record;
  out.InspectError = true;
  const std::string dir = "/proc/" + std::to_string(record.PID);
  std::string image(4096, '\0');
  const ssize_t n = ::readlink((dir + "/exe").c_str(), image.data(), image.size());
  if (n <= 0 || static_cast<size_t>(n) >= image.size()) return out;
  image.resize(static_cast<size_t>(n));
  out.Image = image;

  auto status = readText(dir + "/status");
  if (!status) return out;
  const size_t uid_at = status->find("\nUid:");
  if (uid_at == std::string::npos) return out;
  std::istringstream uids(status->substr(uid_at + 5));
  uint64_t uid = 0;
  if (!(uids >> uid)) return out;
  out.OwnerSID = "S-1-22-1-" + std::to_string(uid);

  auto boot = bootTime();
  auto st = boot ? readStat(record.PID, *boot) : std::nullopt;
  if (!st) return out;
  out.SessionID = st->session;
  out.Created = st->created;
  // Until the process exits its id cannot be reused, so what was read under
  // the id belongs to the process behind the handle.
  if (pidfdExited(process)) return out;
  out.InspectError = false;
  return out;
}

bool processHasExited(uint32_t pid) {
  const int fd = pidfdOpen(pid);
  if (fd < 0) return errno == ESRCH;
  const bool exited = pidfdExited(fd);
  ::close(fd);
  return exited;
}

}  // namespace vq::platform
