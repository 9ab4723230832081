#include "services/test_client.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>

namespace qmr::svc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

Error netError(error_code ec) {
  if (ec == websocket::error::closed) return fail(Code::Io, "closed");
  if (ec == beast::error::timeout) return fail(Code::Timeout, "idle timeout");
  return fail(Code::Io, ec.message());
}

// Runs `ioc` until the operation that `start` begins has completed, or `timeout` has passed
// (then `cancel` runs and the operation is awaited).
template <class Start, class Cancel>
Result<> runOp(net::io_context& ioc, std::chrono::milliseconds timeout, Start start,
               Cancel cancel) {
  bool done = false;
  error_code result;
  ioc.restart();
  start([&](error_code ec) {
    result = ec;
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_until(deadline);
  if (!done) {
    cancel();
    while (!done) ioc.run_one();
    return errTimeout;
  }
  if (result) return netError(result);
  return {};
}

struct Tls {
  std::optional<ssl::context> ctx;

  Result<> init(const ClientOptions& o) {
    if (!o.tls) return {};
    ctx.emplace(ssl::context::tls_client);
    error_code ec;
    ctx->load_verify_file(o.caFile, ec);
    if (ec) return fail(Code::Io, "load " + o.caFile + ": " + ec.message());
    ctx->set_verify_mode(ssl::verify_peer);
    return {};
  }
};

template <class Stream>
Result<> openStream(net::io_context& ioc, const ClientOptions& o, Stream& stream,
                    std::chrono::milliseconds timeout) {
  auto& lowest = beast::get_lowest_layer(stream);
  error_code ec;
  auto addr = net::ip::make_address(o.address, ec);
  if (ec) return fail(Code::Invalid, "bad address " + o.address);
  tcp::endpoint ep(addr, o.port);
  auto r = runOp(
      ioc, timeout, [&](auto done) { lowest.async_connect(ep, done); },
      [&] { lowest.socket().close(); });
  if (!r) return r;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    std::string name = o.serverName.empty() ? o.address : o.serverName;
    // Beast sets neither the server name nor the name check: both by hand.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), name.c_str())) {
      return fail(Code::Internal, "set server name");
    }
    stream.set_verify_callback(ssl::host_name_verification(name));
    r = runOp(
        ioc, timeout,
        [&](auto done) { stream.async_handshake(ssl::stream_base::client, done); },
        [&] { lowest.socket().close(); });
    if (!r) return r;
  }
  return {};
}

template <class Stream>
Result<HttpReply> exchange(net::io_context& ioc, const ClientOptions& o, Stream& stream,
                           http::request<http::string_body>& req,
                           std::chrono::milliseconds timeout) {
  if (auto r = openStream(ioc, o, stream, timeout); !r) return r.error();
  auto& lowest = beast::get_lowest_layer(stream);
  auto cancel = [&] { lowest.socket().close(); };
  auto r = runOp(
      ioc, timeout,
      [&](auto done) {
        http::async_write(stream, req, [done](error_code ec, size_t) { done(ec); });
      },
      cancel);
  if (!r) return r.error();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(8 << 20);
  r = runOp(
      ioc, timeout,
      [&](auto done) {
        http::async_read(stream, buffer, parser, [done](error_code ec, size_t) { done(ec); });
      },
      cancel);
  if (!r) return r.error();
  auto res = parser.release();
  return HttpReply{int(res.result_int()), res.body()};
}

}  // namespace

Result<HttpReply> httpRequest(const ClientOptions& opts, const std::string& method,
                              const std::string& target, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::chrono::milliseconds timeout) {
  net::io_context ioc;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, fmt::format("{}:{}", opts.address, opts.port));
  req.set(http::field::connection, "close");
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  Tls tls;
  if (auto r = tls.init(opts); !r) return r.error();
  if (opts.tls) {
    TlsStream stream(ioc, *tls.ctx);
    return exchange(ioc, opts, stream, req, timeout);
  }
  PlainStream stream(ioc);
  return exchange(ioc, opts, stream, req, timeout);
}

struct WsClient::Impl {
  ClientOptions opts;
  net::io_context ioc;
  Tls tls;
  std::optional<websocket::stream<PlainStream>> plain;
  std::optional<websocket::stream<TlsStream>> secure;
  beast::flat_buffer in;

  // Calls `f` with whichever stream is in use.
  template <class F>
  auto with(F f) {
    if (secure) return f(*secure);
    return f(*plain);
  }

  void kill() {
    error_code ec;
    with([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ec); });
  }
};

WsClient::WsClient(ClientOptions opts) : impl(std::make_unique<Impl>()) {
  impl->opts = std::move(opts);
}

WsClient::~WsClient() = default;

Result<int> WsClient::connect(const std::string& target, std::chrono::milliseconds timeout) {
  Impl& m = *impl;
  if (auto r = m.tls.init(m.opts); !r) return r.error();
  if (m.opts.tls) {
    m.secure.emplace(m.ioc, *m.tls.ctx);
  } else {
    m.plain.emplace(m.ioc);
  }
  return m.with([&](auto& ws) -> Result<int> {
    if (auto r = openStream(m.ioc, m.opts, ws.next_layer(), timeout); !r) return r.error();
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(
        beast::role_type::client);
    if (m.opts.idle.count() > 0) {
      t.idle_timeout = m.opts.idle;
      t.keep_alive_pings = true;
    }
    ws.set_option(t);
    ws.read_message_max(8 << 20);
    ws.text(true);
    websocket::response_type res;
    std::string host = fmt::format("{}:{}", m.opts.address, m.opts.port);
    bool done = false;
    error_code result;
    m.ioc.restart();
    ws.async_handshake(res, host, target, [&](error_code ec) {
      result = ec;
      done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) m.ioc.run_one_until(deadline);
    if (!done) {
      m.kill();
      while (!done) m.ioc.run_one();
      return errTimeout;
    }
    if (result && result != websocket::error::upgrade_declined) return netError(result);
    return int(res.result_int());
  });
}

Result<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  Impl& m = *impl;
  auto r = m.with([&](auto& ws) {
    return runOp(
        m.ioc, timeout,
        [&](auto done) { ws.async_read(m.in, [done](error_code ec, size_t) { done(ec); }); },
        [&] { m.kill(); });
  });
  if (!r) return r.error();
  std::string text = beast::buffers_to_string(m.in.data());
  m.in.consume(m.in.size());
  return text;
}

Result<> WsClient::write(std::string_view text, std::chrono::milliseconds timeout) {
  Impl& m = *impl;
  return m.with([&](auto& ws) {
    return runOp(
        m.ioc, timeout,
        [&](auto done) {
          ws.async_write(net::buffer(text.data(), text.size()),
                         [done](error_code ec, size_t) { done(ec); });
        },
        [&] { m.kill(); });
  });
}

Result<> WsClient::close(std::chrono::milliseconds timeout) {
  Impl& m = *impl;
  return m.with([&](auto& ws) {
    return runOp(
        m.ioc, timeout, [&](auto done) { ws.async_close(websocket::close_code::normal, done); },
        [&] { m.kill(); });
  });
}

}  // namespace qmr::svc
