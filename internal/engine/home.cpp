/*
 * Builds the file names used inside a home by joining fixed names and transaction ids onto it, and
 * converts between UTF-8 strings and filesystem paths. The path builders are pure text work and
 * touch no disk; Present is the one function here that looks at the file system.
 */
#include "internal/engine/home.hpp"

#include <system_error>

#include "internal/base/path.hpp"

namespace vq::engine {

namespace path = base::path::native;

std::string CleanHome(std::string_view home) { return path::Clean(home); }
std::string HomeFile(std::string_view home, std::string_view name) { return path::Join(home, name); }
std::string StateDir(std::string_view home) { return path::Join(home, kStateFolder); }
std::string JournalPath(std::string_view home) { return path::Join(StateDir(home), "transaction.dpapi"); }
// InstallationInfo finds receipts by this prefix and suffix, so the two must change together.
std::string ReceiptPath(std::string_view home, std::string_view id) {
  return path::Join(StateDir(home), "receipt-" + std::string(id) + ".dpapi");
}
std::string SupersededPath(std::string_view home, std::string_view id) {
  return path::Join(StateDir(home), "superseded-" + std::string(id) + ".dpapi");
}
std::string InstallationPath(std::string_view home) { return path::Join(StateDir(home), "installation.dpapi"); }
std::string authBackupPath(std::string_view home, std::string_view id) {
  return path::Join(StateDir(home), "auth-before-" + std::string(id) + ".dpapi");
}
std::string BackupRoot(std::string_view home) {
  return path::Join(path::Join(home, "backups"), "veltrasquimore");
}

bool Present(std::string_view path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(FsPath(path), ec);
  // Only a missing entry counts as absent; an error such as denied access returns true.
  return ec ? ec != std::errc::no_such_file_or_directory : st.type() != std::filesystem::file_type::not_found;
}

std::filesystem::path FsPath(std::string_view utf8) {
  // Going through char8_t makes the bytes read as UTF-8; on Windows a plain char string would be
  // read in the system's code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string FsString(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace vq::engine
