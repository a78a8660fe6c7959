// The calls each system backend of the platform package provides
// (*_windows.cpp, *_posix.cpp) to its portable code.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace vq::platform::sys {

// GetWindowsDirectoryW (POSIX: the usual C:\Windows); any failure is an error.
base::Result<std::string> windowsFolder();

// POSIX: an executable ELF file whose first bytes are `head` (so host tests
// can run the fake client as a console executable). Windows: never.
bool nativeExecutable(std::string_view path, std::string_view head);

}  // namespace vq::platform::sys
