// fake_resolver.h: a Resolver whose answers the test sets, for the code that looks up STUN
// servers and the NAT64 name without touching the system's DNS. Header-only (it needs
// core/net's interface, which the support library does not link). Any thread.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/net/resolver.h"

namespace qmr {

class FakeResolver : public Resolver {
 public:
  // What a look-up of `host` in the family `v6` answers. Unset names fail with NotFound
  // "lookup <host>: no such host".
  void set(const std::string& host, bool v6, Result<std::vector<IP>> answer) {
    std::lock_guard l(mu);
    answers.insert_or_assign({host, v6}, std::move(answer));
  }
  // From now on look-ups of `host` wait until `stop` is done or the limit passes, like a
  // resolver that never answers.
  void hang(const std::string& host) {
    std::lock_guard l(mu);
    hanging.push_back(host);
  }
  // Every look-up so far, as "A host" or "AAAA host", in order.
  std::vector<std::string> asked() const {
    std::lock_guard l(mu);
    return log;
  }

  Result<std::vector<IP>> lookup(const std::string& host, bool v6, Duration limit,
                                 const std::shared_ptr<Context>& stop) override {
    bool hangs;
    std::optional<Result<std::vector<IP>>> answer;
    {
      std::lock_guard l(mu);
      log.push_back((v6 ? "AAAA " : "A ") + host);
      hangs = std::find(hanging.begin(), hanging.end(), host) != hanging.end();
      if (auto it = answers.find({host, v6}); it != answers.end()) answer = it->second;
    }
    if (hangs) {
      auto scope = Context::withTimeout(stop, limit);
      scope->wait();
      return *scope->err();
    }
    if (answer) return *answer;
    return fail(Code::NotFound, "lookup " + host + ": no such host");
  }

 private:
  mutable std::mutex mu;
  std::map<std::pair<std::string, bool>, Result<std::vector<IP>>> answers;
  std::vector<std::string> hanging;
  std::vector<std::string> log;
};

}  // namespace qmr
