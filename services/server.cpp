// The network side of qmr-service: the only file that includes Boost.Beast (slow to compile),
// so everything the service decides lives in hub.cpp and this file only moves bytes.
#include "services/server.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/net/any_stream.h"
#include "services/account_store.h"
#include "services/accounts.h"
#include "services/conn_gate.h"
#include "services/form.h"
#include "services/log_pacer.h"
#include "services/oidc_provider.h"
#include "services/server_testing.h"
#include "services/source_key.h"
#include "services/store.h"

namespace qmr::svc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr uint32_t kMaxHeader = 8 * 1024;      // bytes of request line and header fields
constexpr size_t kMaxDrain = 2 * kMaxMessage;  // bytes read and dropped while closing
constexpr auto kFirstAcceptDelay = std::chrono::milliseconds(10);
constexpr auto kLastAcceptDelay = std::chrono::milliseconds(1000);

// The cap on open connections: what the descriptor limit leaves beside the service's own.
size_t connectionCap(size_t configured) {
  rlimit lim{};
  size_t fromLimit = SIZE_MAX;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    fromLimit = lim.rlim_cur > kSpareDescriptors + 8 ? size_t(lim.rlim_cur) - kSpareDescriptors : 8;
  }
  return configured == 0 ? fromLimit : std::min(configured, fromLimit);
}

