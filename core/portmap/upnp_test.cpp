/*
 * Runs the UPnP mapper against a scripted HTTP server on the local machine, so libminiupnpc's own
 * parsing and requests take part without multicast. FakeIgd serves one description and answers
 * SOAP actions according to switches a test sets; the tests then check the mapping returned, the
 * recorded requests or the time taken. They use the real clock, so the stalled cases really wait
 * out the 2 s and 3 s limits. FakeIgd's destructor waits for abandoned workers, which keeps one
 * case from running into the next.
 */
#include "core/portmap/upnp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/portmap/bounded_call.h"
#include "core/portmap/port_mapper.h"
#include "tests/support/await.h"
#include "tests/support/scripted_http_server.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using Reply = ScriptedHttpServer::Reply;
using Received = ScriptedHttpServer::Received;

// The control URL is relative and no base is given, so it has to be resolved against the address
// the description came from. The WANCommonInterfaceConfig service stands first but is not a
// connection service, so it must be passed over.
constexpr const char* kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>test gateway</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL>
<SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
)";

std::string soap(const std::string& inner) {
  return ScriptedHttpServer::answer(
      200, "OK",
      "<?xml version=\"1.0\"?>\r\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
          inner + "</s:Body></s:Envelope>",
      "text/xml; charset=\"utf-8\"");
}

// UPnP errors travel as an HTTP 500 with the number inside the body; libminiupnpc returns that
// number as its result, which soapError then prints.
std::string fault(int code) {
  return ScriptedHttpServer::answer(
      500, "Internal Server Error",
      "<?xml version=\"1.0\"?>\r\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
      "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
          std::to_string(code) +
          "</errorCode><errorDescription>refused</errorDescription></UPnPError></detail>"
          "</s:Fault></s:Body></s:Envelope>",
      "text/xml; charset=\"utf-8\"");
}

// The SOAP action a request asks for ("AddPortMapping"), "" for a plain GET.
std::string action(const Received& r) {
  auto h = r.header("SOAPAction");
  if (h.empty()) return "";
  // The header ends like WANIPConnection:1#AddPortMapping" with a closing quote: the text after
  // '#' is kept and the quote dropped. Without a '#', npos + 1 wraps to 0 and the whole value is
  // kept.
  auto hash = h.front().find('#');
  std::string a = h.front().substr(hash + 1);
  if (!a.empty() && a.back() == '"') a.pop_back();
  return a;
}

// The text of the argument element <name>...</name> of a SOAP request.
std::string arg(const Received& r, const std::string& name) {
  auto open = r.body.find("<" + name + ">");
  // The marker keeps a missing element apart from an empty one, so a check against "" proves that
  // the element was sent.
  if (open == std::string::npos) return "<absent>";
  // Skips the name plus its two angle brackets: 11 + 2 = 13 characters for NewProtocol.
  open += name.size() + 2;
  auto close = r.body.find("</" + name + ">", open);
  if (close == std::string::npos) return "<absent>";
  return r.body.substr(open, close - open);
}

