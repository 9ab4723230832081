#include "core/account/loopback_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <list>
#include <system_error>
#include <vector>

#include "core/base/form_encoding.h"

namespace qmr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int kPortTries = 5;  // fresh ports tried when [::1] is taken at the chosen one
// What a connection may still send after its header, read and dropped so that closing it does
// not reset the answer on its way to the browser.
constexpr size_t kMaxDrain = 1 << 20;
constexpr std::chrono::seconds kWriteTimeout{10};
constexpr std::chrono::seconds kDrainTimeout{2};
constexpr std::chrono::milliseconds kAcceptRetry{100};  // after a failed accept (out of fds)

// Handler threads that ended their own server (by dropping the last reference to its owner),
// and the threads of delayed destructions (destroyAfter):
// a thread cannot join itself, so they are joined by the next server's start, or at exit, before
// the globals they may still touch are destroyed.
class Reaper {
 public:
  // A thread being joined may hand over another (a server it destroys): join until none is left.
  ~Reaper() {
    while (reap()) {
    }
  }
  void add(std::thread t) {
    Lock l(mu);
    threads.push_back(std::move(t));
  }
  // Joins the threads handed over so far; whether there were any.
  bool reap() {
    std::vector<std::thread> all;
    {
      Lock l(mu);
      all.swap(threads);
    }
    for (auto& t : all) t.join();  // each is past its last step, or a delayed destruction
    return !all.empty();
  }

 private:
  Mutex mu{"leaf"};
  std::vector<std::thread> threads QMR_GUARDED_BY(mu);
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

class Connection;

struct LoopbackServer::State : std::enable_shared_from_this<LoopbackServer::State> {
  explicit State(const LoopbackOptions& o) : options(o) {}

  void accept(tcp::acceptor& acceptor);
  // Runs `fn` on a handler thread of its own, after joining the handler threads that ended.
  void spawn(std::function<void()> fn);
  // Joins every handler thread but the calling one, which the reaper joins later.
  void joinHandlers();
  void admit(tcp::socket socket);
  void doClose();

  const LoopbackOptions options;
  LoopbackHandler handler;  // set by serve(), before the io thread starts
  std::atomic<bool> closed{false};
  std::atomic<size_t> handlers{0};                  // handler threads running
  std::shared_ptr<Context> root = Context::root();  // parent of every request's `gone`
  uint16_t port = 0;
  bool ipv6 = false;

  struct HandlerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  Mutex threadsMu{"leaf"};
  std::list<HandlerThread> threads QMR_GUARDED_BY(threadsMu);

  // Declared first, destroyed last: every object below uses it.
  asio::io_context ioc;
  tcp::acceptor v4{ioc};
  tcp::acceptor v6{ioc};
  asio::steady_timer closeTimer{ioc};
  asio::steady_timer acceptRetry{ioc};
  // Live connections in arrival order; io thread only. The oldest still reading its header is
  // the one dropped when a new connection would go past the cap.
  // Holds them while they live; a connection takes itself out when it ends.
  std::list<std::shared_ptr<Connection>> conns;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<LoopbackServer::State> s, tcp::socket sock)
      : state(std::move(s)),
        socket(std::move(sock)),
        timer(state->ioc),
        buffer(state->options.maxHeaderBytes),
        gone(Context::withCancel(state->root)) {
    parser.header_limit(static_cast<std::uint32_t>(state->options.maxHeaderBytes));
  }

  bool readingHeader() const { return phase == Phase::Header; }
  // Still sending its header, or already answered and only draining: either may be dropped to
  // make room, so connections held open after their answer cannot keep the browser out.
  bool evictable() const { return phase == Phase::Header || phase == Phase::Draining; }

