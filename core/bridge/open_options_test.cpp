/*
 * Runs decodeOpenOptions over a table of texts and compares the service and the three ports, which
 * must change together or not at all.
 */
#include "core/bridge/open_options.h"

#include <gtest/gtest.h>

namespace qmr {
namespace {

TEST(OpenOptions, Decoding) {
  struct Case {
    std::string name;
    std::string text;
    std::string service;
    bool noListen;
  };
  // The rows 100,000 levels deep must come back as defaults without exhausting the stack. The last
  // row lacks its closing brace: no_listen was readable before the text broke off, yet it must not
  // apply, because the text as a whole is not a JSON object.
  const Case cases[] = {
      {"empty text", "", "", false},
      {"null", "null", "", false},
      {"empty object", "{}", "", false},
      {"array", "[1]", "", false},
      {"number", "5", "", false},
      {"bad text", "{bad", "", false},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "", false},
      {"unterminated deep nesting", std::string(100000, '['), "", false},
      {"service", R"({"service":"https://svc.test"})", "https://svc.test", false},
      {"no_listen", R"({"no_listen":true})", "", true},
      {"no_listen false", R"({"no_listen":false})", "", false},
      {"both, with a name", R"({"name":"Desk","service":"http://127.0.0.1:1","no_listen":true})",
       "http://127.0.0.1:1", true},
      {"wrong-typed service keeps its default, no_listen applies",
       R"({"service":5,"no_listen":true})", "", true},
      {"wrong-typed no_listen", R"({"service":"s","no_listen":"true"})", "s", false},
      {"no_listen as a number", R"({"no_listen":1})", "", false},
      {"unknown keys", R"({"port":1,"debug":true})", "", false},
      {"invalid UTF-8 is replaced", "{\"service\":\"a\xff\",\"no_listen\":true}", "a\xef\xbf\xbd",
       true},
      {"cut off", R"({"no_listen":true)", "", false},
  };
  for (const auto& c : cases) {
    AppOptions o = decodeOpenOptions(c.text);
    EXPECT_EQ(o.Service, c.service) << c.name;
    // 0 is the untouched default of each port and -1 is what no_listen sets.
    int port = c.noListen ? -1 : 0;
    EXPECT_EQ(o.Engine.LANPort, port) << c.name;
    EXPECT_EQ(o.Engine.BeaconPort, port) << c.name;
    EXPECT_EQ(o.Engine.UDPPort, port) << c.name;
    // None of the texts may set the STUN list, so it stays unset rather than empty.
    EXPECT_FALSE(o.Engine.STUNServers.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace qmr
