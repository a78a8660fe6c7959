// The mutator job on Windows: a named job object and its launch mutex in the
// global namespace, both with the protected per-user DACL. A mutex belongs to
// the thread that took it, so it is released on that thread only.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/process.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/bootstrap/mutator_windows.hpp"

namespace vq::bootstrap {

namespace sys {

namespace {

// Stands for ownership already gained: takeLaunchMutex builds it only after a successful wait, and
// owner_ records the thread that waited.
class winMutex final : public launchMutex {
 public:
  explicit winMutex(base::win::UniqueHandle h) : h_(std::move(h)), owner_(std::this_thread::get_id()) {}
  // Destruction is a release as well, so it belongs on the taking thread too. After an explicit
  // release() the handle is empty and nothing happens here.
  ~winMutex() override { (void)release(); }  // the error has no taker here
  base::Error release() override {
    if (!h_) return base::Error();
    // Windows lets only the owning thread release a mutex. The handle is kept on this path, so the
    // owner can still release it later.
    if (std::this_thread::get_id() != owner_) return base::NewError("bootstrap: launch mutex released off its thread");
    base::Error err;
    if (!ReleaseMutex(h_.Get())) err = base::win::LastWinError("ReleaseMutex");
    // Closed even when ReleaseMutex failed, so a second call finds no handle and reports success.
    h_.Reset();
    return err;
  }

 private:
  base::win::UniqueHandle h_;
  std::thread::id owner_;
};

}  // namespace

// sa points into memory that sd owns, so out has to outlive the call that creates the object.
// After an error the pointer is still null, which Windows would read as default security; callers
// must stop there.
base::Error makeObjectSecurity(const std::string& sid, objectSecurity& out) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::Widen(mutatorSecurityDescriptor(sid)).c_str(),
                                                            SDDL_REVISION_1, out.sd.Put(), nullptr)) {
    return base::win::LastWinError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  out.sa.lpSecurityDescriptor = out.sd.Get();
  return base::Error();
}

// Creating a job by name may open one that already exists, with flags set by somebody else. One
// that kills on close, for instance, would end the children when the last handle goes.
base::Error checkNoLimits(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof(info), nullptr)) {
    return base::win::LastWinError("QueryInformationJobObject");
  }
  if (info.BasicLimitInformation.LimitFlags != 0) return base::NewError("bootstrap: the job carries limits");
  return base::Error();
}

// The mutex is created without initial ownership, because Windows ignores that request for one
// that already exists; ownership comes from the wait alone. The caller must release the result on
// the calling thread.
base::Result<std::unique_ptr<launchMutex>> takeLaunchMutex(const std::string& sid, uint32_t wait_ms) {
  objectSecurity sec;
  if (base::Error err = makeObjectSecurity(sid, sec)) return base::Fail(err);
  // ERROR_ALREADY_EXISTS is an opened mutex: success.
  base::win::UniqueHandle h(CreateMutexW(&sec.sa, FALSE, base::Widen(mutatorMutexName(sid)).c_str()));
  if (!h) return base::Fail(base::win::LastWinError("CreateMutexW"));
  // 0 polls once, kWaitForever waits without end, and other values are milliseconds.
  const DWORD wait = WaitForSingleObject(h.Get(), wait_ms == kWaitForever ? INFINITE : wait_ms);
  // WAIT_ABANDONED: its holder died; the mutex is ours now.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return std::unique_ptr<launchMutex>(new winMutex(std::move(h)));
  if (wait == WAIT_FAILED) return base::Fail(base::win::LastWinError("WaitForSingleObject"));
  // What remains is the timeout. It has its own error so that a caller can tell a busy mutex from
  // a failing system call.
  return base::Fail(ErrMutexBusy());
}

