// try_limits.h: the rule that bounds guesses and requests at qmr-service's account side: per
// subject (an e-mail address, an account, a source network), at most `perTenMinutes` counted
// tries in any ten minutes and `perDay` in any 24 hours. The tries themselves are stored
// (AccountStore), so a restart gives none back. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qmr::svc {

inline constexpr int64_t kTenMinutesMs = 10 * 60 * 1000;
inline constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;

// A count below 1 sets no bound for its window.
struct TryLimit {
  int perTenMinutes = 0;
  int perDay = 0;
};

// What a stored try counts against.
enum class TryKind {
  WrongCode,      // subject: the e-mail address
  WrongPassword,  // subject: the account
  WrongFrom,      // subject: the source network; wrong codes and passwords alike
  CodeAsked,      // subject: the e-mail address
  CodeAskedFrom,  // subject: the source network
};

// The wall time (ms) from which a subject may try again, given the times of its tries of the
// last 24 hours, newest first; 0 when it may try at `now`.
int64_t freeAt(std::span<const int64_t> newestFirst, int64_t now, TryLimit limit);

// How long `ms` is, rounded up, for a refusal: "1 minute", "9 minutes", "1 hour", "23 hours".
std::string waitText(int64_t ms);

}  // namespace qmr::svc
