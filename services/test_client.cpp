/*
 * Offers blocking HTTP and WebSocket calls on top of Beast's asynchronous operations. runOp starts
 * one operation and runs an io_context on the caller's thread until it completes or its time is
 * up; Connection uses it for the TCP connect and the handshake. httpRequest makes a new connection
 * for each call, while WsClient keeps one in its Impl, so connect must have succeeded before read,
 * write or close. A timeout closes the socket, after which that connection is of no more use.
 */
#include "services/test_client.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

#include "core/net/any_stream.h"

namespace qmr::svc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// The two codes callers may want to tell apart are matched first: a WebSocket closed by handshake
// gets the fixed text "closed", and Beast's own timeout becomes Code::Timeout. Others keep the
// system's text.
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
  // A context that ran out of work stays stopped, and running it again would return at once;
  // WsClient uses the same one for call after call.
  ioc.restart();
  // The handler writes to this function's locals by reference, so runOp must not return before it
  // has run.
  start([&](error_code ec) {
    result = ec;
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_until(deadline);
  if (!done) {
    // Closing the socket makes the pending operation finish with an error. That is waited for
    // because the operation still refers to the locals here and to the caller's buffers; its
    // result is then dropped in favour of errTimeout.
    cancel();
    while (!done) ioc.run_one();
    return errTimeout;
  }
  if (result) return netError(result);
  return {};
}

// A connected stream (TLS handshake done when the options ask for TLS).
struct Connection {
  // Declared before the stream that uses it, so it is destroyed after it.
  std::optional<ssl::context> ctx;
  std::optional<AnyStream> stream;

  Result<> open(net::io_context& ioc, const ClientOptions& o, std::chrono::milliseconds timeout) {
    if (o.tls) {
      ctx.emplace(ssl::context::tls_client);
      error_code ec;
      ctx->load_verify_file(o.caFile, ec);
      if (ec) return fail(Code::Io, "load " + o.caFile + ": " + ec.message());
      ctx->set_verify_mode(ssl::verify_peer);
      stream.emplace(ioc, *ctx);
    } else {
      stream.emplace(ioc);
    }
    error_code ec;
    // Accepts numeric addresses only and looks up no names: "localhost" ends as Invalid.
    auto addr = net::ip::make_address(o.address, ec);
    if (ec) return fail(Code::Invalid, "bad address " + o.address);
    tcp::endpoint ep(addr, o.port);
    auto cancel = [&] { kill(); };
    auto r = runOp(
        ioc, timeout, [&](auto done) { stream->tcp().async_connect(ep, done); }, cancel);
    if (!r) return r;
    stream->socket().set_option(tcp::no_delay(true), ec);  // small messages go at once
    if (auto* tls = stream->tlsStream()) {
      std::string name = o.serverName.empty() ? o.address : o.serverName;
      // Beast sets neither the server name nor the name check: both by hand.
      if (!SSL_set_tlsext_host_name(tls->native_handle(), name.c_str())) {
        return fail(Code::Internal, "set server name");
      }
      tls->set_verify_callback(ssl::host_name_verification(name));
    }
    return runOp(
        ioc, timeout,
        [&](auto done) { stream->handshake(ssl::stream_base::client, std::move(done)); }, cancel);
  }

  void kill() {
    error_code ec;
    stream->socket().close(ec);
  }
};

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
  // Runs after the defaults, and set() replaces a field, so a caller's header wins over the ones
  // above.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so it has to follow the body assignment.
  req.prepare_payload();

  Connection conn;
  if (auto r = conn.open(ioc, opts, timeout); !r) return r.error();
  auto cancel = [&] { conn.kill(); };
  // Each step gets the full timeout: connect, handshake, write and read with 5 seconds each can
  // take up to 20 together.
  auto r = runOp(
      ioc, timeout,
      [&](auto done) {
        http::async_write(*conn.stream, req, [done](error_code ec, size_t) { done(ec); });
      },
      cancel);
  if (!r) return r.error();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 8 << 20 is 8,388,608 bytes; a longer body makes the read fail.
  parser.body_limit(8 << 20);
  r = runOp(
      ioc, timeout,
      [&](auto done) {
        http::async_read(*conn.stream, buffer, parser, [done](error_code ec, size_t) { done(ec); });
      },
      cancel);
  if (!r) return r.error();
  auto res = parser.release();
  HttpReply reply{int(res.result_int()), res.body()};
  // An absent header reads as an empty string, here and for the location.
  reply.contentType = std::string(res[http::field::content_type]);
  reply.location = std::string(res[http::field::location]);
  return reply;
}

