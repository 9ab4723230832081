/*
 * Drives Accounts through its single http() entry, without a network, on a real Store in a
 * temporary directory and a clock that the tests move by hand. The fixture's helpers build on each
 * other: a code sign-in first asks for a code, reads it from the rows because the answer does not
 * carry it, then posts it; a renewal fetches a challenge and signs it. The tests judge the
 * answers, and look into the store for what an answer does not show, such as whether a token is
 * live. Directory and clock outlive a call of open(), which is how a restart is played. Expected
 * counts and times follow the defaults of AccountLimits.
 */
#include "services/accounts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/account/encoding.h"
#include "core/account/identity.h"
#include "core/base/json.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace qmr::svc {
namespace {

using namespace std::chrono_literals;

const char* const kBase = "http://127.0.0.1:4000";
// The audience that open() registers and that the minted tokens name; a token for another audience
// is refused.
const char* const kClient = "test-client";

// The seed is 32 bytes all equal to `n`, so a number stands for the same key in each run. 1 and 2
// are the fixture's two devices; 7 is used below for a device that never signed in.
std::shared_ptr<const Identity> identity(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  auto id = IdentityFromSeed(seed);
  EXPECT_TRUE(id);
  return *id;
}

// 32 bytes of `fill` as a verifier would come from the device.
std::string verifier(uint8_t fill) {
  std::array<uint8_t, 32> raw{};
  raw.fill(fill);
  // 32 bytes take 43 characters without padding, so appending one character to the result gives a
  // verifier of the wrong length.
  return base64UrlNoPad(raw);
}

// The name a device goes by in "dev" fields and in the rows is just the start of its nonce. ID
// tokens must carry the whole nonce; these 22 characters are refused there.
std::string devOf(const Identity& who) { return DeviceNonce(who.pub).substr(0, 22); }

// A body that does not parse comes back as a null value, not as a failure here.
json bodyOf(const HttpAnswer& a) {
  auto j = parseJson(a.body);
  return j ? *j : json();
}

// Gives "" for an answer without an error, so a table row that expects success can compare against
// an empty sentence.
std::string errorOf(const HttpAnswer& a) { return bodyOf(a).value("error", ""); }

// Fixture with one service at a time. Helpers that use ASSERT return only from themselves when it
// fails; the test that called them goes on.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // (Re)opens everything on the same directory, as a restart would.
  void open() {
    // The order is the reverse of construction: Accounts keeps references to the other three, and
    // the store has to be closed before the same directory is opened again.
    accounts.reset();
    provider.reset();
    rows.reset();
    store.reset();
    auto s = Store::open(dir->path());
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    rows = std::make_unique<AccountStore>(*store);
    provider = std::make_unique<OidcProvider>(*rows, clock, kBase);
    // The signing key is kept in the rows' store, so a second init() on the same directory comes
    // back with the same key id; the restart test checks this.
    ASSERT_TRUE(provider->init());
    provider->setClient(OidcClient{kClient, ""});
    // No limits are passed, so the tests run with the defaults of AccountLimits. Whoever changes a
    // default there has to change the counts and waits expected here.
    accounts = std::make_unique<Accounts>(*store, *rows, *provider, clock);
  }

  // These requests carry one fixed sender. Tests about the limits per source name their senders
  // through postFrom instead.
  HttpAnswer post(const std::string& path, const json& body) {
    return postFrom("127.0.0.1", path, body);
  }
  // `remote` is the address from which the service derives the source network for its counts and
  // its log lines.
  HttpAnswer postFrom(const std::string& remote, const std::string& path, const json& body) {
    return accounts->http(HttpRequest{"POST", path, dumpJson(body), remote});
  }
  // An empty token leaves the authorization field unset, which is the case of a request without
  // any credentials rather than one with an empty bearer token.
  HttpAnswer del(const std::string& path, const std::string& token) {
    HttpRequest r{"DELETE", path, "", "127.0.0.1"};
    if (!token.empty()) r.authorization = "Bearer " + token;
    r.contentType = "application/json";
    return accounts->http(r);
  }

  // Complete but for the proof: the caller adds "code" or "verifier". Sent as it is, it gets the
  // 400 that asks for one of them.
  json signInBody(const Identity& who, const std::string& email) {
    return json{{"app", "quillmere"},
                {"pub", PubText(who.pub)},
                {"email", email},
                {"name", "Laptop"},
                {"platform", "linux-desktop"}};
  }

  // Asks for a code and reads it back from the rows, which are keyed by the normalised address.
  // Each call counts as one code request for the address, and five are granted in ten minutes. The
  // result is tested twice because the first test is for a failed read and the second for a
  // missing row.
  std::string sendCode(const std::string& email) {
    EXPECT_EQ(post("/v1/app/email/code", {{"email", email}}).status, 200);
    auto code = rows->emailCode(normaliseEmail(email));
    EXPECT_TRUE(code && *code);
    return code && *code ? (*code)->code : "";
  }

  // E-mail sign-in with a fresh code (and a password when `pw` is not 0); the answer.
  HttpAnswer codeSignIn(const Identity& who, const std::string& email, uint8_t pw = 0) {
    // The code proves the address; "new_verifier" sets the account's first password or replaces
    // the one it has. Without it a stored password stays.
    json b = signInBody(who, email);
    b["code"] = sendCode(email);
    if (pw) b["new_verifier"] = verifier(pw);
    return post("/v1/app/email/signin", b);
  }

  // Asks for no code. `pw` has to be the number given to codeSignIn for the same address, since
  // equal numbers give equal verifiers.
  HttpAnswer passwordSignIn(const Identity& who, const std::string& email, uint8_t pw) {
    json b = signInBody(who, email);
    b["verifier"] = verifier(pw);
    return post("/v1/app/email/signin", b);
  }

