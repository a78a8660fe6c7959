// A failed system call as a typed link of an error chain, so that callers can
// still test the numeric code (a Windows error code or an errno value) after
// the error has been wrapped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/base/error.hpp"

namespace vq::base {

class SystemError : public ErrorNode {
 public:
  // `text` is the system's description of `code`.
  SystemError(std::string operation, long code, std::string text)
      : operation_(std::move(operation)), code_(code), text_(std::move(text)) {}
  // "<operation>: <system text>" (just the system text when operation is empty).
  std::string Message() const override;
  long Code() const { return code_; }
  const std::string& Operation() const { return operation_; }
  const std::string& SystemText() const { return text_; }

 private:
  std::string operation_;
  long code_;
  std::string text_;
};

// A SystemError for an errno value (text from the C library).
Error ErrnoError(std::string_view operation, int err);
// A SystemError for the current errno.
Error LastErrnoError(std::string_view operation);

// A SystemError for a std::error_code (a std::filesystem failure): its value and message.
Error ErrorCodeError(std::string_view operation, const std::error_code& ec);

// The code of the first SystemError along the chain (depth first).
std::optional<long> SystemErrorCode(const Error& err);

}  // namespace vq::base
