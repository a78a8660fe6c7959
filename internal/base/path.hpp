// Path rules of both systems as pure string functions, so Windows path logic is
// tested on Linux. std::filesystem is for I/O only.
#pragma once

#include <string>
#include <string_view>
#include <optional>

namespace vq::base::path {

namespace win {
// Drive letters ("C:"), UNC ("\\server\share"), "\\?\" and "\\.\" prefixes;
// both '/' and '\' separate; Clean gives backslashes.
std::string VolumeName(std::string_view p);
bool IsAbs(std::string_view p);
bool IsUNC(std::string_view p);  // after cleaning begins with two backslashes
std::string Clean(std::string_view p);
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
std::string Ext(std::string_view p);
// Relative path from base to target; nullopt when on another volume or impossible.
std::optional<std::string> Rel(std::string_view base, std::string_view target);
// Case-insensitive (Unicode simple fold of ASCII and Latin letters) equality of cleaned paths.
bool Equal(std::string_view a, std::string_view b);
// The lower-case form that Equal compares (the same simple fold, nothing cleaned).
std::string Fold(std::string_view s);
// True when `child` is `parent` or lies below it (cleaned, case-insensitive).
bool Within(std::string_view parent, std::string_view child);
}  // namespace win

namespace posix {
bool IsAbs(std::string_view p);
std::string Clean(std::string_view p);
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
std::string Ext(std::string_view p);
std::optional<std::string> Rel(std::string_view base, std::string_view target);
bool Equal(std::string_view a, std::string_view b);
bool Within(std::string_view parent, std::string_view child);
}  // namespace posix

// The rules of the system this build runs on.
#ifdef _WIN32
namespace native = win;
inline constexpr char kSeparator = '\\';
#else
namespace native = posix;
inline constexpr char kSeparator = '/';
#endif

}  // namespace vq::base::path
