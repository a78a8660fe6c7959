/*
 * Puts a private copy of the fake client with its script into a test's folder, and reads back what
 * that copy logged. Paths go in and out as UTF-8.
 */
#include "internal/testkit/fakecodex.hpp"

#include <filesystem>
#include <fstream>

#include "internal/base/strings.hpp"
#include "testkit_paths.hpp"

namespace vq::testkit {

namespace {
std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
}  // namespace

std::string FakeCodexPath() { return build::kFakeCodexPath; }

std::string InstallFakeCodex(const std::string& dir, std::string_view script) {
#ifdef _WIN32
  const char* name = "codex.exe";
#else
  const char* name = "codex";
#endif
  std::filesystem::create_directories(FsPath(dir));
  auto target = FsPath(dir) / name;
  // Overwriting lets a test install again with another script; an existing fakecodex.log is left
  // alone, so its old lines still come back from FakeCodexLog.
  std::filesystem::copy_file(FsPath(FakeCodexPath()), target, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(FsPath(dir) / "fakecodex.json", std::ios::binary | std::ios::trunc) << script;
  auto u8 = target.u8string();
  return std::string(u8.begin(), u8.end());
}

std::vector<std::string> FakeCodexLog(const std::string& dir) {
  std::ifstream in(FsPath(dir) / "fakecodex.log", std::ios::binary);
  // A log that does not exist reads as empty text and gives an empty list.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (auto& l : base::Split(text, "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

}  // namespace vq::testkit
