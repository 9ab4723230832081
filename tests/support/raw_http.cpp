/*
 * Runs one HTTP exchange in the steps connect, send, read to end of file, parse, with rawHttp()
 * chaining them and stopping at the first error. The steps are separate so that a test can send
 * its bytes in pieces or look at the raw answer. No length header is interpreted: the body is
 * whatever follows the blank line until the server closes, so the server has to close for the read
 * to succeed.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qmr {

Result<Fd> rawConnect(const std::string& host, uint16_t port) {
  // A colon occurs in IPv6 literals but not in IPv4 ones. Host names are not resolved: inet_pton
  // turns them down as Invalid.
  const bool v6 = host.find(':') != std::string::npos;
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sysError("socket");
  // The limit holds for each socket call, not for the whole exchange, so a server that trickles
  // bytes can take longer than 30 s in total.
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return fail(Code::Invalid, host);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return fail(Code::Invalid, host);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return sysError("connect");
  return fd;
}

Result<> rawSend(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would kill the test program.
    ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("send");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> rawReadAll(const Fd& fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("recv");
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<RawHttpAnswer> parseRawAnswer(std::string_view text) {
  auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail(Code::Protocol, "no end of header");
  std::string_view head = text.substr(0, end);
  RawHttpAnswer a;
  a.body = std::string(text.substr(end + 4));
  auto line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 " takes 9 characters and the status code 3, hence at least 12.
  if (!line.starts_with("HTTP/1.1 ") || line.size() < 12)
    return fail(Code::Protocol, "status line");
  a.status = std::stoi(std::string(line.substr(9, 3)));
  size_t pos = line.size();
  while (pos < head.size()) {
    // pos stands on the CRLF that ended the previous line. With "HTTP/1.1 200 OK" it is 15, and
    // the first field starts at 17.
    pos += 2;
    auto next = head.find("\r\n", pos);
    auto field =
        head.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      std::string name(field.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // A repeated header keeps its last value.
      a.headers[name] = std::string(value);
    }
    if (next == std::string_view::npos) break;
    pos = next;
  }
  return a;
}

Result<RawHttpAnswer> rawHttp(const std::string& host, uint16_t port, std::string_view request) {
  auto fd = rawConnect(host, port);
  if (!fd) return fd.error();
  if (auto s = rawSend(*fd, request); !s) return s.error();
  auto all = rawReadAll(*fd);
  if (!all) return all.error();
  return parseRawAnswer(*all);
}

std::string rawGet(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

}  // namespace qmr
