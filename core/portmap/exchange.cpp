/*
 * Sends a datagram up to three times over a connected, non-blocking UDP socket and returns the
 * first reply. Each wait polls the socket together with an eventfd that the context's callback
 * writes to, so cancelling interrupts the poll.
 */
#include "core/portmap/exchange.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/base/fd.h"

namespace qmr {

Result<std::vector<uint8_t>> exchange(const std::shared_ptr<Context>& ctx, const SockAddr& gateway,
                                      std::span<const uint8_t> request) {
  using namespace std::chrono_literals;
  if (ctx && ctx->done()) return *ctx->err();
  Fd sock(::socket(gateway.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return sysError("dial udp " + gateway.str());
  if (::connect(sock.get(), gateway.get(), gateway.len) != 0) {
    return sysError("dial udp " + gateway.str());
  }
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return sysError("eventfd");
  // Declared after wake, so the subscription is destroyed before the descriptor its callback
  // writes to is closed.
  Subscription sub;
  if (ctx) {
    int fd = wake.get();
    sub = ctx->onDone([fd] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }

  for (auto wait : {250ms, 500ms, 1000ms}) {
    (void)::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL);
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Rounds up, so 0.4 ms left polls for 1 ms instead of spinning with a zero timeout.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, int(left.count()));
      if (n < 0 && errno != EINTR) return sysError("poll");
      // Checked before the socket, so an ended context wins over a reply that is ready at the same
      // moment.
      if (ctx && ctx->done()) return *ctx->err();
      if (n <= 0) continue;
      if (fds[0].revents == 0) continue;
      std::vector<uint8_t> reply(kMaxGatewayReply);
      ssize_t got = ::recv(sock.get(), reply.data(), reply.size(), 0);
      // An empty datagram (got == 0) counts as a reply and gives an empty vector.
      if (got >= 0) {
        reply.resize(size_t(got));
        return reply;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return sysError("read udp " + gateway.str());
    }
  }
  return fail(Code::Unavailable, "no reply");
}

}  // namespace qmr
