// tcp_links.h: links over plain TCP connections, both ways: dialTCP connects to a device and
// secures the connection as the TLS client expecting that device; acceptTCP secures an
// accepted connection as the TLS server for any device of the account. Either hands the link
// to Engine::addLink, which keeps it or refuses it.
//
// Both run on the caller's task and block for the connect and the handshake (bounded by the
// time-out and secureMux's 15-second limit). A `stop` context that becomes done closes the
// connection at once, so the handshake ends promptly; a link that completes after that is
// closed instead of handed over. No lock is held here (the peer check takes Engine.mu).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/conn.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace qmr {

class Engine;

// A peer address as links show it: an IPv4-mapped IPv6 address ("[::ffff:10.77.0.2]:40312",
// what a dual-stack listener reports for an IPv4 peer) becomes plain IPv4
// ("10.77.0.2:40312"); every other text is returned unchanged.
std::string plainAddr(std::string_view addr);

// Dials `address` ("host:port", numeric), giving up after `timeout` on the engine's clock, then
// runs secureMux as the initiator expecting `deviceID`, with the path pathFor("tcp", the
// connection's remote address), and hands the link to addLink. Errors: the dial's ("dial tcp
// 10.77.0.2:47781: connection refused", errTimeout, the context's), the handshake's (a refusal
// by either side), or the context's error when it became done before the link was handed over.
Result<> dialTCP(const std::shared_ptr<Engine>& engine, std::string_view address,
                 const std::string& deviceID, Duration timeout,
                 const std::shared_ptr<Context>& stop);

// Secures an accepted connection as the TLS server for any trusted device, with the path
// pathFor("tcp", the plain remote address), and hands the link to addLink. Errors as dialTCP's
// handshake; the caller logs nothing (secureMux closed the connection).
Result<> acceptTCP(const std::shared_ptr<Engine>& engine, std::shared_ptr<Conn> conn,
                   const std::shared_ptr<Context>& stop);

}  // namespace qmr