  // Signs the bytes of the text without a terminating zero and encodes the signature for a JSON
  // field.
  std::string sign(const Identity& who, const std::string& text) {
    return base64UrlNoPad(
        who.sign(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }

  // Both steps of a renewal. When the challenge is refused, that answer is returned as it is, so a
  // test can expect "signed out" without caring which step said so. The signature covers the
  // prefix and the challenge together; one over the bare challenge is refused.
  HttpAnswer renew(const Identity& who) {
    auto c = post("/v1/app/token/challenge", {{"dev", devOf(who)}});
    if (c.status != 200) return c;
    std::string challenge = bodyOf(c).value("challenge", "");
    return post("/v1/app/token", {{"dev", devOf(who)},
                                  {"challenge", challenge},
                                  {"sig", sign(who, "varnel-renew|" + challenge)}});
  }

  // Carries an ID token in place of an address and a code. The token's nonce has to belong to the
  // same key as "pub".
  json tokenBody(const Identity& who, const std::string& idToken) {
    return json{{"app", "quillmere"},
                {"pub", PubText(who.pub)},
                {"id_token", idToken},
                {"name", "Laptop"},
                {"platform", "linux-desktop"}};
  }

  // The empty issuer and the expiry 0 make the provider put in its own values, which gives a token
  // that is accepted now. The e-mail address is the same for every subject, so tests with
  // different subjects also show that the subject, not the address, picks the account.
  std::string mintFor(const Identity& who, const std::string& sub = "user-1") {
    return provider->mint(
        IdTokenClaims{"", kClient, sub, "ann@example.com", "", DeviceNonce(who.pub), 0});
  }

  // The token is live for exactly this account and key.
  void expectToken(const HttpAnswer& a, const std::string& account, const Identity& who) {
    ASSERT_EQ(a.status, 200) << a.body;
    // Looks the token up at the clock's present time, so a token that was handed out but not
    // stored, or that has expired, fails here.
    auto grant = store->findToken(bodyOf(a).value("token", ""), clock.wallMillis());
    ASSERT_TRUE(grant) << a.body;
    EXPECT_EQ(grant->account, account);
    EXPECT_EQ(grant->pub, PubText(who.pub));
  }

  std::optional<TempDir> dir{std::in_place};  // replaced for a fresh state
  FakeClock clock;
  // The order of these members matters: they are destroyed from the last upwards, so Accounts goes
  // before the objects it refers to, and the store closes before its directory is removed.
  std::unique_ptr<Store> store;
  std::unique_ptr<AccountStore> rows;
  std::unique_ptr<OidcProvider> provider;
  std::unique_ptr<Accounts> accounts;
  std::shared_ptr<const Identity> ann = identity(1);
  std::shared_ptr<const Identity> bob = identity(2);
};

TEST_F(AccountsTest, EmailCodeIsPrintedAndStoredForTheNormalisedAddress) {
  // The service prints the code to stderr, so the capture has to begin before the request.
  testing::internal::CaptureStderr();
  auto a = post("/v1/app/email/code", {{"email", " Ann@Example.COM "}});
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{}");
  auto code = rows->emailCode("ann@example.com");
  ASSERT_TRUE(code && *code);
  EXPECT_EQ((*code)->code.size(), 6u);
  EXPECT_EQ((*code)->code.find_first_not_of("0123456789"), std::string::npos);
  // Compares everything that was printed, so an additional line would fail too. The printed
  // address is the normalised one.
  EXPECT_EQ(printed, "qmr-service: e-mail code for ann@example.com: " + (*code)->code + "\n");
  // Can be exact because the fake clock stands still between the request and this line.
  EXPECT_EQ((*code)->expires, clock.wallMillis() + 15 * 60 * 1000);
}

TEST_F(AccountsTest, EmailCodeRefusesWhatIsNoAddress) {
  // In turn: nothing, nothing after trimming, no "@", an empty part on either side, a space
  // inside, two "@", and a well-formed address that is too long with 250 + 5 = 255 characters.
  const std::string cases[] = {"",
                               "   ",
                               "ann",
                               "@example.com",
                               "ann@",
                               "a b@example.com",
                               "a@b@example.com",
                               std::string(250, 'a') + "@b.cd"};
  for (const std::string& bad : cases) {
    testing::internal::CaptureStderr();
    auto a = post("/v1/app/email/code", {{"email", bad}});
    // No output means that no code was made for the refused address.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << bad;
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(errorOf(a), "Enter a valid e-mail address.") << bad;
  }
  // A value of the wrong JSON type is answered like a bad address.
  auto notText = post("/v1/app/email/code", {{"email", 5}});
  EXPECT_EQ(errorOf(notText), "Enter a valid e-mail address.");
}

TEST_F(AccountsTest, CodeWithNewPasswordCreatesTheAccountThenThePasswordSignsIn) {
  // The new password goes in with the code, so the one request both creates the account and gives
  // it the password used below.
  auto created = codeSignIn(*ann, "ann@example.com", 7);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string account = bodyOf(created).value("account", "");
  EXPECT_FALSE(account.empty());
  EXPECT_EQ(bodyOf(created).value("device", ""), ann->id);
  expectToken(created, account, *ann);

  // Another computer of the same person, by password; the address typed differently.
  auto second = passwordSignIn(*bob, " ANN@example.com", 7);
  expectToken(second, account, *bob);
  EXPECT_EQ(bodyOf(second).value("account", ""), account);

  auto wrong = passwordSignIn(*bob, "ann@example.com", 8);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(errorOf(wrong), "The e-mail address or password is not right.");
  // An unknown address gets the same sentence as a wrong password, so the answer does not tell
  // whether the address has an account.
  auto unknown = passwordSignIn(*bob, "nobody@example.com", 7);
  EXPECT_EQ(errorOf(unknown), "The e-mail address or password is not right.");
}

// The name and platform a device signs in with are stored without the characters a name may
// not hold (a right-to-left override, a line separator, controls), cut to their length.
TEST_F(AccountsTest, SignInNamesLoseHiddenCharacters) {
  json b = signInBody(*ann, "ann@example.com");
  b["name"] = "Desk\u202Etxt.exe\u2028" + std::string(80, 'n') + "\x01";
  b["platform"] = "linux\u200B-desktop";
  b["code"] = sendCode("ann@example.com");
  auto in = post("/v1/app/email/signin", b);
  ASSERT_EQ(in.status, 200) << in.body;
  auto d = rows->appDevice(devOf(*ann));
  ASSERT_TRUE(d && *d);
  // Hidden characters go first and the cut comes after: what is left starts with "Desktxt.exe", 11
  // characters, and 64 - 11 = 53 of the 80 "n" fill the rest. Cutting first would let the removed
  // characters use up room and leave fewer "n".
  EXPECT_EQ((*d)->name, "Desktxt.exe" + std::string(64 - 11, 'n'));
  EXPECT_EQ((*d)->platform, "linux-desktop");
}

// Follows one account through no password, a first password, a sign-in that leaves it alone and a
// replacement. It asks for four codes for one address without moving the clock; the limit is five,
// so there is room for just one more.
TEST_F(AccountsTest, CodeAloneCreatesAnAccountWithoutPasswordAndKeepsAnExistingOne) {
  auto created = codeSignIn(*ann, "ann@example.com");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string account = bodyOf(created).value("account", "");
  // An account without a password answers like one with a different password, whatever verifier is
  // sent.
  EXPECT_EQ(errorOf(passwordSignIn(*ann, "ann@example.com", 1)),
            "The e-mail address or password is not right.");

  // Reset: code and new password on the existing account.
  auto reset = codeSignIn(*ann, "ann@example.com", 3);
  EXPECT_EQ(bodyOf(reset).value("account", ""), account);
  expectToken(passwordSignIn(*ann, "ann@example.com", 3), account, *ann);

  // A later code-only sign-in keeps that password.
  EXPECT_EQ(bodyOf(codeSignIn(*bob, "ann@example.com")).value("account", ""), account);
  expectToken(passwordSignIn(*bob, "ann@example.com", 3), account, *bob);

  // Another reset replaces it.
  codeSignIn(*ann, "ann@example.com", 4);
  // The replaced password stops working at once. This counts as the second wrong password of the
  // test, well under the five that would block the next line.
  EXPECT_EQ(passwordSignIn(*ann, "ann@example.com", 3).status, 401);
  EXPECT_EQ(passwordSignIn(*ann, "ann@example.com", 4).status, 200);
}

TEST_F(AccountsTest, CodeIsTrimmedAndUsedUpBySignIn) {
  std::string code = sendCode("ann@example.com");
  json b = signInBody(*ann, "ann@example.com");
  // White space at both ends, as a pasted code may have, is not part of the code.
  b["code"] = " " + code + "\n";
  ASSERT_EQ(post("/v1/app/email/signin", b).status, 200);
  // The same body again finds no pending code, hence "no longer valid" and not "not right", which
  // is the answer while another code is pending.
  auto again = post("/v1/app/email/signin", b);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(errorOf(again), "That code is no longer valid. Ask for a new code.");
}

// Guessing sequences against codes and passwords, each case on a state of its own from the
// same wall time. Address "*": another address at each repetition (u0@example.com, u1@…).
TEST_F(AccountsTest, GuessesAreBoundedPerAddressAccountAndSource) {
  // Wrong and Right are relative to the code pending in the rows when the step runs, so a step
  // needs no knowledge of the random code.
  enum Do { Ask, Wrong, Right, SetPassword, WrongPassword, RightPassword, Wait, Restart };
  struct Step {
    Do what;
    int times = 1;
    int status = 200;
    std::string error = "";
    std::string who = "ann@example.com";
    std::string from = "192.0.2.1";
    Duration wait{};
  };
  const std::string wrongCode = "That code is not right. Check the e-mail and try again.";
  const std::string wrongPassword = "The e-mail address or password is not right.";
  // The three refusals differ in wording, so an expected sentence also shows which limit answered.
  auto codeTries = [](const char* left) {
    return std::string("Too many tries. Ask for a new code later. Time left: ") + left + ".";
  };
  auto passwordTries = [](const char* left) {
    return std::string("Too many tries. Try again later. Time left: ") + left + ".";
  };
  auto codes = [](const char* left) {
    return std::string("Too many codes were asked for. Ask again later. Time left: ") + left + ".";
  };
  auto wait = [](Duration d) { return Step{Wait, 1, 0, "", "", "", d}; };
  const std::string ann = "ann@example.com", bob = "bob@example.com";
  const std::string other = "198.51.100.7", later = "203.0.113.5";
  // One /64: a sender with a whole IPv6 network is one source.
  const std::string v6 = "2001:db8:1:2::10", v6Neighbour = "2001:db8:1:2:ffff::1";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the case of twenty a day, wrong codes fall at 0, 10, 20 and 30 minutes. At minute 40 the
  // first five have 23 h 20 min left until they are a day old, which the sentence rounds up to 24
  // hours; 23 hours later it is 20 minutes, and then a request passes. Used-up code tries also
  // refuse the request for a new code, with the sentence about tries. In the restart case the two
  // sets of five come from different sources, so neither source reaches ten and the refusals rest
  // on address and account.
  const Case cases[] = {
      {"five wrong codes stop even the right one for ten minutes",
       {{Ask},
        {Wrong, 5, 401, wrongCode},
        {Right, 1, 429, codeTries("10 minutes")},
        {Right, 1, 429, codeTries("10 minutes"), ann, other},
        wait(9min),
        {Right, 1, 429, codeTries("1 minute")},
        wait(1min),
        {Right}}},
      {"a new code gives no tries back",
       {{Ask},
        {Wrong, 3, 401, wrongCode},
        {Ask},
        {Wrong, 2, 401, wrongCode},
        {Ask, 1, 429, codeTries("10 minutes")},
        {Right, 1, 429, codeTries("10 minutes")},
        wait(10min),
        {Right}}},
      {"twenty wrong codes a day across codes",
       {{Ask},
        {Wrong, 5, 401, wrongCode},
        wait(10min),
        {Ask},
        {Wrong, 5, 401, wrongCode},
        wait(10min),
        {Ask},
        {Wrong, 5, 401, wrongCode},
        wait(10min),
        {Ask},
        {Wrong, 5, 401, wrongCode},
        wait(10min),
        {Ask, 1, 429, codeTries("24 hours")},
        wait(23h),
        {Ask, 1, 429, codeTries("20 minutes")},
        wait(20min),
        {Ask},
        {Right}}},
      {"five code requests per address in ten minutes",
       {{Ask, 5},
        {Ask, 1, 429, codes("10 minutes")},
        {Ask, 1, 429, codes("10 minutes"), ann, other},
        wait(10min),
        {Ask},
        {Right}}},
      {"ten code requests per source network across addresses",
       {{Ask, 10, 200, "", "*", v6},
        {Ask, 1, 429, codes("10 minutes"), bob, v6Neighbour},
        {Ask, 1, 200, "", bob, other}}},
      {"ten wrong codes per source across addresses",
       {{Ask, 10, 200, "", "*", other},
        {Wrong, 10, 401, wrongCode, "*"},
        {Right, 1, 429, codeTries("10 minutes"), "u0@example.com"},
        {Right, 1, 200, "", "u0@example.com", other}}},
      {"five wrong passwords stop even the right one for ten minutes",
       {{SetPassword},
        {WrongPassword, 5, 401, wrongPassword},
        {RightPassword, 1, 429, passwordTries("10 minutes")},
        {RightPassword, 1, 429, passwordTries("10 minutes"), ann, other},
        wait(10min),
        {RightPassword}}},
      {"twenty wrong passwords a day",
       {{SetPassword},
        {WrongPassword, 5, 401, wrongPassword},
        wait(10min),
        {WrongPassword, 5, 401, wrongPassword},
        wait(10min),
        {WrongPassword, 5, 401, wrongPassword},
        wait(10min),
        {WrongPassword, 5, 401, wrongPassword},
        wait(10min),
        {RightPassword, 1, 429, passwordTries("24 hours")},
        wait(23h + 20min),
        {RightPassword}}},
      {"ten wrong passwords per source across accounts, known or not",
       {{SetPassword},
        {WrongPassword, 10, 401, wrongPassword, "*"},
        {RightPassword, 1, 429, passwordTries("10 minutes")},
        {RightPassword, 1, 200, "", ann, other}}},
      {"the counts survive a restart",
       {{SetPassword},
        {Ask},
        {Wrong, 5, 401, wrongCode},
        {WrongPassword, 5, 401, wrongPassword, ann, other},
        {Restart},
        {Right, 1, 429, codeTries("10 minutes"), ann, later},
        {RightPassword, 1, 429, passwordTries("10 minutes"), ann, later}}},
  };
  // Remembered because the cases move the clock by up to a day; each begins again from this time.
  const WallTime start = clock.wallNow();
  for (const auto& c : cases) {
    // A new directory drops the accounts, codes and counts of the previous case; open() then
    // builds the services on the empty one.
    dir.emplace();
    clock.setWall(start);
    open();
    int stepNo = 0;
    for (const Step& step : c.steps) {
      ++stepNo;
      if (step.what == Wait) {
        clock.advance(step.wait);
        continue;
      }
      // Same directory and same time, so whatever still holds afterwards was read from the store.
      if (step.what == Restart) {
        open();
        continue;
      }
      for (int i = 0; i < step.times; ++i) {
        // The number starts at 0 in each step, so a Wrong step with "*" meets the same addresses
        // u0 to u9 for which an earlier Ask step got codes. One try per address keeps the counts
        // per address low, and only the source's count reaches its limit.
        std::string who = step.who == "*" ? fmt::format("u{}@example.com", i) : step.who;
        auto pending = rows->emailCode(who);
        ASSERT_TRUE(pending);
        std::string code = *pending ? (*pending)->code : "000000";
        json b = signInBody(*this->ann, who);
        HttpAnswer a;
        testing::internal::CaptureStderr();  // the printed codes and the refusals' lines
        switch (step.what) {
          case Ask:
            a = postFrom(step.from, "/v1/app/email/code", {{"email", who}});
            break;
          case Wrong:
            // Picks a code that is sure to be wrong: "000000", unless that is the pending one, and
            // then "000001".
            b["code"] = code == "000000" ? "000001" : "000000";
            a = postFrom(step.from, "/v1/app/email/signin", b);
            break;
          case Right:
            b["code"] = code;
            a = postFrom(step.from, "/v1/app/email/signin", b);
            break;
          case SetPassword:
            // Uses a sender that no step names, so preparing the password takes nothing from the
            // source counts under test.
            postFrom("203.0.113.200", "/v1/app/email/code", {{"email", who}});
            // Read again, because `code` was taken before this request and the request has just
            // stored a new one.
            b["code"] = (*rows->emailCode(who))->code;
            b["new_verifier"] = verifier(7);
            a = postFrom("203.0.113.200", "/v1/app/email/signin", b);
            break;
          case WrongPassword:
          case RightPassword:
            b["verifier"] = verifier(step.what == RightPassword ? 7 : 8);
            a = postFrom(step.from, "/v1/app/email/signin", b);
            break;
          // Handled before the loop; named here so that the switch covers each value of Do.
          case Wait:
          case Restart:
            break;
        }
        testing::internal::GetCapturedStderr();
        std::string where = fmt::format("{}: step {} #{}", c.name, stepNo, i + 1);
        EXPECT_EQ(a.status, step.status) << where << ": " << a.body;
        EXPECT_EQ(errorOf(a), step.error) << where;
      }
    }
  }
}

TEST_F(AccountsTest, RefusalsSayHowLongAndLogOncePerSourceAMinute) {
  const std::string from = "192.0.2.9";
  auto ask = [&](const std::string& source) {
    return postFrom(source, "/v1/app/email/code", {{"email", "ann@example.com"}});
  };
  // Uses up the address's five requests. The captures only keep the printed codes out of the
  // test's output.
  for (int i = 0; i < 5; ++i) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(ask(from).status, 200);
    testing::internal::GetCapturedStderr();
  }
  testing::internal::CaptureStderr();
  HttpAnswer last;
  for (int i = 0; i < 50; ++i) last = ask(from);
  // Half a minute is within the minute for which a source that has been logged stays quiet.
  clock.advance(30s);
  for (int i = 0; i < 50; ++i) last = ask(from);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(last.status, 429);
  // The requests were made at second 0 and count for 600 seconds; at second 30 that leaves 570,
  // which is 9 * 60 + 30. This field is exact, while the sentence rounds up to 10 minutes.
  EXPECT_EQ(last.retryAfter, 9 * 60 + 30);
  EXPECT_EQ(errorOf(last),
            "Too many codes were asked for. Ask again later. Time left: 10 minutes.");
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  // 100 refusals, one line. It was written at the first of them, which is why it says 600 s and
  // not 570.
  EXPECT_EQ(lines(logged), 1) << logged;
  EXPECT_NE(logged.find("qmr-service: too many code requests (ann@example.com from 192.0.2.9): "
                        "refused for 600 s"),
            std::string::npos)
      << logged;

  // A minute after its line the same source is named again; another source at once.
  clock.advance(30s);
  testing::internal::CaptureStderr();
  // 60 seconds after its line the first source is logged again. The second source has made no
  // request before and is refused because of the address's count, but it has its own turn in the
  // log, so both lines appear.
  EXPECT_EQ(ask(from).status, 429);
  EXPECT_EQ(ask("192.0.2.10").status, 429);
  logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(logged), 2) << logged;
}

