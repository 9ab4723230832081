/*
 * Drives CoreClient against a FakeCore, mostly from tables: script a reply, make one call, then
 * compare the error or the text handed to the core and check that the reply was released. A new
 * FakeCore per row keeps the counts from carrying over.
 */
#include "app/model/core_client.h"

#include <gtest/gtest.h>

#include "tests/support/fake_core.h"
#include "tests/support/scoped_env.h"

namespace qmr::app {
namespace {

TEST(CoreClientOpen, Options) {
  struct Case {
    std::optional<std::string> noListen;
    std::optional<QString> service;
    std::string want;
  };
  // Only a service that is not empty and a QMR_NO_LISTEN of exactly "1" add a key; "true" and "0"
  // add nothing.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, std::nullopt, "{}"},
           {std::nullopt, QString(""), "{}"},
           {"1", std::nullopt, R"({"no_listen":true})"},
           {"true", std::nullopt, "{}"},
           {"0", QString("https://svc"), R"({"service":"https://svc"})"},
       }) {
    ScopedEnv env({{"QMR_NO_LISTEN", c.noListen}});
    FakeCore fake;
    CoreClient client(FakeCore::table());
    EXPECT_TRUE(client.open("/data", c.service));
    EXPECT_EQ(fake.lastOptions(), c.want) << c.noListen.value_or("-");
  }
}

TEST(CoreClientOpen, Failures) {
  struct Case {
    std::string reply;
    const char* want;
  };
  // A string error is passed on, even an empty one. A number, a missing key, an array or plain
  // text gives the fixed sentence, so a reply that is not null is a failure whatever it says.
  for (const auto& c : std::vector<Case>{
           {R"({"error":"Another copy of Quillmere+ is using this data folder."})",
            "Another copy of Quillmere+ is using this data folder."},
           {R"({"error":""})", ""},
           {R"({"error":5})", "The Quillmere core did not start."},
           {R"({"fault":"x"})", "The Quillmere core did not start."},
           {R"(["error"])", "The Quillmere core did not start."},
           {"not json", "The Quillmere core did not start."},
       }) {
    FakeCore fake;
    fake.openReply(c.reply);
    auto r = CoreClient(FakeCore::table()).open("/data", std::nullopt);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), coreError(c.want)) << c.reply;
    // The reply is released even when it is not JSON.
    EXPECT_EQ(fake.freed(), 1) << c.reply;
  }
}

TEST(CoreClientCall, Replies) {
  // Only its kind is compared below; the decoder's wording is left free.
  const auto decodeFails = std::optional<CoreError>(decodeError("(the parser's words)"));
  struct Case {
    std::optional<std::string> reply;
    bool asNothing;
    std::optional<CoreError> want;  // none: success; Decode: any decoder wording
  };
  // The same null result passes as Nothing and fails as Snapshot. A missing or null error gives
  // the fixed text, but "" is kept, since value_or() replaces only an absent one.
  for (const auto& c : std::vector<Case>{
           {R"({"ok":true,"result":null})", true, std::nullopt},
           {R"({"ok":true,"result":null})", false, coreError("Unexpected reply to snapshot.")},
           {R"({"ok":true})", false, coreError("Unexpected reply to snapshot.")},
           {R"({"ok":true,"result":{"a":1}})", true, std::nullopt},
           {R"({"ok":false})", true, coreError("That didn't work.")},
           {R"({"ok":false,"error":null})", true, coreError("That didn't work.")},
           {R"({"error":"","ok":false})", true, coreError("")},
           {R"({"error":"Use a name of 1 to 64 characters.","ok":false})", true,
            coreError("Use a name of 1 to 64 characters.")},
           {std::nullopt, true, coreError("No reply from the Quillmere core.")},
           {"garbage", true, decodeFails},
           {R"({"result":null})", true, decodeFails},
           {R"({"ok":true,"result":{"signed_in":"yes"}})", false, decodeFails},
       }) {
    FakeCore fake;
    fake.reply("snapshot", c.reply);
    CoreClient client(FakeCore::table());
    std::optional<CoreError> got;
    if (c.asNothing) {
      auto r = client.call<Nothing>("snapshot");
      if (!r) got = r.error();
    } else {
      auto r = client.call<Snapshot>("snapshot");
      if (!r) got = r.error();
    }
    std::string label = c.reply.value_or("(null)") + (c.asNothing ? " as Nothing" : " as Snapshot");
    // An ASSERT, because the checks below read c.want whenever got is set.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << label;
    if (got && c.want->kind == CoreError::Kind::Decode) {
      EXPECT_EQ(got->kind, CoreError::Kind::Decode) << label;
    } else if (got) {
      EXPECT_EQ(*got, *c.want) << label;
    }
    EXPECT_EQ(fake.freed(), fake.allocated()) << label;
    // A null reply allocates nothing, so nothing is released either; any other row makes one call
    // and one string.
    EXPECT_EQ(fake.allocated(), c.reply ? 1 : 0) << label;
  }
}

TEST(CoreClientCall, RecoveredNullIsUnexpected) {
  FakeCore fake;
  // Only Nothing accepts an ok without a result, so null is not read as an empty list.
  fake.reply("recovered", R"({"ok":true,"result":null})");
  auto r = CoreClient(FakeCore::table()).call<QList<RecoveredFile>>("recovered");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), coreError("Unexpected reply to recovered."));
}

TEST(CoreClientCall, ArgumentsAsFlatStrings) {
  FakeCore fake;
  fake.reply("join_folder", R"({"ok":true,"result":null})");
  CoreClient client(FakeCore::table());
  EXPECT_TRUE(client.call<Nothing>("join_folder", {{"id", "F1"}, {"path", "/a \"b\""}}));
  // QMap and QJsonObject both order by key, so id precedes path in any insertion order; the quotes
  // inside the value come out escaped.
  EXPECT_EQ(fake.lastArgs(), R"({"id":"F1","path":"/a \"b\""})");
  EXPECT_TRUE(client.call<Nothing>("join_folder"));
  EXPECT_EQ(fake.lastArgs(), "{}");
}

TEST(CoreClientWait, OnlyOneIsAChange) {
  FakeCore fake;
  CoreClient client(FakeCore::table());
  EXPECT_FALSE(client.wait(0));
  fake.signal();
  // The change signalled before the wait is not lost; 1000 ms is the longest it may block, not a
  // delay.
  EXPECT_TRUE(client.wait(1000));
}

}  // namespace
}  // namespace qmr::app
