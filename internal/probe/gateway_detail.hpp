// What the gateway sources share among themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace vq::probe {

// An HTTPError as a base::Error.
base::Error MakeHTTPError(std::string_view code, int64_t status = 0, std::string detail = {}, std::string cause = {},
                          base::Error original = {});
// The error's text through the scrubber, at most 1024 bytes.
std::string ScrubbedText(const base::Error& err);
// True when the text is empty or only Unicode white space.
bool IsBlank(std::string_view text);

// The extra trust anchor of a test client: `requested` in test builds, ""
// in product builds.
std::string TestTrust(std::string requested);
// The CA file of the built-in test setting (test builds), else "".
std::string BuiltInTestTrust();

}  // namespace vq::probe
