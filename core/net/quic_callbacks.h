// quic_callbacks.h: the QUIC library's callbacks, part of the QUIC adapter. They carry what
// happens inside the library (handshake done, stream opened, data received, acknowledged or
// reset, more streams allowed, connection IDs issued and retired) into the connection's shared
// state (quic_conn_state.h) and the loop's routing map (quic_loop.h).
//
// The library calls them only from within the loop's own library calls, on the loop thread,
// with `user` the QuicConnState the connection was made for. They take that connection's
// leaf `mu` around what they change and no other lock; the handshake callback runs the TLS
// peer check's last step, which may take Engine.mu, so the loop holds no lock around library
// calls.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace qmr {

class QuicLoop;

// The callback table of a client (`client`) or a server connection.
ngtcp2_callbacks quicCallbacks(bool client);

// The crypto helper's way from a TLS session back to its connection: `ref->user_data` is the
// QuicConnState.
ngtcp2_conn* quicConnOf(ngtcp2_crypto_conn_ref* ref);

// The rand callback gets no user data: from now on it serves `loop` on the calling thread (a
// loop's own thread, which runs that loop alone). While the loop's `neutraliseGrease` is set,
// the next one-byte draw (the library's choice whether to grease the fixed bit) says no and
// clears the flag; otherwise, with the settings' greaseForTest, every one-byte draw says yes.
void randServes(QuicLoop* loop);

}  // namespace qmr
