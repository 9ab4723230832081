/*
 * Pins the wire form of svcMsg from both sides: encodeSvcMsg is held to exact byte strings, and
 * decodeSvcMsg is given texts it must accept and texts it must refuse. The data and devices fields
 * hold raw JSON text, not parsed values, so many cases check that such text passes through
 * unchanged. Decoding takes a SvcDevices mode: List checks and keeps a device list, Skip ignores
 * whatever stands there, and the tests pick the mode that their point depends on.
 */
#include "core/base/svc_msg.h"

#include <gtest/gtest.h>

#include <string>

namespace qmr {
namespace {

// Sets t alone, so whatever else shows up in the encoded text comes from fields the test filled in
// itself.
svcMsg typed(std::string t) {
  svcMsg m;
  m.t = std::move(t);
  return m;
}

// Whole strings are compared, so a changed key order, an added space or a key written for an empty
// field fails here.
TEST(SvcMsgTest, EncodesTheExactBytes) {
  struct Case {
    std::string name;
    svcMsg m;
    std::string want;
  };
  svcMsg auth;
  auth.t = "auth";
  auth.sig = "c2ln";
  svcMsg signal;
  signal.t = "signal";
  signal.to = "abcdefghijklmnop";
  // Raw JSON with uneven spacing and a trailing zero. Parsing and printing it again could turn
  // 2.50 into 2.5, which the expected bytes would catch.
  signal.data = R"({"k": [1, 2.50], "s":"é"})";
  svcMsg remove;
  remove.t = "remove";
  remove.id = "abcdefghijklmnop";
  remove.rid = "7";
  svcMsg rename;
  rename.t = "rename";
  // Ordinary text fields, unlike data, are escaped on the way out: these bare quotes become \" in
  // the expected JSON.
  rename.name = "Studio \"A\"";
  rename.rid = "12";
  svcMsg token;
  token.t = "token";
  token.rid = "3";
  token.token = "tok";
  svcMsg del;
  del.t = "delete_account";
  del.rid = "4";
  // t is the one key written even when empty, so a default message encodes as {"t":""} and not as
  // {}.
  svcMsg empty;
  svcMsg full;
  full.t = "reply";
  full.nonce = "n";
  full.sig = "s";
  full.to = "to";
  full.from = "fr";
  // This is the four-character text null, not an empty field, so the key is written as
  // "data":null. The decoder reads that back as an empty string, so this value would not survive a
  // round trip.
  full.data = "null";
  full.id = "i";
  full.name = "nm";
  full.rid = "9";
  full.ok = true;
  full.err = "e";
  full.account = "a";
  // The two raw literals join into one string with no line break between them, since the encoder
  // must reproduce this text byte for byte.
  full.devices = R"([{"id":"d1","name":"One","pub":"p1","platform":"linux-desktop","created":5,)"
                 R"("last_seen":6,"online":true,"same_network":true}])";
  full.token = "tk";
  svcMsg badText;
  badText.t = "rename";
  // The byte 0xff cannot occur in UTF-8. The encoder puts U+FFFD (EF BF BD) in its place, whereas
  // the decoder refuses such input.
  badText.name = "a\xff";

  const Case cases[] = {
      {"auth", auth, R"({"t":"auth","sig":"c2ln"})"},
      {"signal: data as written", signal,
       R"({"t":"signal","to":"abcdefghijklmnop","data":{"k": [1, 2.50], "s":"é"}})"},
      {"remove", remove, R"({"t":"remove","id":"abcdefghijklmnop","rid":"7"})"},
      {"rename", rename, R"({"t":"rename","name":"Studio \"A\"","rid":"12"})"},
      {"token: rid before token", token, R"({"t":"token","rid":"3","token":"tok"})"},
      {"delete_account", del, R"({"t":"delete_account","rid":"4"})"},
      {"empty keeps t", empty, R"({"t":""})"},
      {"every key in order", full,
       R"({"t":"reply","nonce":"n","sig":"s","to":"to","from":"fr","data":null,"id":"i",)"
       R"("name":"nm","rid":"9","ok":true,"err":"e","account":"a","devices":[{"id":"d1",)"
       R"("name":"One","pub":"p1","platform":"linux-desktop","created":5,"last_seen":6,)"
       R"("online":true,"same_network":true}],"token":"tk"})"},
      {"invalid UTF-8 replaced", badText, "{\"t\":\"rename\",\"name\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeSvcMsg(c.m), c.want) << c.name;
  }
}

TEST(MessageTest, EncodeKeepsKeyOrderAndLeavesOutEmpty) {
  svcMsg everything = typed("x");
  everything.nonce = "n";
  everything.sig = "s";
  everything.to = "to";
  everything.from = "fr";
  // b stands before a and one comma is followed by a space, so sorting the keys or normalising the
  // spacing would show.
  everything.data = R"({"b":1, "a":[2]})";
  everything.id = "i";
  everything.name = "nm";
  everything.rid = "7";
  everything.ok = true;
  everything.err = "e";
  everything.account = "acc";
  // Two characters of text, so the key is written with an empty list. An empty string would leave
  // the key out.
  everything.devices = "[]";
  everything.token = "tok";

  // ok keeps its default here, and the expected text has no ok key: a failed reply is told by its
  // err, not by "ok":false.
  svcMsg reply = typed("reply");
  reply.rid = "3";
  reply.err = "no";

  svcMsg signal = typed("signal");
  signal.from = "dev";
  // A JSON string as payload must bring its own quotes, because the encoder copies data without
  // adding them.
  signal.data = "\"text\"";

  struct Case {
    svcMsg m;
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
  for (const auto& c : cases) EXPECT_EQ(encodeSvcMsg(c.m), c.want);

  svcMsg bad = typed("error");
  // 0xC3 opens a two-byte sequence whose second byte never comes. The cut-off sequence yields one
  // replacement character.
  bad.err = "caf\xC3";
  EXPECT_EQ(encodeSvcMsg(bad), "{\"t\":\"error\",\"err\":\"caf\xEF\xBF\xBD\"}");
}

// The reading both programs share; only "devices" is read one way by the client (List) and
// not at all by qmr-service (Skip).
TEST(SvcMsgTest, DecodesWhatTheServiceSends) {
  for (SvcDevices how : {SvcDevices::List, SvcDevices::Skip}) {
    const bool list = how == SvcDevices::List;
    auto ready = decodeSvcMsg(
        R"({"t":"ready","devices": [{"id":"d","name":"A","extra":{"x":1}}] ,"unknown":[1]})", how);
    ASSERT_TRUE(ready) << ready.error().text();
    EXPECT_EQ(ready->t, "ready");
    // The kept slice starts at the bracket and ends at its partner, without the spaces around it,
    // and members such as extra stay inside. The unknown top-level key is passed over.
    EXPECT_EQ(ready->devices, list ? R"([{"id":"d","name":"A","extra":{"x":1}}])" : "");

    auto sig =
        decodeSvcMsg(R"({"t":"signal","from":"f","data" : {"b": [1, 2.50]} ,"to":null})", how);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->data, R"({"b": [1, 2.50]})");  // the bytes as sent, not a re-encoding
    EXPECT_EQ(sig->from, "f");

    auto reply = decodeSvcMsg(R"({"t":"reply","rid":"5","ok":false,"err":"no"})", how);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rid, "5");
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->err, "no");