TEST_F(AccountsTest, ExpiredCodesArePruned) {
  sendCode("ann@example.com");
  // Exactly the lifetime, so the code is expired at this very moment.
  clock.advance(15min);
  sendCode("bob@example.com");
  // The rows are asked without a time, so an empty answer means that the row was deleted, not
  // merely judged to be old. The request for Bob's code did that.
  auto gone = rows->emailCode("ann@example.com");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto kept = rows->emailCode("bob@example.com");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
}

TEST_F(AccountsTest, CodeExpiresAfterFifteenMinutesAndANewCodeReplacesTheOld) {
  std::string first = sendCode("ann@example.com");
  clock.advance(14min + 59s);
  std::string second = sendCode("ann@example.com");
  json b = signInBody(*ann, "ann@example.com");
  // Two random codes can be equal, if rarely; then the first would still be the right one and
  // there is nothing to check.
  if (first != second) {
    b["code"] = first;
    EXPECT_EQ(errorOf(post("/v1/app/email/signin", b)),
              "That code is not right. Check the e-mail and try again.");
  }
  // Still good a second before its fifteen minutes are up.
  clock.advance(14min + 59s);
  b["code"] = second;
  EXPECT_EQ(post("/v1/app/email/signin", b).status, 200);
  std::string third = sendCode("ann@example.com");
  // With the step above this fixes the border: a code works at 14 min 59 s and no longer at 15
  // min.
  clock.advance(15min);
  b["code"] = third;
  EXPECT_EQ(errorOf(post("/v1/app/email/signin", b)),
            "That code is no longer valid. Ask for a new code.");
  // An address that never asked for a code gets the same answer as one whose code ran out.
  b["code"] = "123456";
  b["email"] = "never@example.com";
  EXPECT_EQ(errorOf(post("/v1/app/email/signin", b)),
            "That code is no longer valid. Ask for a new code.");
}

