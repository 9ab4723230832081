// source_key.h: the network a request comes from, as qmr-service's limits count it: an IPv4
// address as it is, an IPv6 address by its /64 (one home or host gets a whole /64, so a single
// address would let one sender pose as 2^64 others). Pure function, any thread.
#pragma once

#include <string>
#include <string_view>

namespace qmr::svc {

// "192.0.2.7" → "192.0.2.7"; "2001:db8:1:2:3:4:5:6" → "2001:db8:1:2::/64"; an IPv4-mapped
// IPv6 address counts as its IPv4 address. Text that is no address is returned as given.
std::string sourceKey(std::string_view remote);

}  // namespace qmr::svc