// The mutex comes first, so the job is opened and checked while no other launcher can do the same.
// A later failure drops the local mutex and thereby releases it; on success it moves into the
// returned job, which ties that job to this thread.
base::Result<mutatingJob> openLocked(const std::string& sid, uint32_t wait_ms) {
  auto mutex = takeLaunchMutex(sid, wait_ms);
  if (!mutex) return base::Fail(mutex.error());
  objectSecurity sec;
  if (base::Error err = makeObjectSecurity(sid, sec)) return base::Fail(err);
  auto state = std::make_shared<mutatingJob::State>();
  // If a job of this name still exists, this opens it, and processes left from an earlier run show
  // up in its active count.
  state->job.Reset(CreateJobObjectW(&sec.sa, base::Widen(mutatorJobName(sid)).c_str()));
  if (!state->job) return base::Fail(base::win::LastWinError("CreateJobObjectW"));
  if (base::Error err = checkNoLimits(state->job.Get())) return base::Fail(err);
  return mutatingJob(std::move(*mutex), std::move(state));
}

// Counts the processes in the job at this moment; 0 means that none is running in it. The handle
// needs query access only.
base::Result<uint32_t> jobActiveOf(uint64_t job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(job)),
                                 JobObjectBasicAccountingInformation, &info, sizeof(info), nullptr)) {
    return base::Fail(base::win::LastWinError("QueryInformationJobObject"));
  }
  return static_cast<uint32_t>(info.ActiveProcesses);
}

// A missing path or a failed query counts as no folder. The attributes are those of the link
// itself, so a junction or symbolic link is refused even if it leads to a real folder.
bool isPlainFolder(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(base::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Wall clock minus uptime: at 12:00:00 with 3,600,000 ms of uptime the result is 11:00:00. It is
// worked out anew on each call, so setting the clock moves it.
std::optional<std::chrono::system_clock::time_point> bootTime() {
  return std::chrono::system_clock::now() - std::chrono::milliseconds(GetTickCount64());
}

// ---------- the guardian's inherited handles ----------

namespace {
// Handles travel as plain integers outside the system calls. This and V convert only; neither
// takes ownership.
HANDLE H(uint64_t v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); }

// A wait of 0 tests the handle itself: signalled or not, both answers prove that it is valid and
// may be waited on. The decision event is manual-reset, so this probe does not use up its signal.
bool waitable(uint64_t v) {
  const DWORD r = WaitForSingleObject(H(v), 0);
  return r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT;
}
}  // namespace

// Run by the guardian on the handles it inherited. The ready handle is not probed, because its
// copy carries only the right to set the event and a wait on it would fail.
base::Error guardianCheck(const guardianHandles& h) {
  if (base::Error err = checkNoLimits(H(h.job))) return err;
  BOOL inside = TRUE;
  if (!IsProcessInJob(GetCurrentProcess(), H(h.job), &inside)) return base::win::LastWinError("IsProcessInJob");
  // A guardian inside the job would be counted among its active processes, so the job could not
  // become empty while the guardian lives.
  if (inside) return base::NewError("bootstrap: guardian inside the job");
  if (!waitable(h.parent) || !waitable(h.decision)) return base::NewError("bootstrap: wait failed");
  return base::Error();
}

// Inheritance was needed only to get the handles into the guardian. With the flag cleared they
// stay usable here but no longer pass to processes it starts.
void guardianSeal(const guardianHandles& h) {
  for (uint64_t v : {h.job, h.parent, h.decision, h.ready}) SetHandleInformation(H(v), HANDLE_FLAG_INHERIT, 0);
}

base::Error guardianSignalReady(const guardianHandles& h) {
  if (!SetEvent(H(h.ready))) return base::win::LastWinError("SetEvent");
  return base::Error();
}

// Returns on the parent's decision or on its exit, so a parent that dies cannot leave the guardian
// waiting forever. Both give success; the result does not say which one came.
base::Error guardianWait(const guardianHandles& h) {
  HANDLE both[2] = {H(h.decision), H(h.parent)};
  const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) return base::Error();
  return base::win::LastWinError("WaitForMultipleObjects");
}