TEST_F(AccountsTest, EmailSignInRefusesBadRequests) {
  struct Case {
    const char* name;
    // Laid over a body that is valid except for the missing proof, so "no proof" needs no change
    // at all.
    json change;
    int status;
    const char* error;
  };
  // The rows also show the order of the checks. In the last one no code was ever sent, yet the
  // answer is 400 about the verifier and not 401 about the code, so a malformed verifier is
  // refused before the code is looked at.
  const Case cases[] = {
      {"other app", {{"app", "other"}}, 400, "This app is not known to the account service."},
      {"bad key", {{"pub", "short"}}, 400, "The device key is not valid."},
      {"bad address", {{"email", "ann"}}, 400, "Enter a valid e-mail address."},
      {"no proof", json::object(), 400, "Send a code or a password verifier."},
      {"bad verifier", {{"verifier", "abc"}}, 400, "The password verifier is not valid."},
      {"bad new verifier",
       {{"code", "123456"}, {"new_verifier", verifier(1) + "A"}},
       400,
       "The password verifier is not valid."},
  };
  for (const auto& c : cases) {
    json b = signInBody(*ann, "ann@example.com");
    b.update(c.change);
    auto a = post("/v1/app/email/signin", b);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(errorOf(a), c.error) << c.name;
  }
  // "[1]" parses, but a body has to be an object, and anything else gets this same answer.
  auto notJson = accounts->http(HttpRequest{"POST", "/v1/app/email/signin", "[1]", ""});
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(errorOf(notJson), "The request is not valid JSON.");
}

