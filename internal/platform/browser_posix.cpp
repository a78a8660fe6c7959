// POSIX has no Windows shell: no https application is ever known.
#include "internal/platform/browser.hpp"

namespace vq::platform {

base::Error defaultHTTPSAssociation() { return ErrBrowserDefault(); }

}  // namespace vq::platform