// The numbers are not cleared, so call this once and do not use h afterwards: Windows may give the
// same values to new handles.
void guardianRelease(const guardianHandles& h) {
  for (uint64_t v : {h.job, h.parent, h.decision, h.ready}) CloseHandle(H(v));
}


// ---------- handles, pipes and children ----------

void closeHandle(uint64_t v) { CloseHandle(H(v)); }

namespace {

uint64_t V(HANDLE h) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)); }

// With DUPLICATE_SAME_ACCESS Windows ignores access; with options 0 the copy gets exactly the
// rights named. The source stays open and stays with its owner.
base::Result<osHandle> inheritableCopy(HANDLE source, DWORD access, DWORD options) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &dup, access, TRUE, options)) {
    return base::Fail(base::win::LastWinError("DuplicateHandle"));
  }
  return osHandle(V(dup));
}

// An attribute list with room for `count` entries, deleted with its owner.
struct attributes {
  // Declared before owner, so it is destroyed after it: the list must be deleted while its memory
  // still exists. The buffer must not be resized once the list is set up.
  std::vector<char> buf;
  base::win::UniqueAttributeList owner;
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return owner.Get(); }
};

base::Error initAttributes(attributes& a, DWORD count) {
  SIZE_T size = 0;
  // Meant to fail: with no buffer it only reports the size needed for count entries.
  InitializeProcThreadAttributeList(nullptr, count, 0, &size);
  a.buf.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(a.buf.data());
  if (!InitializeProcThreadAttributeList(list, count, 0, &size)) {
    return base::win::LastWinError("InitializeProcThreadAttributeList");
  }
  // Ownership starts only after the setup succeeded, so a list that was never initialized is not
  // deleted.
  a.owner.Reset(list);
  return base::Error();
}

}  // namespace

// A pipe whose ends are not inheritable (duplicates are made for children).
base::Error pipePair(osHandle& r, osHandle& w) {
  // Without security attributes neither end is inheritable. A stray write end in some child would
  // keep the reader from ever seeing the end.
  HANDLE hr = nullptr, hw = nullptr;
  if (!CreatePipe(&hr, &hw, nullptr, 0)) return base::win::LastWinError("CreatePipe");
  r = osHandle(V(hr));
  w = osHandle(V(hw));
  return base::Error();
}

// 0 stands for the end of the stream. A closed writer, a cancelled read and a handle closed
// meanwhile all count as that, so a reading loop simply stops.
base::Result<size_t> readPipe(uint64_t h, char* buf, size_t n) {
  DWORD got = 0;
  // The cap of 1 MiB keeps the conversion from size_t to DWORD exact for large buffers.
  if (!ReadFile(H(h), buf, static_cast<DWORD>(std::min<size_t>(n, 1 << 20)), &got, nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_OPERATION_ABORTED || e == ERROR_INVALID_HANDLE) return size_t{0};
    return base::Fail(base::win::WinError("ReadFile", e));
  }
  return static_cast<size_t>(got);
}

// Three outcomes beside an error: no value when nothing has arrived yet, 0 at the end of the
// stream, otherwise the number of bytes read.
base::Result<std::optional<size_t>> readPipeFor(uint64_t h, char* buf, size_t n, uint32_t wait_ms) {
  DWORD avail = 0;
  if (!PeekNamedPipe(H(h), nullptr, 0, nullptr, &avail, nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE) return std::optional<size_t>(0);
    return base::Fail(base::win::WinError("PeekNamedPipe", e));
  }
  if (avail == 0) {
    // At most 10 ms are slept, whatever wait_ms says: with 500 the call still returns after about
    // 10 ms, and the caller has to loop to wait longer.
    Sleep(std::min<uint32_t>(wait_ms, 10));
    return std::optional<size_t>();
  }
  // Asking for no more than is available keeps ReadFile from blocking: 3 waiting bytes and room
  // for 4096 make a read of 3.
  auto got = readPipe(h, buf, std::min<size_t>(n, avail));
  if (!got) return base::Fail(got.error());
  return std::optional<size_t>(*got);
}

