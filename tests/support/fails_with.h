// fails_with.h: a matcher for a failed Result that checks its Code and its whole text at once,
// so a test of what a caller reads also checks what the caller is told to do about it.
//
//   EXPECT_THAT(fs->applyDir("", d), FailsWith(Code::Invalid, "bad path"));
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace qmr::testing {

// The enumerator's name, for failure messages.
inline std::string_view codeName(Code c) {
  switch (c) {
    case Code::Invalid:
      return "Invalid";
    case Code::NotFound:
      return "NotFound";
    case Code::Unavailable:
      return "Unavailable";
    case Code::Cancelled:
      return "Cancelled";
    case Code::Timeout:
      return "Timeout";
    case Code::Io:
      return "Io";
    case Code::Protocol:
      return "Protocol";
    case Code::Internal:
      return "Internal";
  }
  return "?";
}

// Matches a Result (of any value type) that failed with `code` and whose text() is `text`.
MATCHER_P2(FailsWith, code, text,
           std::string(negation ? "is not" : "is") + " a failure " + std::string(codeName(code)) +
               " \"" + std::string(text) + "\"") {
  if (arg) {
    *result_listener << "which succeeded";
    return false;
  }
  const Error& e = arg.error();
  *result_listener << "which failed " << codeName(e.code) << " \"" << e.text() << "\"";
  return e.code == code && e.text() == std::string_view(text);
}

}  // namespace qmr::testing
