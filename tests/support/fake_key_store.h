// fake_key_store.h: a KeyStore for tests that answers with chosen status codes and keeps its
// items in memory, so every branch of the key store (added, refused, missing, too large) can be
// reached on any machine. Header-only: include it from test binaries that link core/account.
// One test thread uses it at a time.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/account/key_store.h"

namespace qmr {

class FakeKeyStore final : public KeyStore {
 public:
  int32_t addStatus = 0;             // what add() answers; items are kept only on 0
  std::optional<int32_t> getStatus;  // when set, what get() answers instead of looking up
  std::map<std::string, std::vector<uint8_t>> items;  // account -> secret
  int adds = 0;
  int getCalls = 0;
  size_t lastGetCapacity = 0;

  int32_t add(const std::string& account, std::span<const uint8_t> secret) override {
    adds++;
    if (addStatus == 0) items[account] = std::vector<uint8_t>(secret.begin(), secret.end());
    return addStatus;
  }

  int32_t get(const std::string& account, std::span<uint8_t> buf, size_t& len) override {
    getCalls++;
    lastGetCapacity = buf.size();
    if (getStatus) return *getStatus;
    auto it = items.find(account);
    if (it == items.end()) return -25300;  // item not found
    if (it->second.size() > buf.size()) return -50;
    std::copy(it->second.begin(), it->second.end(), buf.begin());
    len = it->second.size();
    return 0;
  }
};

}  // namespace qmr
