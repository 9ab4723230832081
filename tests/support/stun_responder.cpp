/*
 * Answers STUN requests over UDP from a thread of its own. The constructor binds the socket, reads
 * back the chosen port and starts run(), which waits on the socket and on an eventfd; the
 * destructor signals the eventfd and joins. The setters change the answer under `mu`, and run()
 * builds each reply under the same lock, so a change counts from the next reply built.
 */
#include "tests/support/stun_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qmr {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// Appends in network byte order, high byte first: 0x0101 or 0x2112 goes out as it is written.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// A Binding success for the request `req` (at least 20 bytes) reporting `addr`.
std::vector<uint8_t> reply(const uint8_t* req, const SockAddr& addr, bool xored) {
  // The attribute's value is built first because its size goes into the header ahead of it.
  std::vector<uint8_t> value;
  bool v6 = addr.family() == AF_INET6;
  value.push_back(0);
  value.push_back(v6 ? 2 : 1);
  uint16_t port = addr.port();
  // The port is XORed with the top half of the magic cookie: 3478 is 0x0D96 and becomes 0x2C84.
  put16(value, xored ? uint16_t(port ^ 0x2112) : port);
  const uint8_t* ip = v6 ? reinterpret_cast<const sockaddr_in6*>(addr.get())->sin6_addr.s6_addr
                         : reinterpret_cast<const uint8_t*>(
                               &reinterpret_cast<const sockaddr_in*>(addr.get())->sin_addr);
  for (size_t k = 0; k < (v6 ? 16u : 4u); k++) {
    value.push_back(xored ? uint8_t(ip[k] ^ req[4 + k]) : ip[k]);  // cookie, then transaction
  }
  std::vector<uint8_t> out;
  put16(out, 0x0101);
  // Counts the attribute with its 4-byte header but not the 20-byte message header: 12 for IPv4,
  // 24 for IPv6. Both are multiples of 4, so no padding is needed.
  put16(out, uint16_t(4 + value.size()));
  // Echoes the cookie and transaction id, by which the client matches the reply to its request.
  out.insert(out.end(), req + 4, req + 20);
  put16(out, xored ? 0x0020 : 0x0001);
  put16(out, uint16_t(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace

StunResponder::StunResponder(const std::string& ip) {
  bool v6 = ip.find(':') != std::string::npos;
  auto addr = parseSockAddr(v6 ? "[" + ip + "]:0" : ip + ":0");
  if (!addr) die("stun responder address");
  sock = Fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) die("stun responder socket");
  if (::bind(sock.get(), addr->get(), addr->len) != 0) die("stun responder bind");
  // Port 0 let the system choose, so the real port has to be read back.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  local = sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
  wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!wake) die("stun responder eventfd");
  thread = std::thread([this] { run(); });
}

StunResponder::~StunResponder() {
  uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
  // The thread must be gone before the members it uses, among them both descriptors, are
  // destroyed.
  thread.join();
}

void StunResponder::setMapped(std::optional<SockAddr> m) {
  std::lock_guard l(mu);
  mapped = std::move(m);
}

void StunResponder::setAttr(Attr a) {
  std::lock_guard l(mu);
  attr = a;
}

void StunResponder::setSilent(bool s) {
  std::lock_guard l(mu);
  silent = s;
}

void StunResponder::run() {
  uint8_t buf[2048];
  for (;;) {
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the socket, so waiting datagrams cannot delay the end.
    if (fds[1].revents != 0) return;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n =
        ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    // 20 bytes is a full STUN header, and reply() reads that far.
    bool request = n >= 20 && buf[0] == 0 && buf[1] == 1 && buf[4] == 0x21 && buf[5] == 0x12 &&
                   buf[6] == 0xA4 && buf[7] == 0x42;
    if (!request) {
      ignored++;
      continue;
    }
    seen++;
    SockAddr source = sockAddrFrom(reinterpret_cast<sockaddr*>(&from), fromLen);
    std::vector<uint8_t> out;
    {
      std::lock_guard l(mu);
      // A silenced request still counts in `seen`, but not in `sent`.
      if (silent) continue;
      out = reply(buf, mapped ? *mapped : source, attr == Attr::Xor);
    }
    // Counted before it leaves, so a test that holds the reply also sees it counted.
    sent++;
    (void)::sendto(sock.get(), out.data(), out.size(), 0, source.get(), source.len);
  }
}

}  // namespace qmr