TEST_F(AccountsTest, ProviderSignInLinksTheSubjectAndRecordsTheAppleCode) {
  json b = tokenBody(*ann, mintFor(*ann));
  b["apple_code"] = "c0de";
  b["apple_redirect"] = "browser";
  auto first = post("/v1/app/signin", b);
  ASSERT_EQ(first.status, 200) << first.body;
  std::string account = bodyOf(first).value("account", "");
  expectToken(first, account, *ann);
  EXPECT_EQ(bodyOf(first).value("device", ""), ann->id);

  // Another key with the same subject lands in the same account. The token is minted anew because
  // its nonce has to fit the second key.
  auto second = post("/v1/app/signin", tokenBody(*bob, mintFor(*bob)));
  expectToken(second, account, *bob);
  // The same e-mail address under another subject makes a separate account.
  auto other = post("/v1/app/signin", tokenBody(*bob, mintFor(*bob, "user-2")));
  ASSERT_EQ(other.status, 200);
  EXPECT_NE(bodyOf(other).value("account", ""), account);

  auto records = rows->signIns();
  ASSERT_TRUE(records);
  // One record for each successful sign-in, in order, even where account or key repeat.
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].account, account);
  EXPECT_EQ((*records)[0].dev, devOf(*ann));
  EXPECT_EQ((*records)[0].method, "oidc");
  EXPECT_EQ((*records)[0].appleCode, "c0de");
  EXPECT_EQ((*records)[0].appleRedirect, "browser");
  // A sign-in that sent no such code is recorded with an empty one.
  EXPECT_EQ((*records)[1].appleCode, "");
}

