// The calls each system backend of the platform package provides
// (*_windows.cpp, *_posix.cpp) to its portable code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace vq::platform::sys {

// GetWindowsDirectoryW (POSIX: the usual C:\Windows); any failure is an error.
base::Result<std::string> windowsFolder();

// POSIX: an executable ELF file whose first bytes are `head` (so host tests
// can run the fake client as a console executable). Windows: never.
bool hostExecutable(std::string_view path, std::string_view head);

// The path with its links resolved (lock_*.cpp); nullopt when that fails.
std::optional<std::string> resolveLinks(const std::string& cleaned);

// This process's id, and its session (Windows: ProcessIdToSessionId; POSIX:
// the process session, as the /proc inventory gives it).
uint32_t currentPID();
base::Result<uint32_t> currentSession();

}  // namespace vq::platform::sys