  void start() {
    armTimer(state->options.headerTimeout);
    http::async_read_header(
        socket, buffer, parser,
        [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  // Ends the connection now (server closing, or evicted by a newer one).
  void abort() { finishClose(); }

  // Called on the io thread with the handler's answer.
  void answer(const LoopbackAnswer& a) {
    // A closed server answers nothing more, even a handler that ended before the close ran here.
    if (phase != Phase::Handling || state->closed) return;
    write(a.status, a.contentType, a.body);
  }

 private:
  enum class Phase { Header, Handling, Writing, Draining, Closed };

  // A timer that has already fired cannot be cancelled any more: its handler is queued with
  // success. The generation tells such a stale expiry from the current one.
  void armTimer(std::chrono::milliseconds d) {
    const uint64_t gen = ++timerGen;
    timer.expires_after(d);
    timer.async_wait([weak = weak_from_this(), gen](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->timerGen != gen) return;  // re-armed or cancelled
      self->abort();
    });
  }
  void stopTimer() {
    ++timerGen;
    timer.cancel();
  }

  void onHeader(error_code ec) {
    if (phase != Phase::Header) return;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      write(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
      return;
    }
    if (ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == http::error::end_of_stream ||
        ec == http::error::partial_message) {
      abort();
      return;
    }
    if (ec) {
      write(400, "text/plain; charset=utf-8", "400 Bad Request");
      return;
    }
    stopTimer();
    // The body is never read: whatever the client sent after the header is dropped.
    buffer.consume(buffer.size());
    const auto& h = parser.get();
    LoopbackRequest req;
    req.method = std::string(h.method_string());
    std::string_view target(h.target().data(), h.target().size());
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = formDecode(target.substr(q + 1));

    if (state->handlers.fetch_add(1) >= state->options.maxHandlers) {
      state->handlers.fetch_sub(1);
      write(503, "text/plain; charset=utf-8", "503 Service Unavailable");
      return;
    }
    // Handlers may block (a token exchange) and may drop the last reference to the server's
    // owner, so they run on a thread of their own, never on the io thread.
    try {
      state->spawn([state = state, weak = weak_from_this(), req = std::move(req), gone = gone] {
        LoopbackAnswer a = state->handler(req, gone);
        state->handlers.fetch_sub(1);
        // Weak: a posted answer that never runs (server closed) must not keep the server alive.
        asio::post(state->ioc, [weak, a = std::move(a)] {
          if (auto self = weak.lock()) self->answer(a);
        });
      });
    } catch (const std::system_error&) {
      state->handlers.fetch_sub(1);  // no thread to be had: the browser may try again
      write(503, "text/plain; charset=utf-8", "503 Service Unavailable");
      return;
    }
    // The answer is posted to this thread, so it cannot arrive before this.
    phase = Phase::Handling;
    drain();  // notices a browser that goes away while the handler runs
  }

  void write(int status, const std::string& contentType, const std::string& body) {
    phase = Phase::Writing;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    if (!contentType.empty()) res->set(http::field::content_type, contentType);
    res->set("X-Content-Type-Options", "nosniff");
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(false);
    res->body() = body;
    res->prepare_payload();
    armTimer(kWriteTimeout);
    http::async_write(socket, *res, [self = shared_from_this(), res](error_code ec, size_t) {
      self->onWritten(ec);
    });
  }

  void onWritten(error_code ec) {
    if (phase != Phase::Writing) return;
    if (ec) {
      abort();
      return;
    }
    phase = Phase::Draining;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (readEnded || drained >= kMaxDrain) {
      finishClose();
      return;
    }
    armTimer(kDrainTimeout);
    drain();
  }

  // Reads and drops what the client sends until it closes, the cap, or the timer.
  void drain() {
    if (reading || readEnded || drained >= kMaxDrain) return;
    reading = true;
    socket.async_read_some(
        asio::buffer(scratch),
        [self = shared_from_this()](error_code ec, size_t n) { self->onDrained(ec, n); });
  }

  void onDrained(error_code ec, size_t n) {
    reading = false;
    if (phase == Phase::Closed) return;
    if (ec) {
      readEnded = true;
      if (phase == Phase::Handling) gone->cancel();  // the browser went away
      if (phase == Phase::Draining) finishClose();
      return;
    }
    drained += n;
    if (drained >= kMaxDrain) {
      if (phase == Phase::Draining) finishClose();
      return;
    }
    drain();
  }

  void finishClose() {
    if (phase == Phase::Closed) return;
    phase = Phase::Closed;
    gone->cancel();
    error_code ignored;
    stopTimer();
    socket.close(ignored);
    auto self = shared_from_this();  // the list may hold the last reference
    state->conns.remove(self);
  }

  std::shared_ptr<LoopbackServer::State> state;
  tcp::socket socket;
  asio::steady_timer timer;   // header, write or drain deadline: closes the socket
  beast::flat_buffer buffer;  // at most the header cap
  http::request_parser<http::empty_body> parser;
  std::shared_ptr<Context> gone;
  std::array<char, 4096> scratch;
  Phase phase = Phase::Header;
  uint64_t timerGen = 0;
  bool reading = false;
  bool readEnded = false;
  size_t drained = 0;
};

void LoopbackServer::State::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([self = shared_from_this(), &acceptor](error_code ec, tcp::socket s) {
    if (self->closed || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      self->acceptRetry.expires_after(kAcceptRetry);
      self->acceptRetry.async_wait([self, &acceptor](error_code e) {
        if (!e && !self->closed) self->accept(acceptor);
      });
      return;
    }
    self->admit(std::move(s));
    self->accept(acceptor);
  });
}

void LoopbackServer::State::spawn(std::function<void()> fn) {
  std::list<HandlerThread> ended;
  {
    Lock l(threadsMu);
    for (auto it = threads.begin(); it != threads.end();) {
      auto next = std::next(it);
      if (*it->ended) ended.splice(ended.end(), threads, it);
      it = next;
    }
  }
  for (auto& h : ended) h.thread.join();  // they are past their last step
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), flag] {
    fn();
    *flag = true;
  });
  Lock l(threadsMu);
  threads.push_back({std::move(t), flag});
}

void LoopbackServer::State::joinHandlers() {
  std::list<HandlerThread> all;
  {
    Lock l(threadsMu);
    all.swap(threads);
  }
  for (auto& h : all) {
    // A handler may drop the last reference to the server's owner, and so run this.
    if (h.thread.get_id() == std::this_thread::get_id()) {
      reaper().add(std::move(h.thread));
    } else {
      h.thread.join();
    }
  }
}

