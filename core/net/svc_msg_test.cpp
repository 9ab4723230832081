/*
 * Pins the text form of svcMsg in both directions and the sign-in proof. Encoding is compared byte
 * for byte, so key order, omitted empty fields and the raw copying of data are all part of the
 * contract. Decoding is checked for what it tolerates (unknown keys, nulls, unusable list entries)
 * and for what it refuses, with the start of the error text. The proof is verified through nettle
 * against a text the test builds itself, so signInProof is not checked against its own code.
 * Identities come from fixed seeds.
 */
#include "core/net/svc_msg.h"

#include <gtest/gtest.h>
#include <nettle/eddsa.h>

#include <array>
#include <string>

#include "core/account/encoding.h"
#include "core/base/json.h"

namespace qmr {
namespace {

// The seed is `n` repeated 32 times, so the same number always gives the test the same seed;
// seeded(1) and seeded(7) serve as two different devices.
std::shared_ptr<const Identity> seeded(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  auto id = IdentityFromSeed(seed);
  EXPECT_TRUE(id);
  return *id;
}

// Fills in just the ID, name and public key. The other fields keep their defaults, so a test that
// compares whole devices has to set any further field itself, as the "ready" case does with
// Online.
Device deviceOf(const Identity& who, std::string name) {
  Device d;
  d.ID = who.id;
  d.Name = std::move(name);
  d.Pub = PubText(who.pub);
  return d;
}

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
  // The uneven spaces and the 2.50 are deliberate: parsing and writing this value again could give
  // 2.5 or other spacing, and the comparison would catch it.
  signal.data = R"({"k": [1, 2.50], "s":"é"})";
  svcMsg remove;
  remove.t = "remove";
  remove.id = "abcdefghijklmnop";
  remove.rid = "7";
  svcMsg rename;
  rename.t = "rename";
  rename.name = "Studio \"A\"";
  rename.rid = "12";
  svcMsg token;
  token.t = "token";
  token.rid = "3";
  token.token = "tok";
  svcMsg del;
  del.t = "delete_account";
  del.rid = "4";
  svcMsg empty;
  svcMsg full;
  full.t = "reply";
  full.nonce = "n";
  full.sig = "s";
  full.to = "to";
  full.from = "fr";
  // Raw JSON text, not a string value: it comes out as a bare null without quotes.
  full.data = "null";
  full.id = "i";
  full.name = "nm";
  full.rid = "9";
  full.ok = true;
  full.err = "e";
  full.account = "a";
  // Every field is set to a non-default value so that each device key appears in the output and
  // its place in the order is pinned.
  full.devices = {Device{"d1", "One", "p1", "linux-desktop", 5, 6, true, true}};
  full.token = "tk";
  svcMsg badText;
  badText.t = "rename";
  // The byte FF cannot occur in UTF-8. The encoder puts U+FFFD (EF BF BD) in its place instead of
  // failing, while the decoder refuses such input outright.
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

TEST(SvcMsgTest, DecodesWhatTheServiceSends) {
  auto a = seeded(1);
  // Unknown keys are put both inside the device and at the top level; neither may make the message
  // unreadable.
  auto ready = decodeSvcMsg(R"({"t":"ready","devices":[{"id":")" + a->id + R"(","name":"A","pub":")" +
                            PubText(a->pub) + R"(","online":true,"extra":{"x":1}}],"unknown":[1]})");
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_EQ(ready->t, "ready");
  Device want = deviceOf(*a, "A");
  want.Online = true;
  EXPECT_EQ(ready->devices, std::vector<Device>{want});

  // The blanks around the colon and after the closing brace lie outside the value, so they must
  // not show up in data. The null "to" is accepted like a missing one.
  auto sig = decodeSvcMsg(R"({"t":"signal","from":"f","data" : {"b": [1, 2.50]} ,"to":null})");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->data, R"({"b": [1, 2.50]})");  // the bytes as sent, not a re-encoding
  EXPECT_EQ(sig->from, "f");

  auto reply = decodeSvcMsg(R"({"t":"reply","rid":"5","ok":false,"err":"no"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rid, "5");
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->err, "no");

  // A null counts as absent for a list, for data and for a boolean. Data therefore becomes empty
  // text, not "null", and a message encoded with data "null" does not read back equal.
  auto nulls = decodeSvcMsg(R"({"t":"devices","devices":null,"data":null,"ok":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->devices.empty());
  EXPECT_TRUE(nulls->data.empty());

  // Six entries, of which one is a usable device. The number, the null, the string, the array and
  // the object with a numeric id are skipped, so one bad entry does not cost the whole list. A
  // wrong type in a top-level field does refuse the message.
  auto mixed = decodeSvcMsg(R"({"t":"devices","devices":[7,{"id":1},null,"x",{"id":")" + a->id +
                            R"(","name":"A","pub":")" + PubText(a->pub) + R"("},[]]})");
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(mixed->devices, std::vector<Device>{deviceOf(*a, "A")});

  // Both ways: what we write reads back the same.
  svcMsg m;
  m.t = "reply";
  m.data = "[1,{\"a\":\"b\"}]";
  m.rid = "1";
  m.ok = true;
  m.devices = {deviceOf(*a, "A")};
  auto back = decodeSvcMsg(encodeSvcMsg(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(SvcMsgTest, RefusesWhatItCannotRead) {
  // 200,000 brackets, far beyond the 64 levels allowed: the decoder has to give up at the limit
  // instead of following the nesting down.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // `want` is the start of the error text, so details may follow it. The UTF-8 rows cover
  // different kinds of damage: impossible bytes (FF FE), a lead byte without its continuation
  // (C3), an encoded surrogate (ED A0 80) and an overlong form (C0 AF).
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
    auto r = decodeSvcMsg(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, Code::Invalid) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.name << ": " << r.error().text();
  }
}

TEST(SvcMsgTest, ProofSignsTheExactText) {
  auto who = seeded(7);
  std::string proof = signInProof(*who, "bm9uY2U", "acct-1");
  // 64 signature bytes are 512 bits; at 6 bits per character that takes 86 characters without
  // padding.
  EXPECT_EQ(proof.size(), 86u);
  auto sig = decodeBase64UrlNoPad(proof);
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  // The signed text is four lines joined by newlines, with none at the end: a fixed tag, the nonce
  // as received (not decoded), the account and the device ID.
  std::string text = "qmr-auth-v1\nbm9uY2U\nacct-1\n" + who->id;
  EXPECT_EQ(nettle_ed25519_sha512_verify(who->pub.data(), text.size(),
                                         reinterpret_cast<const uint8_t*>(text.data()),
                                         sig->data()),
            1);
  // Any other byte order or separator does not verify.
  std::string other = "qmr-auth-v1\nacct-1\nbm9uY2U\n" + who->id;
  EXPECT_EQ(nettle_ed25519_sha512_verify(who->pub.data(), other.size(),
                                         reinterpret_cast<const uint8_t*>(other.data()),
                                         sig->data()),
            0);
  EXPECT_EQ(signInProof(*who, "bm9uY2U", "acct-1"), proof);  // Ed25519 is deterministic
}

}  // namespace
}  // namespace qmr
