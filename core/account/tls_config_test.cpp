/*
 * Exercises the peer check twice over: directly on raw certificates, and inside real TLS 1.3
 * handshakes across a socket pair. Identities come from one-byte seeds, and certFor makes the
 * certificates a foreign peer might send. For the handshakes, session() or bareSession() builds an
 * end, runPair drives both ends on two threads, and the resulting Outcome is compared with the
 * expected texts. A TrustLog shared with the trust function shows which devices were asked about.
 */
#include "core/account/tls_config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "core/base/fd.h"
#include "tests/support/fails_with.h"

namespace qmr {
namespace {

using qmr::testing::FailsWith;

// The seed is one byte repeated 32 times, so a small number is enough to name a device in a test.
std::array<uint8_t, 32> seedOf(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// Equal fill bytes stand for the same device: identityOf(2) and ed25519CertFor(2, ...) share a
// key, so a certificate from the latter must yield the former's ID.
std::shared_ptr<const Identity> identityOf(uint8_t fill) {
  auto seed = seedOf(fill);
  auto id = IdentityFromSeed(seed);
  EXPECT_TRUE(id) << id.error().text();
  return *id;
}

// The handle is wrapped before the key is generated, so it is released with the X509PrivKey
// whatever the outcome. For elliptic curves, bits carries a curve encoded by GNUTLS_CURVE_TO_BITS;
// for RSA it is the modulus size.
X509PrivKey generateKey(gnutls_pk_algorithm_t algo, unsigned bits) {
  gnutls_x509_privkey_t raw = nullptr;
  EXPECT_EQ(gnutls_x509_privkey_init(&raw), 0);
  X509PrivKey key(raw);
  EXPECT_EQ(gnutls_x509_privkey_generate(key.get(), algo, bits, 0), 0);
  return key;
}

// A certificate for `key` with the given validity, made the way a foreign peer might make one:
// self-signed, or issued by `issuer` (DER) with `issuerKey`.
std::vector<uint8_t> certFor(gnutls_x509_privkey_t key, time_t from, time_t until,
                             gnutls_digest_algorithm_t dig = GNUTLS_DIG_SHA256,
                             const std::vector<uint8_t>* issuer = nullptr,
                             gnutls_x509_privkey_t issuerKey = nullptr) {
  gnutls_x509_crt_t raw = nullptr;
  EXPECT_EQ(gnutls_x509_crt_init(&raw), 0);
  X509Crt crt(raw);
  const uint8_t serial = 7;
  EXPECT_EQ(gnutls_x509_crt_set_version(crt.get(), 3), 0);
  EXPECT_EQ(gnutls_x509_crt_set_serial(crt.get(), &serial, 1), 0);
  // An issued certificate needs a subject other than its issuer's, which is "peer" when this
  // function made the issuer too. With equal names it would look self-signed.
  const char* cn = issuer ? "leaf" : "peer";
  EXPECT_EQ(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn,
                                          unsigned(strlen(cn))),
            0);
  EXPECT_EQ(gnutls_x509_crt_set_activation_time(crt.get(), from), 0);
  EXPECT_EQ(gnutls_x509_crt_set_expiration_time(crt.get(), until), 0);
  EXPECT_EQ(gnutls_x509_crt_set_key(crt.get(), key), 0);
  // Signing comes after the setters because the signature covers the fields they fill in. An
  // issued certificate is signed with issuerKey but still carries key as its own public key; a
  // self-signed one passes itself as issuer.
  if (issuer) {
    auto issuerCrt = parseCertDer(*issuer);
    EXPECT_TRUE(issuerCrt);
    EXPECT_EQ(gnutls_x509_crt_sign2(crt.get(), issuerCrt->get(), issuerKey, dig, 0), 0);
  } else {
    EXPECT_EQ(gnutls_x509_crt_sign2(crt.get(), crt.get(), key, dig, 0), 0);
  }
  // GnuTLS allocates the DER buffer, so it is copied into the vector and then handed back through
  // gnutls_free.
  gnutls_datum_t der{nullptr, 0};
  EXPECT_EQ(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der), 0);
  std::vector<uint8_t> out(der.data, der.data + der.size);
  gnutls_free(der.data);
  return out;
}

// Ed25519 has its hash built in, so no digest is named. The validity dates are the caller's
// choice, which lets a test pair a known device key with an expired certificate.
std::vector<uint8_t> ed25519CertFor(uint8_t fill, time_t from, time_t until) {
  auto seed = seedOf(fill);
  auto key = ed25519PrivKey(seed);
  EXPECT_TRUE(key);
  return certFor(key->get(), from, until, GNUTLS_DIG_UNKNOWN);
}

// The two vectors grow together: the same index in both belongs to one question.
struct TrustLog {
  std::vector<std::string> ids;
  std::vector<PubKey> pubs;
};

// Trusts exactly the given identities and records every question.
TrustFunc trusting(std::vector<std::shared_ptr<const Identity>> trusted,
                   std::shared_ptr<TrustLog> log = std::make_shared<TrustLog>()) {
  // Both captures are copies, but log is a shared pointer, so copies of this function held by a
  // config or a session still write to the log the test reads. In a handshake test the acceptor's
  // function runs on the second thread; the test looks at the log after runPair has joined it.
  return [trusted, log](const std::string& id, const PubKey& pub) {
    log->ids.push_back(id);
    log->pubs.push_back(pub);
    for (const auto& t : trusted) {
      // ID and key must both match, so a peer check that passed on the right ID with the wrong key
      // would be turned down here.
      if (t->id == id && t->pub == pub) return true;
    }
    return false;
  };
}

// Calls checkPeer without any handshake, one row per rule plus rows where two rules could fire. In
// "unexpected and untrusted" the device fails both the expected ID and the trust question, and the
// text must be the one about the expected ID, since that rule runs first.
TEST(PeerCheck, DecidesOnTheRawCertificatesInRuleOrder) {
  auto self = identityOf(1);
  auto peer = identityOf(2);
  auto other = identityOf(3);
  time_t now = std::time(nullptr);
  // Both certificates carry the peer's own key and lie two days outside their validity, far beyond
  // any delay in the test run. They must be accepted with the peer's ID, which shows that the
  // dates are not consulted.
  auto expired = ed25519CertFor(2, now - 3 * 86400, now - 2 * 86400);
  auto notYet = ed25519CertFor(2, now + 2 * 86400, now + 3 * 86400);
  auto ecdsaKey = generateKey(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
  auto ecdsa = certFor(ecdsaKey.get(), now - 60, now + 86400);
  auto rsaKey = generateKey(GNUTLS_PK_RSA, 2048);
  auto rsa = certFor(rsaKey.get(), now - 60, now + 86400);
  std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01};

  // self is trusted as well, so the "own certificate" row can fail on the self check alone. That
  // row also expects self->id, which rules out the expected-device error.
  auto trustAll = trusting({peer, other, self});
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> certs;
    std::string expected;
    TrustFunc trust;
    std::string error;  // "" when the peer is accepted
  } cases[] = {
      {"trusted peer, any device", {peer->certDer}, "", trustAll, ""},
      {"trusted peer, the expected device", {peer->certDer}, peer->id, trustAll, ""},
      {"expired certificate", {expired}, "", trustAll, ""},
      {"not yet valid certificate", {notYet}, "", trustAll, ""},
      {"no certificate", {}, "", trustAll, "expected exactly one certificate"},
      {"a chain of two",
       {peer->certDer, other->certDer},
       peer->id,
       trustAll,
       "expected exactly one certificate"},
      {"not X.509", {garbage}, "", trustAll, "ASN1 parser: Error in DER parsing."},
      {"ECDSA", {ecdsa}, "", trustAll, "not an Ed25519 key"},
      {"RSA", {rsa}, "", trustAll, "not an Ed25519 key"},
      {"own certificate", {self->certDer}, self->id, trustAll, "connected to itself"},
      {"another device than expected",
       {other->certDer},
       peer->id,
       trustAll,
       "expected device " + peer->id + ", got " + other->id},
      {"untrusted", {peer->certDer}, "", trusting({other}), "device is not on this account"},
      {"untrusted but expected",
       {peer->certDer},
       peer->id,
       trusting({}),
       "device is not on this account"},
      {"no trust function", {peer->certDer}, "", nullptr, "device is not on this account"},
      {"unexpected and untrusted",
       {other->certDer},
       peer->id,
       trusting({}),
       "expected device " + peer->id + ", got " + other->id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The spans point into the row's own byte vectors, which live as long as the table.
    std::vector<std::span<const uint8_t>> certs(c.certs.begin(), c.certs.end());
    TLSConfig config{self, c.expected, c.trust};
    auto got = checkPeer(config, certs);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // The accepted rows all use the key of device 2, so one expected ID fits them all.
      EXPECT_EQ(*got, peer->id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, Code::Protocol);
      EXPECT_EQ(got.error().text(), c.error);
      // Tests the error's identity as well as its text: the rows with the account message must
      // match errUntrusted, and the others must not.
      EXPECT_EQ(got.error().is(errUntrusted), c.error == "device is not on this account");
    }
  }
}

