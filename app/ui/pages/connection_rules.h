// connection_rules.h: the texts of the Account page's Connection section, computed from one
// snapshot: the one-line summary of how other computers reach this one, and the values of its
// rows (the service, the router, port mapping, the local ports). Absent values have texts of
// their own ("Not measured yet.", "Not tried yet.", port 0): a core that has not measured yet,
// or does not report a field, still gives whole sentences. A router kind the core could not
// measure ("unknown") is said to be unknown, never given a kind. Pure functions; any thread.
#pragma once

#include <QString>
#include <optional>

#include "app/model/core_model.h"

namespace qmr::app::ConnectionRules {

// First match wins: the service not connected "Offline"; nat "open" or "easy", or a port mapped
// by "pcp", "nat-pmp" or "upnp", "Reachable directly"; nat "hard" "Behind a strict router"; nat
// absent or empty "Not measured yet"; any other nat ("unknown") "Router kind unknown". Exact,
// case-sensitive comparisons.
QString summary(const Snapshot& s);

// "Connected"; else "Not connected", with " (" error ")" when the error is there and not empty.
QString serviceText(const Snapshot::ServiceState& service);

// The router's sentence for nat "open", "easy" or "hard"; "Not measured yet." for none or empty;
// "Unknown: it could not be measured on this network." for anything else ("unknown"); then
// " IPv6-only network with NAT64." when nat64 is true.
QString natText(const Snapshot::Network& network);

// None or empty "Not tried yet."; "pcp", "nat-pmp", "upnp": "The router forwards a port to this
// computer (PCP)." with the method upper-cased; any other text (the core's lower-case reason)
// with its first character upper-cased and "." appended.
QString portMapText(const std::optional<QString>& portMap);

// "UDP 47782, TCP 47781"; an absent port is 0.
QString portsText(const Snapshot::Network& network);

}  // namespace qmr::app::ConnectionRules
