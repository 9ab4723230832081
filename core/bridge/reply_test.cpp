/*
 * Compares the reply envelopes byte for byte with literal texts, so key order, escaping and the
 * replacement of bad UTF-8 are pinned together, and reads the C string copy back through its
 * terminator.
 */
#include "core/bridge/reply.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qmr {
namespace {

TEST(Reply, Envelopes) {
  ordered_json record = ordered_json::object();
  record["path"] = "/b";  // a record keeps its field order inside the envelope
  record["note"] = "";
  ordered_json list = ordered_json::array({"x", 1});
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"null result", okReply(ordered_json()), R"({"ok":true,"result":null})"},
      {"record", okReply(record), R"({"ok":true,"result":{"path":"/b","note":""}})"},
      {"list", okReply(list), R"({"ok":true,"result":["x",1]})"},
      {"error", errorReply("not started"), R"({"error":"not started","ok":false})"},
      {"error with quotes", errorReply("a \"b\"\n"), R"({"error":"a \"b\"\n","ok":false})"},
      {"invalid UTF-8 is replaced", errorReply("unknown method \xff"),
       "{\"error\":\"unknown method \xef\xbf\xbd\",\"ok\":false}"},
      {"open error", openErrorReply("the device key could not be read: x"),
       R"({"error":"the device key could not be read: x"})"},
      {"invalid UTF-8 in a result", okReply(ordered_json("\xc3")),
       "{\"ok\":true,\"result\":\"\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Reply, CstrCopiesWithTerminator) {
  // The empty view is the edge case: size plus one still asks for one byte, so the copy is a real
  // pointer to a lone terminator.
  for (std::string_view text : {std::string_view(""), std::string_view("{\"ok\":true}")}) {
    char* p = cstr(text);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), text);
    // The copy comes from malloc, so it must go back through free, not delete.
    std::free(p);
  }
}

}  // namespace
}  // namespace qmr