// A fake IGD: the description, an external address, and AddPortMapping as `add` decides.
struct FakeIgd {
  FakeIgd() {
    auto s = ScriptedHttpServer::start();
    EXPECT_TRUE(s);
    server = std::move(*s);
    server->setResponder([this](const Received& r) { return respond(r); });
  }
  ~FakeIgd() {
    // Held replies are let go first, then the connections close while the members that the
    // responder reads through `this` still exist. The last check shows that abandoned calls do end
    // once their connection is gone.
    server->release();
    server.reset();  // closes every connection: abandoned workers end
    EXPECT_TRUE(eventually([] { return liveBoundedWorkersForTest() == 0; }));
  }
  Reply respond(const Received& r) {
    std::string a = action(r);
    // Requests without a SOAP action are description reads, so the SOAP switches below leave
    // discovery working. Among those switches, holding wins over a fault, and a fault over raw
    // bytes.
    if (a.empty()) return {description, holdDescription};
    if (holdSoap) return {"", true};
    if (soapFault) return {fault(soapFault), false};
    if (!soapBytes.empty()) return {soapBytes, false};
    if (a == "GetExternalIPAddress") {
      return {soap("<u:GetExternalIPAddressResponse "
                   "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                   "<NewExternalIPAddress>" +
                   external + "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"),
              false};
    }
    if (a == "AddPortMapping") {
      if (!add(std::stoi(arg(r, "NewExternalPort")), std::stoi(arg(r, "NewLeaseDuration")))) {
        // 725 is the UPnP error for a router that supports only permanent leases, though the
        // mapper falls back on any failure.
        return {fault(725), false};
      }
      return {soap("<u:AddPortMappingResponse "
                   "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>"),
              false};
    }
    return {
        soap("<u:" + a + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>"),
        false};
  }
  std::string url() const { return server->url() + "/rootDesc.xml"; }
  // Every SOAP request as "AddPortMapping UDP 40000 7200" / "DeletePortMapping TCP 41000".
  std::vector<std::string> actions() const {
    // Description reads have no action and are left out, so positions here differ from those in
    // server->requests().
    std::vector<std::string> out;
    for (const auto& r : server->requests()) {
      std::string a = action(r);
      if (a == "AddPortMapping") {
        out.push_back(a + " " + arg(r, "NewProtocol") + " " + arg(r, "NewExternalPort") + " " +
                      arg(r, "NewLeaseDuration"));
      } else if (a == "DeletePortMapping") {
        out.push_back(a + " " + arg(r, "NewProtocol") + " " + arg(r, "NewExternalPort"));
      } else if (!a.empty()) {
        out.push_back(a);
      }
    }
    return out;
  }

  std::string description = ScriptedHttpServer::answer(200, "OK", kDescription, "text/xml");
  bool holdDescription = false;
  std::atomic<bool> holdSoap{false};  // set while requests may arrive
  int soapFault = 0;                  // answer every action with this UPnP error
  std::string soapBytes;              // answer every action with these bytes
  std::string external = "203.0.113.9";
  std::function<bool(int port, int lease)> add = [](int, int) { return true; };
  std::unique_ptr<ScriptedHttpServer> server;
};

// `port` is the internal port and `suggested` the external one; `perm` allows the retry with lease
// 0. upnpMap reads no gateway address from the request, so the first address has no effect on it.
MapRequest request(const std::string& proto, uint16_t port, uint16_t suggested, bool perm) {
  return MapRequest{*parseSockAddr("127.0.0.1:5351"),
                    *parseIP("127.0.0.1"),
                    *parseMapProto(proto),
                    port,
                    suggested,
                    perm};
}

TEST(Upnp, FindsTheGatewayByItsDescription) {
  FakeIgd igd;
  auto clients = findIGD(Context::root(), realClock(), igd.url());
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]->controlURL(), igd.server->url() + "/ctl/IPConn");
  EXPECT_EQ(clients[0]->serviceType(), "urn:schemas-upnp-org:service:WANIPConnection:1");
}

TEST(Upnp, MapsWithTheArgumentsAsked) {
  FakeIgd igd;
  UpnpMapper mapper(realClock(), igd.url());
  // Taken before the call, so an expiry counted from a later moment cannot fall below this time
  // plus 7200 s.
  Time before = realClock().now();
  auto m = mapper.map(Context::root(), request("udp", 40000, 40000, true), nullptr);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(toText(m->method), "upnp");
  EXPECT_EQ(ipText(m->extIP), "203.0.113.9");
  EXPECT_EQ(m->extPort, 40000);
  EXPECT_GE(m->expires, before + 7200s);
  ASSERT_TRUE(m->upnp);
  auto reqs = igd.server->requests();
  // One read of the description, one GetExternalIPAddress and one AddPortMapping, which is
  // therefore at index 2.
  ASSERT_EQ(reqs.size(), 3u);
  const auto& add = reqs[2];
  EXPECT_EQ(arg(add, "NewRemoteHost"), "");
  EXPECT_EQ(arg(add, "NewExternalPort"), "40000");
  EXPECT_EQ(arg(add, "NewProtocol"), "UDP");
  EXPECT_EQ(arg(add, "NewInternalPort"), "40000");
  EXPECT_EQ(arg(add, "NewInternalClient"), "127.0.0.1");
  EXPECT_EQ(arg(add, "NewEnabled"), "1");
  EXPECT_EQ(arg(add, "NewPortMappingDescription"), "Quillmere");
  EXPECT_EQ(arg(add, "NewLeaseDuration"), "7200");

  // A renewal talks to the same client, without reading the description again.
  auto renewed = mapper.map(Context::root(), request("udp", 40000, 40000, true), &*m);
  ASSERT_TRUE(renewed);
  // Two more than the 3 above: the address query and AddPortMapping.
  EXPECT_EQ(igd.server->requests().size(), 5u);

  mapper.unmap(*renewed);
  EXPECT_EQ(igd.actions().back(), "DeletePortMapping UDP 40000");
}

