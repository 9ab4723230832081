// any_stream.h: a TCP connection with or without TLS behind one type, for the few files that
// include Boost.Beast (the coordination-service client, qmr-service and its test client).
// Beast's HTTP and WebSocket templates instantiated for a TLS stream cost over a minute and a
// gigabyte of compiler per file; over this one type they are compiled once, and only the few
// plain reads and writes below exist twice.
// The instance is used from one io_context thread; it never completes an operation inline.
#pragma once

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <functional>
#include <optional>
#include <utility>

namespace qmr {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Callback = std::move_only_function<void(boost::system::error_code, size_t)>;
  using Done = std::move_only_function<void(boost::system::error_code)>;
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  explicit AnyStream(boost::asio::ip::tcp::socket s) : plain(std::in_place, std::move(s)) {}
  AnyStream(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& ctx)
      : tls(std::in_place, std::move(s), ctx) {}
  explicit AnyStream(boost::asio::io_context& ioc) : plain(std::in_place, ioc) {}
  AnyStream(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx)
      : tls(std::in_place, ioc, ctx) {}
  AnyStream(AnyStream&&) = default;

  executor_type get_executor() { return tcp().get_executor(); }
  // The TCP layer: its expires_after bounds every operation below while set.
  boost::beast::tcp_stream& tcp() { return tls ? boost::beast::get_lowest_layer(*tls) : *plain; }
  boost::asio::ip::tcp::socket& socket() { return tcp().socket(); }
  TlsStream* tlsStream() { return tls ? &*tls : nullptr; }

  // The TLS handshake; at once with no error for a plain stream.
  void handshake(boost::asio::ssl::stream_base::handshake_type role, Done done) {
    if (!tls) {
      boost::asio::post(get_executor(), [done = std::move(done)]() mutable { done({}); });
      return;
    }
    tls->async_handshake(role, std::move(done));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          readSome(b, Callback(std::move(handler)));
        },
        token, firstBuffer(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    Gather g{};
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < g.size(); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) g[n++] = b;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, Gather g) { writeSome(g, Callback(std::move(handler))); }, token, g);
  }

  // The end of a WebSocket session: TLS close_notify, or a TCP half-close; then the socket
  // is closed.
  void teardown(Done done) {
    if (tls) {
      tls->async_shutdown([this, done = std::move(done)](boost::system::error_code ec) mutable {
        boost::system::error_code ignored;
        socket().close(ignored);
        done(ec);
      });
      return;
    }
    boost::system::error_code ec;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    socket().close(ec);
    boost::asio::post(get_executor(), [done = std::move(done)]() mutable { done({}); });
  }

 private:
  // Up to this many buffers go into one write; a write may take fewer bytes than offered.
  using Gather = std::array<boost::asio::const_buffer, 8>;

  template <class Buffers>
  static boost::asio::mutable_buffer firstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  void readSome(boost::asio::mutable_buffer b, Callback cb) {
    if (tls) {
      tls->async_read_some(b, std::move(cb));
    } else {
      plain->async_read_some(b, std::move(cb));
    }
  }

  void writeSome(const Gather& g, Callback cb) {
    if (tls) {
      tls->async_write_some(g, std::move(cb));
    } else {
      plain->async_write_some(g, std::move(cb));
    }
  }

  std::optional<boost::beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
};

// Beast's customisation points, found by argument-dependent lookup.
inline void beast_close_socket(AnyStream& s) {
  boost::system::error_code ec;
  s.socket().close(ec);
}

inline void teardown(boost::beast::role_type, AnyStream& s, boost::system::error_code& ec) {
  s.socket().close(ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& s, Handler&& handler) {
  s.teardown(AnyStream::Done(std::forward<Handler>(handler)));
}

}  // namespace qmr
