// The conversion between the program's UTF-8 path strings and
// std::filesystem::path. Under mingw a path made from a narrow string is read
// in the ANSI code page, so "C:\Usuários\joão" would name another file; a
// path goes to std::filesystem through char8_t only, and
// scripts/check-narrow-paths refuses the narrow forms in the Windows build.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vq::base {

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The path as UTF-8 (a Windows path on Windows).
inline std::string Utf8Path(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

}  // namespace vq::base
