// The profile lock on Windows: a named mutex created with a protected DACL
// and owned by one thread for the life of the lease, because only the thread
// that acquired a mutex can release it.
#include <windows.h>
#include <sddl.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/lock.hpp"
#include "internal/platform/sys.hpp"

namespace vq::platform {

namespace {

struct leaseState {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  base::Error err;  // of ReleaseMutex; written by the owner thread before it ends
};

class mutexLease final : public Lease {
 public:
  mutexLease(std::thread owner, std::shared_ptr<leaseState> state)
      : owner_(std::move(owner)), state_(std::move(state)) {}
  ~mutexLease() override {
    // A lease dropped without Close still releases; there is no one left to
    // take the release error.
    (void)Close();
  }
  base::Error Close() override {
    std::call_once(once_, [this] {
      {
        std::lock_guard<std::mutex> lk(state_->mu);
        state_->release = true;
      }
      state_->cv.notify_one();
      owner_.join();
    });
    return state_->err;
  }

 private:
  std::once_flag once_;
  std::thread owner_;
  std::shared_ptr<leaseState> state_;
};

}  // namespace

namespace sys {

std::optional<std::string> resolveLinks(const std::string& cleaned) {
  base::win::UniqueHandle h(CreateFileW(base::Widen(cleaned).c_str(), 0,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  std::wstring buf(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h.Get(), buf.data(), static_cast<DWORD>(buf.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  std::string out = base::Narrow(buf);
  if (out.starts_with("\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  if (out.starts_with("\\\\?\\")) return out.substr(4);
  return out;
}

base::Result<std::unique_ptr<Lease>> takeLock(const std::string& name, const std::string& sid) {
  base::win::UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::Widen(lockSecurityDescriptor(sid)).c_str(),
                                                            SDDL_REVISION_1, sd.Put(), nullptr)) {
    return base::Fail(base::WrapError(std::string(kErrLockSecurity),
                                      base::win::LastWinError("ConvertStringSecurityDescriptorToSecurityDescriptorW")));
  }
  auto state = std::make_shared<leaseState>();
  std::promise<base::Error> first;
  std::future<base::Error> reply = first.get_future();
  const std::wstring wname = base::Widen(name);
  PSECURITY_DESCRIPTOR descriptor = sd.Get();
  std::thread owner([state, wname, descriptor, first = std::move(first)]() mutable {
    // The descriptor is used only before the first reply, while the caller
    // still holds it.
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    base::win::UniqueHandle mutex(CreateMutexW(&sa, FALSE, wname.c_str()));
    if (!mutex) {
      first.set_value(base::WrapError(std::string(kErrLockCreate), base::win::LastWinError("CreateMutexW")));
      return;
    }
    const DWORD wait = WaitForSingleObject(mutex.Get(), 0);
    if (wait == WAIT_FAILED) {
      first.set_value(base::WrapError(std::string(kErrLockWait), base::win::LastWinError("WaitForSingleObject")));
      return;
    }
    // WAIT_ABANDONED: the previous holder died holding it; it is ours now.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
      first.set_value(base::NewError(std::string(kErrBusy)));
      return;
    }
    first.set_value(base::Error());
    std::unique_lock<std::mutex> lk(state->mu);
    state->cv.wait(lk, [&] { return state->release; });
    if (!ReleaseMutex(mutex.Get())) state->err = base::win::LastWinError("ReleaseMutex");
  });
  base::Error err = reply.get();
  if (err) {
    owner.join();
    return base::Fail(err);
  }
  return std::unique_ptr<Lease>(new mutexLease(std::move(owner), std::move(state)));
}

}  // namespace sys

}  // namespace vq::platform