std::string remoteOf(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; both forms are one network.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

Result<tcp::endpoint> parseListen(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    return fail(Code::Invalid, fmt::format("bad listen address {:?}: no port", listen));
  }
  std::string host = listen.substr(0, colon);
  std::string portText = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return fail(Code::Invalid, fmt::format("bad listen address {:?}: bad port", listen));
  }
  error_code aec;
  auto addr = net::ip::make_address(host, aec);
  if (aec) {
    return fail(Code::Invalid,
                fmt::format("bad listen address {:?}: {:?} is not an IP address", listen, host));
  }
  return tcp::endpoint(addr, uint16_t(port));
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)), clock(opts.clock ? *opts.clock : realClock()) {}
  ~Impl() {
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  // Runs `fn` on the loop thread and returns its result (or rethrows what it threw).
  template <class R>
  R call(std::function<R()> fn) {
    std::promise<R> done;
    auto result = done.get_future();
    net::post(ioc, [&] {
      try {
        done.set_value(fn());
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  void bumpChanges() {
    Lock l(changeMu);
    ++changes;
    changed.notifyAll();
  }

  void accept();
  // Out of descriptors, memory or buffers the listener stays ready: accepting again at once
  // would spin. Gives back an idle connection's descriptor and accepts again a little later.
  void acceptFailed(const error_code& ec);
  // Registers a new connection at the gate (closing the idlest in the way) and serves it, or
  // closes it when everything in the way is busy.
  void admit(tcp::socket socket);
  int64_t monoMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
        .count();
  }
  // Every plain HTTP request: a fault knob's answer, else the account side, the test
  // provider or the hub by path.
  HttpAnswer route(const HttpRequest& req);

  ServerOptions opts;
  Clock& clock;  // kept alive by the caller (realClock: forever)
  Mutex changeMu{"leaf"};
  CondVar changed;
  uint64_t changes QMR_GUARDED_BY(changeMu) = 0;
  std::unique_ptr<Store> store;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<AccountStore> accountRows;
  std::unique_ptr<OidcProvider> oidc;
  std::unique_ptr<Accounts> accounts;
  std::vector<HttpFault> httpFaults;  // loop thread only
  // Before ioc: connections release their tickets as the handlers holding them go.
  std::optional<ConnGate> gate;     // set by start(); loop thread only
  LogPacer connLog;                 // lines about refused connections and accept errors
  std::optional<ssl::context> tls;  // before ioc: the streams in its handlers refer to it
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  net::steady_timer acceptTimer{ioc};
  std::chrono::milliseconds acceptDelay = kFirstAcceptDelay;  // the next wait after an error
  // Connections a stall knob holds open with no operation pending; loop thread only.
  std::set<std::shared_ptr<void>> held;
  std::jthread thread;  // last: stopped and joined before the members above go
};

namespace {

// One WebSocket session after the upgrade.
class WsSession : public Peer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server::Impl& srv, AnyStream&& stream, std::string remote, Admission who,
            GateTicket ticket)
      : srv(srv),
        ws(std::move(stream)),
        remote(std::move(remote)),
        who(std::move(who)),
        handshakeTimer(ws.get_executor()),
        ticket(std::move(ticket)) {}

  void accept(http::request<http::string_body> req) {
    ticket.setStage(ConnGate::Stage::Unready);
    ticket.attach([weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->state != State::Done) self->abort();
    });
    ws.next_layer().tcp().expires_never();  // the WebSocket's own timeouts take over
    websocket::stream_base::timeout t;
    t.handshake_timeout = srv.opts.requestTime;
    t.idle_timeout = srv.opts.idleTime;
    t.keep_alive_pings = true;
    ws.set_option(t);
    ws.read_message_max(kMaxMessage);
    ws.text(true);
    ws.async_accept(req, [self = shared_from_this()](error_code ec) { self->opened(ec); });
  }

  void send(std::string text) override {
    if (state != State::Open) return;
    queued += text.size();
    if (queued > srv.opts.outgoingCap) {
      // It does not read what it is sent: drop it rather than hold its backlog.
      abort();
      return;
    }
    out.push_back(std::move(text));
    if (!writing) writeNext();
  }

  void close() override {
    if (state == State::Stalled) {
      abort();
      return;
    }
    if (state != State::Open && state != State::Stalling) return;
    state = State::Closing;
    if (!writing) closeNow();
  }

  void stall() override {
    if (state != State::Open) return;
    state = State::Stalling;
    if (!writing) stallNow();
  }

  void signedIn() override { ticket.setStage(ConnGate::Stage::Busy); }

 private:
  enum class State { Open, Closing, Stalling, Stalled, Done };

  void opened(error_code ec) {
    if (ec) {
      finish();
      return;
    }
    id = srv.hub->open(*this, who, remote);
    handshakeTimer.expires_after(srv.opts.handshakeTime);
    handshakeTimer.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!ec && self && self->state != State::Done) self->srv.hub->onHandshakeTimeout(self->id);
    });
    if (state == State::Open) readNext();
  }

  void readNext() {
    ws.async_read(in, [self = shared_from_this()](error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (state == State::Stalled || state == State::Done) return;
    if (ec) {
      finish();
      return;
    }
    std::string text = beast::buffers_to_string(in.data());
    in.consume(in.size());
    if (!ws.got_text()) {
      // Every message is JSON text, and no device sends binary frames: one could carry bytes
      // that no text message may, and that a receiver would end its session over.
      debugf("qmr-service: binary message ignored ({} bytes)", text.size());
    } else if (state == State::Open) {
      srv.hub->onMessage(id, text);
    }
    if (state == State::Open || state == State::Closing) readNext();
  }

  void writeNext() {
    if (out.empty()) {
      writing = false;
      if (state == State::Closing) closeNow();
      if (state == State::Stalling) stallNow();
      return;
    }
    writing = true;
    ws.async_write(net::buffer(out.front()), [self = shared_from_this()](error_code ec, size_t) {
      if (self->state == State::Done || self->state == State::Stalled) return;
      if (ec) {
        self->finish();
        return;
      }
      self->queued -= self->out.front().size();
      self->out.pop_front();
      self->writeNext();
    });
  }

  void closeNow() {
    state = State::Done;
    ws.async_close(websocket::close_code::normal,
                   [self = shared_from_this()](error_code) { self->finish(); });
  }

  void stallNow() {
    state = State::Stalled;
    ticket.setStage(ConnGate::Stage::Busy);  // a test knob holds it on purpose
    handshakeTimer.cancel();
    error_code ec;
    ws.next_layer().socket().cancel(ec);  // the pending read would still answer pings
    srv.held.insert(shared_from_this());
  }

  // Ends the connection now; the hub hears of it from a handler, never from inside a call.
  void abort() {
    state = State::Done;
    error_code ec;
    ws.next_layer().socket().close(ec);
    net::post(ws.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

  void finish() {
    if (reported) return;
    reported = true;
    state = State::Done;
    handshakeTimer.cancel();
    error_code ec;
    ws.next_layer().socket().close(ec);
    auto self = shared_from_this();
    srv.held.erase(self);
    if (id != 0) srv.hub->onClosed(id);
  }

  Server::Impl& srv;  // outlives every session: sessions go with its io_context
  websocket::stream<AnyStream> ws;
  std::string remote;
  Admission who;
  net::steady_timer handshakeTimer;
  Hub::SessionId id = 0;
  beast::flat_buffer in;
  std::deque<std::string> out;  // front() is on the wire while `writing`
  size_t queued = 0;            // bytes in `out`
  bool writing = false;
  bool reported = false;
  State state = State::Open;
  GateTicket ticket;  // the connection's place at the gate, taken over from its HttpConn
};

// One connection before any upgrade: TLS handshake, then HTTP requests one after another.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(Server::Impl& srv, AnyStream&& stream, std::string remote, GateTicket ticket)
      : srv(srv), stream(std::move(stream)), remote(std::move(remote)), ticket(std::move(ticket)) {}

  void run() {
    ticket.attach([weak = weak_from_this()] {
      // The pending operation ends with an error and the connection with it.
      if (auto self = weak.lock()) {
        error_code ignored;
        self->stream.socket().close(ignored);
      }
    });
    stream.tcp().expires_after(srv.opts.requestTime);
    stream.handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec) return;  // the socket goes with the last handler
      self->readRequest();
    });
  }

 private:
  void readRequest() {
    ticket.setStage(ConnGate::Stage::Idle);
    parser.emplace();
    parser->header_limit(kMaxHeader);
    parser->body_limit(kMaxMessage);
    stream.tcp().expires_after(srv.opts.requestTime);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(error_code ec) {
    if (ec == http::error::header_limit) {
      respond(431, R"({"error":"The request header is too large."})", false);
      return;
    }
    if (ec == http::error::body_limit) {
      respond(413, R"({"error":"The request is too large."})", false);
      return;
    }
    if (ec) {
      shutdown();
      return;
    }
    ticket.setStage(ConnGate::Stage::Busy);
    auto req = parser->release();
    if (websocket::is_upgrade(req)) {
      Admission a = srv.hub->admit(std::string(req.target()));
      if (a.stall) {
        hold();
        return;
      }
      if (a.status != 101) {
        respond(a.status, std::move(a.body), false);
        return;
      }
      auto session = std::make_shared<WsSession>(srv, std::move(stream), remote, std::move(a),
                                                 std::move(ticket));
      session->accept(std::move(req));
      return;
    }
    HttpRequest r{std::string(req.method_string()),
                  std::string(req.target()),
                  std::move(req.body()),
                  remote,
                  std::string(req[http::field::authorization]),
                  std::string(req[http::field::content_type])};
    HttpAnswer answer = srv.route(r);
    if (answer.stall) {
      hold();
      return;
    }
    bool keepAlive = req.keep_alive();
    if (answer.delay.count() > 0) {
      // A slow-answer knob: the connection waits, the loop goes on serving others.
      delayTimer.emplace(stream.get_executor());
      delayTimer->expires_after(answer.delay);
      delayTimer->async_wait([self = shared_from_this(), answer = std::move(answer),
                              keepAlive](error_code ec) mutable {
        if (!ec) self->respond(std::move(answer), keepAlive);
      });
      return;
    }
    respond(std::move(answer), keepAlive);
  }

  void respond(int status, std::string body, bool keepAlive) {
    HttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    respond(std::move(a), keepAlive);
  }

  void respond(HttpAnswer a, bool keepAlive) {
    res.emplace(http::status(a.status), 11);
    res->set(http::field::server, "qmr-service");
    res->set(http::field::content_type, a.contentType);
    if (!a.location.empty()) res->set(http::field::location, a.location);
    if (a.retryAfter > 0) res->set(http::field::retry_after, std::to_string(a.retryAfter));
    res->keep_alive(keepAlive);
    res->body() = std::move(a.body);
    res->prepare_payload();
    stream.tcp().expires_after(srv.opts.requestTime);
    http::async_write(stream, *res, [self = shared_from_this(), keepAlive](error_code ec, size_t) {
      if (ec) return;
      if (keepAlive) {
        self->readRequest();
      } else {
        self->shutdown();
      }
    });
  }

  // Ends the connection without cutting off a client still sending (a refused body): what it
  // sends is read and dropped until it closes, up to a limit, so it gets to read our answer
  // instead of a reset.
  void shutdown() {
    ticket.setStage(ConnGate::Stage::Idle);  // only waits for the client to close
    if (!stream.tlsStream()) {
      error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    stream.tcp().expires_after(srv.opts.requestTime);
    drain();
  }

  void drain() {
    stream.async_read_some(net::buffer(scratch),
                           [self = shared_from_this()](error_code ec, size_t n) {
                             self->drained += n;
                             if (ec || self->drained > kMaxDrain) {
                               error_code ignored;
                               self->stream.socket().close(ignored);
                               return;
                             }
                             self->drain();
                           });
  }

  // Stall knob: keep the connection, read nothing more, answer nothing.
  void hold() {
    ticket.setStage(ConnGate::Stage::Busy);  // a test knob holds it on purpose
    stream.tcp().expires_never();
    srv.held.insert(shared_from_this());
  }

  Server::Impl& srv;  // outlives every connection
  AnyStream stream;
  std::string remote;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<http::response<http::string_body>> res;
  std::array<char, 16 * 1024> scratch;
  size_t drained = 0;
  std::optional<net::steady_timer> delayTimer;
  GateTicket ticket;  // handed to the WsSession at an upgrade
};

}  // namespace