void LoopbackServer::State::admit(tcp::socket socket) {
  if (conns.size() >= options.maxConnections) {
    auto oldest = std::find_if(conns.begin(), conns.end(),
                               [](const std::shared_ptr<Connection>& c) { return c->evictable(); });
    if (oldest == conns.end()) {
      error_code ignored;
      socket.close(ignored);  // every slot is answering; this one may try again
      return;
    }
    auto evicted = *oldest;
    evicted->abort();
  }
  auto c = std::make_shared<Connection>(shared_from_this(), std::move(socket));
  conns.push_back(c);
  c->start();
}

void LoopbackServer::State::doClose() {
  closed = true;
  root->cancel();
  error_code ignored;
  v4.close(ignored);
  v6.close(ignored);
  closeTimer.cancel();
  acceptRetry.cancel();
  auto all = conns;
  for (auto& c : all) c->abort();
  conns.clear();
}

bool ipv6LoopbackMissing(int err) {
  return err == EADDRNOTAVAIL || err == EAFNOSUPPORT || err == EPROTONOSUPPORT;
}

namespace {

error_code bindAndListen(tcp::acceptor& a, const tcp::endpoint& at) {
  error_code ec;
  a.open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
  }
  return ec;
}

Error listenError(const std::string& where, const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return sysError("listen on " + where, ec.value());
  }
  return fail(Code::Io, "listen on " + where + ": " + ec.message());
}

}  // namespace

LoopbackServer::LoopbackServer(std::shared_ptr<State> s) : state(std::move(s)) {}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::listen(const LoopbackOptions& options) {
  reaper().reap();
  auto st = std::make_shared<State>(options);
  const auto v4addr = asio::ip::make_address_v4("127.0.0.1");
  const auto v6addr = asio::ip::address_v6::loopback();
  uint16_t want = options.firstPort;
  for (int attempt = 0;; ++attempt) {
    if (auto ec = bindAndListen(st->v4, tcp::endpoint(v4addr, want))) {
      return listenError("127.0.0.1:" + std::to_string(want), ec);
    }
    st->port = st->v4.local_endpoint().port();
    if (!options.ipv6) break;
    auto ec = bindAndListen(st->v6, tcp::endpoint(v6addr, st->port));
    if (!ec) {
      st->ipv6 = true;
      break;
    }
    if (ec == asio::error::address_in_use && attempt + 1 < kPortTries) {
      // Someone else holds [::1] at this port and would get the browser's request: move both.
      error_code ignored;
      st->v4.close(ignored);
      want = 0;
      continue;
    }
    if (ec.category() == boost::system::system_category() && ipv6LoopbackMissing(ec.value())) {
      break;  // no IPv6 loopback on this host: IPv4 alone reaches us
    }
    error_code ignored;
    st->v4.close(ignored);
    return listenError("[::1]:" + std::to_string(st->port), ec);
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(st)));
}

void LoopbackServer::serve(LoopbackHandler handler) {
  state->handler = std::move(handler);
  state->accept(state->v4);
  if (state->ipv6) state->accept(state->v6);
  io = std::thread([st = state] { st->ioc.run(); });
}

LoopbackServer::~LoopbackServer() {
  close();
  if (io.joinable()) {
    io.join();
  } else {
    state->doClose();  // never served: nothing runs on the io_context
  }
  // Quick: their `gone` is done, and none of them can be inside the owner's handler, since
  // the owner is going away (a handler holds a reference to it while it runs).
  state->joinHandlers();
}

uint16_t LoopbackServer::port() const { return state->port; }
bool LoopbackServer::listensOnIpv6() const { return state->ipv6; }

void LoopbackServer::close() {
  if (state->closed.exchange(true)) return;
  state->root->cancel();  // at once, also for a handler while the io thread is busy
  asio::post(state->ioc, [weak = std::weak_ptr<State>(state)] {
    if (auto st = weak.lock()) st->doClose();
  });
}

void LoopbackServer::destroyAfter(std::unique_ptr<LoopbackServer> server,
                                  std::chrono::milliseconds delay) {
  // Never detached: the reaper joins the thread at the next listen() or at exit, before the
  // globals a closing server touches are destroyed.
  try {
    reaper().add(std::thread([s = std::move(server), delay]() mutable {
      std::this_thread::sleep_for(delay);
      s.reset();
    }));
  } catch (const std::system_error&) {
    // No thread to be had: the callable, and with it the server, went with the exception, so
    // the server closed at once.
  }
}

void LoopbackServer::closeAfter(std::chrono::milliseconds delay) {
  // Posted work holds the state weakly: work that never runs must not keep it alive.
  asio::post(state->ioc, [weak = std::weak_ptr<State>(state), delay] {
    auto st = weak.lock();
    if (!st || st->closed) return;
    st->closeTimer.expires_after(delay);
    st->closeTimer.async_wait([st](error_code ec) {
      if (!ec) st->doClose();
    });
  });
}

}  // namespace qmr
