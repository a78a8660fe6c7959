// Windows only: the token helpers that the Windows backends of the platform
// package share.
#pragma once

#include <windows.h>

#include <string>

#include "internal/base/error.hpp"

namespace vq::platform::win {

// The string SID of a token's user (TokenUser, first buffer 50 bytes, grown as
// Windows asks). Errors are raw Windows errors.
base::Result<std::string> tokenUserSid(HANDLE token);

}  // namespace vq::platform::win
