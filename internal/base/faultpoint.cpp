/*
 * Keeps one hook for the process behind a mutex, with an atomic flag that spares unarmed points
 * the lock.
 */
#include "internal/base/faultpoint.hpp"

#include <atomic>
#include <mutex>

#include "buildsettings.hpp"

namespace vq::base {

namespace {
std::mutex g_mu;
FaultHook g_hook;
std::atomic<bool> g_armed{false};
}  // namespace

Error FaultPoint(std::string_view point) {
  if (!build::kTestBuild || !g_armed.load(std::memory_order_acquire)) return {};
  FaultHook hook;
  {
    std::lock_guard lock(g_mu);
    // The copy is called after the lock is released, so a hook may itself call SetFaultHook
    // without deadlock.
    hook = g_hook;
  }
  return hook ? hook(point) : Error();
}

bool SetFaultHook(FaultHook hook) {
  if (!build::kTestBuild) return false;
  std::lock_guard lock(g_mu);
  const bool armed = static_cast<bool>(hook);
  g_hook = std::move(hook);
  g_armed.store(armed, std::memory_order_release);
  return armed;
}

}  // namespace vq::base
