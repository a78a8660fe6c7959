// posix_spawn backend of the child-process runner. The child leads its own
// process group so that a kill takes whatever it started with it; the pump is
// one poll loop that feeds stdin, reads both pipes and watches the child, the
// context, the deadline and a kill asked for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/process.hpp"
#include "internal/base/process_detail.hpp"
#include "internal/base/syserror.hpp"

extern char** environ;

namespace vq::base {

namespace {

using detail::SteadyClock;

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Closes what it holds when the run ends on any path.
struct FdSet {
  int fds[8];
  FdSet() { std::fill(std::begin(fds), std::end(fds), -1); }
  ~FdSet() {
    for (int& fd : fds) CloseFd(fd);
  }
};

// The wake pipe outlives a late context callback.
struct WakePipe {
  int r = -1, w = -1;
  ~WakePipe() {
    CloseFd(r);
    CloseFd(w);
  }
};

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string SignalText(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGHUP: return "hangup";
    default: return "signal " + std::to_string(sig);
  }
}

int MsUntil(SteadyClock::time_point t, SteadyClock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

void KillGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

}  // namespace

namespace detail {

struct Proc {
  pid_t pid = -1;  // -1 once reaped or given up
  int pidfd = -1;
  int in_w = -1, out_r = -1, err_r = -1;
  ~Proc() {
    // Only a child that no pump ever watched is still ours to end.
    if (pid > 0) {
      KillGroup(pid);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    for (int* fd : {&pidfd, &in_w, &out_r, &err_r}) CloseFd(*fd);
  }
};

void ProcDelete::operator()(Proc* p) const { delete p; }

ProcPtr StartProc(const Command& cmd, bool stdin_pipe, SteadyClock::time_point start, ProcessResult& res) {
  const std::string what = StartWhat(cmd);
  enum { kInR, kInW, kOutR, kOutW, kErrR, kErrW };
  FdSet f;
  int p[2];
  if (stdin_pipe) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      res.error = LastErrnoError(what + ": pipe");
      return nullptr;
    }
    f.fds[kInR] = p[0];
    f.fds[kInW] = p[1];
  } else {
    f.fds[kInR] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (f.fds[kInR] < 0) {
      res.error = LastErrnoError(what + ": open /dev/null");
      return nullptr;
    }
  }
  for (int i : {kOutR, kErrR}) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      res.error = LastErrnoError(what + ": pipe");
      return nullptr;
    }
    f.fds[i] = p[0];
    f.fds[i + 1] = p[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, f.fds[kInR], 0);
  posix_spawn_file_actions_adddup2(&fa, f.fds[kOutW], 1);
  posix_spawn_file_actions_adddup2(&fa, f.fds[kErrW], 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), cmd.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.error = ErrnoError(what, rc);
    res.duration = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    return nullptr;
  }
  res.started = true;

  ProcPtr proc(new Proc);
  proc->pid = pid;
  proc->in_w = std::exchange(f.fds[kInW], -1);
  proc->out_r = std::exchange(f.fds[kOutR], -1);
  proc->err_r = std::exchange(f.fds[kErrR], -1);
  SetNonBlocking(proc->out_r);
  SetNonBlocking(proc->err_r);
  if (proc->in_w >= 0) SetNonBlocking(proc->in_w);
  proc->pidfd = PidfdOpen(pid);
  return proc;
}

