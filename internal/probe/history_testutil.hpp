// Test helpers of the history migration: fixture files, compression and
// small record builders. Only the history tests include it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/probe/history.hpp"
#include "internal/probe/history_io.hpp"

namespace vq::probe::testutil {

inline constexpr std::string_view kSampleID = "01a29ab7-d261-7a71-858f-d16cb437ae10";

// Goes through char8_t so that the bytes are taken as UTF-8. A path built from plain char would
// use the native narrow encoding, which on Windows needn't be UTF-8.
inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// Binary mode keeps line endings and byte offsets as they are on disk. A file that can't be opened
// reads as an empty string.
inline std::string ReadFile(std::string_view path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first and replaces earlier content.
inline void WriteFile(std::string_view path, std::string_view bytes) {
  std::filesystem::create_directories(FsPath(path).parent_path());
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The path is relative, so it depends on the working directory of the test run.
inline std::string Sample() { return ReadFile("testdata/rollout-two-turns.jsonl"); }

inline std::string Compress(std::string_view plain) {
  StringWriter out;
  auto z = ZstdWriter::Make(out);
  EXPECT_TRUE(z.has_value());
  EXPECT_FALSE((*z)->Write(plain));
  // Close has to come before out.out is read, since it ends the zstd frame. An error converts to
  // true, so EXPECT_FALSE means success.
  EXPECT_FALSE((*z)->Close());
  return out.out;
}

inline std::string Decompress(std::string_view packed) {
  StringReader in(packed);
  auto z = ZstdReader::Make(in);
  EXPECT_TRUE(z.has_value());
  StringWriter out;
  EXPECT_FALSE(safeio::Copy(out, **z));
  return out.out;
}

// A minimal "session_meta" line.
inline std::string HeaderLine(std::string_view id, std::string_view provider, std::string_view extra = "") {
  // extra lands inside the payload right after the provider, so a non-empty one must start with a
  // comma.
  return R"({"type":"session_meta","payload":{"id":")" + std::string(id) + R"(","model_provider":")" +
         std::string(provider) + "\"" + std::string(extra) + "}}\n";
}

// A "thread_settings_applied" event line.
inline std::string SettingsLine(std::string_view id, std::string_view provider, std::string_view model,
                                std::string_view collab_model) {
  // Values are inserted without JSON escaping.
  return R"({"type":"event_msg","payload":{"type":"thread_settings_applied","thread_id":")" + std::string(id) +
         R"(","thread_settings":{"model":")" + std::string(model) + R"(","model_provider_id":")" +
         std::string(provider) + R"(","collaboration_mode":{"mode":"default","settings":{"model":")" +
         std::string(collab_model) + "\"}}}}}\n";
}

inline std::string CodeOf(const base::Error& e) { return migrationCode(e); }

}  // namespace vq::probe::testutil
