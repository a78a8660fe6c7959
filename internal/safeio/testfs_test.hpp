// Test helpers: a private scratch folder and plain file access that bypasses
// safeio, so tests can set up and inspect files independently.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto.hpp"
#include "internal/base/faultpoint.hpp"
#include "internal/base/path.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::safeio::testfs {

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string Utf8(const std::filesystem::path& p) {
  auto s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

inline std::string Join(std::string_view a, std::string_view b) { return base::path::native::Join(a, b); }
inline std::string Base(std::string_view p) { return base::path::native::Base(p); }

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    auto base = std::filesystem::temp_directory_path() / ("vq-test-" + base::RandomHex(8));
    std::filesystem::create_directories(base);
    // The canonical form: the temporary folder itself may sit behind a link.
    path_ = Utf8(std::filesystem::canonical(base));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FsPath(path_), ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return Join(path_, name); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void AppendFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(FsPath(path), ec));
}

// Names in the folder, sorted.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(FsPath(dir), ec)) names.push_back(Utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// Write candidates and stream candidates left in the folder.
inline std::vector<std::string> Candidates(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& n : List(dir)) {
    if (n.starts_with(".veltrasquimore-")) out.push_back(n);
  }
  return out;
}

// Clears the fault hook when the test ends, passed or not.
struct HookReset {
  ~HookReset() { (void)base::SetFaultHook(nullptr); }  // disarming cannot fail
};

// Runs `act` at every fault point, as another program acting in that window;
// the points themselves go on. Empty: disarms.
inline void OnPoint(std::function<void(std::string_view point)> act) {
  if (!act) {
    (void)base::SetFaultHook(nullptr);  // disarming cannot fail
    return;
  }
  (void)base::SetFaultHook([act = std::move(act)](std::string_view point) -> base::Error {  // test build: armed
    act(point);
    return {};
  });
}

// The write stops at the named point ("swap.half:" + a target's file name:
// its replacement stopped after it moved the target to the backup name) as a
// kill would, with "E_TEST_INTERRUPTION: swap.half". "" disarms.
inline void StopAt(std::string point) {
  if (point.empty()) {
    (void)base::SetFaultHook(nullptr);  // disarming cannot fail
    return;
  }
  (void)base::SetFaultHook([point = "safeio." + point](std::string_view at) -> base::Error {  // test build: armed
    return at == point ? base::NewError("E_TEST_INTERRUPTION: swap.half") : base::Error();
  });
}

// At the named point of a write, records the candidates in `dir` into *seen
// and puts `bytes` into `file`, as another program would in that window.
inline void EditAt(std::string point, std::string dir, std::string file, std::string bytes,
                   std::vector<std::string>* seen) {
  OnPoint([=](std::string_view at) {
    if (at != point) return;
    *seen = Candidates(dir);
    WriteFile(file, bytes);
  });
}

// The package folder's testdata entry as an absolute path.
inline std::string Testdata(std::string_view rel) {
  return Join(Utf8(std::filesystem::current_path()), Join("testdata", rel));
}

}  // namespace vq::safeio::testfs