    // A null counts as a missing key, not as a type error, so the raw fields come back empty and
    // do not hold the text null.
    auto nulls = decodeSvcMsg(R"({"t":"devices","devices":null,"data":null,"ok":null})", how);
    ASSERT_TRUE(nulls);
    EXPECT_TRUE(nulls->devices.empty());
    EXPECT_TRUE(nulls->data.empty());

    // Both ways: what we write reads back the same.
    svcMsg m;
    m.t = "reply";
    m.data = "[1,{\"a\":\"b\"}]";
    m.rid = "1";
    m.ok = true;
    // Under Skip the decoder drops devices, so setting it there would make the comparison below
    // fail.
    if (list) m.devices = R"([{"id":"d","name":"A","pub":"p"}])";
    auto back = decodeSvcMsg(encodeSvcMsg(m), how);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
}

TEST(MessageTest, DecodeReadsTheKnownMembers) {
  auto m = decodeSvcMsg(R"({"t":"remove","rid":"12","id":"dev","ok":true,"name":null,"x":[1,2]})",
                        SvcDevices::Skip);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->t, "remove");
  EXPECT_EQ(m->rid, "12");
  EXPECT_EQ(m->id, "dev");
  EXPECT_TRUE(m->ok);
  EXPECT_EQ(m->name, "");
  EXPECT_EQ(m->data, "");
}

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
    auto m = decodeSvcMsg(c.text, SvcDevices::Skip);
    ASSERT_TRUE(m) << c.text << ": " << m.error().text();
    EXPECT_EQ(m->data, c.data) << c.text;
  }
}

