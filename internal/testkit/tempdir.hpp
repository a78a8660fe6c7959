// A fresh temporary folder, removed with everything in it on destruction.
#pragma once

#include <filesystem>
#include <string>

namespace vq::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as a UTF-8 string (a Windows path on Windows).
  std::string str() const;
  // path() / name as a UTF-8 string.
  std::string File(std::string_view name) const;
  // Writes `data` to path()/name (binary), creating parent folders; returns its path.
  std::string Write(std::string_view name, std::string_view data) const;
  // The whole content of path()/name, or "" when it cannot be read.
  std::string Read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace vq::testkit
