// service.h: the connection to the coordination service. While this device is signed in and
// not removed from its account, one Service keeps an authenticated WebSocket to the service:
// it connects, signs in with the device key, reads the account's device list and its
// changes, relays signals between devices, carries requests and their replies, learns that
// this device was removed, and reconnects with back-off whenever a session ends.
//
// Ownership: shared. App holds the current one; the engine holds it as its Hub while a
// session is ready; its own task holds it until the task ends. It holds the engine weakly.
// Threads: one task (on the engine's task set) runs the sessions and owns the socket of the
// current one; the socket also runs, on that task, the writes other threads hand it (see
// service_socket.h). send, Request, close, Connected, generation and done may be called
// from any thread other than that task.
// Locks: Service.mu guards the fields below it and is never held across network I/O, a wait,
// or a call into the engine. App.mu may be held while close runs (its wait is bounded).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/identity.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/signal.h"
#include "core/base/svc_msg.h"
#include "core/net/service_socket.h"
#include "core/sync/engine.h"

namespace qmr {

// "this device was removed from the account": the end of the task for good.
extern const Error errRemoved;
// "not connected to the service" (Unavailable): send or Request without a ready session.
extern const Error errNotConnected;

inline constexpr auto kFirstBackoff = std::chrono::seconds(1);
inline constexpr auto kBackoffDoublesBelow = std::chrono::seconds(120);
inline constexpr auto kBackoffResetAfter = std::chrono::seconds(60);  // a session this long
inline constexpr auto kSignalWrite = std::chrono::seconds(10);
inline constexpr auto kNameLimit = std::chrono::seconds(10);  // each "rename" and its reply

// The wait before the next attempt, given the current wait and how long the session that
// just ended had lasted: back to 1 s after a session of more than 60 s.
Duration backoffBefore(Duration current, Duration lasted);
// The wait after `current` has been waited: doubled while below 120 s (1, 2, … 64, 128, 128).
Duration backoffAfter(Duration current);

// The sign-in proof: the Ed25519 signature by `id` of "qmr-auth-v1\n<nonce>\n<account>\n<id>",
// in unpadded base64url (86 characters).
std::string signInProof(const Identity& id, std::string_view nonce, std::string_view account);

struct ServiceOptions {
  SocketLimits limits;        // shortened by tests
  std::string caFileForTest;  // trust only this PEM file's authorities; "" = the system's
};

class Service final : public Hub, public std::enable_shared_from_this<Service> {
 public:
  // Engine.StartService's work: reads the account ID from the configuration, makes the base
  // address (serviceBase of `address`) and starts the task; connects nothing itself. Back-off
  // and session lengths are measured on the engine's clock.
  static std::shared_ptr<Service> start(const std::shared_ptr<Engine>& engine,
                                        const std::string& address, ServiceOptions opt = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ends the task and the current session: a ready session gets the closing handshake
  // (status 1000, no reason), bounded by limits.close; one still connecting or signing in is
  // dropped. Does not wait for the task (done() tells). Idempotent.
  void close() override;
  // Sends {"t":"signal","to":deviceID,"data":payload} with a 10 s limit. `payload` must be
  // one JSON value (Invalid "signal payload is not JSON" otherwise). Errors: errNotConnected,
  // the write's (Cancelled once closing, Timeout past the limit).
  Result<> send(const std::string& deviceID, const std::string& payload) override;
  // Sends request `m` under the next request ID ("1", "2", … for this Service's life) and
  // waits for the reply until `ctx` is done (its deadline is the only time limit; a reply
  // outlives a broken session). Returns the reply when its ok is true. Errors: errNotConnected
  // at once without a ready session; the write's; ctx's (Timeout "context deadline exceeded",
  // Cancelled "context canceled"); Invalid with the reply's err, or "the service refused the
  // request" when it has none.
  Result<svcMsg> Request(Context& ctx, svcMsg m);
  // Tells the service this device's name as the configuration holds it ({"t":"rename"}, each
  // try within kNameLimit): now when a session is ready, else as soon as one is. A session
  // that becomes ready sends it too whenever its device list shows this device under another
  // name, so a rename made while no session was ready, or before this Service existed,
  // reaches the service and from it every device's list. The name stays owed until the
  // service answers (a refusal is an answer). One sender at a time: a call while another
  // sends waits until the name as it stands at the call has been answered, or that sender
  // gave up. Blocks up to two kNameLimit while a session is ready, not at all otherwise.
  // Takes Engine.mu (to read the name) and Service.mu, never both at once.
  void tellName();

  struct State {
    bool connected = false;
    std::string lastErr;  // what ended the last failed session; "" once one is ready
  };
  State Connected() const;
  int64_t generation() const;  // sessions that became ready
  // Fires when the task has ended (closed, removed, or the engine gone).
  const std::shared_ptr<Signal>& done() const { return doneSig; }

  struct Private {
    explicit Private() = default;
  };
  Service(Private, const std::shared_ptr<Engine>& engine, std::string base, std::string account,
          ServiceOptions opt);

 private:
  void run();
  // One session: connect, sign in, read until it fails. Always returns the error that ended it.
  Error session();
  Error readLoop(ServiceSocket& sock);
  void onMessage(const std::string& text);
  bool stopping() const;
  // After a session became ready: owes the name when `listed` shows this device under another
  // one, and starts a sender on the engine's tasks when one is owed and none runs.
  void nameOnReady(Engine& eng, const std::vector<Device>& listed);
  // Sends the configured name until the service has answered every ask so far, or no session
  // is ready, or a send went unanswered; the caller has set nameSending, which this clears
  // (and wakes the callers waiting in tellName) when it ends.
  void sendOwedName();

  const std::weak_ptr<Engine> e;
  const std::shared_ptr<const Identity> id;
  const std::string base;
  const std::string account;
  const ServiceOptions opt;
  Clock& clock;                        // the engine's; outlives the engine's tasks
  const std::shared_ptr<Context> ctx;  // cancelled by close(): ends the task
  const std::shared_ptr<Signal> doneSig;
  std::atomic<int64_t> rid{0};

  // The reply slot of one waiting request.
  struct Waiter;

  mutable Mutex mu{"Service.mu"};
  std::shared_ptr<ServiceSocket> ws QMR_GUARDED_BY(mu);   // the last session that became ready
  std::shared_ptr<ServiceSocket> cur QMR_GUARDED_BY(mu);  // the session under way, any stage
  bool connected QMR_GUARDED_BY(mu) = false;
  bool closing QMR_GUARDED_BY(mu) = false;
  std::string lastErr QMR_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<Waiter>> waiters QMR_GUARDED_BY(mu);  // by request ID
  int64_t gen QMR_GUARDED_BY(mu) = 0;
  // Asks to tell the service the name (renames, sessions whose list shows another name),
  // numbered 1, 2, …; the name is owed while the last ask is past the last answered one.
  uint64_t nameAsked QMR_GUARDED_BY(mu) = 0;
  uint64_t nameAnswered QMR_GUARDED_BY(mu) = 0;
  bool nameSending QMR_GUARDED_BY(mu) = false;  // a sendOwedName runs
  CondVar nameCv;                               // with mu: nameAnswered or nameSending changed
};

}  // namespace qmr
