/*
 * Reports each notice as not shown, so Deliver writes it out.
 */
#include "internal/guidance/guidance.hpp"

namespace vq::guidance {

std::pair<bool, base::Error> ShowNative(std::string_view, std::string_view) {
  return {false, base::NewError(std::string(kErrUnsupported))};
}

}  // namespace vq::guidance
