/*
 * Pins the wire format of the service messages in both directions. The encoding tests compare
 * whole strings, so a changed key order, a stray space or an extra empty member fails them. The
 * decoding tests cover the members that are read, the untouched "data" text and the exact start of
 * each error. Most are tables of input and expected result; a new case is one more row.
 */
#include "services/message.h"

#include <gtest/gtest.h>

namespace qmr::svc {
namespace {

Msg typed(std::string t) {
  Msg m;
  m.t = std::move(t);
  return m;
}

// The raw "data" value has a space after its comma and "b" ahead of "a"; both must survive, which
// shows that it is pasted and not re-encoded. An empty "t" is still written.
TEST(MessageTest, EncodeKeepsKeyOrderAndLeavesOutEmpty) {
  Msg everything = typed("x");
  everything.nonce = "n";
  everything.sig = "s";
  everything.to = "to";
  everything.from = "fr";
  everything.data = R"({"b":1, "a":[2]})";
  everything.id = "i";
  everything.name = "nm";
  everything.rid = "7";
  everything.ok = true;
  everything.err = "e";
  everything.account = "acc";
  everything.devices = "[]";
  everything.token = "tok";

  Msg reply = typed("reply");
  reply.rid = "3";
  reply.err = "no";

  Msg signal = typed("signal");
  signal.from = "dev";
  signal.data = "\"text\"";

  struct Case {
    Msg m;
    std::string want;
  } cases[] = {
      {typed("ready"), R"({"t":"ready"})"},
      {typed(""), R"({"t":""})"},
      {everything,
       R"({"t":"x","nonce":"n","sig":"s","to":"to","from":"fr","data":{"b":1, "a":[2]},"id":"i",)"
       R"("name":"nm","rid":"7","ok":true,"err":"e","account":"acc","devices":[],"token":"tok"})"},
      {reply, R"({"t":"reply","rid":"3","err":"no"})"},
      {signal, R"({"t":"signal","from":"dev","data":"text"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeMsg(c.m), c.want);

  // 0xC3 opens a two-byte UTF-8 sequence that is cut off here, so the encoder puts U+FFFD (EF BF
  // BD) in its place instead of throwing.
  Msg bad = typed("error");
  bad.err = "caf\xC3";
  EXPECT_EQ(encodeMsg(bad), "{\"t\":\"error\",\"err\":\"caf\xEF\xBF\xBD\"}");
}

// A null "name" reads like an absent one, and the unknown member "x" is passed over.
TEST(MessageTest, DecodeReadsTheKnownMembers) {
  auto m = decodeMsg(R"({"t":"remove","rid":"12","id":"dev","ok":true,"name":null,"x":[1,2]})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->t, "remove");
  EXPECT_EQ(m->rid, "12");
  EXPECT_EQ(m->id, "dev");
  EXPECT_TRUE(m->ok);
  EXPECT_EQ(m->name, "");
  EXPECT_EQ(m->data, "");
}

// Spacing and number forms such as 2.50 and 1e3 must come back unchanged. The rows also fix how
// the member is found: an escaped key spelling still counts as "data", the last of two duplicates
// wins, a leading byte order mark is skipped, and a "data" nested inside another member is not
// taken.
TEST(MessageTest, DecodeKeepsTheSignalPayloadAsWritten) {
  struct Case {
    std::string text;
    std::string data;
  } cases[] = {
      {R"({"t":"signal","to":"b","data":{ "k" : [1, 2.50, 1e3] }})", R"({ "k" : [1, 2.50, 1e3] })"},
      {R"({"data":"a\"}b","t":"signal"})", R"("a\"}b")"},
      {R"({"t":"signal","data":  17  })", "17"},
      {R"({"t":"signal","d\u0061ta":[true]})", "[true]"},
      {R"({"t":"signal","data":[1],"data":{"later":"wins"}})", R"({"later":"wins"})"},
      {"\xEF\xBB\xBF {\"data\":false}", "false"},
      {R"({"t":"signal","data":null})", ""},
      {R"({"t":"signal","x":{"data":1}})", ""},
  };
  for (const auto& c : cases) {
    auto m = decodeMsg(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().text();
    EXPECT_EQ(m->data, c.data) << c.text;
  }
}

TEST(MessageTest, DecodeRefusals) {
  // 100 nested arrays exceed the reader's limit of 64 levels although the brackets balance, so the
  // depth alone causes the refusal.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"ping", "invalid JSON: "},
      {"[1]", "not an object"},
      {"\"auth\"", "not an object"},
      {R"({"t":5})", "t: not a string"},
      {R"({"t":"auth","sig":["x"]})", "sig: not a string"},
      {R"({"t":"reply","ok":"yes"})", "ok: not a boolean"},
      {R"({"t":"signal","data":)" + deep + "}", "invalid JSON: nested deeper than 64 levels"},
      {"", "invalid JSON: "},
      {"{\"t\":\"signal\",\"to\":\"b\",\"data\":\"\xff\xfe\"}", "not valid UTF-8"},
      {"{\"t\":\"signal\",\"data\":{\"k\":\"\xc3\"}}", "not valid UTF-8"},
      {"{\"t\":\"rename\",\"name\":\"\xed\xa0\x80\"}", "not valid UTF-8"},  // a surrogate
      {"{\"t\":\"auth\",\"\xc0\xaf\":1}", "not valid UTF-8"},               // an overlong key
  };
  for (const auto& c : cases) {
    auto m = decodeMsg(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().code, Code::Invalid);
    // Only the start is compared, since the JSON reader adds its own detail after "invalid JSON:
    // ".
    EXPECT_TRUE(m.error().message.starts_with(c.err)) << c.text << ": " << m.error().message;
  }
}

TEST(MessageTest, DeviceListsLeaveOutEmptyMembers) {
  DeviceRecord full{"id1", "Laptop", "pub1", "linux-laptop", 1000, 2000, true, true};
  // With only id and pub set, the empty name must still appear, while platform, the times and the
  // flags must not.
  DeviceRecord bare;
  bare.id = "id2";
  bare.pub = "pub2";
  EXPECT_EQ(encodeDevices({}), "[]");
  // Extras follow the records as raw values and need not be objects, as the bare 7 shows.
  EXPECT_EQ(encodeDevices({full, bare}, {R"({"id":"bogus"})", "7"}),
            R"([{"id":"id1","name":"Laptop","pub":"pub1","platform":"linux-laptop",)"
            R"("created":1000,"last_seen":2000,"online":true,"same_network":true},)"
            R"({"id":"id2","name":"","pub":"pub2"},{"id":"bogus"},7])");
  EXPECT_EQ(encodeDevices({}, {"null"}), "[null]");
}

}  // namespace
}  // namespace qmr::svc
