// The parts of sys::File that do not depend on the system: both backends keep
// -1 for "no handle" and close through Close.
#include "internal/safeio/sys.hpp"

namespace vq::safeio::sys {

// Writers close explicitly and check; a close here follows a failure already returned.
File::~File() { (void)Close(); }

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();  // as in the destructor
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

std::string Base(std::string_view path) {
#ifdef _WIN32
  const size_t slash = path.find_last_of("\\/");
#else
  const size_t slash = path.find_last_of('/');
#endif
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace vq::safeio::sys