TEST(PeerCheck, AsksTheTrustFunctionAboutThePeersKeyNotItsSubject) {
  auto self = identityOf(1);
  auto peer = identityOf(2);
  auto log = std::make_shared<TrustLog>();
  // The certificate's subject says "peer"; only the key names the device.
  auto cert = ed25519CertFor(2, std::time(nullptr) - 60, std::time(nullptr) + 60);
  std::vector<std::span<const uint8_t>> certs{cert};
  auto got = checkPeer(TLSConfig{self, "", trusting({peer}, log)}, certs);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, peer->id);
  // One entry in the log means one question: checkPeer asks the trust function a single time for
  // an accepted peer, and with the key taken from the certificate.
  EXPECT_EQ(log->ids, std::vector<std::string>{peer->id});
  EXPECT_EQ(log->pubs, std::vector<PubKey>{peer->pub});
}

// ---- handshakes over a socket pair ----

// A plain GnuTLS session with chosen certificates and no peer check: a foreign peer.
struct Bare {
  // Declared before session so that it is destroyed after it: the session refers to these
  // credentials without owning them.
  TlsCredentials creds;
  TlsSessionHandle session;
};

// A null key leaves the credentials empty, which is how a client that presents no certificate is
// made. With a key, the chain starts with the certificate that key belongs to, followed by its
// issuer.
Bare bareSession(bool server, const std::vector<std::vector<uint8_t>>& chain,
                 gnutls_x509_privkey_t key, std::string alpn = "qmr/1") {
  Bare b;
  gnutls_certificate_credentials_t rawCreds = nullptr;
  EXPECT_EQ(gnutls_certificate_allocate_credentials(&rawCreds), 0);
  b.creds.reset(rawCreds);
  // crts holds bare pointers for the GnuTLS call, while owned keeps the certificates behind them
  // alive until the function returns. Moving a handle into owned does not move the certificate it
  // refers to.
  std::vector<X509Crt> owned;
  std::vector<gnutls_x509_crt_t> crts;
  for (const auto& der : chain) {
    auto crt = parseCertDer(der);
    EXPECT_TRUE(crt);
    crts.push_back(crt->get());
    owned.push_back(std::move(*crt));
  }
  if (key != nullptr) {
    EXPECT_EQ(gnutls_certificate_set_x509_key(b.creds.get(), crts.data(), int(crts.size()), key),
              0);
  }
  gnutls_session_t raw = nullptr;
  EXPECT_EQ(gnutls_init(&raw, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_SIGNAL), 0);
  b.session.reset(raw);
  EXPECT_EQ(gnutls_priority_set_direct(raw, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr), 0);
  EXPECT_EQ(gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, b.creds.get()), 0);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), unsigned(alpn.size())};
  // No mandatory flag here, so when the protocols differ it is the TlsSession on the other side
  // that has to end the handshake.
  EXPECT_EQ(gnutls_alpn_set_protocols(raw, &proto, 1, 0), 0);
  return b;
}

