// Where the transaction keeps its files inside a Codex home: the state folder
// with the journal, receipts and the installation record, and the backups.
// Internal to the package (tests use it too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vq::engine {

inline constexpr int64_t kFileLimit = 33554432;  // 32 MiB
inline constexpr std::string_view kStateFolder = ".veltrasquimore";
inline constexpr std::string_view kCatalogFile = "catalogo-veltrasquimore.json";
inline constexpr std::string_view kProductProvider = "veltrasquimore";

// Paths inside a home.
std::string StateDir(std::string_view home);
std::string JournalPath(std::string_view home);
std::string ReceiptPath(std::string_view home, std::string_view id);
std::string SupersededPath(std::string_view home, std::string_view id);
std::string InstallationPath(std::string_view home);
std::string authBackupPath(std::string_view home, std::string_view id);
std::string BackupRoot(std::string_view home);  // backups\veltrasquimore
std::string HomeFile(std::string_view home, std::string_view name);

// The home cleaned by the system's path rules.
std::string CleanHome(std::string_view home);

// UTF-8 text to and from std::filesystem paths, the same on both systems.
std::filesystem::path FsPath(std::string_view utf8);
std::string FsString(const std::filesystem::path& p);

// Whether anything stands at the path (links not followed); an entry that
// cannot be examined counts as there.
bool Present(std::string_view path);

// True for a junction or other reparse point (Windows); links are found by type.
bool IsReparsePoint(const std::string& path);

}  // namespace vq::engine
