// The coordination service's WebSocket client: the only file of the core that includes
// Boost.Beast (about 30 s and 850 MB of compiler), so everything else sees service_socket.h.
#include "core/net/service_socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>

#include "core/base/mutex.h"
#include "core/net/any_stream.h"

namespace qmr {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// One queued text message.
struct Op {
  explicit Op(std::string t) : text(std::move(t)) {}
  std::string text;
  bool writing = false;  // handed to the socket: can no longer be taken back
  bool done = false;
  std::optional<Error> err;  // when done: why it failed
};

}  // namespace

struct ServiceSocket::Impl {
  Impl(SocketLimits l, std::string ca) : limits(l), caFile(std::move(ca)) {}

  // ---- the Service's thread (the strand) ----

  // Runs the loop, one handler at a time, until `pred` holds. Handlers posted by other
  // threads run here too.
  template <class Pred>
  void runUntil(Pred pred) {
    while (!pred()) {
      if (ioc.run_one() == 0) {
        // Nothing left that could make `pred` true: only a broken invariant lands here.
        ioc.restart();
        drop(fail(Code::Internal, "the connection has nothing left to wait for"));
        return;
      }
    }
  }

  // Closes the socket; every pending operation fails, reporting `why`.
  void drop(Error why) {
    if (!dropped) dropped = std::move(why);
    error_code ec;
    resolver.cancel();
    if (ws) ws->next_layer().socket().close(ec);
    connectTimer.cancel();
    handshakeTimer.cancel();
    pingTimer.cancel();
    pingWriteTimer.cancel();
  }

  Error errorOf(error_code ec) const {
    if (dropped) return *dropped;
    // Our own closing handshake ends the read that was waiting: that is no failure of the
    // service's.
    if (closeStarted && (ec == net::error::operation_aborted || ec == websocket::error::closed)) {
      return errClosed;
    }
    if (ec == beast::error::timeout) return errTimeout;
    if (ec == websocket::error::closed) return fail(Code::Io, "the service closed the connection");
    if (ec == websocket::error::message_too_big) return fail(Code::Protocol, "message too big");
    return fail(Code::Io, ec.message());
  }

  // Starts the next queued write unless one is under way.
  void pump() {
    std::shared_ptr<Op> op;
    {
      Lock l(mu);
      if (writing || closed || queue.empty() || !ws) return;
      op = queue.front();
      op->writing = true;
      writing = true;
    }
    ws->async_write(net::buffer(op->text), [this, op](error_code ec, size_t) {
      {
        Lock l(mu);
        writing = false;
        if (!queue.empty() && queue.front() == op) queue.pop_front();
        if (!op->done) {
          op->done = true;
          if (ec) op->err = errorOf(ec);
        }
        cv.notifyAll();
      }
      if (ec) {
        drop(errorOf(ec));
        return;
      }
      pump();
    });
  }

  std::shared_ptr<Op> enqueue(std::string text) {
    auto op = std::make_shared<Op>(std::move(text));
    Lock l(mu);
    if (closed) return nullptr;
    queue.push_back(op);
    return op;
  }

  void pingLater() {
    pingTimer.expires_after(limits.ping);
    pingTimer.async_wait([this](error_code ec) {
      if (ec) return;
      sendPing();
      pingLater();
    });
  }

  // The "ping" text, bounded like any write: taken back while queued, the connection dropped
  // while on the wire. Replies and their errors are of no interest.
  void sendPing() {
    auto op = enqueue("ping");
    if (!op) return;
    pump();
    pingWriteTimer.expires_after(limits.pingWrite);
    pingWriteTimer.async_wait([this, op](error_code ec) {
      if (ec) return;
      {
        Lock l(mu);
        if (op->done) return;
        if (!op->writing) {
          std::erase(queue, op);
          return;
        }
      }
      drop(errTimeout);
    });
  }

  // Why the TLS handshake refused the service's certificate, if it did: OpenSSL's own queue
  // names whatever failed first inside the check, so the verdict is read instead.
  std::optional<Error> tlsRefusal(const std::string& host) {
    auto* t = ws ? ws->next_layer().tlsStream() : nullptr;
    if (!t) return std::nullopt;
    if (wrongName) {
      return fail(Code::Io,
                  fmt::format("certificate verify failed: the certificate is not for {}", host));
    }
    long result = SSL_get_verify_result(t->native_handle());
    if (result == X509_V_OK) return std::nullopt;
    return fail(Code::Io, fmt::format("certificate verify failed: {}",
                                      X509_verify_cert_error_string(result)));
  }

