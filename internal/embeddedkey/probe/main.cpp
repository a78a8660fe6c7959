// Prints what the slot of this program file holds: "key=<key>", "unstamped"
// or the slot error. The tests stamp copies of it.
#include <cstdio>

#include "internal/embeddedkey/embeddedkey.hpp"

int main() {
  vq::embeddedkey::Slot slot = vq::embeddedkey::Current();
  if (slot.error) {
    std::printf("%s\n", slot.error.Text().c_str());
    return 1;
  }
  std::printf("%s\n", slot.stamped ? ("key=" + slot.key).c_str() : "unstamped");
  return 0;
}
