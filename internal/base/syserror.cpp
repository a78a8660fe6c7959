/*
 * Turns errno values and std::error_code failures into typed error nodes, and finds the numeric
 * code again in a chain.
 */
#include "internal/base/syserror.hpp"

#include <cerrno>
#include <system_error>

namespace vq::base {

std::string SystemError::Message() const {
  if (operation_.empty()) return text_;
  return operation_ + ": " + text_;
}

Error ErrnoError(std::string_view operation, int err) {
  // generic_category reads err as an errno value on Windows too.
  return Error(std::make_shared<SystemError>(std::string(operation), err,
                                             std::generic_category().message(err)));
}

Error ErrorCodeError(std::string_view operation, const std::error_code& ec) {
  return Error(std::make_shared<SystemError>(std::string(operation), ec.value(), ec.message()));
}

// errno is read here, before building strings could overwrite it.
Error LastErrnoError(std::string_view operation) { return ErrnoError(operation, errno); }

std::optional<long> SystemErrorCode(const Error& err) {
  if (auto* s = As<SystemError>(err)) return s->Code();
  return std::nullopt;
}

}  // namespace vq::base
