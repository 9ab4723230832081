// scripted_http_server.h: a loopback HTTP/1.1 server for tests of HTTP clients. It records every
// request exactly as it arrived and answers each one with the bytes the test scripted (a status,
// headers and body written by hand, so a test can send what no real server library would), or
// holds the answer back until the test releases it, for deadline and cancel tests.
// One thread accepts; each connection gets its own thread and carries one request; the answer
// ends with the connection closing. A connection whose first byte cannot start an HTTP request
// (a TLS handshake) gets the scripted bytes at once and is not recorded. 127.0.0.1 only, on a port
// the system picks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/base/tcp_conn.h"

namespace qmr {

class ScriptedHttpServer {
 public:
  struct Reply {
    std::string bytes;  // written as they are, then the connection closes; "" closes at once
    bool hold = false;  // answer nothing until release() (then close) or the server stops
  };
  struct Received {
    std::string head;  // request line and header lines, each ending in "\r\n", no blank line
    std::string body;  // as many bytes as Content-Length said
    std::string requestLine() const;  // "POST /v1/app/token HTTP/1.1"
    // Every value of the header `name` (case-insensitive), in order, without surrounding space.
    std::vector<std::string> header(std::string_view name) const;
  };

  // Listens on 127.0.0.1:0. Io when the loopback interface cannot be used.
  static Result<std::unique_ptr<ScriptedHttpServer>> start();
  ~ScriptedHttpServer();  // closes every connection and joins every thread
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  uint16_t port() const { return listener->port(); }

  // The answer to every request from now on; the default is 200 "{}".
  void setReply(Reply reply);
  // Answers each request by what it asked (a fake device with several endpoints); replaces
  // setReply while set. Called on the connection's thread under the server's lock: it must not
  // call the server.
  using Responder = std::function<Reply(const Received&)>;
  void setResponder(Responder responder);
  // A whole HTTP/1.1 answer: status line with `reason` (none: the status alone, with a trailing
  // space), Content-Type when not empty, Content-Length, Connection: close, `extraHeaders`
  // (each ending in "\r\n"), then the body.
  static std::string answer(int status, std::string_view reason, std::string_view body,
                            std::string_view contentType = "application/json",
                            std::string_view extraHeaders = "");

  std::vector<Received> requests() const;
  size_t connections() const;  // accepted so far, whether a request came or not
  // Waits (real time, up to `limit`) until at least `n` requests arrived.
  bool waitForRequests(size_t n, std::chrono::seconds limit = std::chrono::seconds(30));
  // Lets every held answer go: those connections close without an answer.
  void release();

  struct Private {
    explicit Private() = default;
  };
  ScriptedHttpServer(Private, std::unique_ptr<TcpListener> listener);

 private:
  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn);
  Reply currentReply() const;

  std::unique_ptr<TcpListener> listener;
  mutable std::mutex m;
  std::condition_variable cv;
  Reply reply;                               // guarded by m
  Responder responder;                       // guarded by m; when set, replaces `reply`
  std::vector<Received> received;            // guarded by m
  std::vector<std::shared_ptr<Conn>> conns;  // guarded by m; closed when the server stops
  std::vector<std::thread> workers;          // guarded by m; joined when the server stops
  size_t accepted = 0;                       // guarded by m
  bool released = false;                     // guarded by m
  bool stopping = false;                     // guarded by m
  std::thread acceptor;                      // started last, joined first
};

}  // namespace qmr
