// There is no registry outside Windows; host runs use FakeStore.
#include "internal/environment/environment.hpp"
#include "internal/fault/fault.hpp"

namespace vq::environment {

namespace {
// The cause placed inside the error of each operation below, under the same outer messages that
// the Windows store uses.
base::Error noRegistry() { return base::NewError("registro do Windows indisponível neste sistema"); }
}  // namespace

base::Error UserStore::Broadcast(const base::Context&) {
  return fault::Wrap(kMsgBroadcast,
                     "environment.broadcast", noRegistry());
}

base::Result<Values> UserStore::Read(const base::Context&) {
  return base::Fail(fault::Wrap(kMsgReadFailed, "environment.open-read", noRegistry()));
}

base::Error UserStore::Set(const base::Context&, std::string_view name, const Value&, const Value&) {
  // Checked first, so an unmanaged name is reported as out of scope and not as a missing registry.
  if (!Allowed(name)) return base::NewError(kMsgScope);
  return fault::Wrap(kMsgNotWritable, "environment.open-write", noRegistry());
}

}  // namespace vq::environment
