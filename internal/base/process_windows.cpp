// CreateProcessW backend of the child-process runner. The child runs hidden,
// with an explicit UTF-16 environment block, inherits only its own three pipe
// ends (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) and starts suspended inside a job
// object, so that a kill takes everything it started. In the pump, reader
// threads feed the sinks and a writer thread feeds stdin; after the child
// ends they get a drain grace, and threads still blocked on a pipe that a
// grandchild holds are then left behind, detached and silenced, rather than
// holding up the caller.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/process.hpp"
#include "internal/base/process_detail.hpp"
#include "internal/base/winapi_windows.hpp"

namespace vq::base {

namespace {

using detail::SteadyClock;

using win::UniqueHandle;

// Shared by the runner and its I/O threads; outlives an abandoned thread.
struct IoState {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool abandoned = false;  // once set, no sink is called again
};

void Finished(const std::shared_ptr<IoState>& st) {
  std::lock_guard<std::mutex> lk(st->mu);
  --st->running;
  st->cv.notify_all();
}

// `lines` is the stdout of a spawned child: no read while its backlog is
// full, so that the child blocks in its write.
void ReadLoop(std::shared_ptr<IoState> st, HANDLE pipe, OutputSink sink, std::shared_ptr<detail::ChildIo> lines) {
  UniqueHandle h(pipe);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    if (lines) {
      std::unique_lock<std::mutex> lk(lines->mu);
      lines->cv.wait(lk, [&] { return lines->Room(); });
    }
    DWORD n = 0;
    if (!ReadFile(h.Get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) || n == 0) break;
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->abandoned) continue;  // keep draining so the writer is never blocked
    if (sink) sink(std::string_view(buf.data(), n));
  }
  if (lines) lines->OutputEnded();
  Finished(st);
}

// Writes what the owner queues until stdin is to be closed, the child has
// ended, or a write fails (the child closed its stdin).
void WriteLoop(std::shared_ptr<IoState> st, HANDLE pipe, std::shared_ptr<detail::ChildIo> io) {
  UniqueHandle h(pipe);
  std::string chunk;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(io->mu);
      io->cv.wait(lk, [&] { return !io->in_open || io->in_close || !detail::PendingInput(*io).empty(); });
      std::string_view rest = detail::PendingInput(*io);
      if (!io->in_open || rest.empty()) break;
      chunk.assign(rest);
      detail::InputWritten(*io, rest.size());
    }
    std::string_view left(chunk);
    bool failed = false;
    while (!left.empty() && !failed) {
      DWORD n = 0;
      DWORD part = static_cast<DWORD>(std::min<size_t>(left.size(), 64 * 1024));
      failed = !WriteFile(h.Get(), left.data(), part, &n, nullptr);
      left.remove_prefix(failed ? left.size() : n);
    }
    if (failed) break;
  }
  h.Reset();
  {
    std::lock_guard<std::mutex> lk(io->mu);
    detail::InputClosed(*io);
  }
  Finished(st);
}