// Blocks while the pipe is full, until the other side reads. A reader that has gone away ends the
// write as a success.
base::Error writePipe(uint64_t h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(H(h), bytes.data(), static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20)), &n, nullptr)) {
      const DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA) return base::Error();  // the child need not read it
      return base::win::WinError("WriteFile", e);
    }
    bytes.remove_prefix(n);
  }
  return base::Error();
}

// Must stay at one address after attachJob: the attribute list keeps pointers to inherit and job,
// not copies of them. The job handle is borrowed, so the mutatingJob has to outlive the start.
struct preparedChild {
  std::wstring app, line, dir;
  std::u16string block;
  osHandle files[3];  // inheritable duplicates
  HANDLE job = nullptr;
  attributes attrs;
  HANDLE inherit[3] = {};
};

// files must hold at least three handles, in the order input, output, error. They are duplicated,
// and the caller keeps the originals.
base::Result<std::shared_ptr<preparedChild>> prepareChild(const commandRecord& rec, std::u16string block,
                                                          const std::vector<uint64_t>& files) {
  auto c = std::make_shared<preparedChild>();
  c->app = base::Widen(rec.program);
  std::vector<std::string> rest;
  // The first argument is only the name shown on the command line; the image that runs is
  // rec.program. Arguments a, b, c give the name a and the rest b, c.
  if (rec.args.size() > 1) rest.assign(rec.args.begin() + 1, rec.args.end());
  c->line = base::Widen(base::BuildWindowsCommandLine(rec.args.empty() ? rec.program : rec.args[0], rest));
  c->dir = base::Widen(rec.dir);
  c->block = std::move(block);
  for (int i = 0; i < 3; ++i) {
    // The same access, now inheritable; a plain synchronous handle.
    auto dup = inheritableCopy(H(files[i]), 0, DUPLICATE_SAME_ACCESS);
    if (!dup) return base::Fail(dup.error());
    c->files[i] = std::move(*dup);
    c->inherit[i] = H(c->files[i].get());
  }
  return c;
}

base::Error attachJob(preparedChild& c, const mutatingJob& job) {
  if (!job.state() || !job.state()->job) return base::NewError("bootstrap: no job");
  c.job = job.state()->job.Get();
  // Two entries: the handle list and the job list.
  if (base::Error err = initAttributes(c.attrs, 2)) return err;
  // CreateProcessW inherits every inheritable handle unless a list narrows it. This one admits the
  // three standard streams and nothing else open in this process.
  if (!UpdateProcThreadAttribute(c.attrs.list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, c.inherit, sizeof(c.inherit),
                                 nullptr, nullptr)) {
    return base::win::LastWinError("UpdateProcThreadAttribute");
  }
  // The child is in the job from its creation. Assigning it afterwards would leave a moment in
  // which it runs uncounted.
  if (!UpdateProcThreadAttribute(c.attrs.list(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &c.job, sizeof(HANDLE), nullptr,
                                 nullptr)) {
    return base::win::LastWinError("UpdateProcThreadAttribute");
  }
  return base::Error();
}

// Needs prepareChild and attachJob first, and starts one child only: the duplicates are closed
// after success, and inherit then holds dead values. Closing them lets a reader see the end once
// the child's own copies are gone.
base::Result<createdChild> createInJob(preparedChild& c) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = c.inherit[0];
  si.StartupInfo.hStdOutput = c.inherit[1];
  si.StartupInfo.hStdError = c.inherit[2];
  si.lpAttributeList = c.attrs.list();
  PROCESS_INFORMATION pi{};
  // The command line is passed as a writable buffer because CreateProcessW may change it.
  // Inheritance has to be on for the handle list to work.
  if (!CreateProcessW(c.app.c_str(), c.line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, c.block.data(),
                      c.dir.empty() ? nullptr : c.dir.c_str(), &si.StartupInfo, &pi)) {
    return base::Fail(base::win::LastWinError("CreateProcessW"));
  }
  base::win::UniqueHandle thread(pi.hThread);
  createdChild out;
  out.process = osHandle(V(pi.hProcess));
  out.pid = pi.dwProcessId;
  // The child has its copies; ours go.
  for (auto& f : c.files) f.reset();
  return out;
}

