// hub.h: what qmr-service does with each request and message, apart from the network:
// "/v1/join", the admission of a "/v1/connect" upgrade, the sign-in of a WebSocket session
// (challenge, proof, "ready"), device-list pushes, the signal relay, requests and replies,
// removal, and the fault knobs. The transport (server.cpp) feeds it requests and messages and
// implements Peer for each WebSocket session.
// Owned by the server. Not thread-safe: every call, including the admin calls, runs on the
// server's one loop thread. It never calls back into a Peer's transport synchronously in a way
// that re-enters the hub: Peer methods only queue work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/svc_msg.h"
#include "services/device_list.h"
#include "services/faults.h"
#include "services/store.h"

namespace qmr::svc {

// Largest request body and largest WebSocket message, either way.
constexpr size_t kMaxMessage = 1 << 20;

struct HttpRequest {
  std::string method;  // "POST"
  std::string target;  // path and query, "/v1/join"
  std::string body;
  std::string remote;              // the peer's IP address as text
  std::string authorization = {};  // the Authorization header, as sent
  std::string contentType = {};    // the Content-Type header, as sent
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  bool stall = false;  // answer nothing and read no more (a test knob)
  std::string contentType = "application/json";
  std::string location = {};           // a Location header when not empty
  std::chrono::milliseconds delay{0};  // sent this late (a test knob)
  int64_t retryAfter = 0;              // seconds; a Retry-After header when above 0
};

// One WebSocket session as the hub sees it. The transport keeps it alive until it has told
// the hub onClosed, or until the hub has called close().
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text message. Dropped after close() or stall(). A peer whose queue passes its
  // cap is cut off; the transport then reports onClosed later, from its own handler.
  virtual void send(std::string text) = 0;
  // Sends what is queued, then the closing handshake. The hub forgets the session at once.
  virtual void close() = 0;
  // Sends what is queued, then stops reading and writing while keeping the connection open.
  virtual void stall() = 0;
  // The session has signed in ("ready" is queued): it is a device's, no longer a stranger's.
  virtual void signedIn() {}
};

struct HubLimits {
  size_t maxDevices = 1000;               // per account: a device list must fit one message
  int64_t tokenLifetimeMs = 3600 * 1000;  // account tokens issued by issueToken
};

// The result of an upgrade request: 101 to accept it, anything else to refuse with `body`.
struct Admission {
  int status = 101;
  std::string body;
  bool stall = false;
  std::string account;
  std::string device;
};

class Hub {
 public:
  using SessionId = uint64_t;

  // `store` and `clock` are kept by reference; the server keeps both alive longer.
  Hub(Store& store, Clock& clock, HubLimits limits = {});

  // Every plain HTTP request.
  HttpAnswer http(const HttpRequest& req);
  // A WebSocket upgrade request for `target` ("/v1/connect?account=…&device=…").
  Admission admit(const std::string& target);

  // An accepted WebSocket session: sends the challenge. `peer` stays valid until onClosed(id)
  // or the hub's own close() of it.
  SessionId open(Peer& peer, const Admission& who, const std::string& remote);
  // A text message of the session (the transport ignores binary ones). A message that does
  // not decode (decodeSvcMsg: also one with invalid UTF-8) is ignored once the session is ready,
  // and ends it before.
  void onMessage(SessionId id, std::string_view text);
  // The transport's handshake limit has passed: a session not yet ready is closed.
  void onHandshakeTimeout(SessionId id);
  // The connection is gone; unknown IDs (already closed by the hub) are ignored.
  void onClosed(SessionId id);

  // Admin and test calls.
  Result<std::string> createAccount(const std::string& id);
  // A token for `account` and the key `pub`; Invalid "bad public key" for a bad key.
  Result<std::string> issueToken(const std::string& account, const std::string& pub);
  // Registers the key on the account as a join would, without a token.
  Result<DeviceRecord> addDevice(const std::string& account, const std::string& pub,
                                 const std::string& name, const std::string& platform);
  // As if another device had asked: the device gets "removed" and is closed. NotFound.
  Result<> removeDevice(const std::string& account, const std::string& device);
  // As if a device had asked: every session of the account gets "removed". NotFound.
  Result<> deleteAccount(const std::string& account);
  // The account's list as its devices would see it (no same_network marks).
  Result<std::vector<DeviceRecord>> devices(const std::string& account);
  bool online(const std::string& account, const std::string& device) const;
  // Queues `text` `count` times to every ready session of `device`. NotFound when none.
  Result<> sendRaw(const std::string& device, const std::string& text, size_t count);
  void setFaults(Faults f) { faults = std::move(f); }
  // How many "token" requests of `device` were accepted so far (in this run).
  size_t tokensAccepted(const std::string& device) const;

  // Called after every change of the online set or of a device list (server waits).
  std::function<void()> onChange;
  // Called when a session's proof has shown that the holder of the key `pub` signs in to
  // `account` (before "ready" is sent), so the account side can follow the key (accounts.h).
  std::function<void(const std::string& account, const std::string& pub)> onKeyProven;

 private:
  enum class Stage { Challenged, Ready, Left };
  struct Session {
    Peer* peer;  // see open()
    std::string account;
    std::string device;
    std::string remote;
    Stage stage = Stage::Challenged;
    std::string nonce;
    bool stalled = false;
    std::string lastList;  // the device list last sent, so unchanged lists are not repeated
  };
  using Key = std::pair<std::string, std::string>;  // account, device

  bool affects(const std::string& device) const;
  HttpAnswer join(const HttpRequest& req);
  void auth(SessionId id, Session& s, std::string_view text);
  void readyMessage(SessionId id, Session& s, std::string_view text);
  void request(SessionId id, Session& s, const svcMsg& m);
  svcMsg handle(Session& s, const svcMsg& m, std::vector<SessionId>& removedAfter);
  void relay(Session& s, const svcMsg& m);
  // Sends `{"t":t,"err":err}` (err left out when empty), closes the session and forgets it.
  void refuse(SessionId id, const std::string& t, const std::string& err);
  // Forgets the session (and closes its peer unless the transport is already gone).
  void drop(SessionId id, bool closePeer = true);
  void stall(Session& s);
  Result<std::string> listFor(const std::string& account, const std::string& device,
                              const std::string& remote);
  void pushDevices(const std::string& account);
  void changed();

  Store& store;  // kept alive by the server
  Clock& clock;  // kept alive by the server
  HubLimits limits;
  Faults faults;
  SessionId nextId = 1;
  std::map<SessionId, Session> sessions;
  std::map<Key, SessionId> ready;          // the ready session of each device; at most one
  std::map<std::string, size_t> accepted;  // device → accepted "token" requests
};

}  // namespace qmr::svc
