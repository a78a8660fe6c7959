// The POSIX stand-in of the mutator job, for host tests and sandbox runs: the
// launch mutex is a flock on a file of a private per-user folder under the
// temporary folder, and the job is a file naming the process group that its
// child leads; a live member of that group is a live process of the job.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/mutator_posix.hpp"
#include "internal/bootstrap/mutator_sys.hpp"

namespace vq::bootstrap {

namespace sys {

namespace {

// Reads errno at the moment of the call, so it has to run before any cleanup that may overwrite
// it. This is why the callers build the error first and close their descriptors afterwards.
base::Error errnoError(const char* op) { return base::NewError(std::string(op) + ": " + std::strerror(errno)); }

base::Result<std::string> objectFolder() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Fail("bootstrap: no temporary folder");
  const std::string dir = (tmp / ("veltrasquimore-objects-" + std::to_string(::geteuid()))).string();
  // A folder left by an earlier run is accepted here, since EEXIST is no failure; the checks below
  // then decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(errnoError("mkdir"));
  struct stat st{};
  // lstat does not follow a link, so a link standing in for the folder fails the S_ISDIR test even
  // if its target is a proper folder.
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(errnoError("lstat"));
  // The mask 077 picks the group and other bits: mode 0700 gives 0 and passes, while 0755 gives
  // 055 and is refused.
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
  // Cuts at the first backslash, so a prefix of any length goes; a name without a backslash is
  // kept whole.
  if (auto cut = leaf.find('\\'); cut != std::string::npos) leaf = leaf.substr(cut + 1);
  return *dir + "/" + leaf + ext;
}

// Owns the descriptor whose open file carries the flock. The kernel drops the lock once the last
// descriptor of that open file is gone, so a holder that crashes does not leave the mutex taken.
class flockMutex final : public launchMutex {
 public:
  explicit flockMutex(int fd) : fd_(fd), owner_(std::this_thread::get_id()) {}
  ~flockMutex() override { (void)release(); }  // the error has no taker here
  // A negative fd_ marks a finished release and makes a repeated call a success. A call from
  // another thread fails and changes nothing. A failed unlock is reported, but the descriptor is
  // closed all the same and cannot be released again.
  base::Error release() override {
    if (fd_ < 0) return base::Error();
    if (std::this_thread::get_id() != owner_) return base::NewError("bootstrap: launch mutex released off its thread");
    base::Error err;
    // The unlock is explicit because a flock belongs to the open file, which a freshly forked
    // child shares until it closes its copy; closing here alone could leave the lock held for that
    // moment.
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

// flock has no timed wait, so this polls every 5 ms. The lock is tried before the clock is
// checked, so a wait of 0 still makes one attempt. On success the descriptor passes to the
// flockMutex; the failing paths close it here.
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
    // kWaitForever skips the deadline test, which leaves `until` unused in that case.
    if (wait_ms != kWaitForever && std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return base::Fail(ErrMutexBusy());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A small /proc file; "" when it cannot be read (its process may end while
// it is read, and the stream library throws then).
std::string procFile(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, and what was read so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Live (not zombie) members of a process group, from /proc: an orphan that
// nobody reaps yet has ended.
uint32_t liveMembers(long pgid) {
  uint32_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders are the ones named by digits alone; other entries of /proc, such as "self",
    // are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = procFile(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces and parentheses, so
    // parsing starts after the last one. "42 (a) b) S 1 40" gives state S, parent 1 and group 40;
    // a process that ended meanwhile gives an empty text and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

// The descriptor value stands for a job file holding the group id as decimal text. The buffer is
// zeroed and one byte is kept back, so strtol finds a terminator. pread leaves the file offset
// alone, so calls do not disturb each other.
base::Result<uint32_t> jobActiveOf(uint64_t job) {
  char buf[32] = {};
  const ssize_t n = ::pread(static_cast<int>(job), buf, sizeof(buf) - 1, 0);
  if (n < 0) return base::Fail(errnoError("pread"));
  const long pgid = std::strtol(buf, nullptr, 10);
  // A new or empty job file parses as 0: no child was ever entered, so the job counts as empty.
  if (pgid <= 0) return 0u;
  return liveMembers(pgid);
}

// Takes the mutex before it touches the job file and hands both over in the returned job. On an
// early return the local mutex is destroyed, which unlocks it.
base::Result<mutatingJob> openLocked(const std::string& sid, uint32_t wait_ms) {
  auto mutex = takeLaunchMutex(sid, wait_ms);
  if (!mutex) return base::Fail(mutex.error());
  auto path = objectPath(mutatorJobName(sid), ".job");
  if (!path) return base::Fail(path.error());
  // There is no O_TRUNC: the group id of an earlier child must survive the open, or its live
  // processes would no longer be counted.
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(errnoError("open"));
  auto state = std::make_shared<mutatingJob::State>();
  // From here the State owns the descriptor and closes it in its destructor.
  state->job = fd;
  state->path = *path;
  return mutatingJob(std::move(*mutex), std::move(state));
}

bool isPlainFolder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks for the word "btime" in /proc/stat; the number after it is the boot time in seconds since
// the epoch. A missing word or an unreadable number gives nullopt.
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

// Run by the guardian on the numbers it was given, before it relies on them. An empty job file is
// accepted, since the guardian is started before the child.
base::Error guardianCheck(const guardianHandles& h) {
  for (uint64_t v : {h.job, h.parent, h.decision, h.ready}) {
    // The range test comes before the cast to int, which would cut a large value down to a valid
    // looking one: 4294967299 would become 3. F_GETFD then tells whether the descriptor is open.
    if (v > 1u << 20 || ::fcntl(fdOf(v), F_GETFD) < 0) return base::NewError("bootstrap: bad handle");
  }
  struct stat st{};
  if (::fstat(fdOf(h.job), &st) != 0 || !S_ISREG(st.st_mode)) return base::NewError("bootstrap: bad job");
  char buf[32] = {};
  if (::pread(fdOf(h.job), buf, sizeof(buf) - 1, 0) < 0) return errnoError("pread");
  const long pgid = std::strtol(buf, nullptr, 10);
  // The job is counted by process group, so a guardian inside that group would count itself and
  // never see the job empty.
  if (pgid > 0 && ::getpgrp() == static_cast<pid_t>(pgid)) return base::NewError("bootstrap: guardian inside the job");
  if (!pollable(fdOf(h.parent)) || !pollable(fdOf(h.decision))) return base::NewError("bootstrap: wait failed");
  return base::Error();
}

// forkExec places these descriptors with dup2, which clears the close-on-exec flag; this sets it
// again, so a program the guardian might start does not inherit them.
void guardianSeal(const guardianHandles& h) {
  for (uint64_t v : {h.job, h.parent, h.decision, h.ready}) ::fcntl(fdOf(v), F_SETFD, FD_CLOEXEC);
}

// Sends the single byte that readySignalled looks for at the other end.
base::Error guardianSignalReady(const guardianHandles& h) {
  const char one = 1;
  if (::write(fdOf(h.ready), &one, 1) != 1) return errnoError("write");
  return base::Error();
}

// Wakes when a decision byte arrives or when either pipe loses its last writer. Nothing is written
// to the parent pipe, so its wake means the parent process is gone. The caller is not told which
// of the two happened.
base::Error guardianWait(const guardianHandles& h) {
  struct pollfd p[2] = {{fdOf(h.decision), POLLIN, 0}, {fdOf(h.parent), POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // poll reports a closed descriptor as an event and not as a failure, so POLLNVAL has to be
    // tested apart from the return value.
    if (r <= 0 || (p[0].revents | p[1].revents) & POLLNVAL) return errnoError("poll");
    return base::Error();
  }
}

// The values in `h` are plain numbers and stay unchanged; they must not be used again, since the
// system may give the same numbers to other files.
void guardianRelease(const guardianHandles& h) {
  for (uint64_t v : {h.job, h.parent, h.decision, h.ready}) ::close(fdOf(v));
}


// ---------- handles, pipes and children ----------

void closeHandle(uint64_t v) { ::close(static_cast<int>(v)); }

namespace {

// Without this, writing to a pipe whose reader is gone would end the process; ignored, the write
// fails with EPIPE and can be handled. The setting covers the whole process.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Closes every descriptor from `from` up; for a child between fork and exec.
void closeFrom(int from) { ::syscall(SYS_close_range, static_cast<unsigned>(from), ~0u, 0u); }

// Reads the exec failure a child reports through its close-on-exec pipe.
base::Error execResult(int fd, pid_t pid) {
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(fd, &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n == static_cast<ssize_t>(sizeof(child_errno))) {
    ::waitpid(pid, nullptr, 0);
    // Puts the child's error number into this process's errno, so that errnoError words the
    // child's failure. A failed chdir arrives here too, under the same "execve" label.
    errno = child_errno;
    return errnoError("execve");
  }
  return base::Error();
}

// A process descriptor keeps naming the same process even if its number is reused later. It is
// taken while the child is still unreaped, so the number cannot have passed to another process
// yet.
base::Result<uint64_t> pidfdOf(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return base::Fail(errnoError("pidfd_open"));
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<uint64_t>(fd);
}

// Splits an environment block of entries ended by NUL. "A=1\0B=2\0\0" gives "A=1" and "B=2", then
// the empty entry at index 8 ends the loop. Text after the last NUL is dropped.
std::vector<std::string> entriesOf(const std::u16string& block) {
  std::vector<std::string> out;
  std::string text = base::Utf16ToUtf8(block);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    if (end == start || end == std::string::npos) break;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The pointers lead into the strings of `v`, which must outlive them and stay unchanged. The null
// at the end is the terminator execve expects.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts `program` in a process group of its own with src[i] as its
// descriptor i and nothing else open. An exec failure comes back through a
// close-on-exec pipe, so a child that never ran is an error here.
base::Result<pid_t> forkExec(const std::vector<int>& src, const std::string& program, std::vector<std::string> argvS,
                             std::vector<std::string> envS, const std::string& dir) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Fail(errnoError("pipe2"));
  // Both tables are built before the fork, because allocating memory is not allowed in the child
  // of a threaded process.
  auto argv = pointers(argvS);
  auto envp = pointers(envS);
  const int n = static_cast<int>(src.size());
  const pid_t pid = ::fork();
  if (pid < 0) {
    base::Error err = errnoError("fork");
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(err);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    // The descriptors move in two passes. Copying straight down could overwrite a source that is
    // still needed: with src {5, 0, 1}, putting 5 on 0 would lose the source of 1. The table holds
    // 16 entries; the callers pass 3 or 7.
    int moved[16];
    // The copies land at 32 or above, clear of every target number from 0 to n.
    for (int i = 0; i < n; ++i) moved[i] = ::fcntl(src[static_cast<size_t>(i)], F_DUPFD, 32);
    const int rep = ::fcntl(report[1], F_DUPFD, 32);
    // dup2 clears close-on-exec on the target, which is what lets these descriptors live through
    // the exec.
    for (int i = 0; i < n; ++i) ::dup2(moved[i], i);
    ::dup2(rep, n);
    ::fcntl(n, F_SETFD, FD_CLOEXEC);
    // With three sources, 0 to 2 are the child's files, 3 is the report pipe and everything from 4
    // up is closed. The report pipe goes by itself at a successful exec.
    closeFrom(n + 1);
    if (dir.empty() || ::chdir(dir.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
    // Saved at once, since the write below may change errno.
    const int e = errno;
    (void)!::write(n, &e, sizeof(e));
    ::_exit(127);
  }
  ::close(report[1]);
  ::setpgid(pid, pid);
  // Parent and child both set the group, so it exists whichever runs first. The parent has closed
  // its own write end by now; otherwise the read in execResult would never see the end of the
  // pipe.
  if (base::Error err = execResult(report[0], pid)) return base::Fail(err);
  return pid;
}

}  // namespace

// Assigning to the two handles closes whatever they owned before; on failure they are left as they
// were.
base::Error pipePair(osHandle& r, osHandle& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe2");
  r = osHandle(static_cast<uint64_t>(fds[0]));
  w = osHandle(static_cast<uint64_t>(fds[1]));
  return base::Error();
}

base::Result<size_t> readPipe(uint64_t h, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(h), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(errnoError("read"));
  }
}

// An interrupted poll also gives nullopt, so this can return before `wait_ms` is over. A value of
// 0 is different: the pipe has ended. kWaitForever becomes -1 in the cast, which poll takes as no
// limit.
base::Result<std::optional<size_t>> readPipeFor(uint64_t h, char* buf, size_t n, uint32_t wait_ms) {
  struct pollfd p{static_cast<int>(h), POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(wait_ms));
  if (r < 0 && errno == EINTR) return std::optional<size_t>();
  if (r < 0) return base::Fail(errnoError("poll"));
  if (r == 0) return std::optional<size_t>();
  auto got = readPipe(h, buf, n);
  if (!got) return base::Fail(got.error());
  return std::optional<size_t>(*got);
}

// Loops because a pipe may take less than it is offered: if 65536 of 100000 bytes go in, the next
// round starts with the remaining 34464. It blocks while the pipe is full and the reader lives.
base::Error writePipe(uint64_t h, std::string_view bytes) {
  ignoreSigpipe();
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(h), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return base::Error();  // the child need not read its input
    if (n < 0) return errnoError("write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

// The descriptors in `files` and `job` are borrowed, not owned: their owners must keep them open
// until createInJob has run.
struct preparedChild {
  std::string program, dir;
  std::vector<std::string> argv, env;
  int files[3] = {-1, -1, -1};
  int job = -1;
};

base::Result<std::shared_ptr<preparedChild>> prepareChild(const commandRecord& rec, std::u16string block,
                                                          const std::vector<uint64_t>& files) {
  auto c = std::make_shared<preparedChild>();
  c->program = rec.program;
  c->dir = rec.dir;
  // Non-empty args are used as they are, so their first entry becomes argv[0]; without args the
  // program path takes that place.
  c->argv = rec.args.empty() ? std::vector<std::string>{rec.program} : rec.args;
  c->env = entriesOf(block);
  // Reads three entries without checking the size, so the caller must pass at least three.
  for (int i = 0; i < 3; ++i) c->files[i] = static_cast<int>(files[i]);
  return c;
}

base::Error attachJob(preparedChild& child, const mutatingJob& job) {
  if (!job.state() || job.state()->job < 0) return base::NewError("bootstrap: no job");
  child.job = job.state()->job;
  return base::Error();
}

base::Result<createdChild> createInJob(preparedChild& c) {
  // The child leads a new process group: the job.
  auto started = forkExec({c.files[0], c.files[1], c.files[2]}, c.program, c.argv, c.env, c.dir);
  if (!started) return base::Fail(started.error());
  const pid_t pid = *started;
  const std::string leader = std::to_string(pid);
  // The new group leader's process id is also the group id, so that number is what the job file
  // stores. The old text must be cut first: "812" written over "40213" would read as 81213. The
  // child may already run at this point, so callers hold the launch mutex to hide the gap.
  if (::ftruncate(c.job, 0) != 0 || ::pwrite(c.job, leader.data(), leader.size(), 0) < 0) {
    return base::Fail(errnoError("job file"));
  }
  auto fd = pidfdOf(pid);
  if (!fd) return base::Fail(fd.error());
  createdChild out;
  out.process = osHandle(*fd);
  out.pid = static_cast<uint32_t>(pid);
  return out;
}

namespace {
// Waits through the process descriptor. The exit is consumed by a successful wait, so a second
// wait for the same process fails; callers have to remember the result.
base::Result<std::optional<uint32_t>> waitOn(uint64_t process, int flags) {
  siginfo_t si{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(3) /* P_PIDFD */, static_cast<id_t>(process), &si, WEXITED | flags) == 0) break;
    if (errno != EINTR) return base::Fail(errnoError("waitid"));
  }
  // With WNOHANG waitid also succeeds while the process still runs, and the zeroed si_pid is what
  // tells the two apart.
  if (si.si_pid == 0) return std::optional<uint32_t>();
  // A normal exit gives its own code, a signal gives 128 plus its number: signal 9 becomes 137.
  const uint32_t code = si.si_code == CLD_EXITED ? static_cast<uint32_t>(si.si_status)
                                                 : 128u + static_cast<uint32_t>(si.si_status);
  return std::optional<uint32_t>(code);
}
}  // namespace

base::Result<std::optional<uint32_t>> pollExit(uint64_t process) { return waitOn(process, WNOHANG); }

base::Result<uint32_t> waitProcess(uint64_t process) {
  auto got = waitOn(process, 0);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Fail("bootstrap: wait ended early");
  return **got;
}

base::Result<std::string> ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail("/proc/self/exe: " + ec.message());
  return p.string();
}

// ---------- the guardian's channels: pipes ----------

namespace {
// The read end of a pipe whose write end lives as long as this process.
base::Result<int> parentPipe() {
  // One pipe serves the whole process, made on first use under the lock. When this process ends in
  // any way, the kernel closes the write end and the copies of the read end report a hang-up.
  static std::mutex mu;
  static int readEnd = -1;
  std::lock_guard<std::mutex> lk(mu);
  if (readEnd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(errnoError("pipe2"));
    readEnd = fds[0];  // fds[1] is never closed: its end is this process's end
  }
  return readEnd;
}
}  // namespace

// Fills `out` step by step; on an error the handles made so far stay in it and are closed with it.
// The job file is opened again by path, read-only, so the guardian can count the job but not
// rewrite it.
base::Error makeGuardianChannels(const mutatingJob& job, guardianChannels& out) {
  if (!job.state()) return base::NewError("bootstrap: no job");
  const int jobfd = ::open(job.state()->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (jobfd < 0) return errnoError("open");
  out.job = osHandle(static_cast<uint64_t>(jobfd));
  auto parent = parentPipe();
  if (!parent) return parent.error();
  // parentPipe keeps its read end for later calls, so the channels get a duplicate that they can
  // own and close.
  const int dup = ::fcntl(*parent, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return errnoError("fcntl");
  out.parent = osHandle(static_cast<uint64_t>(dup));
  // The two pipes run in opposite directions: the decision goes from parent to guardian, readiness
  // from guardian to parent.
  if (base::Error err = pipePair(out.childDecision, out.decision)) return err;
  return pipePair(out.ready, out.childReady);
}

// These are the positions of the four handles in the list startGuardian gives to forkExec, after
// the standard three. The two must change together.
guardianHandles guardianValues(const guardianChannels&) { return guardianHandles{3, 4, 5, 6}; }

base::Error signalDecision(uint64_t decision) {
  ignoreSigpipe();
  const char one = 1;
  if (::write(static_cast<int>(decision), &one, 1) != 1) return errnoError("write");
  return base::Error();
}

// Takes the byte out of the pipe, so a second call after a true gives false. A guardian that ended
// without signalling also gives false, not an error.
base::Result<bool> readySignalled(uint64_t ready) {
  struct pollfd p{static_cast<int>(ready), POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  if (r < 0) return base::Fail(errnoError("poll"));
  if (r == 0 || !(p.revents & POLLIN)) return false;
  char b = 0;
  return ::read(static_cast<int>(ready), &b, 1) == 1;
}

base::Result<startedGuardian> startGuardian(const std::string& exe, const std::vector<std::string>& args,
                                            const std::string& dir, const std::vector<std::string>& env,
                                            const std::string& request, const guardianChannels& c) {
  osHandle inR, inW;
  if (base::Error err = pipePair(inR, inW)) return base::Fail(err);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return base::Fail(errnoError("open"));
  osHandle nullOwner(static_cast<uint64_t>(devnull));
  std::vector<std::string> argvS = {exe};
  argvS.insert(argvS.end(), args.begin(), args.end());
  // The order sets the guardian's descriptor numbers: 0 is the request, 1 and 2 are /dev/null,
  // then job, parent, decision and ready as 3 to 6.
  auto started = forkExec({static_cast<int>(inR.get()), devnull, devnull, static_cast<int>(c.job.get()),
                           static_cast<int>(c.parent.get()), static_cast<int>(c.childDecision.get()),
                           static_cast<int>(c.childReady.get())},
                          exe, std::move(argvS), env, dir);
  // With this copy closed the guardian alone holds the read end, so if it dies the request write
  // ends with EPIPE and does not block forever.
  inR.reset();
  if (!started) return base::Fail(started.error());
  const pid_t pid = *started;
  auto fd = pidfdOf(pid);
  if (!fd) return base::Fail(fd.error());
  startedGuardian out;
  out.process = osHandle(*fd);
  out.pid = static_cast<uint32_t>(pid);
  // The guardian reads its request while this writes it.
  if (base::Error err = writePipe(inW.get(), request)) return base::Fail(err);
  // Closing the write end is what shows the guardian the end of its request.
  inW.reset();
  return out;
}

}  // namespace sys

// ---------- mutatingJob ----------

mutatingJob::State::~State() {
  if (job >= 0) ::close(job);
}

// Counts afresh at each call from the group id now in the job file. A job without state is an
// error and not 0, so it cannot pass for an empty one.
base::Result<uint32_t> mutatingJob::active() const {
  if (!s_ || s_->job < 0) return base::Fail(ErrBootstrapInstall());
  return sys::jobActiveOf(static_cast<uint64_t>(s_->job));
}

}  // namespace vq::bootstrap
