/*
 * Carries the QUIC library's events into the state that application threads wait on. quicCallbacks
 * fills the table the library calls through; the connection's handlers recover the QuicConnState
 * from `user`, change its streams, credit or flags under `mu`, and wake the condition variable
 * whose waiters care. Routing keys and the TLS session are used without that lock, because they
 * belong to the loop thread. randServes has to run on that thread before the library draws random
 * bytes there, or one-byte draws stay purely random.
 */
#include "core/net/quic_callbacks.h"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/base/mutex.h"
#include "core/link/tls_conn.h"
#include "core/net/quic_conn_state.h"
#include "core/net/quic_loop.h"

namespace qmr {
namespace {

// The loop whose rand callback is running; the rand callback gets no user data.
thread_local QuicLoop* currentLoop = nullptr;

void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  fillRandom(dest, len);
  QuicLoop* l = currentLoop;
  // Only the lowest bit is forced, the other seven stay random: 0xb7 becomes 0xb6 while
  // neutraliseGrease is set, and 0xb6 becomes 0xb7 with greaseForTest. Longer draws pass
  // untouched.
  if (l && len == 1) {
    if (l->neutraliseGrease) {
      // The library's first draw while making a connection decides whether it clears the
      // fixed bit of what it sends: never.
      dest[0] &= 0xfe;
      l->neutraliseGrease = false;
    } else if (l->settings.greaseForTest) {
      dest[0] |= 1;
    }
  }
}

int onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  cid->datalen = cidlen;
  fillRandom(cid->data, cidlen);
  fillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto self = c->shared_from_this();
  // The key is built from the very bytes and length given to the library, so onRemoveCid can
  // compute the same key when the ID is retired.
  c->loop->addCid(self, cidKey(cid->data, cid->datalen));
  return 0;
}

int onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  std::string key = cidKey(cid->data, cid->datalen);
  auto it = c->loop->byCid.find(key);
  // The owner is compared first, so that an entry under this key held by another connection keeps
  // its route.
  if (it != c->loop->byCid.end() && it->second.get() == c) c->loop->byCid.erase(it);
  std::erase(c->ls->cids, key);
  return 0;
}

int onHandshakeCompleted(ngtcp2_conn* nc, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  gnutls_session_t s = c->ls->tls->get();
  // Runs before anything is published: on failure the IDs stay unset and `established` stays
  // false. The library learns only that a callback failed, so the real error is kept in
  // handshakeErr.
  if (auto r = c->ls->tls->finishCheck(); !r) {
    c->ls->handshakeErr = r.error();
    ngtcp2_conn_set_tls_alert(nc, GNUTLS_A_BAD_CERTIFICATE);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->linkIdText = linkID(s);
  // With no peer in the session peerIdText stays empty, and acceptLinks closes such a connection.
  if (auto p = peerFromState(s)) c->peerIdText = *p;
  ngtcp2_conn_set_keep_alive_timeout(
      nc, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(c->loop->settings.keepAlive)
                       .count()));
  if (c->server) {
    QuicLoop* loop = c->loop.get();
    // This key is needed for routing only until the handshake is done. It goes from both the
    // loop's map and the connection's own list, so the two keep agreeing.
    if (!c->ls->initialDcid.empty()) {
      auto it = loop->byCid.find(c->ls->initialDcid);
      if (it != loop->byCid.end() && it->second.get() == c) loop->byCid.erase(it);
      std::erase(c->ls->cids, c->ls->initialDcid);
      c->ls->initialDcid.clear();
    }
    c->ls->slot.reset();
    {
      // Set before the push, so whoever takes the connection from the queue already finds it
      // established. The scope ends the lock before the queue is touched, since nothing may be
      // taken under `mu`.
      Lock l(c->mu);
      c->established = true;
    }
    if (!loop->accepted.tryPush(std::shared_ptr<QuicConn>(c->shared_from_this()))) {
      // Nobody takes connections this fast: refuse it rather than wait (the flush after this
      // read sends the close).
      Lock l(c->mu);
      c->closeCode = 1;
    }
  }
  return 0;
}

int onHandshakeConfirmed(ngtcp2_conn*, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  // A client is established only on confirmation, which in QUIC follows the server's
  // HANDSHAKE_DONE: at completion the server may still refuse the client's certificate. A server
  // was marked at completion.
  if (!c->server) {
    Lock l(c->mu);
    c->established = true;
    c->cv.notifyAll();
  }
  return 0;
}

int onStreamOpen(ngtcp2_conn*, int64_t sid, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  // Unidirectional streams get no state; data on one finds no entry in onRecvStreamData, which
  // hands its credit straight back.
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  auto s = std::make_shared<QuicStreamState>(sid);
  Lock l(c->mu);
  // Both containers share one object: `streams` lets later callbacks find it by ID, `incoming`
  // feeds acceptStream. Data can thus pile up before the stream is accepted, and a stream that
  // closes early can still be accepted and read.
  c->streams[sid] = s;
  c->incoming.push_back(std::move(s));
  c->cv.notifyAll();
  return 0;
}