// One end of a handshake: our TlsSession, or a bare GnuTLS session.
struct End {
  // s is set for both kinds of end, because the transport and the record calls need it. ours stays
  // null for a bare session, and that is what selects the branch in handshake() and errorFor().
  gnutls_session_t s = nullptr;
  TlsSession* ours = nullptr;

  Result<> handshake() const {
    if (ours) return ours->handshake();
    int rc;
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc == 0) return {};
    // The alert lets the other end report "remote error: ..." instead of a closed connection.
    gnutls_alert_send_appropriate(s, rc);
    return errorFor("tls handshake", rc);
  }
  Error errorFor(std::string_view what, int rc) const {
    if (ours) return ours->error(what, rc);
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      return fail(Code::Protocol,
                  std::string("remote error: ") + gnutls_alert_get_name(gnutls_alert_get(s)));
    }
    return fail(Code::Protocol, std::string(what) + ": " + gnutls_strerror(rc));
  }
  // A negative count goes through errorFor, so an alert that arrives after the handshake appears
  // in the read result with its name. A count of 0 means the peer closed the stream and gives an
  // empty string.
  Result<std::string> read() const {
    char buf[64];
    ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
    if (n < 0) return errorFor("read", int(n));
    return std::string(buf, size_t(n));
  }
  Result<> write(std::string_view data) const {
    ssize_t n = gnutls_record_send(s, data.data(), data.size());
    if (n < 0) return errorFor("write", int(n));
    return {};
  }
};

