// mux_test_rig.h: the fixture of the multiplexer's unit tests (header only, test code):
// a session on one end of an in-process connection, a scripted raw peer on the other, time
// on a FakeClock, and a hang guard that closes the peer's end if a test blocks for a minute.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "core/link/mux_error.h"
#include "core/link/mux_session.h"
#include "tests/support/conn_pair.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hang_guard.h"
#include "tests/support/mux_raw_peer.h"

namespace qmr {

using namespace std::chrono_literals;  // NOLINT: test code
using raw::kAck;
using raw::kData;
using raw::kFin;
using raw::kGoAway;
using raw::kPing;
using raw::kRst;
using raw::kSyn;
using raw::kWindow;

inline constexpr uint32_t kOurWindow = 8 * 1024 * 1024;
inline constexpr uint32_t kStartWindow = 256 * 1024;

inline MuxSettings quiet() {
  MuxSettings s;
  s.keepAlive = false;
  return s;
}

inline RawFrame frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                      std::vector<uint8_t> body = {}) {
  return RawFrame{0, type, flags, id, length, std::move(body)};
}

inline std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

class MuxRig : public ::testing::Test {
 public:
  void start(bool client, MuxSettings settings = quiet(), size_t capacity = 1 << 20) {
    auto [a, b] = connPair(clock, capacity);
    ours = a;
    theirs = b;
    peer = std::make_unique<MuxRawPeer>(theirs);
    auto s = client ? MuxSession::client(ours, settings) : MuxSession::server(ours, settings);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    session = *s;
    guard = std::make_unique<HangGuard>([c = theirs] { c->close(); });
  }

  void TearDown() override {
    if (session) session->close();
    if (guard) {
      EXPECT_FALSE(guard->fired()) << "the test hung";
    }
    guard.reset();
  }

  std::vector<RawFrame> sync() {
    auto r = peer->sync();
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : std::vector<RawFrame>{};
  }

  void send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
            std::span<const uint8_t> body = {}) {
    auto r = peer->send(type, flags, id, length, body);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  // A stream the peer opens (even ID: the session is the client), accepted and acknowledged
  // with the initial window only.
  std::shared_ptr<MuxStream> peerOpens(uint32_t id) {
    send(kWindow, kSyn, id, 0);
    sync();
    auto s = session->accept(clock.now());
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(sync(), std::vector{frame(kWindow, kAck, id, 0)});
    return s ? *s : nullptr;
  }

  // A stream we open, acknowledged by the peer with no extra window.
  std::shared_ptr<MuxStream> weOpen() {
    auto s = session->open();
    EXPECT_TRUE(s.has_value());
    if (!s) return nullptr;
    send(kWindow, kAck, (*s)->id(), 0);
    EXPECT_EQ(sync(), std::vector{frame(kWindow, kSyn, (*s)->id(), 0)});
    return *s;
  }

  void expectEndedWith(const Error& reason) {
    ASSERT_TRUE(session->waitDone());
    Error e = session->err();
    EXPECT_TRUE(e.is(errMuxSessionShutdown)) << e.text();
    EXPECT_TRUE(e.is(reason)) << e.text();
  }

  FakeClock clock;
  std::shared_ptr<Conn> ours;
  std::shared_ptr<Conn> theirs;
  std::unique_ptr<MuxRawPeer> peer;
  std::shared_ptr<MuxSession> session;
  std::unique_ptr<HangGuard> guard;
};

}  // namespace qmr
