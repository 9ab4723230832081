/*
 * Posts a device's join fields to the service and turns the answer into a RegisterResult.
 * joinRequest does the exchange and hands the body of a 200 answer to decodeRegisterResult; other
 * outcomes become errors whose code separates what may pass with time (Unavailable) from what will
 * not (Invalid).
 */
#include "core/bridge/join_request.h"

#include "core/account/http_client.h"
#include "core/base/json.h"
#include "core/net/service_address.h"

namespace qmr {
namespace {

constexpr size_t kMaxJoinAnswer = 1 << 20;

// A string member: absent or null reads as "", any other type is an error.
Result<std::string> stringMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(Code::Invalid, std::string(key) + ": not a string");
  return it->get<std::string>();
}

// Server errors and 429 (too many requests) may pass: 503 becomes Unavailable, 404 Invalid.
bool retryable(long status) { return status >= 500 || status == 429; }

}  // namespace

const Error errJoinUnreachable = sentinel(
    Code::Unavailable, "Could not reach the Quillmere service. Check the internet connection.");

// Wrong types are errors, but only the account is required: "{}" fails with Code::Protocol, while
// an absent device reads as "" and absent devices as an empty list.
Result<RegisterResult> decodeRegisterResult(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return fail(Code::Invalid, "not an object");
  RegisterResult r;
  auto account = stringMember(*parsed, "account");
  if (!account) return account.error();
  auto device = stringMember(*parsed, "device");
  if (!device) return device.error();
  r.Account = std::move(*account);
  r.Device = std::move(*device);
  if (auto it = parsed->find("devices"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return fail(Code::Invalid, "devices: not a list");
    for (const auto& d : *it) {
      auto dev = decodeDevice(d);
      if (!dev) return dev.error();
      r.Devices.push_back(std::move(*dev));
    }
  }
  if (r.Account.empty()) return fail(Code::Protocol, "the service sent no account");
  return r;
}

Result<RegisterResult> joinRequest(const std::shared_ptr<Context>& ctx,
                                   const std::string& serviceAddress, const JoinFields& fields) {
  ordered_json body = ordered_json::object();
  body["name"] = fields.name;
  body["platform"] = fields.platform;
  body["pub"] = fields.pub;
  body["token"] = fields.token;

  HttpRequest request;
  request.method = "POST";
  request.url = serviceBase(serviceAddress) + "/v1/join";
  request.headers.push_back("Content-Type: application/json");
  request.body = dumpJson(body);

  auto response = httpExchange(ctx, request, kMaxJoinAnswer);
  if (!response) {
    if (response.error().code == Code::Invalid) return response.error();
    // A copy, so a cancelled request can change the code and keep the text.
    Error e = errJoinUnreachable;
    if (response.error().is(errCanceled)) e.code = Code::Cancelled;
    return e;
  }
  if (response->status != 200) {
    // A body that is not a JSON object, such as a proxy's HTML page, yields "" here and falls back
    // to the status text.
    std::string text = parseStringMap(response->body)["error"];
    if (text.empty()) text = httpStatusText(response->status);
    return fail(retryable(response->status) ? Code::Unavailable : Code::Invalid, std::move(text));
  }
  return decodeRegisterResult(response->body);
}

}  // namespace qmr
