// Model catalog documents: the strict and lenient validation, the built-in
// catalog and the choice of catalog bytes for a settings record. Everything
// here is a pure function over bytes; nothing touches a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"

namespace vq::catalog {

// Largest remote catalog snapshot that may be stored as the catalog file.
inline constexpr size_t kMaxSnapshotBytes = 1048576;
// Most model records a remote catalog may list.
inline constexpr size_t kMaxRemoteModels = 256;

// A fresh copy of the built-in catalog document; the caller may change it.
std::string Bytes();

// Strict rules: exactly the five allowed models in their order. Empty when the
// document passes.
base::Error Validate(std::string_view doc);
// Lenient rules for a catalog from the catalog endpoint: 1 to 256 models in
// any order, any upgrade target.
base::Error ValidateRemote(std::string_view doc);
// ValidateRemote, then the slug of every record in document order.
base::Result<std::vector<std::string>> Models(std::string_view doc);

// The bytes that belong in the catalog file for these settings (file mode).
base::Result<std::string> ForSettings(const config::Settings& settings);
// Checks the bytes of a local catalog file against the settings.
base::Error ValidateForSettings(std::string_view file, const config::Settings& settings);

namespace detail {
// The embedded document (generated from builtin/catalogo-veltrasquimore.json).
extern const unsigned char kBuiltinCatalog[];
extern const size_t kBuiltinCatalogSize;

// Exposed for tests: whether `raw` meets the rule of the named record member.
bool validMetadataField(std::string_view name, std::string_view raw);
}  // namespace detail

}  // namespace vq::catalog