// Steps that are skipped keep the "not run" error, so a test that expects them to succeed fails
// with a readable reason. The two handshake results need no such default, since runPair assigns
// both.
struct Outcome {
  Result<> diallerHandshake;
  Result<std::string> diallerRead = fail(Code::Internal, "not run");
  Result<std::string> diallerPeer = fail(Code::Internal, "not run");
  Result<> acceptorHandshake;
  Result<std::string> acceptorRead = fail(Code::Internal, "not run");
  Result<std::string> acceptorPeer = fail(Code::Internal, "not run");
};

// Runs both handshakes on a socket pair. On success the acceptor writes "pong" and reads; the
// dialler reads first (where TLS 1.3 delivers a late refusal), then writes "ping". A failing
// end closes its socket, so the other never waits for it.
Outcome runPair(End dialler, End acceptor) {
  int fds[2];
  // Fd takes over each descriptor below, so the resets further down are what close the sockets.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd d(fds[0]);
  Fd a(fds[1]);
  // A broken test fails instead of hanging.
  struct timeval limit {
    30, 0
  };
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  gnutls_transport_set_int(dialler.s, d.get());
  gnutls_transport_set_int(acceptor.s, a.get());

  Outcome out;
  // A handshake blocks until the other side answers, so the two ends need a thread each. They
  // write to different fields of out, and the join before the return makes the acceptor's fields
  // visible to the caller.
  std::thread acceptorThread([&] {
    out.acceptorHandshake = acceptor.handshake();
    if (out.acceptorHandshake) {
      // Read straight after the handshake and apart from the data exchange, so the peer's ID is
      // recorded even if the write or read that follows fails.
      out.acceptorPeer = peerFromState(acceptor.s);
      if (acceptor.write("pong")) out.acceptorRead = acceptor.read();
    }
    a.reset();
  });
  out.diallerHandshake = dialler.handshake();
  if (out.diallerHandshake) {
    out.diallerPeer = peerFromState(dialler.s);
    out.diallerRead = dialler.read();
    if (out.diallerRead) (void)dialler.write("ping");
  }
  // Closing comes before the join: an acceptor still waiting in a read would otherwise sit there
  // until its socket timeout, holding up the join.
  d.reset();
  acceptorThread.join();
  return out;
}

// For tests that need a working session: a failed create() shows up as a test failure with its
// text. create() itself is called directly where its failure is the point.
std::unique_ptr<TlsSession> session(TLSConfig config, TlsRole role) {
  auto s = TlsSession::create(config, role);
  EXPECT_TRUE(s) << s.error().text();
  return std::move(*s);
}