TEST(Upnp, RefusedLeaseFallsBackToPermanentExceptFor443) {
  FakeIgd igd;
  igd.add = [](int, int lease) { return lease == 0; };  // only permanent forwards
  std::shared_ptr<PortMapHost> host;
  struct Host : PortMapHost {
    int udpPort() const override { return 40000; }
    int tcpPort() const override { return 41000; }
    std::string public4(const std::shared_ptr<Context>&) override { return ""; }
  };
  host = std::make_shared<Host>();
  portMapper::Options o;
  o.gateway = [] { return parseSockAddr("127.0.0.1:5351").value(); };
  o.mappers.push_back(std::make_unique<UpnpMapper>(realClock(), igd.url()));
  auto pm = portMapper::make(host, realClock(), std::move(o));
  Time before = realClock().now();
  pm->refresh(Context::root());
  // Each attempt starts with its own address query. UDP 40000 and TCP 41000 are refused with 7200
  // and accepted with 0; TCP 443 is refused once and not retried, and the port mapper moves on to
  // 41000.
  EXPECT_EQ(
      igd.actions(),
      (std::vector<std::string>{
          "GetExternalIPAddress", "AddPortMapping UDP 40000 7200", "AddPortMapping UDP 40000 0",
          // 443 is never made permanent; the LAN port itself may be
          "GetExternalIPAddress", "AddPortMapping TCP 443 7200", "GetExternalIPAddress",
          "AddPortMapping TCP 41000 7200", "AddPortMapping TCP 41000 0"}));
  EXPECT_EQ(pm->Status(), "upnp");
  EXPECT_EQ(pm->external(MapProto::Udp), "203.0.113.9:40000");
  EXPECT_EQ(pm->external(MapProto::Tcp), "203.0.113.9:41000");
  // Renewed as if the lease were two hours, though the router made it permanent.
  EXPECT_GE(pm->mappingForTest(MapProto::Udp)->expires, before + 7200s);

  pm->close();
  auto acts = igd.actions();
  // Only the last two entries belong to close(); sorting them keeps the check independent of which
  // removal arrives first. Port 443 was never mapped, so no removal for it is expected.
  std::vector<std::string> deletes(acts.end() - 2, acts.end());
  std::sort(deletes.begin(), deletes.end());
  EXPECT_EQ(deletes, (std::vector<std::string>{"DeletePortMapping TCP 41000",
                                               "DeletePortMapping UDP 40000"}));
}

