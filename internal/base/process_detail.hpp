// What both child-process backends share: the check before a start and the
// reading of how a started child ended (process.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/process.hpp"

namespace vq::base::detail {

// Marks `res` canceled with the context's error when it has already ended.
bool EndedBeforeStart(const Context& ctx, ProcessResult& res);
// "start PATH" or "start PATH in DIR", the head of every start failure.
std::string StartWhat(const Command& cmd);
// The result's error once the child is gone: the context's when canceled, a
// killed-by-deadline error on timeout, then an unknown status, the `signal`
// that ended it (POSIX), or a non-zero exit `code`. Empty on exit code 0.
Error EndError(const Context& ctx, const ProcessResult& res, bool status_known, std::optional<std::string> signal,
               long long code);

}  // namespace vq::base::detail