// The success path in full. The dialler expects b by ID while the acceptor leaves the expected ID
// empty and relies on trust. Data then crosses in both directions, "pong" first, which shows that
// the acceptor also finished its check and kept the connection open.
TEST(TlsHandshake, TrustedDevicesConnectAndNameEachOther) {
  auto a = identityOf(1);
  auto b = identityOf(2);
  auto diallerLog = std::make_shared<TrustLog>();
  auto acceptorLog = std::make_shared<TrustLog>();
  auto dialler = session({a, b->id, trusting({b}, diallerLog)}, TlsRole::Dialler);
  auto acceptor = session({b, "", trusting({a}, acceptorLog)}, TlsRole::Acceptor);
  auto out = runPair({dialler->get(), dialler.get()}, {acceptor->get(), acceptor.get()});

  ASSERT_TRUE(out.diallerHandshake) << out.diallerHandshake.error().text();
  ASSERT_TRUE(out.acceptorHandshake) << out.acceptorHandshake.error().text();
  ASSERT_TRUE(out.diallerPeer) << out.diallerPeer.error().text();
  ASSERT_TRUE(out.acceptorPeer) << out.acceptorPeer.error().text();
  EXPECT_EQ(*out.diallerPeer, b->id);
  EXPECT_EQ(*out.acceptorPeer, a->id);
  ASSERT_TRUE(out.diallerRead) << out.diallerRead.error().text();
  EXPECT_EQ(*out.diallerRead, "pong");
  ASSERT_TRUE(out.acceptorRead) << out.acceptorRead.error().text();
  EXPECT_EQ(*out.acceptorRead, "ping");
  EXPECT_FALSE(dialler->refusal());
  EXPECT_FALSE(acceptor->refusal());

  // The check ran on both sides, each asking about the other device.
  EXPECT_EQ(diallerLog->ids, std::vector<std::string>{b->id});
  EXPECT_EQ(acceptorLog->ids, std::vector<std::string>{a->id});

  // Both ends must agree on the version and protocol, and neither may have resumed an earlier
  // session, since a resumed handshake would not present certificates anew.
  for (TlsSession* s : {dialler.get(), acceptor.get()}) {
    EXPECT_EQ(gnutls_protocol_get_version(s->get()), GNUTLS_TLS1_3);
    gnutls_datum_t proto{nullptr, 0};
    ASSERT_EQ(gnutls_alpn_get_selected_protocol(s->get(), &proto), 0);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(proto.data), proto.size), "qmr/1");
    EXPECT_EQ(gnutls_session_is_resumed(s->get()), 0);
  }
  char name[64];
  // nameLen goes in as the buffer size and comes back as the length of the name, which is why the
  // comparison uses it and not sizeof. The name is read on the acceptor because the dialler is the
  // side that sends it.
  size_t nameLen = sizeof name;
  unsigned type = 0;
  ASSERT_EQ(gnutls_server_name_get(acceptor->get(), name, &nameLen, &type, 0), 0);
  EXPECT_EQ(std::string_view(name, nameLen), "qmr");
}