  void startClose() {
    closeStarted = true;
    pingTimer.cancel();
    if (!ws || !ws->is_open()) {
      Lock l(mu);
      closeDone = true;
      cv.notifyAll();
      return;
    }
    ws->async_close(websocket::close_code::normal, [this](error_code) {
      Lock l(mu);
      closeDone = true;
      cv.notifyAll();
    });
  }

  const SocketLimits limits;
  const std::string caFile;

  // Declared before everything that uses it, so it goes last: handlers still queued are
  // destroyed with it, never run.
  net::io_context ioc{1};
  std::optional<ssl::context> tls;
  tcp::resolver resolver{ioc};
  // Without permessage-deflate: no compression is ever offered, and its code is not built.
  std::optional<websocket::stream<AnyStream, false>> ws;
  net::steady_timer connectTimer{ioc};
  net::steady_timer handshakeTimer{ioc};
  net::steady_timer pingTimer{ioc};
  net::steady_timer pingWriteTimer{ioc};
  beast::flat_buffer in;
  std::optional<Error> dropped;  // why the connection was dropped; first reason wins
  bool wrongName = false;        // the certificate's chain held but not its name
  bool closeStarted = false;     // closeNormal's handshake has begun

  Mutex mu{"leaf"};
  CondVar cv;  // a write finished, the connection ended, the closing handshake finished
  std::deque<std::shared_ptr<Op>> queue QMR_GUARDED_BY(mu);  // front: the one being written
  bool writing QMR_GUARDED_BY(mu) = false;
  bool closed QMR_GUARDED_BY(mu) = false;  // finish() ran
  bool closing QMR_GUARDED_BY(mu) = false;
  bool closeDone QMR_GUARDED_BY(mu) = false;
};

ServiceSocket::ServiceSocket(SocketLimits limits, std::string caFile)
    : impl(std::make_unique<Impl>(limits, std::move(caFile))) {}

ServiceSocket::~ServiceSocket() = default;

namespace {

struct DialState {
  bool done = false;
  error_code ec;
  websocket::response_type res;
};

}  // namespace