TEST(SvcMsgTest, RefusesWhatItCannotRead) {
  // Far past the limit of 64 levels, so a reader that recursed once per bracket without a limit
  // would risk running out of stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"not JSON", "pong!", "invalid JSON"},
      {"not an object", "[1]", "not an object"},
      {"t a number", R"({"t":5})", "t: not a string"},
      {"nonce an object", R"({"t":"challenge","nonce":{}})", "nonce: not a string"},
      {"rid a number", R"({"t":"reply","rid":3})", "rid: not a string"},
      {"ok a string", R"({"t":"reply","ok":"yes"})", "ok: not a boolean"},
      {"devices an object", R"({"t":"devices","devices":{}})", "devices: not a list"},
      {"deep data", R"({"t":"signal","from":"x","data":)" + deep + "}",
       "invalid JSON: nested deeper than 64 levels"},
      // The data would be handed on as written; any other text would be repaired unseen.
      {"invalid UTF-8 data", "{\"t\":\"signal\",\"from\":\"x\",\"data\":\"\xff\xfe\"}",
       "not valid UTF-8"},
      {"invalid UTF-8 inside the data",
       "{\"t\":\"signal\",\"from\":\"x\",\"data\":{\"sdp\":[\"\xc3\"]}}", "not valid UTF-8"},
      {"invalid UTF-8 in a sender", "{\"t\":\"signal\",\"from\":\"x\xff\",\"data\":1}",
       "not valid UTF-8"},
      {"invalid UTF-8 in a device name",
       "{\"t\":\"devices\",\"devices\":[{\"id\":\"d\",\"name\":\"\xed\xa0\x80\"}]}",
       "not valid UTF-8"},
      {"invalid UTF-8 in a key", "{\"t\":\"reply\",\"\xc0\xaf\":1}", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = decodeSvcMsg(c.text, SvcDevices::List);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, Code::Invalid) << c.name;
    // Matched as a prefix, because a parser's detail may follow, as in "invalid JSON: nested
    // deeper than 64 levels".
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.name << ": " << r.error().text();
  }
  // qmr-service never reads a device list: whatever stands there passes.
  for (const char* text : {R"({"t":"devices","devices":{}})", R"({"t":"auth","devices":7})"}) {
    auto r = decodeSvcMsg(text, SvcDevices::Skip);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(r->devices, "") << text;
  }
}

// Refusals under Skip: ignoring the device list must not loosen the checks on syntax, member
// types, depth or UTF-8. Empty input counts as broken JSON, while a bare "auth" parses but is not
// an object.
TEST(MessageTest, DecodeRefusals) {
  // A hundred levels is a modest excess over 64, so the refusal comes from the limit and not from
  // sheer size.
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
    auto m = decodeSvcMsg(c.text, SvcDevices::Skip);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().code, Code::Invalid);
    EXPECT_TRUE(m.error().message.starts_with(c.err)) << c.text << ": " << m.error().message;
  }
}

}  // namespace
}  // namespace qmr
