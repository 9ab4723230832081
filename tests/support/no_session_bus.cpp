// Linked into every test program: before any test runs, the process (and every program it
// starts, qmr-drive among them) loses its session bus, so that a core opened by a test never
// reaches the developer's real keyring, nor waits on a desktop's unlock prompt, also when the
// test program is run by hand rather than through CTest. Tests of the keyring start a private
// bus and name it themselves (ScopedEnv).
#include <stdlib.h>

namespace {

const bool kNoSessionBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  return true;
}();

}  // namespace
