/*
 * Connects the public adapter interface to the loop object that does the work. start() builds the
 * loop, begins it and only then wraps it, so a failed begin() returns its error and no adapter.
 * Dials are handed to the loop, while finished server connections and non-QUIC datagrams are
 * popped from queues in it. The adapter and its callers' threads share the loop through a
 * shared_ptr.
 */
#include "core/net/quic_adapter.h"

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <utility>

#include "core/net/quic_adapter_testing.h"
#include "core/net/quic_loop.h"

namespace qmr {
namespace {

class Adapter final : public QuicAdapter {
 public:
  explicit Adapter(std::shared_ptr<QuicLoop> loop) : loop(std::move(loop)) {}
  ~Adapter() override { close(); }

  Result<std::shared_ptr<QuicConn>> dial(const SockAddr& to, TLSConfig tls, Context& ctx) override {
    return loop->dial(to, std::move(tls), ctx);
  }
  Result<std::shared_ptr<QuicConn>> accept(Context& ctx) override {
    return loop->accepted.pop(ctx);
  }
  Result<RawDatagram> rawRecv(Context& ctx) override { return loop->raw.pop(ctx); }
  Result<> sendRaw(std::span<const uint8_t> data, const SockAddr& to) override {
    ssize_t n = ::sendto(loop->sock.get(), data.data(), data.size(), 0, to.get(), to.len);
    if (n < 0) return sysError("sendto");
    return {};
  }
  void close() override {
    // The exchange lets just the first caller stop the loop. The destructor calls close() again,
    // so an adapter that was closed by hand passes through here a second time and returns at once.
    if (closed.exchange(true)) return;
    loop->stop();
  }
  const SockAddr& localAddr() const override { return loop->local; }
  int socketFd() const override { return loop->sock.get(); }

  // The loop's connection count (connectionsForTest).
  size_t connections() const { return loop->connCount.load(); }

 private:
  std::shared_ptr<QuicLoop> loop;
  std::atomic<bool> closed{false};
};

}  // namespace

size_t connectionsForTest(const QuicAdapter& adapter) {
  // start() makes every QuicAdapter there is.
  return static_cast<const Adapter&>(adapter).connections();
}

Result<std::unique_ptr<QuicAdapter>> QuicAdapter::start(Fd socket, Clock& clock, TLSConfig server,
                                                        QuicSettings settings) {
  auto loop =
      std::make_shared<QuicLoop>(std::move(socket), clock, std::move(server), std::move(settings));
  if (auto r = loop->begin(); !r) return r.error();
  return std::unique_ptr<QuicAdapter>(new Adapter(loop));
}

}  // namespace qmr
