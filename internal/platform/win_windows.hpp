// Windows only: the handle owner and token helpers that the Windows backends
// of the platform package share.
#pragma once

#include <windows.h>

#include <string>

#include "internal/base/error.hpp"

namespace vq::platform::win {

// Owns one kernel handle (nullptr and INVALID_HANDLE_VALUE mean none).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The string SID of a token's user (TokenUser, first buffer 50 bytes, grown as
// Windows asks). Errors are raw Windows errors.
base::Result<std::string> tokenUserSid(HANDLE token);

}  // namespace vq::platform::win
