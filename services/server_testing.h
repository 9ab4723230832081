// server_testing.h: qmr-service's test API: accounts, devices and tokens made without the
// account side (which makes them in real use), waits on what the hub sees, raw sends to a
// session, the fault knobs (faults.h, account_api.h) and the test OIDC provider's settings.
// Only tests call these; the program never does. Like Server's own calls, each is safe from any
// thread but the loop's and blocks until the loop has carried it out; none may run at the same
// time as Server::stop(). On a stopped server those that answer fail with Unavailable "the
// service is stopped", and the setters do nothing.
// They live in the testing library (qmr_service_testing), which the program never links; they
// reach the server's loop through ServerTesting, the one way in that Server grants.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "services/account_api.h"
#include "services/device_list.h"
#include "services/faults.h"
#include "services/server.h"

namespace qmr::svc {

class AccountStore;
class OidcProvider;

// The test API's way into a running Server (a friend of it). Same threads and stopped-server
// rules as the calls below.
struct ServerTesting {
  // What the loop thread owns and the test API reaches; touched only inside onLoop's `fn`.
  struct Parts {
    Hub& hub;
    OidcProvider& oidc;
    AccountStore& accountRows;
    std::vector<HttpFault>& httpFaults;
  };
  // Runs `fn` on the loop thread and returns once it has run (rethrowing what it threw);
  // false, with `fn` not run, on a stopped server.
  static bool onLoop(Server& server, const std::function<void(Parts&)>& fn);

  enum class Wait { Done, Stopped, TimedOut };
  // Blocks until `done`, run on the loop thread, holds: asked at once and again after each
  // change the hub reports, until `timeout` has passed on the real clock.
  static Wait awaitOnLoop(Server& server, const std::function<bool(Parts&)>& done,
                          std::chrono::milliseconds timeout);
};

Result<std::string> createAccountForTest(Server& server, const std::string& id = "");
Result<std::string> issueTokenForTest(Server& server, const std::string& account,
                                      const std::string& pub);
Result<DeviceRecord> addDeviceForTest(Server& server, const std::string& account,
                                      const std::string& pub, const std::string& name,
                                      const std::string& platform = "");
Result<> removeDeviceForTest(Server& server, const std::string& account, const std::string& device);
Result<> deleteAccountForTest(Server& server, const std::string& account);
Result<std::vector<DeviceRecord>> devicesForTest(Server& server, const std::string& account);
// Blocks until the device's online state is `online` (Timeout "i/o timeout" otherwise).
Result<> waitOnlineForTest(Server& server, const std::string& account, const std::string& device,
                           bool online, std::chrono::milliseconds timeout);
void setFaultsForTest(Server& server, Faults faults);
// Blocks until `device` has had at least `count` "token" requests accepted (the account
// token it holds, handed over on its session) in this run (Timeout "i/o timeout" otherwise).
Result<> waitTokensForTest(Server& server, const std::string& device, size_t count,
                           std::chrono::milliseconds timeout);
// Queues raw text to the device's ready sessions `count` times (floods, bogus messages).
Result<> sendForTest(Server& server, const std::string& device, const std::string& text,
                     size_t count = 1);

// The test OIDC provider and the account side: see account_api.h for the endpoints.
// Adds the client, or replaces the one with its ID. None at start.
void setOidcClientForTest(Server& server, OidcClient client);
// The user "/oidc/authorize" approves; none at start.
void setOidcUserForTest(Server& server, OidcUser user);
// Makes "/oidc/authorize" refuse with this error (empty error: approve again).
void setOidcErrorForTest(Server& server, OidcError error);
// An ID token signed with the provider's key; see IdTokenClaims for the defaults.
Result<std::string> mintIdTokenForTest(Server& server, IdTokenClaims claims);
// Replaces the canned and slowed answers (account_api.h); empty: none.
void setHttpFaultsForTest(Server& server, std::vector<HttpFault> faults);
// The pending e-mail code of the (normalised) address. NotFound "no code" when none.
Result<std::string> emailCodeForTest(Server& server, const std::string& email);
// Every successful sign-in so far, oldest first (kept in the state database).
Result<std::vector<SignInRecord>> signInsForTest(Server& server);

}  // namespace qmr::svc