// "NAME=value" entries as a block sorted by name without regard to case, as
// Windows expects; a later entry for the same name replaces an earlier one.
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  auto name_of = [](const std::wstring& e) {
    size_t eq = e.find(L'=', 1);  // "=C:=C:\dir" names begin with '='
    return e.substr(0, eq);
  };
  for (const auto& e : env) {
    if (e.empty() || e.find('\0') != std::string::npos) continue;
    std::wstring w = Widen(e);
    std::wstring name = name_of(w);
    auto same = [&](const std::wstring& x) {
      std::wstring n = name_of(x);
      return CompareStringOrdinal(n.data(), static_cast<int>(n.size()), name.data(), static_cast<int>(name.size()),
                                  TRUE) == CSTR_EQUAL;
    };
    entries.erase(std::remove_if(entries.begin(), entries.end(), same), entries.end());
    entries.push_back(std::move(w));
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    std::wstring na = name_of(a), nb = name_of(b);
    return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

bool InheritablePipe(UniqueHandle* read, UniqueHandle* write, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  read->Reset(r);
  write->Reset(w);
  // Only the child's end stays inheritable.
  return SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

namespace detail {

struct Proc {
  UniqueHandle process, job, in_w, out_r, err_r;
  bool watched = false;  // a pump saw it end
  ~Proc() {
    // Only a child that no pump ever watched is still ours to end.
    if (!watched && process && (!job || !TerminateJobObject(job.Get(), 1))) TerminateProcess(process.Get(), 1);
  }
};

void ProcDelete::operator()(Proc* p) const { delete p; }

ProcPtr StartProc(const Command& cmd, bool stdin_pipe, SteadyClock::time_point start, ProcessResult& res) {
  const std::string what = StartWhat(cmd);

  UniqueHandle in_r, in_w, out_r, out_w, err_r, err_w;
  if (stdin_pipe) {
    if (!InheritablePipe(&in_r, &in_w, true)) {
      res.error = win::LastWinError(what + ": pipe");
      return nullptr;
    }
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    in_r.Reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    if (!in_r.Valid()) {
      res.error = win::LastWinError(what + ": open NUL");
      return nullptr;
    }
  }
  if (!InheritablePipe(&out_r, &out_w, false) || !InheritablePipe(&err_r, &err_w, false)) {
    res.error = win::LastWinError(what + ": pipe");
    return nullptr;
  }

  HANDLE inherit[3] = {in_r.Get(), out_w.Get(), err_w.Get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    res.error = win::LastWinError(what + ": attribute list");
    return nullptr;
  }
  win::UniqueAttributeList attr_owner(attrs);
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    res.error = win::LastWinError(what + ": handle list");
    return nullptr;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in_r.Get();
  si.StartupInfo.hStdOutput = out_w.Get();
  si.StartupInfo.hStdError = err_w.Get();
  si.lpAttributeList = attrs;

  std::wstring app = Widen(cmd.path);
  std::wstring line = Widen(BuildWindowsCommandLine(cmd.path, cmd.args));
  std::wstring dir = Widen(cmd.dir);
  std::wstring env_block;
  if (cmd.env) env_block = EnvironmentBlock(*cmd.env);
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      cmd.env ? static_cast<void*>(env_block.data()) : nullptr,
                      cmd.dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    res.error = win::LastWinError(what);
    res.duration = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    return nullptr;
  }
  ProcPtr proc(new Proc);
  proc->process.Reset(pi.hProcess);
  UniqueHandle thread(pi.hThread);

  // The job takes the whole tree on a kill; without one (a job the system
  // refuses to nest) only the child itself can be ended. Killed on close, it
  // also ends the tree when this program ends first.
  proc->job.Reset(CreateJobObjectW(nullptr, nullptr));
  if (proc->job && !cmd.keep_descendants) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // Without the limit the job still serves the kills below.
    (void)SetInformationJobObject(proc->job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  if (proc->job && !AssignProcessToJobObject(proc->job.Get(), proc->process.Get())) proc->job.Reset();
  ResumeThread(thread.Get());
  res.started = true;
  proc->in_w = std::move(in_w);
  proc->out_r = std::move(out_r);
  proc->err_r = std::move(err_r);
  return proc;
}

void Pump(const Context& ctx, const Command& cmd, ProcPtr proc, SteadyClock::time_point start,
          const std::shared_ptr<ChildIo>& io, const OutputSink& out_sink, const OutputSink& err_sink,
          ProcessResult& res) {
  auto st = std::make_shared<IoState>();
  std::vector<std::thread> threads;
  st->running = 2;
  threads.emplace_back(ReadLoop, st, proc->out_r.Release(), out_sink, io);
  threads.emplace_back(ReadLoop, st, proc->err_r.Release(), err_sink, nullptr);
  if (proc->in_w) {
    ++st->running;
    threads.emplace_back(WriteLoop, st, proc->in_w.Release(), io);
  }

  auto wake = std::make_shared<UniqueHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto poke = [wake] {
    if (wake->Valid()) SetEvent(wake->Get());
  };
  {
    std::lock_guard<std::mutex> lk(io->mu);
    io->wake = poke;
  }
  auto unregister = ctx.OnDone(poke);

  const HANDLE process = proc->process.Get();
  auto kill = [&] {
    if (!proc->job || !TerminateJobObject(proc->job.Get(), 1)) TerminateProcess(process, 1);
  };
  auto kill_asked = [&] {
    std::lock_guard<std::mutex> lk(io->mu);
    return io->kill;
  };
  const bool has_deadline = cmd.timeout.count() > 0;
  const auto deadline = start + cmd.timeout;
  bool killed = false, asked = false;
  for (;;) {
    // An owner that ends the child reads no more: the readers drop the rest.
    if (ctx.Err()) {
      io->Discard();
      kill();
      killed = res.canceled = true;
      break;
    }
    if (kill_asked()) {
      io->Discard();
      kill();
      killed = asked = true;
      break;
    }
    DWORD wait_ms = INFINITE;
    auto now = SteadyClock::now();
    if (has_deadline) {
      if (now >= deadline) {
        kill();
        killed = res.timed_out = true;
        break;
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<DWORD>(std::min<long long>(ms, 0x7fffffff));
    }
    HANDLE hs[2] = {process, wake->Get()};
    DWORD n = wake->Valid() ? 2 : 1;
    if (n == 1 && wait_ms > 100) wait_ms = 100;  // no event: look at the context now and then
    DWORD r = WaitForMultipleObjects(n, hs, FALSE, wait_ms);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_OBJECT_0 + 1) ResetEvent(wake->Get());
    if (r == WAIT_FAILED) {
      kill();
      killed = true;
      res.error = win::LastWinError("wait for " + cmd.path);
      break;
    }
  }
  if (unregister) unregister();
  if (killed) WaitForSingleObject(process, 10000);
  // The child is gone: so is what it started, before the drain below waits
  // for pipes that a grandchild would hold.
  if (!killed && !cmd.keep_descendants && proc->job) TerminateJobObject(proc->job.Get(), 1);
  proc->watched = true;
  const auto exit_at = SteadyClock::now();
  {
    std::lock_guard<std::mutex> lk(io->mu);
    InputClosed(*io);
  }

  bool gave_up;
  {
    std::unique_lock<std::mutex> lk(st->mu);
    st->cv.wait_until(lk, exit_at + cmd.drain_grace, [&] { return st->running == 0; });
    gave_up = st->abandoned = st->running != 0;
  }
  // A reader waiting for room in the backlog goes on to its pipe, dropping.
  if (gave_up) io->Discard();
  bool all_done;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    all_done = st->running == 0;
  }
  for (auto& t : threads) {
    if (all_done) {
      t.join();
    } else {
      t.detach();  // silenced above; ends when the last holder of the pipe does
    }
  }

  DWORD code = 0;
  bool have_code = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
  if (have_code && !killed) res.exit_code = static_cast<int>(code);
  res.duration = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  if (res.error) return;
  std::optional<std::string> signal;
  if (asked) signal = "killed";
  res.error = EndError(ctx, res, have_code, std::move(signal), static_cast<long long>(code));
}

}  // namespace detail

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  win::UniqueEnvironmentStrings block(GetEnvironmentStringsW());
  if (!block) return out;
  for (const wchar_t* p = block.Get(); *p; p += wcslen(p) + 1) {
    if (*p == L'=') continue;  // the hidden per-drive folders
    out.push_back(Narrow(p));
  }
  return out;
}

std::optional<std::string> GetEnv(std::string_view name) {
  std::wstring wn = Widen(name);
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(wn.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring v(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wn.c_str(), v.data(), n);
  if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  v.resize(got);
  return Narrow(v);
}

}  // namespace vq::base
