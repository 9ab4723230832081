/*
 * Runs sendSignal against a hub that records its calls, and captures the log to compare whole
 * lines. The tests cover a successful send, a failed one, a missing hub and debug output turned
 * off. The debug switch outlives a single test, so each test puts back the value it found.
 */
#include "core/net/sig_send.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/net/service.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

class RecordingHub final : public Hub {
 public:
  void close() override {}
  Result<> send(const std::string& deviceID, const std::string& payload) override {
    // Records before failing, so a refused send is still listed and entry 0 stays the first
    // message.
    sent.push_back({deviceID, payload});
    if (failWith) return *failWith;
    return {};
  }
  std::vector<std::pair<std::string, std::string>> sent;
  std::optional<Error> failWith;
};

struct DebugOn {
  // Member initialisers run before the constructor body, so this reads the old setting before it
  // is changed. The destructor restores it even when an ASSERT leaves the test early.
  bool was = debugEnabled();
  DebugOn() { setDebugEnabled(true); }
  ~DebugOn() { setDebugEnabled(was); }
};

TEST(SendSignal, EncodesSendsAndLogs) {
  LogCapture log;
  DebugOn debug;
  auto hub = std::make_shared<RecordingHub>();
  sigMsg m{"answer", "0123456789abcdef", "", {{"10.0.0.2:47782", "host"}}, std::nullopt};
  ASSERT_TRUE(sendSignal(hub, "peerB", "Laptop", m));
  ASSERT_EQ(hub->sent.size(), 1u);
  EXPECT_EQ(hub->sent[0].first, "peerB");
  EXPECT_EQ(hub->sent[0].second, encodeSigMsg(m));

  hub->failWith = fail(Code::Io, "write failed");
  auto r = sendSignal(hub, "peerB", "Laptop", {"go", "0123456789abcdef", "", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Io);
  EXPECT_EQ(r.error().text(), "write failed");

  // The "go" text {"t":"go","sid":"0123456789abcdef"} is 35 bytes: 10 up to the first comma, 6 for
  // the key and colon, 18 for the quoted ID and 1 for the brace.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "debug: signal answer -> Laptop sid 0123456789abcdef (1 cands, " +
                    std::to_string(hub->sent[0].second.size()) + " bytes): err=<nil>",
                "debug: signal go -> Laptop sid 0123456789abcdef (0 cands, 35 bytes): "
                "err=write failed"}));
}

TEST(SendSignal, NoHubIsNotConnectedAndQuiet) {
  LogCapture log;
  DebugOn debug;
  auto r = sendSignal(nullptr, "peerB", "Laptop", {"go", "0123456789abcdef", "", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNotConnected));
  EXPECT_EQ(r.error().code, Code::Unavailable);
  EXPECT_EQ(r.error().text(), "not connected to the service");
  EXPECT_TRUE(log.messages().empty());
}

TEST(SendSignal, NothingLoggedWithDebugOff) {
  LogCapture log;
  bool was = debugEnabled();
  setDebugEnabled(false);
  auto hub = std::make_shared<RecordingHub>();
  // EXPECT, not ASSERT: a failure must not return before the setting is restored below.
  EXPECT_TRUE(sendSignal(hub, "peerB", "Laptop", {"go", "0123456789abcdef", "", {}, {}}));
  setDebugEnabled(was);
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace qmr