int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                     size_t len, void* user, void*) {
  auto* c = static_cast<QuicConnState*>(user);
  Lock l(c->mu);
  auto it = c->streams.find(sid);
  if (it == c->streams.end() || it->second->readShut) {
    // Nobody will read it: the credit goes straight back.
    c->credit[sid] += len;
    c->connCredit += len;
    return 0;
  }
  auto& s = *it->second;
  // A FIN may come with no bytes; it then sets finRecv without queuing an empty chunk.
  if (len > 0) {
    s.in.emplace_back(data, data + len);
    s.inBytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.finRecv = true;
  // The reader is woken once the whole batch of datagrams is in, not for every packet.
  if (!std::exchange(s.wakeQueued, true)) c->loop->readWakes.push_back(it->second);
  return 0;
}

int onStreamClose(ngtcp2_conn* nc, uint32_t flags, int64_t sid, uint64_t code, void* user, void*) {
  auto* c = static_cast<QuicConnState*>(user);
  if (!ngtcp2_conn_is_local_stream(nc, sid) && ngtcp2_is_bidi_stream(sid)) {
    // The peer may open one more: without this its 1001st stream never opens.
    ngtcp2_conn_extend_max_streams_bidi(nc, 1);
  }
  Lock l(c->mu);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.closed = true;
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
    // After a FIN the data is complete, so the code is not taken as a reset; a code recorded
    // earlier is kept.
    if (!s.finRecv && !s.resetCode) s.resetCode = code;
    // Our sending side ended before we ended it: the peer stopped reading (STOP_SENDING).
    if (!s.finWanted && !s.stopCode) s.stopCode = code;
  }
  // The library has finished with the stream and no longer points into these chunks, so
  // unacknowledged ones may go too.
  s.out.clear();
  s.cv.notifyAll();
  c->sendable.erase(sid);
  // Only the stream's credit is dropped, as its window no longer matters; connCredit stays,
  // because those bytes still count against the connection's window.
  c->credit.erase(sid);
  c->streams.erase(it);
  return 0;
}

int onStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* user, void*) {
  auto* c = static_cast<QuicConnState*>(user);
  Lock l(c->mu);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  // A reset after the FIN is ignored, so the reader still gets a normal end of data.
  if (!it->second->finRecv) it->second->resetCode = code;
  it->second->cv.notifyAll();
  return 0;
}

int onAcked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user, void*) {
  auto* c = static_cast<QuicConnState*>(user);
  Lock l(c->mu);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.ackedOff = std::max(s.ackedOff, offset + len);
  // Chunks are freed whole, from the front. With outBase 0 and chunks of 100 and 50 bytes, an
  // acknowledgement up to 120 frees the first and moves outBase to 100; the second waits for 150.
  // The sentOff test keeps any chunk not yet fully counted as sent.
  while (!s.out.empty() && s.outBase + s.out.front().size() <= s.ackedOff &&
         s.outBase + s.out.front().size() <= s.sentOff) {
    s.outBase += s.out.front().size();
    s.out.pop_front();
  }
  // A blocked write waits for a refill's worth of room (qstream::write): waking it for every
  // acknowledgement before that would only put it back to sleep.
  const uint64_t cap = c->loop->settings.sendCap;
  // With a cap of 1000 the refill is 250, so writers wake once unacknowledged and reserved bytes
  // together are down to 750.
  if (s.endOff + s.reserved - s.ackedOff + writeRefill(cap) <= cap) s.cv.notifyAll();
  return 0;
}

int onExtendStreams(ngtcp2_conn*, uint64_t, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  Lock l(c->mu);
  // openStream compares this count with the value it read before trying, so an increase that lands
  // between its attempt and its wait is not missed.
  c->streamCredit++;
  c->cv.notifyAll();
  return 0;
}

int onExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

}  // namespace

void randServes(QuicLoop* loop) { currentLoop = loop; }

ngtcp2_conn* quicConnOf(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnState*>(ref->user_data)->ls->nc;
}

ngtcp2_callbacks quicCallbacks(bool client) {
  // Value initialisation leaves every handler not set below null, which the library reads as
  // absent. The roles differ only in handling the Initial keys and in Retry, which only clients
  // receive.
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = onHandshakeCompleted;
  cb.handshake_confirmed = onHandshakeConfirmed;
  cb.recv_stream_data = onRecvStreamData;
  cb.stream_open = onStreamOpen;
  cb.stream_close = onStreamClose;
  cb.stream_reset = onStreamReset;
  cb.acked_stream_data_offset = onAcked;
  cb.extend_max_local_streams_bidi = onExtendStreams;
  cb.extend_max_stream_data = onExtendStreamData;
  cb.rand = onRand;
  cb.get_new_connection_id = onNewCid;
  cb.remove_connection_id = onRemoveCid;
  return cb;
}

}  // namespace qmr
