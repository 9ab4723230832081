/*
 * Checks the key rule, the snapshot decoder, the small replies and the envelope, largely through
 * tables whose failure output names the case. The snapshot decoding tests start from
 * fullSnapshot(), which builds a new object on each call, so a test can change its copy and see
 * the effect of that change alone. Some tests hand JSON values straight to decodeAs(); the integer
 * limits and the envelope go through the text parser, because the form a number takes and the
 * depth allowed are settled there.
 */
#include "app/model/decoder.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>

namespace qmr::app {
namespace {

TEST(CamelKey, OneRuleForEveryKey) {
  struct Case {
    const char* key;
    const char* want;
  };
  // Covers underscores inside, doubled, at either end and alone, plus the empty key. "already"
  // shows that a key without underscores passes through unchanged.
  for (auto c : std::initializer_list<Case>{
           {"signed_in", "signedIn"},
           {"port_map", "portMap"},
           {"nat64", "nat64"},
           {"sign_in_error", "signInError"},
           {"_x", "_x"},
           {"x_", "x_"},
           {"a__b", "aB"},
           {"__a_b__", "__aB__"},
           {"_", "_"},
           {"___", "___"},
           {"", ""},
           {"already", "already"},
       }) {
    EXPECT_EQ(camelKey(QString::fromUtf8(c.key)), QString::fromUtf8(c.want)) << c.key;
  }
}

// A snapshot as the core sends it, with one folder, one offer and two computers.
QJsonObject fullSnapshot() {
  // "gen" and "something_new" have no field and must be ignored, the folder has no "missing", and
  // one "last_seen" is null. A typing mistake in this text would give an empty object, seen as a
  // failed decode in the tests that expect success.
  return QJsonDocument::fromJson(R"({
    "signed_in": true, "removed": false,
    "account": {"id": "acc", "provider": "test", "display": "ann@example.com"},
    "device_id": "DEV-1", "device_name": "Desk",
    "providers": [{"id": "google", "name": "Google"}],
    "service": {"connected": true},
    "folders": [{"id": "f1", "label": "Docs", "path": "/home/ann/Docs", "status": "Up to date",
                 "files": 3, "bytes": 1500, "on_devices": ["Lap"]}],
    "available": [{"id": "f2", "label": "Music", "rel": "Music", "from": "Lap",
                   "from_id": "DEV-2", "reachable": true, "suggested_path": "/home/ann/Music",
                   "gen": 7}],
    "devices": [{"id": "DEV-1", "name": "Desk", "state": "this", "text": "Online"},
                {"id": "DEV-2", "name": "Lap", "state": "offline", "text": "Offline",
                 "last_seen": null, "platform": "linux-laptop"}],
    "recovered": 2,
    "network": {"nat": "easy", "port_map": "upnp", "nat64": false, "udp_port": 47782,
                "tcp_port": 47781},
    "something_new": [1, 2]
  })")
      .object();
}

TEST(DecodeSnapshot, TheFullShape) {
  auto s = decodeAs<Snapshot>(fullSnapshot());
  // ASSERT, since the lines below dereference the result; the message names the member that
  // failed.
  ASSERT_TRUE(s) << s.error().message.toStdString();
  EXPECT_TRUE(s->signedIn);
  ASSERT_TRUE(s->account);
  // Comparing an optional with a plain value also fails when the optional is absent, so no
  // separate presence check is needed.
  EXPECT_EQ(s->account->display, QString("ann@example.com"));
  EXPECT_EQ(s->deviceName, "Desk");
  ASSERT_EQ(s->folderList().size(), 1);
  EXPECT_EQ(s->folderList()[0].bytes, 1500);
  EXPECT_EQ(s->folderList()[0].onDevices, QList<QString>{"Lap"});
  // This tests presence, not the flag: an optional holding false would count as true here.
  EXPECT_FALSE(s->folderList()[0].missing);
  EXPECT_EQ(s->availableList()[0].suggestedPath, "/home/ann/Music");
  EXPECT_EQ(s->availableList()[0].fromId, "DEV-2");
  EXPECT_TRUE(s->deviceList()[0].isThis());
  EXPECT_FALSE(s->deviceList()[1].lastSeen);  // null is absent
  EXPECT_EQ(s->deviceList()[1].platform, QString("linux-laptop"));
  EXPECT_EQ(s->recovered, 2);
  EXPECT_EQ(s->network.portMap, QString("upnp"));
  EXPECT_EQ(s->network.udpPort, 47782);
}

// One change to the full snapshot, and whether it still decodes.
struct Edit {
  const char* name;
  std::function<void(QJsonObject&)> edit;
  bool decodes;
};

// Changes one member of one item in a list of objects. An undefined v removes the key, while a
// null v is stored as a value, so the two cases can be told apart. The index must exist in the
// list.
void setIn(QJsonObject& o, const char* list, int index, const char* key, QJsonValue v) {
  QJsonArray a = o[list].toArray();
  QJsonObject item = a[index].toObject();
  if (v.isUndefined()) {
    item.remove(key);
  } else {
    item[key] = v;
  }
  // The array and the item are copies, so both have to be written back, the inner one first.
  a[index] = item;
  o[list] = a;
}

TEST(DecodeSnapshot, PresenceAndTypes) {
  const QJsonValue absent = QJsonValue(QJsonValue::Undefined);
  // The lambdas that use absent hold a reference to it; they run in the loop below, while it is
  // still alive. Each row makes one change, so a wrong outcome points to a single rule.
  const std::vector<Edit> edits = {
      {"folders null", [](QJsonObject& o) { o["folders"] = QJsonValue::Null; }, true},
      {"folders missing", [](QJsonObject& o) { o.remove("folders"); }, true},
      {"no recovered", [](QJsonObject& o) { o.remove("recovered"); }, false},
      {"network null", [](QJsonObject& o) { o["network"] = QJsonValue::Null; }, false},
      {"network empty", [](QJsonObject& o) { o["network"] = QJsonObject(); }, true},
      {"folder without files", [&](QJsonObject& o) { setIn(o, "folders", 0, "files", absent); },
       false},
      {"folder without missing", [&](QJsonObject& o) { setIn(o, "folders", 0, "missing", absent); },
       true},
      {"folder without on_devices",
       [&](QJsonObject& o) { setIn(o, "folders", 0, "on_devices", absent); }, true},
      {"on_devices with a number",
       [](QJsonObject& o) {
         // The bad value sits three levels down, in a list inside a folder inside a list, and must
         // still fail the whole snapshot.
         setIn(o, "folders", 0, "on_devices", QJsonArray{"a", 1});
       },
       false},
      {"account without display",
       [](QJsonObject& o) {
         // account is a plain object and not a list, so setIn() does not fit: copy it, change it,
         // put it back.
         QJsonObject a = o["account"].toObject();
         a.remove("display");
         o["account"] = a;
       },
       true},
      {"account without provider",
       [](QJsonObject& o) {
         QJsonObject a = o["account"].toObject();
         a.remove("provider");
         o["account"] = a;
       },
       false},
      {"recovered 2^63-1", [](QJsonObject& o) { o["recovered"] = qint64(9223372036854775807LL); },
       true},
      {"recovered \"5\"", [](QJsonObject& o) { o["recovered"] = "5"; }, false},
      {"recovered 1.5", [](QJsonObject& o) { o["recovered"] = 1.5; }, false},
      {"recovered true", [](QJsonObject& o) { o["recovered"] = true; }, false},
      {"signed_in 1", [](QJsonObject& o) { o["signed_in"] = 1; }, false},
      {"signed_in null", [](QJsonObject& o) { o["signed_in"] = QJsonValue::Null; }, false},
      {"device_name a number", [](QJsonObject& o) { o["device_name"] = 7; }, false},
      {"devices an object", [](QJsonObject& o) { o["devices"] = QJsonObject(); }, false},
      {"last_seen 1.5", [](QJsonObject& o) { setIn(o, "devices", 1, "last_seen", 1.5); }, false},
      {"available without from_id",
       [&](QJsonObject& o) { setIn(o, "available", 0, "from_id", absent); }, false},
  };
  for (const auto& e : edits) {
    // A new object for each row, or the edits would add up and a row would fail because of an
    // earlier one.
    QJsonObject o = fullSnapshot();
    e.edit(o);
    auto s = decodeAs<Snapshot>(o);
    EXPECT_EQ(s.has_value(), e.decodes) << e.name;
    if (!s) {
      EXPECT_EQ(s.error().kind, CoreError::Kind::Decode) << e.name;
    }
  }
}

TEST(DecodeSnapshot, AbsentAndEmptyListsDiffer) {
  // The two differ only in folders, so the final inequality can come from nothing else, although
  // folderList() is empty for both.
  QJsonObject a = fullSnapshot(), b = fullSnapshot();
  a["folders"] = QJsonValue::Null;
  b["folders"] = QJsonArray();
  auto sa = decodeAs<Snapshot>(a), sb = decodeAs<Snapshot>(b);
  ASSERT_TRUE(sa && sb);
  EXPECT_FALSE(sa->folders);
  ASSERT_TRUE(sb->folders);
  EXPECT_TRUE(sb->folders->isEmpty());
  EXPECT_TRUE(sa->folderList().isEmpty());
  EXPECT_NE(*sa, *sb);
}

TEST(DecodeSnapshot, IntegerLimitsFromText) {
  // Through the parser, as replies come: 2^63 does not fit and fails; 2^63-1 and -2^63 do.
  struct Case {
    const char* number;
    std::optional<int64_t> want;
  };
  // 2^63 and 1e300 are valid JSON numbers, so they pass the parser and must be refused by the
  // integer reader.
  for (auto c : std::initializer_list<Case>{
           {"9223372036854775807", INT64_MAX},
           {"-9223372036854775808", INT64_MIN},
           {"9223372036854775808", std::nullopt},
           {"1e300", std::nullopt},
           {"0", 0},
       }) {
    QJsonObject o = fullSnapshot();
    QByteArray text = QJsonDocument(o).toJson();
    // The pattern relies on the indented form toJson() writes by default, with a space after the
    // colon. If it matched nothing, recovered would stay 2 and every row would fail.
    text.replace("\"recovered\": 2", QByteArray("\"recovered\": ") + c.number);
    auto env = decodeEnvelope(QByteArray(R"({"ok":true,"result":)") + text + "}");
    // The envelope decodes even for the numbers that do not fit, because it keeps the result raw;
    // the failure belongs to decodeAs() below.
    ASSERT_TRUE(env) << c.number;
    auto s = decodeAs<Snapshot>(*env->result);
    EXPECT_EQ(s.has_value(), c.want.has_value()) << c.number;
    if (s && c.want) {
      EXPECT_EQ(s->recovered, *c.want) << c.number;
    }
  }
}

TEST(DecodeSnapshot, DeviceStateIsExact) {
  Device d;
  d.state = "This";
  EXPECT_FALSE(d.isThis());
  d.state = "this";
  EXPECT_TRUE(d.isThis());
}

TEST(DecodeSmallReplies, RequiredMembers) {
  // The empty problem is accepted; it is the missing note that makes this fail.
  auto check = decodeAs<FolderCheck>(QJsonObject{{"problem", ""}});
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind, CoreError::Kind::Decode);
  auto ok = decodeAs<FolderCheck>(QJsonObject{{"problem", ""}, {"note", "It already"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->note, "It already");
  EXPECT_TRUE(decodeAs<Nothing>(QJsonValue(3)));
  EXPECT_TRUE(decodeAs<Nothing>(QJsonValue("x")));
  // A string where an object is expected fails before any member is looked up.
  EXPECT_FALSE(decodeAs<SignInStart>(QJsonValue("x")));
}

TEST(DecodeEnvelope, Shapes) {
  struct Case {
    const char* text;
    bool decodes;
  };
  // The rows fail at different stages: "garbage" and the empty text in the parser, the array at
  // the object check, the others on a missing ok or a member of the wrong type. An unknown member
  // does no harm.
  for (auto c : std::initializer_list<Case>{
           {R"({"ok":true,"result":null})", true},
           {R"({"ok":false})", true},
           {R"({"ok":true,"extra":1})", true},
           {R"({"result":{}})", false},
           {R"({"ok":"true"})", false},
           {R"({"ok":false,"error":5})", false},
           {R"([true])", false},
           {"garbage", false},
           {"", false},
       }) {
    auto env = decodeEnvelope(QByteArray(c.text));
    EXPECT_EQ(env.has_value(), c.decodes) << c.text;
    if (!env) {
      EXPECT_EQ(env.error().kind, CoreError::Kind::Decode) << c.text;
    }
  }
}

TEST(DecodeEnvelope, TooDeepFails) {
  // The brackets are balanced, so the text is well formed and only its depth, beyond what the
  // parser accepts, can make it fail.
  QByteArray deep = R"({"ok":true,"result":)" + QByteArray(5000, '[') + QByteArray(5000, ']') + "}";
  auto env = decodeEnvelope(deep);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind, CoreError::Kind::Decode);
  // The wording comes from the parser, so only its presence is checked.
  EXPECT_FALSE(env.error().message.isEmpty());
}

}  // namespace
}  // namespace qmr::app
