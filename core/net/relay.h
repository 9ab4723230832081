// relay.h: links through a third device of the account. A device that reaches two others can
// carry their traffic: the requester opens a "relay" stream to it on their existing link and
// names the target; the relay opens a "relayed" stream to the target on its link there, answers
// "ok" and then copies bytes both ways between the two streams. Requester and target run the
// ordinary secure link (TLS 1.3 and the multiplexer) end to end over the spliced streams, so
// the relay only ever sees encrypted records. The link's path is "relay via <relay's ID>".
//
// Three roles, each on the caller's task:
// - dialViaRelay: the requester, called by the connector for each relay candidate in turn;
// - serveRelay: the relay, the engine's handler of "relay" streams (EngineSeams.serveRelay);
// - acceptRelayed: the target, the engine's handler of "relayed" streams
//   (EngineSeams.acceptRelayed).
// The two handlers run on the stream's own handler task and own the stream from the start;
// they inherit the 20-second read deadline the dispatcher set for the open message and lift it
// only when the stream turns long-lived. No lock is held across network I/O here: Engine.mu is
// taken only by the engine calls named below (listed, link, deviceName, trust).
//
// bufConn and splice are the relay's byte plumbing, declared here so tests can drive them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "core/base/clock.h"
#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/link/session.h"

namespace qmr {

class Engine;
class linkInfo;

// Opening the stream on a link, to the relay or from the relay to the target.
inline constexpr auto kRelayOpenLimit = std::chrono::seconds(15);
// The requester's wait for the relay's answer, the request's write included.
inline constexpr auto kRelayReplyLimit = std::chrono::seconds(20);
// The relay's writes of its handshake messages ("relayed" to the target, "ok" to the requester).
inline constexpr auto kRelayWriteLimit = std::chrono::seconds(10);
// The relay's write of a refusal before it closes the stream.
inline constexpr auto kRelayRefusalLimit = std::chrono::seconds(5);
// A copy of the splice whose write makes no progress this long ends the splice: the side it
// writes to has stopped reading while keeping its link alive.
inline constexpr auto kSpliceStallLimit = std::chrono::seconds(60);
// Each direction of a splice copies through one buffer of this size: a session's reader size,
// so a read past its buffered bytes goes straight into ours. A relay stream thus holds 512 KiB
// at most, beside the multiplexer's windows.
inline constexpr size_t kSpliceBufferSize = kSessionBufferSize;
// Relayed connections one requesting device may have in their handshake at a target at once.
// A device asking relays for hundreds of connections and staying silent would otherwise hold
// the stream handlers of the target's links to those relays, and with them the relays' own
// traffic. A real requester dials a target through one relay at a time.
inline constexpr int kMaxRelayedHandshakes = 4;
// At most this many bytes of a relay's refusal text are kept, the cut mark included.
inline constexpr size_t kRelayErrTextMax = 300;

// The relay's refusal texts (Code::Unavailable as the requester reads them: it tries the next
// candidate).
inline constexpr const char* kCannotRelay = "cannot relay to that device";
inline constexpr const char* kNotReachable = "not reachable from here";

// Requester side. Opens a stream on `relay` (15 s), asks for `target` and awaits the answer
// (20 s for the request and the reply), then runs secureMux as the TLS client expecting
// `target` over the stream with the path "relay via <relay's peer>", and hands the link to
// Engine::addLink. Errors: the open's; the write's or read's (errTimeout when the relay stays
// silent); the relay's refusal (Code::Unavailable, its `err` text made one short line for the
// caller's log by oneShortLine: each control character a blank, a text over kRelayErrTextMax
// bytes cut to fit with "…" at its end; "" when absent); secureMux's; Cancelled "engine
// stopped" when the engine stopped before the link was handed over (the link is then closed).
// The engine's stop signal closes the stream at once. Blocks up to about 50 s; call it with no
// lock held.
Result<> dialViaRelay(const std::shared_ptr<Engine>& engine, const std::shared_ptr<linkInfo>& relay,
                      const std::string& target);

// Relay side, the handler of a "relay" stream that arrived on `link` asking for `to`.
// Refuses (writes {"t":"err","err":...} within 5 s and closes the stream) with
// kCannotRelay when `to` is not on the account, is this device or the requester, or `link` is
// itself relayed; with kNotReachable when there is no link to `to`, only a relayed one, or the
// stream to it cannot be opened (15 s) or sent its "relayed" message (10 s). Otherwise answers
// "ok" (10 s), lifts every deadline of the requester's stream, logs "relaying between {} and
// {}" and splices the two streams until either ends. Returns when both are closed.
void serveRelay(const std::shared_ptr<Engine>& engine, const std::shared_ptr<linkInfo>& link,
                session s, const std::string& to);

// Target side, the handler of a "relayed" stream from `from` that arrived on `link`. A
// stream over a relayed link is closed silently (no link crosses two relays). A stream beyond
// the kMaxRelayedHandshakes that `from` has in their handshake at this device (through any
// relay) is closed at once, and logged "relayed connection from {} via {}: too many at once"
// at most once a minute per requesting device. Otherwise lifts the stream's deadlines, runs
// secureMux as the TLS server expecting `from` with the path "relay via <link's peer>", and
// hands the link to Engine::addLink; a failure is logged "relayed connection from {} via {}:
// {}" with both display names.
void acceptRelayed(const std::shared_ptr<Engine>& engine, const std::shared_ptr<linkInfo>& link,
                   session s, const std::string& from);

// The relayed handshakes `from` has under way at `engine`'s device.
int relayedHandshakesForTest(const Engine& engine, const std::string& from);

// A stream after its handshake message: reads come from the session's buffered reader first
// (bytes it read past the message, such as a TLS client hello sent in the same write, are not
// lost), then from the stream itself; writes, deadlines, addresses and close act on the stream.
// Owns the session, and through it the stream.
class bufConn final : public Conn {
 public:
  explicit bufConn(session s);

  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<> write(std::span<const uint8_t> data) override;
  using Conn::write;
  void close() override;
  void setReadDeadline(Time t) override;
  void setWriteDeadline(Time t) override;
  Clock& clock() override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

 private:
  mutable session s;  // mutable: its stream's addresses are read through a const bufConn
};

// Copies a to b on a task of its own and b to a on the caller's, through one buffer of
// kSpliceBufferSize per direction, until either copy ends: at the end of a stream, on an
// error, or when a write makes no progress for kSpliceStallLimit (each write of a buffer gets
// that long on the writer's clock). The first copy to end closes both connections, once;
// closing wakes the other copy. Returns when both copies have ended.
void splice(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b);

}  // namespace qmr