Result<> ServiceSocket::dial(const ConnectAddress& a, int& status) {
  Impl& m = *impl;
  status = 0;
  if (a.tls) {
    m.tls.emplace(ssl::context::tls_client);
    error_code ec;
    if (m.caFile.empty()) {
      m.tls->set_default_verify_paths(ec);
    } else {
      m.tls->load_verify_file(m.caFile, ec);
    }
    if (ec) return fail(Code::Io, "TLS trust: " + ec.message());
    m.tls->set_verify_mode(ssl::verify_peer);
    m.ws.emplace(m.ioc, *m.tls);
  } else {
    m.ws.emplace(m.ioc);
  }
  {
    Lock l(m.mu);
    if (m.closed) return errClosed;
  }

  auto st = std::make_shared<DialState>();
  auto finishDial = [st](error_code ec) {
    if (st->done) return;
    st->done = true;
    st->ec = ec;
  };
  m.connectTimer.expires_after(m.limits.connect);
  m.connectTimer.async_wait([&m](error_code ec) {
    if (!ec) m.drop(errTimeout);
  });

  auto upgrade = [&m, st, a, finishDial](error_code ec) {
    if (ec) {
      if (auto why = m.tlsRefusal(a.host)) m.dropped = std::move(why);
      return finishDial(ec);
    }
    auto& ws = *m.ws;
    // Until the upgrade is done the connect limit is the one that counts; from then on the
    // same setting bounds the closing handshake.
    websocket::stream_base::timeout t;
    t.handshake_timeout = m.limits.connect;
    t.idle_timeout = m.limits.idle;
    t.keep_alive_pings = true;
    ws.set_option(t);
    ws.read_message_max(m.limits.maxMessage);
    ws.async_handshake(st->res, a.hostHeader, a.target, finishDial);
  };
  auto connected = [&m, a, finishDial, upgrade](error_code ec, const tcp::endpoint&) {
    if (ec) return finishDial(ec);
    error_code ignored;
    m.ws->next_layer().socket().set_option(tcp::no_delay(true), ignored);
    if (auto* t = m.ws->next_layer().tlsStream()) {
      error_code notIp;
      (void)net::ip::make_address(a.host, notIp);
      // Beast sets neither the server name nor the name check. A name goes out as SNI (an
      // address may not); both are checked against the certificate.
      if (notIp && !SSL_set_tlsext_host_name(t->native_handle(), a.host.c_str())) {
        return finishDial(
            error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
      }
      t->set_verify_callback([&m, check = ssl::host_name_verification(a.host)](
                                 bool preverified, ssl::verify_context& ctx) mutable {
        bool ok = check(preverified, ctx);
        // Only the server's own certificate has its name checked, once its chain holds.
        if (preverified && !ok) m.wrongName = true;
        return ok;
      });
    }
    // A failed TLS step reports the oldest error queued on this thread: start with none.
    ::ERR_clear_error();
    m.ws->next_layer().handshake(ssl::stream_base::client, upgrade);
  };
  m.resolver.async_resolve(
      a.host, a.port, [&m, finishDial, connected](error_code ec, tcp::resolver::results_type eps) {
        if (ec) return finishDial(ec);
        m.ws->next_layer().tcp().async_connect(eps, connected);
      });
  m.runUntil([&] { return st->done; });
  m.connectTimer.cancel();
  status = int(st->res.result_int());
  if (!st->ec && !m.dropped) {
    auto t = websocket::stream_base::timeout{m.limits.close, m.limits.idle, true};
    m.ws->set_option(t);
    m.ws->text(true);
    return {};
  }
  if (m.dropped) return *m.dropped;
  if (st->ec == websocket::error::upgrade_declined && status != 0) {
    return fail(Code::Io, fmt::format("the service answered HTTP {}", status));
  }
  return m.errorOf(st->ec);
}

void ServiceSocket::startHandshake() {
  Impl& m = *impl;
  m.handshakeTimer.expires_after(m.limits.handshake);
  m.handshakeTimer.async_wait([&m](error_code ec) {
    if (!ec) m.drop(errTimeout);
  });
}

void ServiceSocket::handshakeDone() {
  impl->handshakeTimer.cancel();
  impl->pingLater();
}

Result<std::string> ServiceSocket::read() {
  Impl& m = *impl;
  if (m.dropped) return *m.dropped;
  auto st = std::make_shared<DialState>();
  m.ws->async_read(m.in, [st](error_code ec, size_t) {
    st->done = true;
    st->ec = ec;
  });
  m.runUntil([&] { return st->done; });
  if (st->ec || m.dropped) return m.errorOf(st->ec);
  std::string text = beast::buffers_to_string(m.in.data());
  m.in.consume(m.in.size());
  return text;
}

Result<> ServiceSocket::writeNow(std::string text) {
  Impl& m = *impl;
  auto op = m.enqueue(std::move(text));
  if (!op) return errClosed;
  m.pump();
  m.runUntil([&] {
    Lock l(m.mu);
    return op->done;
  });
  Lock l(m.mu);
  if (!op->done) return m.dropped ? *m.dropped : errClosed;
  if (op->err) return *op->err;
  return {};
}

void ServiceSocket::finish() {
  Impl& m = *impl;
  {
    Lock l(m.mu);
    if (!m.closed) {
      m.closed = true;
      for (auto& op : m.queue) {
        if (!op->done) {
          op->done = true;
          op->err = errClosed;
        }
      }
      m.queue.clear();
    }
    m.cv.notifyAll();
  }
  m.drop(errClosed);
}

Result<> ServiceSocket::write(std::string text, Context& ctx) {
  Impl& m = *impl;
  auto op = m.enqueue(std::move(text));
  if (!op) return errClosed;
  net::post(m.ioc, [&m] { m.pump(); });
  bool ctxDone = false;
  Subscription sub = ctx.onDone([&] {
    Lock l(m.mu);
    ctxDone = true;
    m.cv.notifyAll();
  });
  Lock l(m.mu);
  while (!op->done && !ctxDone) m.cv.wait(l);
  if (op->done) {
    if (op->err) return *op->err;
    return {};
  }
  if (!op->writing) {
    std::erase(m.queue, op);
  } else if (!m.closed) {
    // Half a frame cannot be recalled: the connection goes.
    net::post(m.ioc, [&m] { m.drop(errTimeout); });
  }
  l.unlock();
  sub.stop();
  return ctx.err().value_or(errCanceled);
}

void ServiceSocket::closeNormal() {
  Impl& m = *impl;
  {
    Lock l(m.mu);
    if (m.closed || m.closing) return;
    m.closing = true;
  }
  net::post(m.ioc, [&m] { m.startClose(); });
  Time until = realClock().now() + m.limits.close;
  bool finished = false;
  {
    Lock l(m.mu);
    while (!m.closeDone && !m.closed) {
      if (!realClock().waitUntil(m.cv, l, until)) break;
    }
    finished = m.closeDone || m.closed;
  }
  if (!finished) abort();
}

ServiceSocket::WritesForTest ServiceSocket::writesForTest() const {
  Lock l(impl->mu);
  WritesForTest w;
  w.writing = impl->writing;
  w.waiting = impl->queue.size();
  if (w.writing && w.waiting > 0) w.waiting--;
  return w;
}

void ServiceSocket::abort() {
  Impl& m = *impl;
  {
    Lock l(m.mu);
    if (m.closed) return;
  }
  net::post(m.ioc, [&m] { m.drop(errClosed); });
}

}  // namespace qmr
