// Only Windows has a console to read the key from.
#include "internal/keyinput/keyinput.hpp"

namespace vq::keyinput {

base::Result<std::string> Read(const Writer&) { return base::Fail(base::NewError(std::string(kErrRead))); }

std::string Maintenance(const Writer&, std::string_view) { return std::string(kCancel); }

std::string Maintenance(const Writer&, std::string_view, const base::ConsoleModeOps&) { return std::string(kCancel); }

}  // namespace vq::keyinput
