// stun_responder.h: a scripted STUN server on loopback for the tests of NAT discovery. It
// answers each Binding request (type 0x0001, the magic cookie in place) with a Binding success
// that reports a chosen address, or the request's own source address when none is chosen, and
// can be told to stay silent. Other datagrams are counted and ignored.
//
// The reply is built here byte by byte, not with the code under test. One thread receives and
// answers; the setters and counters may be called from any thread. The destructor stops the
// thread and closes the socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/fd.h"
#include "core/base/sock_addr.h"

namespace qmr {

class StunResponder {
 public:
  enum class Attr { Xor, Plain };  // XOR-MAPPED-ADDRESS or MAPPED-ADDRESS

  // Binds `ip` ("127.0.0.1", "::1", or any local address) port 0; aborts the test binary when
  // it cannot (a broken loopback is not a test result).
  explicit StunResponder(const std::string& ip = "127.0.0.1");
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  uint16_t port() const { return local.port(); }
  const SockAddr& address() const { return local; }  // where to send requests
  std::string hostPort() const { return local.str(); }

  // The address the next replies report; none: the request's source address.
  void setMapped(std::optional<SockAddr> mapped);
  void setAttr(Attr a);
  void setSilent(bool silent);

  int requests() const { return seen.load(); }   // Binding requests received
  int replies() const { return sent.load(); }    // replies sent (counted before they leave)
  int others() const { return ignored.load(); }  // datagrams that were no Binding request

 private:
  void run();

  SockAddr local;
  Fd sock;
  Fd wake;  // eventfd: the destructor writes it to end run()
  std::mutex mu;
  std::optional<SockAddr> mapped;  // under mu
  Attr attr = Attr::Xor;           // under mu
  bool silent = false;             // under mu
  std::atomic<int> seen{0}, sent{0}, ignored{0};
  std::thread thread;  // last: started after the fields above exist
};

}  // namespace qmr