TEST_F(AccountsTest, ProviderSignInChecksTheToken) {
  std::string nonce = DeviceNonce(ann->pub);
  // Token times are in seconds, the clock's are in milliseconds.
  int64_t now = clock.wallMillis() / 1000;
  std::string good = mintFor(*ann);
  std::string tampered = good;
  // Changes one character a little way into the payload, the part after the first dot. The
  // signature covers the payload, so the token either no longer decodes or no longer matches.
  tampered[tampered.find('.') + 5] ^= 1;
  std::array<uint8_t, 32> otherSeed{};
  otherSeed.fill(9);
  // Every claim is right and only the signing key is foreign, so the refusal can come from nothing
  // but the signature.
  std::string otherKey =
      mintIdToken(idTokenKeyFromSeed(otherSeed), json{{"iss", provider->issuer()},
                                                      {"aud", kClient},
                                                      {"sub", "user-1"},
                                                      {"nonce", nonce},
                                                      {"exp", now + 600}});
  auto minted = [&](IdTokenClaims c) { return provider->mint(c); };
  struct Case {
    const char* name;
    std::string token;
    int status;
    const char* error;
  };
  // Most rows are correctly signed and wrong in a single claim, so each sentence belongs to one
  // check. "expired" has the present second as its expiry, which shows that a token is dead at
  // that second and not one later. "short nonce" sends the 22 characters that serve as "dev"
  // elsewhere and shows that the whole nonce is compared.
  const Case cases[] = {
      {"missing", "", 400, "The sign-in token is missing."},
      {"not a token", "abc", 401, "The sign-in token is not valid."},
      {"tampered", tampered, 401, "The sign-in token is not valid."},
      {"other key", otherKey, 401, "The sign-in token is not valid."},
      {"other issuer", minted({"https://elsewhere", kClient, "user-1", "", "", nonce, 0}), 401,
       "The sign-in token is from another provider."},
      {"other app", minted({"", "other-client", "user-1", "", "", nonce, 0}), 401,
       "The sign-in token is for another app."},
      {"expired", minted({"", kClient, "user-1", "", "", nonce, now}), 401,
       "The sign-in token has expired. Sign in again."},
      {"other device", minted({"", kClient, "user-1", "", "", DeviceNonce(bob->pub), 0}), 401,
       "The sign-in token was made for another device."},
      {"short nonce", minted({"", kClient, "user-1", "", "", nonce.substr(0, 22), 0}), 401,
       "The sign-in token was made for another device."},
      {"no subject", minted({"", kClient, "", "", "", nonce, 0}), 401,
       "The sign-in token is not valid."},
  };
  for (const auto& c : cases) {
    auto a = post("/v1/app/signin", tokenBody(*ann, c.token));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(errorOf(a), c.error) << c.name;
  }
  // Refused tokens leave no record of a sign-in.
  auto records = rows->signIns();
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());

  // The audience of an ID token may be a list; it is enough that the app's client is in it.
  auto arrayAud = mintIdToken(provider->key(), json{{"iss", provider->issuer()},
                                                    {"aud", json::array({"x", kClient})},
                                                    {"sub", "user-1"},
                                                    {"nonce", nonce},
                                                    {"exp", now + 60}});
  EXPECT_EQ(post("/v1/app/signin", tokenBody(*ann, arrayAud)).status, 200);
}

TEST_F(AccountsTest, ChallengeAndSignatureGiveAFreshToken) {
  auto in = codeSignIn(*ann, "ann@example.com");
  std::string account = bodyOf(in).value("account", "");
  auto c = post("/v1/app/token/challenge", {{"dev", devOf(*ann)}});
  ASSERT_EQ(c.status, 200) << c.body;
  std::string challenge = bodyOf(c).value("challenge", "");
  // 32 bytes in base64url without padding.
  EXPECT_EQ(challenge.size(), 43u);
  auto t = post("/v1/app/token", {{"dev", devOf(*ann)},
                                  {"challenge", challenge},
                                  {"sig", sign(*ann, "varnel-renew|" + challenge)}});
  expectToken(t, account, *ann);
  // Single use.
  auto again = post("/v1/app/token", {{"dev", devOf(*ann)},
                                      {"challenge", challenge},
                                      {"sig", sign(*ann, "varnel-renew|" + challenge)}});
  // The signature is as good as before; the challenge was used up by the first request.
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(errorOf(again), "The challenge is not valid. Ask for a new one.");
}

TEST_F(AccountsTest, TokenRequestRefusesBadChallengesAndSignatures) {
  codeSignIn(*ann, "ann@example.com");
  // The second device signs in so that it can get challenges and make signatures of its own.
  codeSignIn(*bob, "bob@example.com");
  auto challengeFor = [&](const Identity& who) {
    return bodyOf(post("/v1/app/token/challenge", {{"dev", devOf(who)}})).value("challenge", "");
  };
  std::string c = challengeFor(*ann);
  // A wrong signature uses the challenge up too.
  auto badSig =
      post("/v1/app/token",
           {{"dev", devOf(*ann)}, {"challenge", c}, {"sig", sign(*bob, "varnel-renew|" + c)}});
  EXPECT_EQ(badSig.status, 401);
  EXPECT_EQ(errorOf(badSig), "The signature is not valid.");
  auto after =
      post("/v1/app/token",
           {{"dev", devOf(*ann)}, {"challenge", c}, {"sig", sign(*ann, "varnel-renew|" + c)}});
  EXPECT_EQ(errorOf(after), "The challenge is not valid. Ask for a new one.");

  // Right key, right challenge, but signed without the prefix. The prefix keeps a signature made
  // for another purpose from passing as a renewal.
  std::string notPrefixed = challengeFor(*ann);
  EXPECT_EQ(errorOf(post("/v1/app/token", {{"dev", devOf(*ann)},
                                           {"challenge", notPrefixed},
                                           {"sig", sign(*ann, notPrefixed)}})),
            "The signature is not valid.");

  // A challenge belongs to the device that asked for it. Ann's own valid signature over Bob's
  // challenge does not help.
  std::string bobs = challengeFor(*bob);
  EXPECT_EQ(errorOf(post("/v1/app/token", {{"dev", devOf(*ann)},
                                           {"challenge", bobs},
                                           {"sig", sign(*ann, "varnel-renew|" + bobs)}})),
            "The challenge is not valid. Ask for a new one.");

  std::string late = challengeFor(*ann);
  // Exactly the challenge's lifetime, which is already too late; the 59 seconds further down are
  // still in time.
  clock.advance(60s);
  EXPECT_EQ(errorOf(post("/v1/app/token", {{"dev", devOf(*ann)},
                                           {"challenge", late},
                                           {"sig", sign(*ann, "varnel-renew|" + late)}})),
            "The challenge is not valid. Ask for a new one.");
  std::string inTime = challengeFor(*ann);
  clock.advance(59s);
  EXPECT_EQ(post("/v1/app/token", {{"dev", devOf(*ann)},
                                   {"challenge", inTime},
                                   {"sig", sign(*ann, "varnel-renew|" + inTime)}})
                .status,
            200);

  // The device is looked up first, so the senseless challenge and signature play no part in the
  // answer.
  for (const char* path : {"/v1/app/token/challenge", "/v1/app/token"}) {
    auto unknown = post(path, {{"dev", devOf(*identity(7))}, {"challenge", "x"}, {"sig", "y"}});
    EXPECT_EQ(unknown.status, 404) << path;
    EXPECT_EQ(errorOf(unknown), "This computer is not signed in to an account.") << path;
  }
}

