// Helpers of the config tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/config/editor.hpp"

namespace vq::config::testing {

inline const std::string kBom = "\xEF\xBB\xBF";

// One document edit: its input and the exact bytes it must give.
struct EditCase {
  const char* name;
  std::string in;
  std::string want;
};

// Runs every case through `edit`; each must succeed with the wanted bytes.
template <class Edit>
void ExpectEdits(const std::vector<EditCase>& cases, Edit edit) {
  for (const auto& c : cases) {
    base::Result<std::string> out = edit(c.in);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Compares with a golden file; VQ_UPDATE_GOLDEN=1 rewrites it instead.
inline void ExpectGolden(const std::string& path, const std::string& got) {
  const char* update = std::getenv("VQ_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    WriteFile(path, got);
    return;
  }
  std::ifstream probe(path, std::ios::binary);
  ASSERT_TRUE(probe.good()) << "missing golden file " << path;
  EXPECT_EQ(ReadFile(path), got) << "golden " << path;
}

// The corpus of user documents.
inline std::vector<std::string> Corpus() {
  return {"bom", "comments", "crlf", "inline_providers", "inline_providers_multiline", "middle_table", "nan", "profiles",
          "toml11"};
}

inline Settings UrlSettings() {
  Settings s;
  s.Provider = "veltrasquimore";
  s.BaseURL = "https://gw.example.test/v1";
  s.APIKey = "vq-test-key-0123456789<&>";
  s.Model = "gpt-6.2-kestrel";
  s.CatalogURL = "https://gw.example.test/v1/catalog?v=2";
  return s;
}

// A drive-letter path is absolute under the rules of both systems.
inline Settings FileSettings() {
  Settings s = UrlSettings();
  s.CatalogURL.clear();
  s.CatalogPath = "C:\\Users\\ana\\.codex\\catalogo-veltrasquimore.json";
  return s;
}

inline std::string ErrText(const base::Error& e) { return e.Text(); }

template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

inline TomlValue MustDecode(std::string_view doc) {
  if (HasBom(doc)) doc.remove_prefix(3);
  auto t = DecodeToml(doc);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text()) << "\n" << doc;
  return t ? *t : TomlValue{};
}

}  // namespace vq::config::testing
