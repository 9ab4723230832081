/*
 * Checks the embedded provider list, the client ID filter and the JSON form of a Provider. The
 * first test decodes the raw text, the second goes through Providers() with and without an
 * override, and the third writes a Provider out and reads it back. No expectation depends on which
 * client IDs the build supplied.
 */
#include "core/account/providers.h"

#include <gtest/gtest.h>

namespace qmr {
namespace {

TEST(Providers, BuiltInListHasTheThreeEntriesInOrder) {
  // Read from the raw text because Providers() would hide entries that this build gave no client
  // ID.
  auto all = parseJson(builtInProvidersJson());
  ASSERT_TRUE(all) << all.error().text();
  // Fatal on a mismatch, since the loop below indexes three elements.
  ASSERT_EQ(all->size(), 3u);
  struct Want {
    std::string id, name, authPath, tokenPath, loopback;
    std::vector<std::string> scopes;
    bool relay;
  } want[] = {
      {"google", "Google", "/o/oauth2/v2/auth", "/token", "127.0.0.1", {"openid", "email"}, false},
      {"apple", "Apple", "/auth/authorize", "", "127.0.0.1", {"email"}, true},
      {"microsoft",
       "Microsoft",
       "/common/oauth2/v2.0/authorize",
       "/common/oauth2/v2.0/token",
       "localhost",
       {"openid", "profile", "email"},
       false},
  };
  for (size_t i = 0; i < 3; ++i) {
    auto p = (*all)[i].get<Provider>();
    const auto& w = want[i];
    EXPECT_EQ(p.ID, w.id);
    EXPECT_EQ(p.Name, w.name);
    EXPECT_TRUE(p.AuthURL.starts_with("https://") && p.AuthURL.ends_with(w.authPath)) << p.AuthURL;
    if (w.tokenPath.empty()) {
      EXPECT_EQ(p.TokenURL, "");
    } else {
      EXPECT_TRUE(p.TokenURL.starts_with("https://") && p.TokenURL.ends_with(w.tokenPath))
          << p.TokenURL;
    }
    EXPECT_EQ(p.Loopback, w.loopback);
    EXPECT_EQ(p.Scopes, w.scopes);
    EXPECT_EQ(p.Relay, w.relay);
    // Google's secret may be set by the build, so its value is not checked.
    if (w.id != "google") {
      EXPECT_EQ(p.ClientSecret, "") << w.id;
    }
  }
}

TEST(Providers, EntriesWithoutClientIDAreLeftOut) {
  // The list as this build has it: only entries the build gave a client ID.
  for (const auto& p : Providers()) EXPECT_FALSE(p.ClientID.empty()) << p.ID;

  Provider a, b, c;
  a.ID = "a";
  a.ClientID = "ca";
  // Only b lacks a ClientID, so {a, b, c} must come back as a, c.
  b.ID = "b";
  c.ID = "c";
  c.ClientID = "cc";
  setProvidersForTest(std::vector<Provider>{a, b, c});
  auto got = Providers();
  // The override is shared by the whole process; clearing it before the assertions keeps a fatal
  // failure from leaving it set for later tests.
  setProvidersForTest(std::nullopt);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "a");
  EXPECT_EQ(got[1].ID, "c");
}

TEST(Providers, JsonFormOmitsEmptySecretAndFalseRelay) {
  Provider p;
  p.ID = "x";
  p.Name = "X";
  p.AuthURL = "https://a/auth";
  p.ClientID = "id";
  p.Scopes = {"openid"};
  p.Loopback = "127.0.0.1";
  // Comparing the whole text also pins the key order and the absence of token_url, which is empty
  // here.
  EXPECT_EQ(dumpJson(ordered_json(p)),
            R"({"id":"x","name":"X","auth_url":"https://a/auth","client_id":"id",)"
            R"("scopes":["openid"],"loopback":"127.0.0.1"})");
  p.ClientSecret = "s";
  p.Relay = true;
  auto back = parseJson(dumpJson(ordered_json(p)));
  ASSERT_TRUE(back);
  auto q = back->get<Provider>();
  EXPECT_EQ(q.ClientSecret, "s");
  EXPECT_TRUE(q.Relay);
}

}  // namespace
}  // namespace qmr
