/*
 * Accepts loopback connections, reads one request from each, records it and writes back scripted
 * bytes. acceptLoop() runs on its own thread and hands each connection to a worker running
 * serve(), which takes its answer from the responder or the stored reply. The mutex `m` guards the
 * script, the records and the stop flags, while `cv` wakes both tests waiting for requests and
 * workers holding an answer back. Shutdown ends the acceptor first, then the workers.
 */
#include "tests/support/scripted_http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qmr {
namespace {

// Compared before each read, so a head may pass this limit by up to one read buffer before the
// connection is dropped.
constexpr size_t kMaxHead = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 127 can be.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ScriptedHttpServer::Received::requestLine() const {
  return head.substr(0, head.find("\r\n"));
}

std::vector<std::string> ScriptedHttpServer::Received::header(std::string_view name) const {
  std::vector<std::string> values;
  std::string want = lower(name);
  // `pos` is at the line break before the next header, so the request line is skipped. With "GET /
  // HTTP/1.1\r\nHost: a\r\n" it is 14, then 23; 23 + 2 equals the head's size of 25, which ends
  // the loop.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t begin = pos + 2;
    size_t end = head.find("\r\n", begin);
    std::string_view line(head.data() + begin,
                          (end == std::string::npos ? head.size() : end) - begin);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      if (lower(line.substr(0, colon)) == want) values.emplace_back(trim(line.substr(colon + 1)));
    }
    pos = end;
  }
  return values;
}

Result<std::unique_ptr<ScriptedHttpServer>> ScriptedHttpServer::start() {
  auto listener = TcpListener::listen("127.0.0.1:0");
  if (!listener) return listener.error();
  auto server = std::make_unique<ScriptedHttpServer>(Private{}, std::move(*listener));
  // Started only once the object is complete. The raw pointer stays valid when the unique_ptr is
  // moved, and the destructor joins the thread before the members go.
  server->acceptor = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

ScriptedHttpServer::ScriptedHttpServer(Private, std::unique_ptr<TcpListener> listener)
    : listener(std::move(listener)), reply{answer(200, "OK", "{}"), false} {}

ScriptedHttpServer::~ScriptedHttpServer() {
  // Closing the listener ends acceptLoop(), and joining it first means `conns` and `workers` can
  // no longer grow while they are shut down below.
  listener->close();
  if (acceptor.joinable()) acceptor.join();
  std::vector<std::thread> toJoin;
  {
    std::lock_guard l(m);
    stopping = true;
    for (auto& c : conns) c->close();
    // The threads are moved out so they can be joined without the lock; a worker needs `m` to
    // record its request, and joining under it could deadlock.
    toJoin.swap(workers);
  }
  cv.notify_all();
  for (auto& t : toJoin) t.join();
}

std::string ScriptedHttpServer::url() const {
  return fmt::format("http://127.0.0.1:{}", listener->port());
}

void ScriptedHttpServer::setReply(Reply r) {
  std::lock_guard l(m);
  reply = std::move(r);
}

void ScriptedHttpServer::setResponder(Responder r) {
  std::lock_guard l(m);
  responder = std::move(r);
}

std::string ScriptedHttpServer::answer(int status, std::string_view reason, std::string_view body,
                                       std::string_view contentType,
                                       std::string_view extraHeaders) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  if (!contentType.empty()) out += fmt::format("Content-Type: {}\r\n", contentType);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n", body.size());
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

ScriptedHttpServer::Reply ScriptedHttpServer::currentReply() const {
  std::lock_guard l(m);
  return reply;
}

std::vector<ScriptedHttpServer::Received> ScriptedHttpServer::requests() const {
  std::lock_guard l(m);
  return received;
}

size_t ScriptedHttpServer::connections() const {
  std::lock_guard l(m);
  return accepted;
}

bool ScriptedHttpServer::waitForRequests(size_t n, std::chrono::seconds limit) {
  std::unique_lock l(m);
  // Returns at once when enough requests are already recorded, and false when the limit passes
  // first.
  return cv.wait_for(l, limit, [&] { return received.size() >= n; });
}

void ScriptedHttpServer::release() {
  {
    std::lock_guard l(m);
    // Never set back to false: a later reply with `hold` does not wait either, and its connection
    // closes without an answer.
    released = true;
  }
  cv.notify_all();
}

void ScriptedHttpServer::acceptLoop() {
  for (;;) {
    auto conn = listener->accept();
    if (!conn) {
      // Only a closed listener ends the loop; after any other accept error it tries again.
      if (conn.error().is(errClosed)) return;
      continue;
    }
    std::lock_guard l(m);
    if (stopping) return;
    ++accepted;
    conns.push_back(*conn);
    // The worker shares ownership of the connection with `conns`, through which the destructor can
    // close it while serve() is still using it.
    workers.emplace_back([this, c = *conn] { serve(c); });
  }
}

void ScriptedHttpServer::serve(std::shared_ptr<Conn> conn) {
  std::string data;
  uint8_t buf[16384];
  size_t headEnd = std::string::npos;
  // The whole buffer is searched after each read, because the blank line may arrive split across
  // two reads.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return conn->close();
    auto n = conn->read(buf);
    if (!n) return conn->close();
    data.append(reinterpret_cast<const char*>(buf), *n);
    // Not HTTP (a TLS ClientHello, for one): answer at once instead of waiting for a head.
    if (!std::isalpha(static_cast<unsigned char>(data[0]))) {
      (void)conn->write(currentReply().bytes);
      return conn->close();
    }
  }
  // Adding 2 keeps the last header's line break, which header() relies on; adding 4 below skips
  // the blank line too. Body bytes that came along with the head are kept.
  Received request{data.substr(0, headEnd + 2), {}};
  size_t length = 0;
  if (auto values = request.header("Content-Length"); !values.empty()) {
    length = std::stoul(values.front());
  }
  request.body = data.substr(headEnd + 4);
  while (request.body.size() < length) {
    auto n = conn->read(buf);
    if (!n) return conn->close();
    request.body.append(reinterpret_cast<const char*>(buf), *n);
  }

  Reply r;
  {
    std::unique_lock l(m);
    // Recorded and announced before any hold, so waitForRequests() can see a request whose answer
    // is still held back.
    received.push_back(request);
    r = responder ? responder(request) : reply;
    cv.notify_all();
    if (r.hold) {
      // The wait gives up `m`, so other connections and release() can proceed meanwhile.
      cv.wait(l, [&] { return released || stopping; });
      r.bytes.clear();
    }
  }
  // Written without the lock, so a client that reads slowly does not stall the other workers.
  if (!r.bytes.empty()) (void)conn->write(r.bytes);
  conn->close();
}

}  // namespace qmr
