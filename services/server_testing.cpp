// qmr-service's test API (server_testing.h): each call runs its part on the server's loop
// through ServerTesting.
#include "services/server_testing.h"

#include <optional>
#include <utility>

#include "services/account_store.h"
#include "services/accounts.h"
#include "services/oidc_provider.h"

namespace qmr::svc {
namespace {

// Built once on first use and then shared. C++ makes the first run of a local static thread-safe,
// which matters because tests may call in from several threads.
const Error& errStopped() {
  static const Error e = fail(Code::Unavailable, "the service is stopped");
  return e;
}

// `fn`'s result, got on the loop thread; errStopped() on a stopped server.
template <class R, class Fn>
R answer(Server& server, Fn fn) {
  // Empty until the lambda fills it, so R needs no default constructor. onLoop returns only once
  // `fn` has run, which is why the lambda can capture this frame by reference, and why `out` holds
  // a value whenever onLoop gave true. If `fn` throws, onLoop rethrows here and neither return is
  // reached.
  std::optional<R> out;
  if (!ServerTesting::onLoop(server, [&](ServerTesting::Parts& p) { out.emplace(fn(p)); })) {
    return errStopped();
  }
  return std::move(*out);
}

// Turns the three outcomes of a wait into a Result. `done` runs on the loop thread and may be
// asked many times, so it should only read state.
Result<> await(Server& server, const std::function<bool(ServerTesting::Parts&)>& done,
               std::chrono::milliseconds timeout) {
  switch (ServerTesting::awaitOnLoop(server, done, timeout)) {
    case ServerTesting::Wait::Done:
      return {};
    case ServerTesting::Wait::Stopped:
      return errStopped();
    case ServerTesting::Wait::TimedOut:
      // Leaves the switch for the errTimeout below. With no default label, the compiler can warn
      // when a new Wait value goes unhandled.
      break;
  }
  return errTimeout;
}

}  // namespace

Result<std::string> createAccountForTest(Server& server, const std::string& id) {
  // R is spelled out because it appears only in answer's return type and can't be deduced; the
  // lambda's type is deduced.
  return answer<Result<std::string>>(server, [&](auto& p) { return p.hub.createAccount(id); });
}

Result<std::string> issueTokenForTest(Server& server, const std::string& account,
                                      const std::string& pub) {
  return answer<Result<std::string>>(server,
                                     [&](auto& p) { return p.hub.issueToken(account, pub); });
}

Result<DeviceRecord> addDeviceForTest(Server& server, const std::string& account,
                                      const std::string& pub, const std::string& name,
                                      const std::string& platform) {
  return answer<Result<DeviceRecord>>(
      server, [&](auto& p) { return p.hub.addDevice(account, pub, name, platform); });
}

Result<> removeDeviceForTest(Server& server, const std::string& account,
                             const std::string& device) {
  return answer<Result<>>(server, [&](auto& p) { return p.hub.removeDevice(account, device); });
}

Result<> deleteAccountForTest(Server& server, const std::string& account) {
  return answer<Result<>>(server, [&](auto& p) { return p.hub.deleteAccount(account); });
}

Result<std::vector<DeviceRecord>> devicesForTest(Server& server, const std::string& account) {
  return answer<Result<std::vector<DeviceRecord>>>(server,
                                                   [&](auto& p) { return p.hub.devices(account); });
}

Result<> waitOnlineForTest(Server& server, const std::string& account, const std::string& device,
                           bool online, std::chrono::milliseconds timeout) {
  // Comparing with `online` lets one call wait for either direction. With false, it ends at once
  // if the hub already has the device offline.
  return await(
      server, [&](ServerTesting::Parts& p) { return p.hub.online(account, device) == online; },
      timeout);
}

Result<> waitTokensForTest(Server& server, const std::string& device, size_t count,
                           std::chrono::milliseconds timeout) {
  // The count is a total for the run, not since this call: to wait for one more after two, pass 3.
  // `>=` still holds if several tokens are accepted between two checks, where `==` could miss its
  // moment.
  return await(
      server, [&](ServerTesting::Parts& p) { return p.hub.tokensAccepted(device) >= count; },
      timeout);
}

// `faults` is this call's own copy and `fn` runs at most once, so it can be moved into the hub on
// the loop thread. The setters below work the same way and also drop onLoop's result.
void setFaultsForTest(Server& server, Faults faults) {
  ServerTesting::onLoop(server,
                        [&](ServerTesting::Parts& p) { p.hub.setFaults(std::move(faults)); });
}

Result<> sendForTest(Server& server, const std::string& device, const std::string& text,
                     size_t count) {
  return answer<Result<>>(server, [&](auto& p) { return p.hub.sendRaw(device, text, count); });
}

void setOidcClientForTest(Server& server, OidcClient client) {
  ServerTesting::onLoop(server,
                        [&](ServerTesting::Parts& p) { p.oidc.setClient(std::move(client)); });
}

void setOidcUserForTest(Server& server, OidcUser user) {
  ServerTesting::onLoop(server, [&](ServerTesting::Parts& p) { p.oidc.setUser(std::move(user)); });
}

void setOidcErrorForTest(Server& server, OidcError error) {
  ServerTesting::onLoop(server,
                        [&](ServerTesting::Parts& p) { p.oidc.setError(std::move(error)); });
}

Result<std::string> mintIdTokenForTest(Server& server, IdTokenClaims claims) {
  return answer<Result<std::string>>(
      server, [&](auto& p) -> Result<std::string> { return p.oidc.mint(claims); });
}

void setHttpFaultsForTest(Server& server, std::vector<HttpFault> faults) {
  // Parts holds references, so this assigns to the server's own list; earlier faults are replaced,
  // not added to.
  ServerTesting::onLoop(server, [&](ServerTesting::Parts& p) { p.httpFaults = std::move(faults); });
}

Result<std::string> emailCodeForTest(Server& server, const std::string& email) {
  // The return type is written out because the returns below give an Error in some places and a
  // string in another, which deduction would reject.
  return answer<Result<std::string>>(server, [&](auto& p) -> Result<std::string> {
    auto code = p.accountRows.emailCode(normaliseEmail(email));
    // Two layers to unwrap: the outer one fails when the lookup itself failed, the inner one is
    // empty when the address has no code.
    if (!code) return code.error();
    if (!*code) return fail(Code::NotFound, "no code");
    return (*code)->code;
  });
}

Result<std::vector<SignInRecord>> signInsForTest(Server& server) {
  return answer<Result<std::vector<SignInRecord>>>(
      server, [&](auto& p) { return p.accountRows.signIns(); });
}

}  // namespace qmr::svc
