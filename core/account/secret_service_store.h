// secret_service_store.h: the KeyStore backend over the freedesktop Secret Service (libsecret),
// which GNOME Keyring, KWallet and KeePassXC serve on the session bus. Each device key is one
// item in the default collection:
//   attributes  service = "app.quillmere.plus.device-key", account = "device-" + 24 hex digits
//   label       "Quillmere+ device key" (set when the item is made; never used to find it)
//   secret      the 32 raw seed bytes
// The item is found by its two attributes alone.
//
// The session bus is the one DBUS_SESSION_BUS_ADDRESS names, else $XDG_RUNTIME_DIR/bus when
// that socket exists. A bus is never started for us ("autolaunch:" entries are dropped), and
// the address "disabled:" means there is none: that is how the test suite keeps every core it
// opens away from a developer's real keyring.
//
// Status codes (the keychain's numbers where the meaning is the same, ours otherwise):
//        0  success
//      -50  get: the stored secret is larger than the caller's buffer
//   -25300  get: no item has these attributes (also for a name no item can have: not UTF-8,
//           or with a NUL in it)
//   -34018  add: no secret store here: no session bus, no Secret Service on it, or no answer
//           before the deadline. protectKey writes the plain form without a log line.
//   -71001  get: no session bus, or no Secret Service on it
//   -71002  get: no answer before the deadline
//   -71003  the collection or the item is locked and was not unlocked (the unlock prompt was
//           dismissed or could not be shown)
//   -71004  the store refused or failed in any other way (a D-Bus error, a failed session
//           negotiation, an item without a secret)
// add answers -71003 and -71004 too; protectKey logs them and writes the plain form.
//
// Every call blocks its caller for at most the deadline plus the grace: libsecret's blocking
// calls run on a worker thread with a GCancellable; at the deadline the call is cancelled (an
// open prompt is dismissed) and, should the store still not let go within the grace, the worker
// is abandoned; it ends by itself when D-Bus's own reply timeout passes. A call that completes
// during the grace still counts (an item stored late is used rather than left behind).
// No lock is held; calls may come from any thread. The secret is never logged; temporary copies
// are wiped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/account/key_store.h"

namespace qmr {

inline constexpr char kSecretServiceName[] = "app.quillmere.plus.device-key";
inline constexpr char kSecretItemLabel[] = "Quillmere+ device key";

inline constexpr int32_t kSecretStoreUnreachable = -71001;
inline constexpr int32_t kSecretStoreTimedOut = -71002;
inline constexpr int32_t kSecretStoreLocked = -71003;
inline constexpr int32_t kSecretStoreRefused = -71004;

class SecretServiceStore final : public KeyStore {
 public:
  struct Options {
    // A locked collection may show an unlock prompt; the core's open must not wait on it for
    // longer than this.
    std::chrono::milliseconds deadline{10000};
    // How long a cancelled call may take to wind down before its worker is abandoned.
    std::chrono::milliseconds grace{1000};
  };

  SecretServiceStore() = default;
  explicit SecretServiceStore(Options o) : opt(o) {}

  int32_t add(const std::string& account, std::span<const uint8_t> secret) override;
  int32_t get(const std::string& account, std::span<uint8_t> buf, size_t& len) override;

 private:
  Options opt;
};

// The address of the session bus configured for this process (see above), or empty for none.
// Reads the environment.
std::string sessionBusAddress();

}  // namespace qmr
