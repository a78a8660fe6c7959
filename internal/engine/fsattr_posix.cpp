#include "internal/engine/home.hpp"

namespace vq::engine {
// POSIX has no reparse points; links are caught by their file type.
bool IsReparsePoint(const std::string&) { return false; }
}  // namespace vq::engine
