// A small XML reader for package manifests: elements with their attributes,
// names reduced to their local part (the namespace prefix dropped). It reads
// UTF-8 only and refuses any DOCTYPE, so no entity declaration is ever
// processed; text content is not kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace vq::platform {

struct xmlElement {
  std::string name;  // local name
  std::vector<std::pair<std::string, std::string>> attributes;  // local names; xmlns ones left out
  std::vector<xmlElement> children;

  // The first attribute of that local name, or "".
  std::string Attribute(std::string_view local) const;
  // The child elements of that local name, in document order.
  std::vector<const xmlElement*> Children(std::string_view local) const;
};

// The root element of a well-formed document; errors are plain "xml: " texts.
base::Result<xmlElement> parseXml(std::string_view doc);

}  // namespace vq::platform
