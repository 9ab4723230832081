// join_request.h: registering this device with the coordination service ("/v1/join"), the
// step of a sign-in that turns an account token into the account's ID and device list.
// Stateless; runs on the caller's thread and takes no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/sync/devices.h"

namespace qmr {

// The join endpoint's answer.
struct RegisterResult {
  std::string Account;               // "account": the account ID
  std::string Device;                // "device": the ID the service registered; must be ours
  std::vector<qmr::Device> Devices;  // "devices": the account's device list
};

// What the device sends to be registered.
struct JoinFields {
  std::string name;      // the device name from the configuration
  std::string platform;  // platformName()
  std::string pub;       // the device's public key as text
  std::string token;     // the account token
};

// "Could not reach the Quillmere service. Check the internet connection." (Unavailable;
// Cancelled when the caller's context was cancelled): no answer came back.
extern const Error errJoinUnreachable;

// Decodes a 200 answer. Errors (Invalid): the JSON reader's ("invalid JSON: …"), "not an
// object", "account: not a string", "device: not a string", "devices: not a list",
// decodeDevice's "bad device record: <key>"; Protocol "the service sent no account" when the
// account ID is missing or empty (an answer that names no account must not be stored).
// null counts as absent. Never throws.
Result<RegisterResult> decodeRegisterResult(std::string_view body);

// POSTs `fields` as {"name","platform","pub","token"} to serviceBase(serviceAddress) +
// "/v1/join" with Content-Type "application/json" and no Authorization. Blocks until the
// answer or ctx's deadline or cancellation; reads at most 1 MiB of the body. Errors: a request
// that cannot be built, with the builder's text (Invalid); errJoinUnreachable; for a status
// other than 200 the body's "error" text, else the status line ("502 Bad Gateway")
// (Unavailable for 5xx and 429, Invalid otherwise); decodeRegisterResult's.
Result<RegisterResult> joinRequest(const std::shared_ptr<Context>& ctx,
                                   const std::string& serviceAddress, const JoinFields& fields);

}  // namespace qmr