TEST_F(AccountsTest, SignedOutDeviceGetsSignedOutUntilItSignsInAgain) {
  auto in = codeSignIn(*ann, "ann@example.com");
  auto other = codeSignIn(*bob, "ann@example.com");
  std::string token = bodyOf(in).value("token", "");
  // Taken while the device is still signed in, so that the loop below can show that a challenge
  // from before the sign-out, correctly signed, gives no token after it.
  auto c = post("/v1/app/token/challenge", {{"dev", devOf(*ann)}});
  std::string pending = bodyOf(c).value("challenge", "");

  auto out = del("/v1/app/device", token);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, "{}");
  for (const char* path : {"/v1/app/token/challenge", "/v1/app/token"}) {
    auto a = post(path, {{"dev", devOf(*ann)},
                         {"challenge", pending},
                         {"sig", sign(*ann, "varnel-renew|" + pending)}});
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body, R"({"error":"signed out"})") << path;
  }
  // Its tokens are gone; the other device of the account is untouched.
  EXPECT_FALSE(store->findToken(token, clock.wallMillis()));
  // The first sign-out removed the token, so the same request now fails for lack of a valid one.
  EXPECT_EQ(del("/v1/app/device", token).status, 401);
  EXPECT_TRUE(store->findToken(bodyOf(other).value("token", ""), clock.wallMillis()));
  EXPECT_EQ(renew(*bob).status, 200);

  // A new sign-in lifts the signed-out state of the key, and renewals work again.
  ASSERT_EQ(codeSignIn(*ann, "ann@example.com").status, 200);
  EXPECT_EQ(renew(*ann).status, 200);
}

// Someone with an account of their own who knows a device's public key (its listener shows it)
// signs that key in and then out: the device's renewals keep answering for its own account.
TEST_F(AccountsTest, ASignInWithSomeoneElsesKeyNeitherMovesNorSignsItOut) {
  auto in = codeSignIn(*ann, "ann@example.com");
  std::string account = bodyOf(in).value("account", "");
  std::string annToken = bodyOf(in).value("token", "");

  // By e-mail code and by a provider's token made for the key's nonce, from the stranger's
  // own accounts.
  auto byCode = codeSignIn(*ann, "mallory@example.com");
  ASSERT_EQ(byCode.status, 200) << byCode.body;
  // The nonce is computed from the public key alone, so making such a token needs nothing secret
  // of the device.
  auto byProvider = post("/v1/app/signin", tokenBody(*ann, mintFor(*ann, "mallory")));
  ASSERT_EQ(byProvider.status, 200) << byProvider.body;
  // Renewals are checked twice for each of the stranger's accounts: after the sign-in, which must
  // not move them, and after the sign-out, which must not end them.
  for (const HttpAnswer* theirs : {&byCode, &byProvider}) {
    EXPECT_NE(bodyOf(*theirs).value("account", ""), account);
    auto renewed = renew(*ann);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(bodyOf(renewed).value("account", ""), account);
    expectToken(renewed, account, *ann);
    // Succeeds, but concerns only the record of this key in the stranger's account.
    auto out = del("/v1/app/device", bodyOf(*theirs).value("token", ""));
    EXPECT_EQ(out.status, 200) << out.body;
    renewed = renew(*ann);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(bodyOf(renewed).value("account", ""), account);
  }
  // Signing the key out of another account has not removed the token it holds for its own.
  EXPECT_TRUE(store->findToken(annToken, clock.wallMillis()));
}

TEST_F(AccountsTest, TheKeysHolderMovesItToAnotherAccount) {
  auto first = codeSignIn(*ann, "ann@example.com");
  std::string a = bodyOf(first).value("account", "");
  auto second = codeSignIn(*ann, "ann.work@example.com");
  std::string b = bodyOf(second).value("account", "");
  ASSERT_NE(a, b);
  expectToken(second, b, *ann);  // the sign-in's own token is for the new account
  // A sign-in names a public key without proving that the sender holds it, so renewals stay with
  // the first account until keyProven is called.
  EXPECT_EQ(bodyOf(renew(*ann)).value("account", ""), a);

  // Proven over the WebSocket: the renewals follow, and the old account's sign-out is no
  // longer about them.
  accounts->keyProven(b, PubText(ann->pub));
  EXPECT_EQ(bodyOf(renew(*ann)).value("account", ""), b);
  EXPECT_EQ(del("/v1/app/device", bodyOf(first).value("token", "")).status, 200);
  // The old account's record is now signed out, which no longer affects the renewals.
  EXPECT_EQ(bodyOf(renew(*ann)).value("account", ""), b);
  // A record signed out is not moved to by a proof.
  accounts->keyProven(a, PubText(ann->pub));
  EXPECT_EQ(bodyOf(renew(*ann)).value("account", ""), b);
  // Nor is an account the key never signed in to.
  accounts->keyProven("nosuchaccount", PubText(ann->pub));
  EXPECT_EQ(bodyOf(renew(*ann)).value("account", ""), b);
}

TEST_F(AccountsTest, AKeySignedOutOrWithoutAccountSignsInToAnotherAtOnce) {
  auto first = codeSignIn(*ann, "ann@example.com");
  // A signed-out record has no hold on the key, so the next sign-in takes over the renewals
  // without any proof, unlike in the test above.
  ASSERT_EQ(del("/v1/app/device", bodyOf(first).value("token", "")).status, 200);
  auto second = codeSignIn(*ann, "ann.work@example.com");
  EXPECT_EQ(bodyOf(renew(*ann)).value("account", ""), bodyOf(second).value("account", ""));

  auto bobs = codeSignIn(*bob, "bob@example.com");
  // Deletes the account in the Store alone, without telling Accounts. The key then counts as
  // having no account and follows the next sign-in.
  ASSERT_TRUE(store->deleteAccount(bodyOf(bobs).value("account", "")));
  auto again = codeSignIn(*bob, "bob.new@example.com");
  EXPECT_EQ(bodyOf(renew(*bob)).value("account", ""), bodyOf(again).value("account", ""));
}

