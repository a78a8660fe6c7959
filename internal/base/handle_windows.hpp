// Windows only: one owner type for every kind of Windows handle. A kind is a
// small traits struct (its type, its "none" value, how to close it); Unique
// closes what it holds exactly once, when it is reset or goes out of scope,
// and a moved-from owner holds nothing. Windows code owns every handle it
// opens through one of the aliases at the end, never by a CloseHandle on each
// exit path.
#pragma once
#ifdef _WIN32

// Sockets need winsock2.h before windows.h, unless windows.h came first and
// brought winsock.h, which declares the same SOCKET and closesocket.
#ifndef _WINSOCKAPI_
#include <winsock2.h>
#endif
#include <windows.h>

#include <utility>

namespace vq::base::win {

template <class Traits>
class Unique {
 public:
  using Type = typename Traits::Type;

  Unique() noexcept = default;
  explicit Unique(Type v) noexcept : v_(v) {}
  ~Unique() { Reset(); }
  Unique(Unique&& other) noexcept : v_(other.Release()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;

  Type Get() const noexcept { return v_; }
  bool Valid() const noexcept { return Traits::Valid(v_); }
  explicit operator bool() const noexcept { return Valid(); }

  // Closes the held value (if any) and takes `v`.
  void Reset(Type v = Traits::None()) noexcept {
    Type old = std::exchange(v_, v);
    if (old != v && Traits::Valid(old)) Traits::Close(old);
  }
  // Gives up ownership without closing.
  [[nodiscard]] Type Release() noexcept { return std::exchange(v_, Traits::None()); }
  // For an out-parameter: closes what is held and returns where the new value goes.
  Type* Put() noexcept {
    Reset();
    return &v_;
  }

 private:
  Type v_ = Traits::None();
};

namespace traits {

// Kernel objects: processes, threads, events, jobs, pipes, files, tokens and
// tool-help snapshots. Both nullptr and INVALID_HANDLE_VALUE mean none: the
// functions that open them fail with one or the other.
struct Kernel {
  using Type = HANDLE;
  static Type None() noexcept { return nullptr; }
  static bool Valid(Type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) noexcept { ::CloseHandle(h); }
};

struct RegistryKey {
  using Type = HKEY;
  static Type None() noexcept { return nullptr; }
  static bool Valid(Type h) noexcept { return h != nullptr; }
  static void Close(Type h) noexcept { ::RegCloseKey(h); }
};

// Memory the system allocated with LocalAlloc for the caller (SDDL texts,
// security descriptors, DPAPI output, CommandLineToArgvW, FormatMessageW).
template <class P>
struct Local {
  using Type = P;
  static Type None() noexcept { return nullptr; }
  static bool Valid(Type p) noexcept { return p != nullptr; }
  static void Close(Type p) noexcept { ::LocalFree(reinterpret_cast<HLOCAL>(p)); }
};

struct Socket {
  using Type = SOCKET;
  static Type None() noexcept { return INVALID_SOCKET; }
  static bool Valid(Type s) noexcept { return s != INVALID_SOCKET; }
  static void Close(Type s) noexcept { ::closesocket(s); }
};

// FindFirstFileW handles, closed by FindClose.
struct Find {
  using Type = HANDLE;
  static Type None() noexcept { return INVALID_HANDLE_VALUE; }
  static bool Valid(Type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) noexcept { ::FindClose(h); }
};

// An initialised PROC_THREAD_ATTRIBUTE_LIST (its memory stays the caller's).
struct AttributeList {
  using Type = LPPROC_THREAD_ATTRIBUTE_LIST;
  static Type None() noexcept { return nullptr; }
  static bool Valid(Type a) noexcept { return a != nullptr; }
  static void Close(Type a) noexcept { ::DeleteProcThreadAttributeList(a); }
};

// GetEnvironmentStringsW blocks.
struct EnvironmentStrings {
  using Type = wchar_t*;
  static Type None() noexcept { return nullptr; }
  static bool Valid(Type p) noexcept { return p != nullptr; }
  static void Close(Type p) noexcept { ::FreeEnvironmentStringsW(p); }
};

}  // namespace traits

using UniqueHandle = Unique<traits::Kernel>;
// CreateToolhelp32Snapshot handles are kernel handles.
using UniqueSnapshot = Unique<traits::Kernel>;
using UniqueKey = Unique<traits::RegistryKey>;
template <class P>
using UniqueLocal = Unique<traits::Local<P>>;
using UniqueSocket = Unique<traits::Socket>;
using UniqueFind = Unique<traits::Find>;
using UniqueAttributeList = Unique<traits::AttributeList>;
using UniqueEnvironmentStrings = Unique<traits::EnvironmentStrings>;

}  // namespace vq::base::win

#endif
