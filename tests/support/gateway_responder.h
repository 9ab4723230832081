// gateway_responder.h: a loopback PCP and NAT-PMP server for tests of port mapping. It checks
// every request byte for byte (faults() lists what was wrong), records what was asked, keeps
// the forwards it granted until they are removed, and answers as the knobs say: a result code,
// a wrong nonce, an external address of choice, or silence per protocol.
// One thread serves 127.0.0.1 on a port the system picks; any thread may call the methods.
#pragma once

#include <array>
#include <cstdint>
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
  };
  struct Request {
    std::string kind;  // "pcp", "natpmp-addr" or "natpmp-map"
    uint32_t lifetime = 0;
    std::array<uint8_t, 12> nonce{};  // PCP only
    std::string proto;                // "udp" or "tcp"
    uint16_t intPort = 0;
    uint16_t suggestedPort = 0;
  };

  static Result<std::unique_ptr<GatewayResponder>> start();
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
  std::vector<uint8_t> answerNatPmp(const std::vector<uint8_t>& req);

  Fd sock;
  Fd wake;
  SockAddr bound;
  mutable std::mutex m;
  Knobs knobs;                                           // guarded by m
  std::vector<Request> asked;                            // guarded by m
  std::vector<std::string> wrong;                        // guarded by m
  std::map<std::pair<std::string, uint16_t>, int> live;  // guarded by m; (proto, port) -> 1
  std::thread thread;                                    // last
};

}  // namespace qmr