// No value means still running. The exit code is read only after the wait has succeeded, since a
// running process reports 259, which a finished one may also return.
base::Result<std::optional<uint32_t>> pollExit(uint64_t process) {
  const DWORD r = WaitForSingleObject(H(process), 0);
  if (r == WAIT_TIMEOUT) return std::optional<uint32_t>();
  if (r == WAIT_FAILED) return base::Fail(base::win::LastWinError("WaitForSingleObject"));
  if (r != WAIT_OBJECT_0) return base::Fail(ErrBootstrapInstall());
  DWORD code = 0;
  if (!GetExitCodeProcess(H(process), &code)) return base::Fail(base::win::LastWinError("GetExitCodeProcess"));
  return std::optional<uint32_t>(code);
}

base::Result<uint32_t> waitProcess(uint64_t process) {
  if (WaitForSingleObject(H(process), INFINITE) != WAIT_OBJECT_0) {
    return base::Fail(base::win::LastWinError("WaitForSingleObject"));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(H(process), &code)) return base::Fail(base::win::LastWinError("GetExitCodeProcess"));
  return static_cast<uint32_t>(code);
}

// The buffer doubles from 260 characters until the path fits. A return equal to its size means the
// path was cut; the last size tried is 33280, the first one past the 32768 limit.
base::Result<std::string> ownExecutable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(base::win::LastWinError("GetModuleFileNameW"));
    if (n < buf.size()) {
      buf.resize(n);
      return base::Narrow(buf);
    }
    if (buf.size() >= 32768) return base::Fail("GetModuleFileNameW: path too long");
    buf.resize(buf.size() * 2);
  }
}

// ---------- the guardian's channels: events and duplicates ----------

base::Error makeGuardianChannels(const mutatingJob& job, guardianChannels& out) {
  if (!job.state() || !job.state()->job) return base::NewError("bootstrap: no job");
  // Manual-reset, so the signal stays set: a guardian that starts waiting late still sees the
  // decision.
  HANDLE decision = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!decision) return base::win::LastWinError("CreateEventW");
  out.decision = osHandle(V(decision));
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ready) return base::win::LastWinError("CreateEventW");
  out.ready = osHandle(V(ready));
  // The guardian may query the job but, with this handle, can neither add processes to it nor
  // terminate it.
  auto j = inheritableCopy(job.state()->job.Get(), JOB_OBJECT_QUERY, 0);
  if (!j) return j.error();
  out.job = std::move(*j);
  // GetCurrentProcess gives a pseudo-handle that would mean the guardian itself once used there.
  // The duplicate is a real handle to this process, good for waiting only.
  auto p = inheritableCopy(GetCurrentProcess(), SYNCHRONIZE, 0);
  if (!p) return p.error();
  out.parent = std::move(*p);
  // Wait access only: the guardian can read the decision but not make it. The ready copy is the
  // reverse, it can be set but not waited on.
  auto d = inheritableCopy(decision, SYNCHRONIZE, 0);
  if (!d) return d.error();
  out.childDecision = std::move(*d);
  auto r = inheritableCopy(ready, EVENT_MODIFY_STATE, 0);
  if (!r) return r.error();
  out.childReady = std::move(*r);
  return base::Error();
}

// An inherited handle keeps its value in the child, so these numbers can be handed over as they
// are. The events go in as the child's copies, not the parent's own handles.
guardianHandles guardianValues(const guardianChannels& c) {
  return guardianHandles{c.job.get(), c.parent.get(), c.childDecision.get(), c.childReady.get()};
}

