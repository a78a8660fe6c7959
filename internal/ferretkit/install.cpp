#include "internal/ferretkit/ferretkit.hpp"

namespace vq::ferretkit {

// The bundle is not embedded yet: nothing to install or remove.
std::string Install(std::string_view) { return "invalid_bundle"; }
void RemoveOwned(std::string_view) {}

}  // namespace vq::ferretkit
