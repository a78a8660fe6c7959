// The mutator job on Windows: a named job object and its launch mutex in the
// global namespace, both with the protected per-user DACL. A mutex belongs to
// the thread that took it, so it is released on that thread only.
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/bootstrap/mutator_windows.hpp"

namespace vq::bootstrap {

namespace sys {

namespace {

class winMutex final : public launchMutex {
 public:
  explicit winMutex(base::win::UniqueHandle h) : h_(std::move(h)), owner_(std::this_thread::get_id()) {}
  ~winMutex() override { (void)release(); }  // the error has no taker here
  base::Error release() override {
    if (!h_) return base::Error();
    if (std::this_thread::get_id() != owner_) return base::NewError("bootstrap: launch mutex released off its thread");
    base::Error err;
    if (!ReleaseMutex(h_.Get())) err = base::win::LastWinError("ReleaseMutex");
    h_.Reset();
    return err;
  }

 private:
  base::win::UniqueHandle h_;
  std::thread::id owner_;
};

}  // namespace

base::Error makeObjectSecurity(const std::string& sid, objectSecurity& out) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::Widen(mutatorSecurityDescriptor(sid)).c_str(),
                                                            SDDL_REVISION_1, out.sd.Put(), nullptr)) {
    return base::win::LastWinError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  out.sa.lpSecurityDescriptor = out.sd.Get();
  return base::Error();
}

base::Error checkNoLimits(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof(info), nullptr)) {
    return base::win::LastWinError("QueryInformationJobObject");
  }
  if (info.BasicLimitInformation.LimitFlags != 0) return base::NewError("bootstrap: the job carries limits");
  return base::Error();
}

base::Result<std::unique_ptr<launchMutex>> takeLaunchMutex(const std::string& sid, uint32_t wait_ms) {
  objectSecurity sec;
  if (base::Error err = makeObjectSecurity(sid, sec)) return base::Fail(err);
  // ERROR_ALREADY_EXISTS is an opened mutex: success.
  base::win::UniqueHandle h(CreateMutexW(&sec.sa, FALSE, base::Widen(mutatorMutexName(sid)).c_str()));
  if (!h) return base::Fail(base::win::LastWinError("CreateMutexW"));
  const DWORD wait = WaitForSingleObject(h.Get(), wait_ms == kWaitForever ? INFINITE : wait_ms);
  // WAIT_ABANDONED: its holder died; the mutex is ours now.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return std::unique_ptr<launchMutex>(new winMutex(std::move(h)));
  if (wait == WAIT_FAILED) return base::Fail(base::win::LastWinError("WaitForSingleObject"));
  return base::Fail("bootstrap: launch mutex busy");
}

base::Result<mutatingJob> openLocked(const std::string& sid, uint32_t wait_ms) {
  auto mutex = takeLaunchMutex(sid, wait_ms);
  if (!mutex) return base::Fail(mutex.error());
  objectSecurity sec;
  if (base::Error err = makeObjectSecurity(sid, sec)) return base::Fail(err);
  auto state = std::make_shared<mutatingJob::State>();
  state->job.Reset(CreateJobObjectW(&sec.sa, base::Widen(mutatorJobName(sid)).c_str()));
  if (!state->job) return base::Fail(base::win::LastWinError("CreateJobObjectW"));
  if (base::Error err = checkNoLimits(state->job.Get())) return base::Fail(err);
  return mutatingJob(std::move(*mutex), std::move(state));
}

base::Result<uint32_t> jobActiveOf(uint64_t job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(job)),
                                 JobObjectBasicAccountingInformation, &info, sizeof(info), nullptr)) {
    return base::Fail(base::win::LastWinError("QueryInformationJobObject"));
  }
  return static_cast<uint32_t>(info.ActiveProcesses);
}

bool isPlainFolder(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(base::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<std::chrono::system_clock::time_point> bootTime() {
  return std::chrono::system_clock::now() - std::chrono::milliseconds(GetTickCount64());
}

// ---------- the guardian's inherited handles ----------

namespace {
HANDLE H(uint64_t v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); }

bool waitable(uint64_t v) {
  const DWORD r = WaitForSingleObject(H(v), 0);
  return r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT;
}
}  // namespace

base::Error guardianCheck(const guardianHandles& h) {
  if (base::Error err = checkNoLimits(H(h.job))) return err;
  BOOL inside = TRUE;
  if (!IsProcessInJob(GetCurrentProcess(), H(h.job), &inside)) return base::win::LastWinError("IsProcessInJob");
  if (inside) return base::NewError("bootstrap: guardian inside the job");
  if (!waitable(h.parent) || !waitable(h.decision)) return base::NewError("bootstrap: wait failed");
  return base::Error();
}

void guardianSeal(const guardianHandles& h) {
  for (uint64_t v : {h.job, h.parent, h.decision, h.ready}) SetHandleInformation(H(v), HANDLE_FLAG_INHERIT, 0);
}

base::Error guardianSignalReady(const guardianHandles& h) {
  if (!SetEvent(H(h.ready))) return base::win::LastWinError("SetEvent");
  return base::Error();
}

base::Error guardianWait(const guardianHandles& h) {
  HANDLE both[2] = {H(h.decision), H(h.parent)};
  const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) return base::Error();
  return base::win::LastWinError("WaitForMultipleObjects");
}

void guardianRelease(const guardianHandles& h) {
  for (uint64_t v : {h.job, h.parent, h.decision, h.ready}) CloseHandle(H(v));
}

}  // namespace sys

base::Result<uint32_t> mutatingJob::active() const {
  if (!s_ || !s_->job) return base::Fail(ErrBootstrapInstall());
  return sys::jobActiveOf(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s_->job.Get())));
}

}  // namespace vq::bootstrap
