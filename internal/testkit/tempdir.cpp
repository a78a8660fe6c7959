/*
 * Gives a test a folder of its own and simple file access below it. The constructor settles path_,
 * on which the other methods build, and names and paths pass as UTF-8 strings on every platform.
 */
#include "internal/testkit/tempdir.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "internal/base/crypto.hpp"

namespace vq::testkit {

namespace fs = std::filesystem;

namespace {
std::string Utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}
fs::path FromUtf8(std::string_view s) {
  // From char8_t the path is read as UTF-8; plain char would mean the local code page on Windows.
  return fs::path(std::u8string(s.begin(), s.end()));
}
}  // namespace

TempDir::TempDir() {
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  if (ec) root = fs::current_path();
  for (int i = 0; i < 100; ++i) {
    fs::path p = root / ("vqtest-" + base::RandomHex(8));
    // False when the name already exists, so a folder made by someone else is not adopted and
    // another name is tried.
    if (fs::create_directory(p, ec)) {
      path_ = fs::absolute(p, ec);
      return;
    }
  }
  path_ = root / ("vqtest-" + base::RandomHex(8));
  fs::create_directories(path_, ec);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Given ec, a failed removal is not thrown out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::str() const { return Utf8(path_); }

std::string TempDir::File(std::string_view name) const { return Utf8(path_ / FromUtf8(name)); }

std::string TempDir::Write(std::string_view name, std::string_view data) const {
  fs::path p = path_ / FromUtf8(name);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return Utf8(p);
}

std::string TempDir::Read(std::string_view name) const {
  std::ifstream f(path_ / FromUtf8(name), std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vq::testkit
