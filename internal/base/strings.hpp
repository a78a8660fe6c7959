// Small string helpers (ASCII rules unless said otherwise).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vq::base {

std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);  // ASCII white space
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
bool ContainsFold(std::string_view hay, std::string_view needle);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);

}  // namespace vq::base