HttpAnswer Server::Impl::route(const HttpRequest& req) {
  std::string_view path = pathOf(req.target);
  std::chrono::milliseconds delay{0};
  for (HttpFault& f : httpFaults) {
    if ((!f.path.empty() && f.path != path) || f.uses == 0) continue;
    if (f.uses > 0) --f.uses;
    if (f.status != 0) {
      HttpAnswer canned;
      canned.status = f.status;
      canned.body = f.body;
      canned.contentType = f.contentType;
      canned.delay = f.delay;
      return canned;
    }
    delay = f.delay;
    break;
  }
  HttpAnswer a;
  if (path.starts_with("/v1/app/")) {
    a = accounts->http(req);
  } else if (path.starts_with("/oidc/")) {
    a = oidc->http(req);
  } else {
    a = hub->http(req);
  }
  a.delay = delay;
  return a;
}

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      acceptFailed(ec);
      return;
    }
    acceptDelay = kFirstAcceptDelay;
    admit(std::move(socket));
    accept();
  });
}

void Server::Impl::acceptFailed(const error_code& ec) {
  // Short of descriptors or memory, an idle connection gives back what the next one needs.
  bool exhausted = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                   ec == net::error::no_memory ||
                   ec == boost::system::errc::too_many_files_open_in_system;
  bool freed = exhausted && gate->evictIdle();
  if (connLog.due("accept", monoMillis())) {
    logf("qmr-service: accept: {} ({} connections open); {}accepting again in {} ms", ec.message(),
         gate->open(), freed ? "closed the idlest, " : "", acceptDelay.count());
  }
  acceptTimer.expires_after(acceptDelay);
  acceptTimer.async_wait([this](error_code e) {
    if (!e) accept();
  });
  acceptDelay = std::min(acceptDelay * 2, kLastAcceptDelay);
}