// In each case one side refuses and the other learns of it by alert. The refusing side must report
// the peer check's own words, the other side the alert's name. Trust is set generously wherever it
// is not the rule under test: the dialler that expects c trusts both b and c, and the device that
// dials itself is on its own trusted list.
TEST(TlsHandshake, RefusalsKeepTheCheckersTextAndReachTheOtherSide) {
  auto a = identityOf(1);
  auto b = identityOf(2);
  auto c = identityOf(3);
  // GnuTLS's name for the bad_certificate alert, which is what gnutls_alert_send_appropriate sends
  // when the verify function has said no.
  const std::string refusedByAcceptor = "remote error: Certificate is bad";
  struct Case {
    std::string name;
    TLSConfig diallerConfig;
    TLSConfig acceptorConfig;
    std::string diallerError;   // from the dialler's handshake, or else its first read
    std::string acceptorError;  // from the acceptor's handshake
    bool diallerRefused;        // the dialler's own check refused
  } cases[] = {
      {"acceptor does not trust the dialler",
       {a, b->id, trusting({b})},
       {b, "", trusting({c})},
       refusedByAcceptor,
       "device is not on this account",
       false},
      {"acceptor without trust function",
       {a, b->id, trusting({b})},
       {b, "", nullptr},
       refusedByAcceptor,
       "device is not on this account",
       false},
      {"dialler reaches another device than it expected",
       {a, c->id, trusting({b, c})},
       {b, "", trusting({a})},
       "expected device " + c->id + ", got " + b->id,
       refusedByAcceptor,
       true},
      {"dialler does not trust the acceptor",
       {a, "", trusting({c})},
       {b, "", trusting({a})},
       "device is not on this account",
       refusedByAcceptor,
       true},
      {"device dials itself",
       {a, "", trusting({a})},
       {a, "", trusting({a})},
       "connected to itself",
       refusedByAcceptor,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto dialler = session(tc.diallerConfig, TlsRole::Dialler);
    auto acceptor = session(tc.acceptorConfig, TlsRole::Acceptor);
    auto out = runPair({dialler->get(), dialler.get()}, {acceptor->get(), acceptor.get()});

    ASSERT_FALSE(out.acceptorHandshake);
    EXPECT_THAT(out.acceptorHandshake, FailsWith(Code::Protocol, tc.acceptorError));
    // When the dialler refuses, the acceptor's handshake ends on the received alert before its own
    // check has anything to refuse, so its refusal() stays empty.
    EXPECT_EQ(acceptor->refusal().has_value(), !tc.diallerRefused);
    if (tc.diallerRefused) {
      ASSERT_FALSE(out.diallerHandshake);
      EXPECT_EQ(out.diallerHandshake.error().text(), tc.diallerError);
      EXPECT_EQ(out.diallerHandshake.error().code, Code::Protocol);
      ASSERT_TRUE(dialler->refusal());
      EXPECT_EQ(dialler->refusal()->text(), tc.diallerError);
    } else {
      // TLS 1.3: the dialler's part of the handshake is over before the acceptor checks it.
      ASSERT_TRUE(out.diallerHandshake) << out.diallerHandshake.error().text();
      // The acceptor's alert reaches the dialler here, at its first read, and not in the handshake
      // result.
      ASSERT_FALSE(out.diallerRead);
      EXPECT_THAT(out.diallerRead, FailsWith(Code::Protocol, tc.diallerError));
      EXPECT_FALSE(dialler->refusal());
    }
    bool untrusted = tc.acceptorError == "device is not on this account";
    // Callers match on errUntrusted, so it has to survive the trip through GnuTLS's callback and
    // be absent from the other refusals and from a remote alert.
    EXPECT_EQ(out.acceptorHandshake.error().is(errUntrusted), untrusted);
    if (!out.diallerHandshake) {
      EXPECT_EQ(out.diallerHandshake.error().is(errUntrusted),
                tc.diallerError == "device is not on this account");
    }
  }
}

// The clients here are bare sessions, since a TlsSession would present its own single Ed25519
// certificate. The acceptor must still answer with the peer check's text, including for a client
// that sends no certificate at all.
TEST(TlsHandshake, AcceptorRefusesForeignClientCertificatesWithItsOwnText) {
  auto a = identityOf(1);
  auto b = identityOf(2);
  time_t now = std::time(nullptr);
  // This certificate plays two parts: it is the client's own in one row, and in the chain row it
  // is the issuer of the certificate made for a's key.
  auto ecdsaKey = generateKey(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
  auto ecdsa = certFor(ecdsaKey.get(), now - 60, now + 86400);
  auto aKey = ed25519PrivKey(std::span<const uint8_t, 32>(a->priv.data(), 32));
  ASSERT_TRUE(aKey);
  // GnuTLS drops chain members that do not issue the one before, so the chain must be real.
  auto issued =
      certFor(aKey->get(), now - 60, now + 86400, GNUTLS_DIG_SHA256, &ecdsa, ecdsaKey.get());
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> chain;
    // The private key of the first certificate in chain. In the chain row that is a's key, so the
    // client proves a trusted key and is refused purely for sending two certificates.
    gnutls_x509_privkey_t key;
    std::string acceptorError;
  } cases[] = {
      {"no certificate", {}, nullptr, "expected exactly one certificate"},
      {"ECDSA certificate", {ecdsa}, ecdsaKey.get(), "not an Ed25519 key"},
      {"a chain of two", {issued, ecdsa}, aKey->get(), "expected exactly one certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bare dialler = bareSession(false, tc.chain, tc.key);
    auto acceptor = session({b, "", trusting({a})}, TlsRole::Acceptor);
    // The null second member marks the dialler as a bare session.
    auto out = runPair({dialler.session.get(), nullptr}, {acceptor->get(), acceptor.get()});
    ASSERT_FALSE(out.acceptorHandshake);
    EXPECT_EQ(out.acceptorHandshake.error().code, Code::Protocol);
    EXPECT_EQ(out.acceptorHandshake.error().text(), tc.acceptorError);
    // The client finishes its side before the acceptor looks at its certificate, so success here
    // and failure on the read below belong together.
    ASSERT_TRUE(out.diallerHandshake) << out.diallerHandshake.error().text();
    ASSERT_FALSE(out.diallerRead);
    EXPECT_THAT(out.diallerRead, FailsWith(Code::Protocol, "remote error: Certificate is bad"));
  }
}

// The client presents a's trusted certificate, so the protocol name is the one thing wrong. The
// handshake fails before any peer check: refusal() stays empty and the error is GnuTLS's text
// behind the "tls handshake: " prefix. Unlike a refused certificate, this stops the dialler's
// handshake too.
TEST(TlsHandshake, AcceptorRefusesAPeerOfferingAnotherProtocol) {
  auto a = identityOf(1);
  auto b = identityOf(2);
  auto aKey = ed25519PrivKey(std::span<const uint8_t, 32>(a->priv.data(), 32));
  ASSERT_TRUE(aKey);
  Bare dialler = bareSession(false, {a->certDer}, aKey->get(), "qmr/2");
  auto acceptor = session({b, "", trusting({a})}, TlsRole::Acceptor);
  auto out = runPair({dialler.session.get(), nullptr}, {acceptor->get(), acceptor.get()});
  ASSERT_FALSE(out.acceptorHandshake);
  EXPECT_EQ(out.acceptorHandshake.error().code, Code::Protocol);
  EXPECT_EQ(out.acceptorHandshake.error().text(),
            std::string("tls handshake: ") + gnutls_strerror(GNUTLS_E_NO_APPLICATION_PROTOCOL));
  EXPECT_FALSE(acceptor->refusal());
  EXPECT_FALSE(out.diallerHandshake);
}

TEST(TlsHandshake, PeerFromStateNeedsOneEd25519Certificate) {
  auto a = identityOf(1);
  // No handshake has run on this session, so GnuTLS has no peer list to give.
  auto fresh = session({a, "", nullptr}, TlsRole::Dialler);
  auto none = peerFromState(fresh->get());
  ASSERT_FALSE(none);
  EXPECT_THAT(none, FailsWith(Code::Protocol, "no peer certificate"));

  // Two foreign sessions without any peer check: the client's state names an ECDSA server.
  time_t now = std::time(nullptr);
  auto ecdsaKey = generateKey(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
  auto ecdsa = certFor(ecdsaKey.get(), now - 60, now + 86400);
  // The bare server never asks for a client certificate, so the handshake completes with the
  // client unnamed. One run therefore covers two failures: the client sees a key of the wrong
  // type, the server sees no certificate.
  Bare server = bareSession(true, {ecdsa}, ecdsaKey.get());
  Bare client = bareSession(false, {}, nullptr);
  auto out = runPair({client.session.get(), nullptr}, {server.session.get(), nullptr});
  ASSERT_TRUE(out.diallerHandshake) << out.diallerHandshake.error().text();
  ASSERT_FALSE(out.diallerPeer);
  EXPECT_THAT(out.diallerPeer, FailsWith(Code::Protocol, "not an Ed25519 key"));
  ASSERT_FALSE(out.acceptorPeer);
  EXPECT_THAT(out.acceptorPeer, FailsWith(Code::Protocol, "no peer certificate"));
}

// The identity is checked before any GnuTLS call, so a config without one gives Code::Invalid and
// not an Internal error from building credentials.
TEST(TlsHandshake, CreateNeedsAnIdentity) {
  auto s = TlsSession::create(TLSConfig{nullptr, "", nullptr}, TlsRole::Acceptor);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::Invalid);
  EXPECT_EQ(s.error().text(), "tls: no identity");
}

}  // namespace
}  // namespace qmr
