// gateway_responder.h: a loopback PCP and NAT-PMP server for tests of port mapping. It checks
// every request byte for byte (faults() lists what was wrong), records what was asked, keeps
// the forwards it granted until they are removed, and answers as the knobs say: a result code,
// a wrong nonce, an external address of choice, or silence per protocol.
// One thread serves 127.0.0.1 on a port the system picks (or an address of the caller's: the
// network lab runs it as a router's own PCP server); any thread may call the methods.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/sock_addr.h"

namespace qmr {

class GatewayResponder {
 public:
  struct Knobs {
    bool pcp = true;                // false: PCP requests go unanswered
    uint8_t pcpVersion = 2;         // version byte of every MAP reply
    uint8_t pcpResult = 0;          // result code of every MAP reply
    bool wrongNonce = false;        // reply with a nonce other than the request's
    bool natpmp = true;             // false: NAT-PMP requests go unanswered
    uint16_t natpmpAddrResult = 0;  // result code of the public-address reply
    uint16_t natpmpMapResult = 0;   // result code of the mapping reply
    // Replies cut to this many bytes (0: whole), and a mapping reply of the other opcode.
    size_t pcpReplySize = 0;
    size_t natpmpAddrSize = 0;
    size_t natpmpMapSize = 0;
    bool natpmpWrongOpcode = false;
    std::string external = "203.0.113.5";  // the public address both protocols report
    uint16_t extPort = 0;                  // the external port granted; 0: the suggested one
    // The longest lifetime granted, in seconds (0: what was asked). A forward whose granted
    // lifetime passes without a renewal ends, as at a real router.
    uint32_t maxLifetime = 0;
  };
  // One live forward, as the hook sees it.
  struct Forward {
    std::string kind;   // "pcp" or "natpmp"
    std::string proto;  // "udp" or "tcp"
    SockAddr client;    // the internal address and port it leads to
    uint16_t extPort = 0;
  };
  // Told of every forward that starts (`live` true) and of every one that ends, by removal or
  // by expiry; a renewal starts nothing. Runs on the serving thread with no lock held, before
  // the reply that grants or removes it is sent, so the forward is in place when the client
  // hears of it. Must not call the responder's methods.
  using ForwardHook = std::function<void(const Forward&, bool live)>;
  struct Request {
    std::string kind;  // "pcp", "natpmp-addr" or "natpmp-map"
    uint32_t lifetime = 0;
    std::array<uint8_t, 12> nonce{};  // PCP only
    std::string proto;                // "udp" or "tcp"
    uint16_t intPort = 0;
    uint16_t suggestedPort = 0;
  };

  static Result<std::unique_ptr<GatewayResponder>> start();
  // Serves `at` ("10.1.0.1:5351") instead, with `hook` (may be empty) told of the forwards.
  static Result<std::unique_ptr<GatewayResponder>> start(const SockAddr& at, ForwardHook hook);
  ~GatewayResponder();  // stops and joins the thread
  GatewayResponder(const GatewayResponder&) = delete;
  GatewayResponder& operator=(const GatewayResponder&) = delete;

  SockAddr addr() const { return bound; }  // 127.0.0.1:port
  void setKnobs(Knobs k);

  std::vector<Request> requests() const;
  std::vector<std::string> faults() const;  // e.g. "pcp: reserved byte 37 is 1"
  // Live forwards: "udp 40000" per forward granted with a lifetime and not yet removed (by
  // external port for PCP, internal port for NAT-PMP, as each protocol keys them).
  std::vector<std::string> forwards() const;

  struct Private {
    explicit Private() = default;
  };
  GatewayResponder(Private, Fd sock, Fd wake, SockAddr bound);

 private:
  void serve();
  std::vector<uint8_t> answer(const std::vector<uint8_t>& req, const SockAddr& from);
  std::vector<uint8_t> answerPcp(const std::vector<uint8_t>& req, const SockAddr& from);
  std::vector<uint8_t> answerNatPmp(const std::vector<uint8_t>& req, const SockAddr& from);
  // Records the start or the renewal of forward `key` for `lifetime` seconds. Under m.
  void grant(const std::pair<std::string, uint16_t>& key, Forward f, uint32_t lifetime);
  // Ends forward `key` if it is live. Under m.
  void end(const std::pair<std::string, uint16_t>& key);
  // Ends the forwards whose lifetime has passed; the wait until the next one ends (-1: none).
  int expire();
  void tell();  // hands the pending events to the hook; serving thread, m not held

  struct Live {
    Forward f;
    std::chrono::steady_clock::time_point until;
  };

  Fd sock;
  Fd wake;
  SockAddr bound;
  mutable std::mutex m;
  Knobs knobs;                     // guarded by m
  std::vector<Request> asked;      // guarded by m
  std::vector<std::string> wrong;  // guarded by m
  // Guarded by m: (proto, port) -> the forward and when it ends.
  std::map<std::pair<std::string, uint16_t>, Live> live;
  // Guarded by m: forwards started or ended since the hook was last told.
  std::vector<std::pair<Forward, bool>> events;
  ForwardHook hook;    // set before the thread starts
  std::thread thread;  // last
};

}  // namespace qmr
