// The POSIX stand-in of the mutator job, for host tests and sandbox runs: the
// launch mutex is a flock on a file of a private per-user folder under the
// temporary folder, and the job is a file naming the process group that its
// child leads; a live member of that group is a live process of the job.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/mutator_posix.hpp"
#include "internal/bootstrap/mutator_sys.hpp"

namespace vq::bootstrap {

namespace sys {

namespace {

base::Error errnoError(const char* op) { return base::NewError(std::string(op) + ": " + std::strerror(errno)); }

base::Result<std::string> objectFolder() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Fail("bootstrap: no temporary folder");
  const std::string dir = (tmp / ("veltrasquimore-objects-" + std::to_string(::geteuid()))).string();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(errnoError("mkdir"));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(errnoError("lstat"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail("bootstrap: object folder is not private");
  }
  return dir;
}

// "Global\name" -> <folder>/name<ext>.
base::Result<std::string> objectPath(const std::string& name, const char* ext) {
  auto dir = objectFolder();
  if (!dir) return base::Fail(dir.error());
  std::string leaf = name;
  if (auto cut = leaf.find('\\'); cut != std::string::npos) leaf = leaf.substr(cut + 1);
  return *dir + "/" + leaf + ext;
}

class flockMutex final : public launchMutex {
 public:
  explicit flockMutex(int fd) : fd_(fd), owner_(std::this_thread::get_id()) {}
  ~flockMutex() override { (void)release(); }  // the error has no taker here
  base::Error release() override {
    if (fd_ < 0) return base::Error();
    if (std::this_thread::get_id() != owner_) return base::NewError("bootstrap: launch mutex released off its thread");
    base::Error err;
    if (::flock(fd_, LOCK_UN) != 0) err = errnoError("flock");
    ::close(fd_);
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
  std::thread::id owner_;
};

}  // namespace

base::Result<std::unique_ptr<launchMutex>> takeLaunchMutex(const std::string& sid, uint32_t wait_ms) {
  auto path = objectPath(mutatorMutexName(sid), ".lock");
  if (!path) return base::Fail(path.error());
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(errnoError("open"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<launchMutex>(new flockMutex(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      base::Error err = errnoError("flock");
      ::close(fd);
      return base::Fail(err);
    }
    if (wait_ms != kWaitForever && std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return base::Fail("bootstrap: launch mutex busy");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

base::Result<uint32_t> jobActiveOf(uint64_t job) {
  char buf[32] = {};
  const ssize_t n = ::pread(static_cast<int>(job), buf, sizeof(buf) - 1, 0);
  if (n < 0) return base::Fail(errnoError("pread"));
  const long pgid = std::strtol(buf, nullptr, 10);
  if (pgid <= 0) return 0u;
  if (::kill(static_cast<pid_t>(-pgid), 0) == 0 || errno == EPERM) return 1u;
  return 0u;
}

base::Result<mutatingJob> openLocked(const std::string& sid, uint32_t wait_ms) {
  auto mutex = takeLaunchMutex(sid, wait_ms);
  if (!mutex) return base::Fail(mutex.error());
  auto path = objectPath(mutatorJobName(sid), ".job");
  if (!path) return base::Fail(path.error());
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(errnoError("open"));
  auto state = std::make_shared<mutatingJob::State>();
  state->job = fd;
  return mutatingJob(std::move(*mutex), std::move(state));
}

bool isPlainFolder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::chrono::system_clock::time_point> bootTime() {
  std::ifstream in("/proc/stat");
  std::string word;
  while (in >> word) {
    if (word == "btime") {
      long long secs = 0;
      if (in >> secs) return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---------- the guardian's handles: file descriptors ----------

namespace {
int fdOf(uint64_t v) { return static_cast<int>(v); }

// 0 ms poll: readable or hung up counts as signalled; a closed descriptor fails.
bool pollable(int fd) {
  struct pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  return r >= 0 && !(p.revents & POLLNVAL);
}
}  // namespace

base::Error guardianCheck(const guardianHandles& h) {
  for (uint64_t v : {h.job, h.parent, h.decision, h.ready}) {
    if (v > 1u << 20 || ::fcntl(fdOf(v), F_GETFD) < 0) return base::NewError("bootstrap: bad handle");
  }
  struct stat st{};
  if (::fstat(fdOf(h.job), &st) != 0 || !S_ISREG(st.st_mode)) return base::NewError("bootstrap: bad job");
  char buf[32] = {};
  if (::pread(fdOf(h.job), buf, sizeof(buf) - 1, 0) < 0) return errnoError("pread");
  const long pgid = std::strtol(buf, nullptr, 10);
  if (pgid > 0 && ::getpgrp() == static_cast<pid_t>(pgid)) return base::NewError("bootstrap: guardian inside the job");
  if (!pollable(fdOf(h.parent)) || !pollable(fdOf(h.decision))) return base::NewError("bootstrap: wait failed");
  return base::Error();
}

void guardianSeal(const guardianHandles& h) {
  for (uint64_t v : {h.job, h.parent, h.decision, h.ready}) ::fcntl(fdOf(v), F_SETFD, FD_CLOEXEC);
}

base::Error guardianSignalReady(const guardianHandles& h) {
  const char one = 1;
  if (::write(fdOf(h.ready), &one, 1) != 1) return errnoError("write");
  return base::Error();
}

base::Error guardianWait(const guardianHandles& h) {
  struct pollfd p[2] = {{fdOf(h.decision), POLLIN, 0}, {fdOf(h.parent), POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p[0].revents | p[1].revents) & POLLNVAL) return errnoError("poll");
    return base::Error();
  }
}

void guardianRelease(const guardianHandles& h) {
  for (uint64_t v : {h.job, h.parent, h.decision, h.ready}) ::close(fdOf(v));
}

}  // namespace sys

// ---------- mutatingJob ----------

mutatingJob::State::~State() {
  if (job >= 0) ::close(job);
}

base::Result<uint32_t> mutatingJob::active() const {
  if (!s_ || s_->job < 0) return base::Fail(ErrBootstrapInstall());
  return sys::jobActiveOf(static_cast<uint64_t>(s_->job));
}

}  // namespace vq::bootstrap