TEST_F(AccountsTest, BearerTokenIsRequired) {
  codeSignIn(*ann, "ann@example.com");
  for (const char* path : {"/v1/app/device", "/v1/app/me"}) {
    // The empty string stands for a request without the header, see del().
    for (std::string token : {"", "garbage"}) {
      auto a = del(path, token);
      EXPECT_EQ(a.status, 401) << path << token;
      EXPECT_EQ(errorOf(a), "The account token is not valid. Sign in again.");
    }
    // Another scheme than Bearer is refused in the same way.
    HttpRequest basic{"DELETE", path, "", ""};
    basic.authorization = "Basic abc";
    EXPECT_EQ(accounts->http(basic).status, 401);
  }
  // Expired after an hour.
  std::string token = bodyOf(codeSignIn(*ann, "ann@example.com")).value("token", "");
  // Exactly the token's lifetime, so the token is no longer valid.
  clock.advance(1h);
  EXPECT_EQ(del("/v1/app/device", token).status, 401);
}

TEST_F(AccountsTest, DeletingTheAccountClosesEveryWayIn) {
  auto in = codeSignIn(*ann, "ann@example.com", 5);
  // A second device in the same account, to show that a deletion asked for by one device reaches
  // the others.
  auto other = codeSignIn(*bob, "ann@example.com");
  std::string account = bodyOf(in).value("account", "");
  auto gone = del("/v1/app/me", bodyOf(in).value("token", ""));
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, "{}");

  // renew() stops at the refused challenge, so this is the body of the first step.
  EXPECT_EQ(renew(*ann).body, R"({"error":"signed out"})");
  EXPECT_EQ(renew(*bob).body, R"({"error":"signed out"})");
  EXPECT_FALSE(store->findToken(bodyOf(other).value("token", ""), clock.wallMillis()));
  EXPECT_EQ(errorOf(passwordSignIn(*ann, "ann@example.com", 5)),
            "The e-mail address or password is not right.");
  // The coordination record waits for the device's "delete_account" request.
  auto exists = store->accountExists(account);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);

  // The address is free again and gets a new account; it is not led back to the deleted one.
  auto fresh = codeSignIn(*ann, "ann@example.com");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_NE(bodyOf(fresh).value("account", ""), account);
}

TEST_F(AccountsTest, AccountDeletedByTheCoordinationSideAnswersSignedOut) {
  auto in = codeSignIn(*ann, "ann@example.com");
  // The deletion bypasses Accounts, which has to notice at the next renewal that the account is
  // gone.
  ASSERT_TRUE(store->deleteAccount(bodyOf(in).value("account", "")));
  EXPECT_EQ(renew(*ann).body, R"({"error":"signed out"})");
}

TEST_F(AccountsTest, RelayPageSendsTheBrowserToTheLoopbackPortOnly) {
  auto relay = [&](const std::string& form) {
    return accounts->http(HttpRequest{"POST", "/v1/app/apple/return", form, ""});
  };
  // The digits before the first dot of "state" are the port, here 4321. Values are passed on as
  // they were encoded, "c%2Fd" included, "user" is dropped, and the order of the result does not
  // follow the order of the form.
  auto a = relay("state=4321.abc&id_token=h.p.s&code=c%2Fd&user=%7B%7D");
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.location, "http://127.0.0.1:4321/?code=c%2Fd&id_token=h.p.s&state=4321.abc");
  auto refused = relay("state=1.x&error=user_cancelled_authorize&error_description=The+user+left");
  EXPECT_EQ(refused.location,
            "http://127.0.0.1:1/?error=user_cancelled_authorize&error_description=The+user+left"
            "&state=1.x");
  // The highest port there is, and a form with nothing but the state.
  EXPECT_EQ(relay("state=65535.x").location, "http://127.0.0.1:65535/?state=65535.x");

  // Ports run from 1 to 65535, so 0 and 65536 are just outside, and 99999999999 does not even fit
  // 32 bits. The signs and the leading space are forms that a lenient number parser such as strtol
  // would accept. The last entry tries to name a host.
  for (std::string state : {"", "4321", "abc.def", "0.x", "65536.x", "99999999999.x", "-1.x",
                            "+1.x", " 1.x", "1a.x", ".x", "evil.com:80.x"}) {
    auto bad = relay("state=" + state + "&id_token=t");
    EXPECT_EQ(bad.status, 400) << state;
    EXPECT_EQ(bad.body, "The sign-in answer does not name a Quillmere window.\n") << state;
    // A refusal carries no address at all, so the browser is sent nowhere.
    EXPECT_EQ(bad.location, "") << state;
  }
  // The page takes a posted form only; a valid state in the query does not change that.
  EXPECT_EQ(accounts->http(HttpRequest{"GET", "/v1/app/apple/return?state=1.x", "", ""}).status,
            405);
}

TEST_F(AccountsTest, WrongMethodsAndPaths) {
  // A known path with the wrong method names the right one, whereas an unknown path under the same
  // prefix gets a 404.
  EXPECT_EQ(errorOf(accounts->http(HttpRequest{"GET", "/v1/app/signin", "", ""})),
            "Use POST for this address.");
  EXPECT_EQ(errorOf(accounts->http(HttpRequest{"POST", "/v1/app/me", "", ""})),
            "Use DELETE for this address.");
  auto none = accounts->http(HttpRequest{"POST", "/v1/app/nothing", "{}", ""});
  EXPECT_EQ(none.status, 404);
}

TEST_F(AccountsTest, RestartKeepsAccountsCodesAndDevices) {
  auto in = codeSignIn(*ann, "ann@example.com", 5);
  std::string account = bodyOf(in).value("account", "");
  // Left pending across the restart and used after it.
  std::string code = sendCode("bob@example.com");
  std::string seedKid = provider->key().kid;
  open();
  // With a new key the ID tokens signed before the restart would no longer verify.
  EXPECT_EQ(provider->key().kid, seedKid);
  expectToken(passwordSignIn(*ann, "ann@example.com", 5), account, *ann);
  EXPECT_EQ(renew(*ann).status, 200);
  json b = signInBody(*bob, "bob@example.com");
  b["code"] = code;
  EXPECT_EQ(post("/v1/app/email/signin", b).status, 200);
}

}  // namespace
}  // namespace qmr::svc
