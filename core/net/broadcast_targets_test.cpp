/*
 * Tests the broadcast computation on made-up interface lists, then checks the machine's real list
 * for its loopback entry. iface builds one entry from text and text turns each result back, so the
 * table can be read and compared as plain addresses.
 */
#include "core/net/broadcast_targets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmr {
namespace {

IfAddr iface(std::string name, std::string addr, std::string mask, bool up = true,
             bool loopback = false) {
  IfAddr a;
  a.name = std::move(name);
  a.up = up;
  a.loopback = loopback;
  // An empty string leaves the field unset, which is how the table describes an entry without an
  // address or mask.
  if (!addr.empty()) a.addr = IP::parse(addr);
  if (!mask.empty()) a.netmask = IP::parse(mask);
  return a;
}

std::string text(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

TEST(BroadcastTargets, FromInterfaceList) {
  struct Case {
    std::string name;
    std::vector<IfAddr> list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one private /24", {iface("eth0", "10.77.0.2", "255.255.255.0")}, {"10.77.0.255"}},
      {"a /16 and a /20",
       {iface("eth0", "192.168.4.7", "255.255.0.0"), iface("wlan0", "172.16.1.9", "255.255.240.0")},
       {"192.168.255.255", "172.16.15.255"}},
      {"link-local", {iface("eth1", "169.254.3.4", "255.255.0.0")}, {"169.254.255.255"}},
      {"a /32 is its own address", {iface("tun0", "10.1.2.3", "255.255.255.255")}, {"10.1.2.3"}},
      {"down interface", {iface("eth0", "10.77.0.2", "255.255.255.0", false)}, {}},
      {"loopback", {iface("lo", "127.0.0.1", "255.0.0.0", true, true)}, {}},
      {"public address", {iface("eth0", "203.0.113.5", "255.255.255.0")}, {}},
      {"carrier-grade NAT", {iface("eth0", "100.64.1.2", "255.192.0.0")}, {}},
      {"IPv6", {iface("eth0", "fe80::1", "ffff:ffff:ffff:ffff::")}, {}},
      {"IPv4-mapped address with a 4-byte mask",
       {iface("eth0", "::ffff:10.9.8.7", "255.255.0.0")},
       {"10.9.255.255"}},
      {"no mask", {iface("eth0", "10.77.0.2", "")}, {}},
      {"no address", {iface("eth0", "", "255.255.255.0")}, {}},
      {"16-byte mask on an IPv4 address", {iface("eth0", "10.0.0.1", "ffff:ffff::")}, {}},
      {"duplicates once, in order",
       {iface("br0", "10.77.0.1", "255.255.255.0"), iface("eth0", "192.168.1.2", "255.255.255.0"),
        iface("br0", "10.77.0.9", "255.255.255.0")},
       {"10.77.0.255", "192.168.1.255"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& ip : broadcastTargetsFrom(c.list)) got.push_back(text(ip));
    // Comparing whole vectors checks the order as well as the addresses.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(BroadcastTargets, SystemListHasLoopbackOnlyAsLoopback) {
  // Whatever this machine's networks are, the loopback entry is marked and never a target.
  bool sawLoopback = false;
  for (const auto& i : systemInterfaces()) {
    if (i.addr && i.addr->v4 && i.addr->bytes[0] == 127) {
      sawLoopback = true;
      EXPECT_TRUE(i.loopback) << i.name;
    }
  }
  // Without this check the loop above could pass on an empty list. It needs a machine that has a
  // 127.x.x.x address.
  EXPECT_TRUE(sawLoopback);
  // Passes with no targets too, so the test needs no LAN.
  for (const auto& ip : broadcastTargets()) EXPECT_NE(ip.bytes[0], 127);
}

}  // namespace
}  // namespace qmr
