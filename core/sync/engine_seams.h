// engine_seams.h: what the engine calls up through, or out to, without knowing the code behind
// it. The connectivity layer (LAN listener and beacons, UDP with QUIC, the connector, the
// coordination-service hub, the relay) sits above core/sync and uses the engine; the engine
// reaches it only through these small interfaces, which core/bridge fills with its
// implementations when it builds the engine (tests fill them with fakes).
//
// Every seam may be empty. An empty seam does nothing: a transport that is not made is not
// started, an absent connector is neither run nor poked, a stream kind without a handler is
// closed. The seams for tests at the end are the exception: empty (or false), the engine's own
// code runs as it does in production.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/link/msg.h"
#include "core/link/session.h"

namespace qmr {

class Engine;
class FolderState;
class Link;
class linkInfo;

// A started transport: the LAN listener with its beacons, or the UDP socket with QUIC.
// Shared by the engine and the transport's own tasks; any thread.
class Transport {
 public:
  virtual ~Transport() = default;
  // Ends every task of the transport and releases its ports and mappings. Blocks until that
  // is done, which must take a bounded time (no wait on a peer). Called once, by Engine::Stop,
  // with no engine lock held.
  virtual void close() = 0;
  // The port the transport is bound to (the one given, or the one taken instead).
  virtual int port() const = 0;
  // The address a device was last sighted at on the local network ("host:port"), or "" when
  // there is no current sighting. Only the LAN transport sights devices; others answer "".
  virtual std::string lanAddr(const std::string& deviceID) const {
    (void)deviceID;
    return "";
  }
};

// The connector: the one task that keeps a link to every reachable device of the account.
// Shared by the engine and its own task. Must hold the engine weakly (the engine holds it).
// Locks: connector.mu may be held while it takes Engine.mu, never the reverse; the engine
// calls poke and resetPeer with no engine lock held.
class ConnectorSeam {
 public:
  virtual ~ConnectorSeam() = default;
  // The connector's loop, run on a task of its own; returns once the engine's stop signal
  // (Engine::stopSignal) has fired. Its first pass runs at once.
  virtual void run() = 0;
  // Wakes the loop for one more pass. Never blocks.
  virtual void poke() = 0;
  // Forgets the back-off of one device, so it is tried again at once. Never blocks.
  virtual void resetPeer(const std::string& deviceID) = 0;

  // What the attempts to reach a device left behind, for its status row.
  struct Wait {
    bool waiting = false;  // the last attempt failed and no link came of it
    std::string lastErr;   // the text of the last hole-punching failure, "" when none
  };
  // A device never tried reads as a zero Wait. Takes connector.mu alone: call it with no engine
  // lock held. Never blocks for long.
  virtual Wait waitOf(const std::string& deviceID) = 0;
};

// The coordination-service connection as the engine sees it: the way signals reach the
// account's other devices. Shared by the engine (while a session is ready) and its owner.
class Hub {
 public:
  virtual ~Hub() = default;
  // Ends the connection; bounded in time; a second call does nothing. Called by Engine::Stop
  // with no engine lock held.
  virtual void close() = 0;
  // Hands `payload` (the text of one JSON value) to another device of the account, unchanged.
  // Blocks until written, up to the hub's own limit; call it with no engine lock held.
  // Errors: Unavailable "not connected to the service", the write's.
  virtual Result<> send(const std::string& deviceID, const std::string& payload) = 0;
};

// The seams, all optional. Each function is called with no engine lock held.
struct EngineSeams {
  // Start the LAN transport (LAN port > 0) and the UDP transport (UDP port > 0). A LAN failure
  // fails Engine::Start with this very error; a UDP failure is logged and the engine runs on.
  using StartTransport =
      std::function<Result<std::shared_ptr<Transport>>(const std::shared_ptr<Engine>& engine)>;
  StartTransport startLAN;
  StartTransport startUDP;

  // Creates the connector (Engine::Start runs its loop on a task of its own).
  std::function<std::shared_ptr<ConnectorSeam>(const std::shared_ptr<Engine>& engine)>
      makeConnector;

  // Handlers of the "relay" and "relayed" stream kinds. Each gets the link the stream came on,
  // the stream's session (whose 20-second read deadline for the open message is still set:
  // the handler sets its own) and the open message's `to` (relay) or `from` (relayed). The
  // handler owns the stream from then on and runs on the stream's own task.
  using StreamHandler = std::function<void(const std::shared_ptr<Engine>& engine,
                                           const std::shared_ptr<linkInfo>& link, session s,
                                           const std::string& device)>;
  StreamHandler serveRelay;
  StreamHandler acceptRelayed;

  // Opens the coordination-service connection to `address` ("" = the built-in default) for
  // Engine::StartService: starts its task and returns at once.
  std::function<std::shared_ptr<Hub>(const std::shared_ptr<Engine>& engine,
                                     const std::string& address)>
      startService;
  // Takes a signal another device of the account sent through the hub (hole punching).
  // Runs on the hub's reading task: must not block for long. Empty: signals are dropped.
  std::function<void(Engine& engine, const std::string& from, const std::string& payload)> onSignal;

  // Seams for tests, which run in place of the engine's own code when set (empty: the
  // engine's own runs): making the due sync jobs of one peer (Engine::evalPeer), serving a
  // peer's requests on a "sync" stream until it says goodbye or the stream fails
  // (Engine::serveSync; the stream handler closes the stream afterwards), and a sync job's
  // pull (Engine::pull; the job tests time and fail pulls with it; `name` is the peer's
  // display name).
  std::function<void(Engine& engine, const std::string& deviceID)> evalPeer;
  std::function<void(Engine& engine, session& s)> serveSync;
  std::function<Result<>(FolderState& folder, Link& link, const std::string& name)> pull;
  // Pulls put received files in place without flushing them to the disk first: only for the
  // benchmark that prints what the flush costs.
  bool noFlushForTest = false;
};

}  // namespace qmr
