/*
 * Makes and checks the QUIC Retry tokens that show a client receives packets at its claimed
 * address. The constructor draws a random secret, packet seals a token with it, and check opens a
 * returned token with the same secret, so nothing is stored per client.
 */
#include "core/net/quic_retry.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <random>

namespace qmr {
namespace {

ngtcp2_tstamp stampOf(Time t) {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void draw(uint8_t* dest, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, n) != 0) {
    // GnuTLS's generator does not fail once initialised; keep the bytes varied regardless.
    std::random_device rd;
    for (size_t i = 0; i < n; i++) dest[i] = uint8_t(rd());
  }
}

}  // namespace

QuicRetry::QuicRetry() { draw(secret.data(), secret.size()); }

std::vector<uint8_t> QuicRetry::packet(const ngtcp2_pkt_hd& hd, const SockAddr& from, size_t cidLen,
                                       Time now) {
  ngtcp2_cid scid;
  scid.datalen = cidLen;
  draw(scid.data, cidLen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  // Two IDs go into the token: scid, which the client must use as its next destination, and
  // hd.dcid, which it used first. On its return, check passes the new hd.dcid and gets the first
  // one back in odcid.
  auto tokenLen =
      ngtcp2_crypto_generate_retry_token(token, secret.data(), secret.size(), hd.version,
                                         from.get(), from.len, &scid, &hd.dcid, stampOf(now));
  if (tokenLen < 0) return {};
  std::vector<uint8_t> out(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                     token, size_t(tokenLen));
  if (n < 0) return {};
  out.resize(size_t(n));
  return out;
}

QuicRetry::Token QuicRetry::check(const ngtcp2_pkt_hd& hd, const SockAddr& from, Time now,
                                  ngtcp2_cid& odcid) const {
  // The length is tested first, since an empty token has no first byte to read.
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return Token::None;
  auto life =
      uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLife).count());
  int rv = ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(),
                                            secret.size(), hd.version, from.get(), from.len,
                                            &hd.dcid, life, stampOf(now));
  return rv == 0 ? Token::Valid : Token::Bad;
}

}  // namespace qmr