struct WsClient::Impl {
  ClientOptions opts;
  // Members are destroyed in reverse order, so the streams below go before the context they run
  // on.
  net::io_context ioc;
  Connection conn;
  std::optional<websocket::stream<AnyStream>> ws;
  beast::flat_buffer in;

  void kill() {
    error_code ec;
    // connect() moves the stream out of `conn`, so the socket has to be reached through the
    // WebSocket.
    ws->next_layer().socket().close(ec);
  }
};

WsClient::WsClient(ClientOptions opts) : impl(std::make_unique<Impl>()) {
  impl->opts = std::move(opts);
}

WsClient::~WsClient() = default;

Result<int> WsClient::connect(const std::string& target, std::chrono::milliseconds timeout) {
  Impl& m = *impl;
  if (auto r = m.conn.open(m.ioc, m.opts, timeout); !r) return r.error();
  m.ws.emplace(std::move(*m.conn.stream));
  auto& ws = *m.ws;
  // Turns off the TCP layer's own timer, since the WebSocket timeouts set below take over.
  ws.next_layer().tcp().expires_never();
  auto t = websocket::stream_base::timeout::suggested(beast::role_type::client);
  // With an idle limit, pings keep a quiet but live peer connected, and a dead one ends the read
  // with "idle timeout". The timer only advances while a call is running the context.
  if (m.opts.idle.count() > 0) {
    t.idle_timeout = m.opts.idle;
    t.keep_alive_pings = true;
  }
  ws.set_option(t);
  ws.read_message_max(8 << 20);
  ws.text(true);
  websocket::response_type res;
  res.result(0u);  // stays 0 unless an answer arrives
  std::string host = fmt::format("{}:{}", m.opts.address, m.opts.port);
  auto r = runOp(
      m.ioc, timeout, [&](auto done) { ws.async_handshake(res, host, target, done); },
      [&] { m.kill(); });
  // A refused upgrade fails the handshake but leaves the status in `res`.
  if (!r && (r.error().is(errTimeout) || res.result_int() == 0)) return r.error();
  // 101 means the WebSocket is open. A refusal such as 403 is also returned as a value and not as
  // an error, so callers must check the number before they read or write.
  return int(res.result_int());
}

Result<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  Impl& m = *impl;
  auto r = runOp(
      m.ioc, timeout,
      [&](auto done) { m.ws->async_read(m.in, [done](error_code ec, size_t) { done(ec); }); },
      [&] { m.kill(); });
  if (!r) return r.error();
  std::string text = beast::buffers_to_string(m.in.data());
  // Without this the next message would be appended: "a" followed by "b" would be read as "ab".
  m.in.consume(m.in.size());
  return text;
}

// The text is not copied; the caller's memory is enough because runOp waits for the write to end,
// even after a timeout.
Result<> WsClient::write(std::string_view text, std::chrono::milliseconds timeout) {
  Impl& m = *impl;
  return runOp(
      m.ioc, timeout,
      [&](auto done) {
        m.ws->async_write(net::buffer(text.data(), text.size()),
                          [done](error_code ec, size_t) { done(ec); });
      },
      [&] { m.kill(); });
}

Result<> WsClient::writeBinary(std::string_view bytes, std::chrono::milliseconds timeout) {
  Impl& m = *impl;
  m.ws->binary(true);
  auto r = write(bytes, timeout);
  // The message type stays set on the stream, so it is put back to text even when the write
  // failed.
  m.ws->text(true);
  return r;
}

Result<> WsClient::close(std::chrono::milliseconds timeout) {
  Impl& m = *impl;
  // Completes once the peer has answered the close frame; messages that arrive in the meantime are
  // discarded.
  return runOp(
      m.ioc, timeout, [&](auto done) { m.ws->async_close(websocket::close_code::normal, done); },
      [&] { m.kill(); });
}

}  // namespace qmr::svc