void Server::Impl::admit(tcp::socket socket) {
  std::string remote = remoteOf(socket);
  std::string source = sourceKey(remote);
  auto verdict = gate->admit(source);
  if ((verdict.sourceFull || verdict.totalFull) && connLog.due(source, monoMillis())) {
    logf("qmr-service: connections from {}: {} open of {} for one network, {} of {} in all; {}",
         source, gate->openFrom(source), gate->limitsInUse().perSource, gate->open(),
         gate->limitsInUse().total,
         verdict.id ? "closed the idlest" : "refused a new one (all busy)");
  }
  if (!verdict.id) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  error_code nd;
  socket.set_option(tcp::no_delay(true), nd);
  auto stream = tls ? AnyStream(std::move(socket), *tls) : AnyStream(std::move(socket));
  std::make_shared<HttpConn>(*this, std::move(stream), std::move(remote),
                             GateTicket(*gate, *verdict.id))
      ->run();
}

Result<std::unique_ptr<Server>> Server::start(ServerOptions opts) {
  auto endpoint = parseListen(opts.listen);
  if (!endpoint) return endpoint.error();
  if (opts.tlsCert.empty() != opts.tlsKey.empty()) {
    return fail(Code::Invalid, "give both --tls-cert and --tls-key, or neither");
  }
  auto impl = std::make_unique<Impl>(std::move(opts));
  auto store = Store::open(impl->opts.stateDir);
  if (!store) return store.error();
  impl->store = std::move(*store);
  impl->hub = std::make_unique<Hub>(*impl->store, impl->clock, impl->opts.hub);
  Impl* raw = impl.get();
  impl->hub->onChange = [raw] { raw->bumpChanges(); };
  impl->gate.emplace(ConnGate::Limits{connectionCap(impl->opts.maxConnections),
                                      std::max<size_t>(1, impl->opts.maxPerSource)});

  if (!impl->opts.tlsCert.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    error_code ec;
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1,
                           ec);
    impl->tls->use_certificate_chain_file(impl->opts.tlsCert, ec);
    if (ec) {
      return fail(Code::Invalid,
                  fmt::format("TLS certificate {}: {}", impl->opts.tlsCert, ec.message()));
    }
    impl->tls->use_private_key_file(impl->opts.tlsKey, ssl::context::pem, ec);
    if (ec) {
      return fail(Code::Invalid, fmt::format("TLS key {}: {}", impl->opts.tlsKey, ec.message()));
    }
  }

  error_code ec;
  auto listenFailed = [&](const char* step) {
    return fail(Code::Io,
                fmt::format("listen on {}: {}: {}", impl->opts.listen, step, ec.message()));
  };
  impl->acceptor.open(endpoint->protocol(), ec);
  if (ec) return listenFailed("open");
  impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return listenFailed("reuse address");
  impl->acceptor.bind(*endpoint, ec);
  if (ec) return listenFailed("bind");
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return listenFailed("listen");
  auto bound = impl->acceptor.local_endpoint(ec);
  if (ec) return listenFailed("address");
  std::string host = bound.address().to_string();
  if (bound.address().is_v6()) host = "[" + host + "]";
  std::string url = fmt::format("{}://{}:{}", impl->tls ? "https" : "http", host, bound.port());

  impl->accountRows = std::make_unique<AccountStore>(*impl->store);
  impl->oidc = std::make_unique<OidcProvider>(*impl->accountRows, impl->clock, url);
  if (auto r = impl->oidc->init(); !r) return r.error();
  AccountLimits accountLimits;
  accountLimits.tokenLifetimeMs = impl->opts.hub.tokenLifetimeMs;
  impl->accounts = std::make_unique<Accounts>(*impl->store, *impl->accountRows, *impl->oidc,
                                              impl->clock, accountLimits);
  impl->hub->onKeyProven = [raw](const std::string& account, const std::string& pub) {
    raw->accounts->keyProven(account, pub);
  };

  impl->accept();
  impl->work.emplace(impl->ioc.get_executor());
  impl->thread = std::jthread([raw] {
    for (;;) {
      try {
        raw->ioc.run();
        return;
      } catch (const std::exception& e) {
        logf("qmr-service: {}", e.what());
      }
    }
  });

  std::unique_ptr<Server> server(new Server(std::move(impl)));
  server->boundPort = bound.port();
  server->boundUrl = std::move(url);
  return server;
}

Server::Server(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

Server::~Server() { stop(); }

void Server::stop() { impl.reset(); }

// The test API's way in (server_testing.h); the calls themselves are in the testing library.
bool ServerTesting::onLoop(Server& server, const std::function<void(Parts&)>& fn) {
  Server::Impl* impl = server.impl.get();
  if (!impl) return false;
  return impl->call<bool>([&] {
    Parts parts{*impl->hub, *impl->oidc, *impl->accountRows, impl->httpFaults};
    fn(parts);
    return true;
  });
}

ServerTesting::Wait ServerTesting::awaitOnLoop(Server& server,
                                               const std::function<bool(Parts&)>& done,
                                               std::chrono::milliseconds timeout) {
  Server::Impl* impl = server.impl.get();
  if (!impl) return Wait::Stopped;
  Time deadline = realClock().now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      Lock l(impl->changeMu);
      seen = impl->changes;
    }
    bool now = false;
    onLoop(server, [&](Parts& parts) { now = done(parts); });
    if (now) return Wait::Done;
    Lock l(impl->changeMu);
    while (impl->changes == seen) {
      if (!realClock().waitUntil(impl->changed, l, deadline)) return Wait::TimedOut;
    }
  }
}

}  // namespace qmr::svc