void Pump(const Context& ctx, const Command& cmd, ProcPtr proc, SteadyClock::time_point start,
          const std::shared_ptr<ChildIo>& io, const OutputSink& out_sink, const OutputSink& err_sink,
          ProcessResult& res) {
  const pid_t pid = proc->pid;
  int& in_w = proc->in_w;
  int& out_r = proc->out_r;
  int& err_r = proc->err_r;
  const int pidfd = proc->pidfd;
  auto close_in = [&] {
    if (in_w < 0) return;
    CloseFd(in_w);
    std::lock_guard<std::mutex> lk(io->mu);
    InputClosed(*io);
  };

  auto wake = std::make_shared<WakePipe>();
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake->r = p[0];
    wake->w = p[1];
  }
  auto poke = [wake] {
    if (wake->w >= 0) {
      char c = 1;
      [[maybe_unused]] ssize_t n = ::write(wake->w, &c, 1);
    }
  };
  {
    std::lock_guard<std::mutex> lk(io->mu);
    io->wake = poke;
  }
  auto unregister = ctx.OnDone(poke);

  // A write to a stdin the child has closed must not raise SIGPIPE in us.
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  bool guard_pipe = in_w >= 0;
  bool pipe_was_pending = false;
  bool got_epipe = false;
  if (guard_pipe) {
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigpending(&pending);
    pipe_was_pending = sigismember(&pending, SIGPIPE) == 1;
  }

  const bool has_deadline = cmd.timeout.count() > 0;
  const auto deadline = start + cmd.timeout;
  bool exited = false, killed = false;
  int status = 0;
  bool status_known = false;
  SteadyClock::time_point exit_at{};
  std::vector<char> buf(64 * 1024);

  // Whether ReadLine's backlog has room for more stdout.
  auto out_room = [&] {
    std::lock_guard<std::mutex> lk(io->mu);
    return io->Room();
  };

  // A bounded number of reads per round, so that a child writing without
  // pause cannot keep the loop from its deadline and context checks; stdout
  // stops early once the backlog is full.
  auto drain = [&](int& fd, const OutputSink& sink, bool is_out) {
    for (int round = 0; round < 16; ++round) {
      if (is_out && !out_room()) return;
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        if (sink) sink(std::string_view(buf.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      CloseFd(fd);  // end of file or a read error
      return;
    }
  };

  // Writes what is queued without blocking; closes stdin when asked once the
  // queue is empty, or when the child no longer reads it.
  auto feed = [&](bool writable) {
    if (in_w < 0) return false;
    bool close = false, more = false;
    {
      std::lock_guard<std::mutex> lk(io->mu);
      while (writable && !PendingInput(*io).empty()) {
        std::string_view rest = PendingInput(*io);
        ssize_t w = ::write(in_w, rest.data(), std::min<size_t>(rest.size(), 64 * 1024));
        if (w > 0) {
          InputWritten(*io, static_cast<size_t>(w));
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (w < 0 && errno == EPIPE) got_epipe = true;
        close = true;
        break;
      }
      more = !PendingInput(*io).empty();
      if (!more && io->in_close) close = true;
    }
    if (close) {
      close_in();
      return false;
    }
    return more;
  };

  for (;;) {
    if (!exited) {
      // Looked at without reaping: while the child is a zombie its id still
      // names its group, which is ended before the child is reaped.
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == pid) {
        if (!cmd.keep_descendants) KillGroup(pid);
        pid_t got;
        while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        exited = true;
        status_known = got == pid;
      } else if (r < 0 && errno != EINTR) {
        exited = true;  // reaped elsewhere (SIGCHLD ignored); nothing left to wait for
      }
      if (exited) {
        proc->pid = -1;
        exit_at = SteadyClock::now();
        close_in();
      }
    }
    if (exited && out_r < 0 && err_r < 0) break;
    auto now = SteadyClock::now();
    if (exited && now >= exit_at + cmd.drain_grace) break;
    bool asked;
    {
      std::lock_guard<std::mutex> lk(io->mu);
      asked = io->kill;
    }
    // An owner that ended the child reads no more: keep draining, dropping.
    if (asked || ctx.Err()) io->Discard();
    if (!exited && !killed) {
      if (ctx.Err()) {
        KillGroup(pid);
        killed = res.canceled = true;
      } else if (has_deadline && now >= deadline) {
        KillGroup(pid);
        killed = res.timed_out = true;
      } else if (asked) {
        KillGroup(pid);
        killed = true;
      }
    }
    const bool want_in = !exited && feed(false);
    const bool hold_out = out_r >= 0 && !out_room();

    int timeout = -1;
    auto consider = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
    if (exited) {
      consider(MsUntil(exit_at + cmd.drain_grace, now));
    } else {
      if (!killed && has_deadline) consider(MsUntil(deadline, now));
      if (pidfd < 0 || killed) consider(20);
      if (wake->r < 0 && !killed) consider(50);
    }
    if (hold_out && wake->r < 0) consider(20);

    pollfd pfd[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_wake = -1;
    if (out_r >= 0 && !hold_out) { i_out = n; pfd[n++] = {out_r, POLLIN, 0}; }
    if (err_r >= 0) { i_err = n; pfd[n++] = {err_r, POLLIN, 0}; }
    if (want_in) { i_in = n; pfd[n++] = {in_w, POLLOUT, 0}; }
    // The pidfd only wakes the loop; waitpid above reads the status.
    if (!exited && pidfd >= 0) pfd[n++] = {pidfd, POLLIN, 0};
    // ReadLine also pokes it when it makes room in the backlog.
    if (wake->r >= 0 && ((!exited && !killed) || hold_out)) { i_wake = n; pfd[n++] = {wake->r, POLLIN, 0}; }
    int pr = ::poll(pfd, static_cast<nfds_t>(n), timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      // poll itself failing leaves no safe way to wait: stop the child.
      if (!exited && !killed) KillGroup(pid);
      killed = true;
      ::poll(nullptr, 0, 20);
      continue;
    }
    if (i_out >= 0 && pfd[i_out].revents) {
      drain(out_r, out_sink, true);
      if (out_r < 0) io->OutputEnded();
    }
    if (i_err >= 0 && pfd[i_err].revents) drain(err_r, err_sink, false);
    if (i_in >= 0 && pfd[i_in].revents) {
      if (pfd[i_in].revents & (POLLERR | POLLHUP)) {
        close_in();
      } else {
        feed(true);
      }
    }
    if (i_wake >= 0 && pfd[i_wake].revents) {
      char tmp[16];
      while (::read(wake->r, tmp, sizeof tmp) > 0) {
      }
    }
  }

  if (unregister) unregister();
  if (guard_pipe) {
    if (got_epipe && !pipe_was_pending) {
      timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }

  res.duration = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  if (status_known && WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  std::optional<std::string> signal;
  if (status_known && WIFSIGNALED(status)) signal = SignalText(WTERMSIG(status));
  res.error = EndError(ctx, res, status_known, std::move(signal), res.exit_code);
}

}  // namespace detail

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> GetEnv(std::string_view name) {
  std::string n(name);
  const char* v = ::getenv(n.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace vq::base
