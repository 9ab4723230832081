// secret_service_client.h: libsecret's SecretService proxy made fit for a call that must end
// at a deadline. libsecret alone falls short in two ways:
//  - Every service it makes talks over GLib's process-wide session connection. That connection
//    is shared with the rest of the process, raises SIGTERM when the bus goes away, stays bound
//    to whichever bus it found first, and cannot be closed to end a stuck call. Ours talks over
//    the connection it is given, which its caller owns and may close.
//  - A cancelled prompt (libsecret 0.20) dismisses it and then waits for the store to confirm,
//    which some stores never do: a cancelled unlock could block forever. Ours asks the store to
//    dismiss the prompt and returns at once.
// Only secret_service_store.cpp uses this; it runs these blocking calls on a worker thread.
#pragma once

#include <libsecret/secret.h>

namespace qmr {

// Opens a Secret Service session (the secrets travel encrypted) over `bus`, an open
// message-bus connection, starting the service when the bus knows how. Blocks until done or
// `cancel` fires. Returns a new reference, or null with `*error` set.
SecretService* openSecretService(GDBusConnection* bus, GCancellable* cancel, GError** error);

}  // namespace qmr