TEST(Upnp, BrokenGatewaysLeaveNoGateway) {
  struct Case {
    const char* name;
    std::function<void(FakeIgd&)> setup;
    // Whether the failure comes late enough for AddPortMapping to have been sent; a gateway
    // without a usable address must not get that far.
    bool asksToMap;
  };
  // 8 << 20 is 8388608 spaces, so this is 8 MiB of well-formed XML that names no service.
  std::string huge = "<?xml version=\"1.0\"?><root>" + std::string(8 << 20, ' ') + "</root>";
  const Case cases[] = {
      {"garbage description",
       [](FakeIgd& g) {
         g.description = ScriptedHttpServer::answer(200, "OK", "\x01\x02 not xml", "text/xml");
       },
       false},
      {"huge description",
       [&](FakeIgd& g) { g.description = ScriptedHttpServer::answer(200, "OK", huge, "text/xml"); },
       false},
      {"501 for every action", [](FakeIgd& g) { g.soapFault = 501; }, false},
      {"garbage answers", [](FakeIgd& g) { g.soapBytes = "HTTP/1.1 200 OK\r\n\r\n\xff\xfe<<<"; },
       false},
      {"no external address", [](FakeIgd& g) { g.external = ""; }, false},
      {"external address not an IP", [](FakeIgd& g) { g.external = "gateway.invalid"; }, false},
      {"every mapping refused", [](FakeIgd& g) { g.add = [](int, int) { return false; }; }, true},
  };
  for (const auto& c : cases) {
    // A fresh gateway for each case: its destructor waits for the workers before the next case
    // starts.
    FakeIgd igd;
    c.setup(igd);
    UpnpMapper mapper(realClock(), igd.url());
    auto start = std::chrono::steady_clock::now();
    auto m = mapper.map(Context::root(), request("udp", 40000, 40000, true), nullptr);
    // A broken answer may use up one 3 s limit at most; the other 500 ms are slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms) << c.name;
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().code, Code::NotFound) << c.name;
    EXPECT_EQ(m.error().message, "upnp: no gateway") << c.name;
    bool asked = false;
    for (const auto& a : igd.actions()) asked |= a.starts_with("AddPortMapping");
    EXPECT_EQ(asked, c.asksToMap) << c.name;
  }
}

TEST(Upnp, StalledGatewayIsAbandonedAtTheLimit) {
  struct Case {
    const char* name;
    bool holdDescription;
    bool holdSoap;
  };
  const Case cases[] = {{"description never comes", true, false},
                        {"actions never answered", false, true}};
  for (const auto& c : cases) {
    FakeIgd igd;
    // Both cases spend just one limit: the first stalls in findIGD and leaves no client to try,
    // the second finds its client quickly and stalls on GetExternalIPAddress in upnpMap.
    igd.holdDescription = c.holdDescription;
    igd.holdSoap = c.holdSoap;
    UpnpMapper mapper(realClock(), igd.url());
    auto start = std::chrono::steady_clock::now();
    auto m = mapper.map(Context::root(), request("udp", 40000, 40000, true), nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message, "upnp: no gateway") << c.name;
    // The lower bound shows that the limit, not an early failure, ended the call; the upper one
    // leaves 1.5 s of slack yet stays below two limits, 6 s.
    EXPECT_GE(took, 3s) << c.name;
    EXPECT_LT(took, 4500ms) << c.name;
  }
}

TEST(Upnp, StalledRemovalIsAbandonedAtTwoSeconds) {
  FakeIgd igd;
  UpnpMapper mapper(realClock(), igd.url());
  auto m = mapper.map(Context::root(), request("tcp", 41000, 41000, true), nullptr);
  ASSERT_TRUE(m);
  // Switched on only after the mapping exists, since the hold would stall GetExternalIPAddress and
  // AddPortMapping too.
  igd.holdSoap = true;
  auto start = std::chrono::steady_clock::now();
  mapper.unmap(*m);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(igd.actions().back(), "DeletePortMapping TCP 41000");
}

TEST(Upnp, StopEndsTheWaitAtOnce) {
  FakeIgd igd;
  igd.holdDescription = true;
  UpnpMapper mapper(realClock(), igd.url());
  auto ctx = Context::root();
  // Declared after `igd` and `ctx`, so it joins before they are destroyed. It cancels only once
  // the server has the request, when the held reply keeps the mapper waiting.
  std::jthread stopper([&] {
    igd.server->waitForRequests(1);
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto m = mapper.map(ctx, request("udp", 40000, 40000, true), nullptr);
  // Well below the 3 s limit, so the cancellation and not the deadline must have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(m);
  // findIGD returns an empty list here; upnpMap's final context check turns that into the
  // cancellation error instead of NotFound.
  EXPECT_TRUE(m.error().is(errCanceled));
}

}  // namespace
}  // namespace qmr