base::Error signalDecision(uint64_t decision) {
  if (!SetEvent(H(decision))) return base::win::LastWinError("SetEvent");
  return base::Error();
}

// Polls without blocking. The event is never reset here, so once true the answer stays true.
base::Result<bool> readySignalled(uint64_t ready) {
  const DWORD r = WaitForSingleObject(H(ready), 0);
  if (r == WAIT_OBJECT_0) return true;
  if (r == WAIT_TIMEOUT) return false;
  return base::Fail(base::win::LastWinError("WaitForSingleObject"));
}

base::Result<startedGuardian> startGuardian(const std::string& exe, const std::vector<std::string>& args,
                                            const std::string& dir, const std::vector<std::string>& env,
                                            const std::string& request, const guardianChannels& c) {
  osHandle inR, inW;
  if (base::Error err = pipePair(inR, inW)) return base::Fail(err);
  auto in = inheritableCopy(H(inR.get()), 0, DUPLICATE_SAME_ACCESS);
  if (!in) return base::Fail(in.error());
  // Together with the reset after the start this leaves no read end in this process. Otherwise a
  // guardian that died early would leave the write below blocked on a full pipe instead of
  // failing.
  inR.reset();
  // A handle named in the handle list must itself be inheritable, hence TRUE here.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  base::win::UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                          OPEN_EXISTING, 0, nullptr));
  if (!nul) return base::Fail(base::win::LastWinError("CreateFileW"));
  auto block = mutatingEnvironmentBlock(env);
  if (!block) return base::Fail(block.error());
  attributes attrs;
  // One entry, the handle list. There is no job list, because guardianCheck refuses a guardian
  // that runs inside the job.
  if (base::Error err = initAttributes(attrs, 1)) return base::Fail(err);
  // Standard input, NUL and the four channel copies. NUL serves as both output and error but is
  // listed once.
  HANDLE inherit[6] = {H(in->get()), nul.Get(), H(c.job.get()), H(c.parent.get()), H(c.childDecision.get()),
                       H(c.childReady.get())};
  if (!UpdateProcThreadAttribute(attrs.list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof(inherit),
                                 nullptr, nullptr)) {
    return base::Fail(base::win::LastWinError("UpdateProcThreadAttribute"));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = H(in->get());
  si.StartupInfo.hStdOutput = nul.Get();
  si.StartupInfo.hStdError = nul.Get();
  si.lpAttributeList = attrs.list();
  std::wstring app = base::Widen(exe);
  std::wstring line = base::Widen(base::BuildWindowsCommandLine(exe, args));
  std::wstring wdir = base::Widen(dir);
  PROCESS_INFORMATION pi{};
  // A process group of its own keeps a Ctrl+C aimed at the parent from ending the guardian.
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT |
                          CREATE_UNICODE_ENVIRONMENT,
                      block->data(), wdir.c_str(), &si.StartupInfo, &pi)) {
    return base::Fail(base::win::LastWinError("CreateProcessW"));
  }
  base::win::UniqueHandle thread(pi.hThread);
  startedGuardian out;
  out.process = osHandle(V(pi.hProcess));
  out.pid = pi.dwProcessId;
  in->reset();
  // The guardian reads its request while this writes it.
  if (base::Error err = writePipe(inW.get(), request)) return base::Fail(err);
  // Closing the last write end tells the guardian that its request is complete.
  inW.reset();
  return out;
}

}  // namespace sys

// A missing job is an error and not 0, so a caller cannot mistake it for a job in which everything
// has ended.
base::Result<uint32_t> mutatingJob::active() const {
  if (!s_ || !s_->job) return base::Fail(ErrBootstrapInstall());
  return sys::jobActiveOf(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s_->job.Get())));
}

}  // namespace vq::bootstrap
