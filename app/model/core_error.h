// core_error.h: how a call into the core fails on the app's side. A CoreError's message is the
// whole of what the user is shown: the core's own sentence ("Use a name of 1 to 64
// characters."), one of CoreClient's fixed texts, or the JSON decoder's wording when a reply
// did not decode (kind Decode: the reply is unusable, and the snapshot on screen stays).
#pragma once

#include <QString>
#include <expected>
#include <utility>

namespace qmr::app {

struct CoreError {
  enum class Kind { Core, Decode };
  Kind kind = Kind::Core;
  QString message;

  bool operator==(const CoreError&) const = default;
};

inline CoreError coreError(QString message) { return {CoreError::Kind::Core, std::move(message)}; }
inline CoreError decodeError(QString message) {
  return {CoreError::Kind::Decode, std::move(message)};
}

// [[nodiscard]] because g++ does not warn about a dropped std::expected.
template <class T = void>
class [[nodiscard]] CoreResult : public std::expected<T, CoreError> {
 public:
  using std::expected<T, CoreError>::expected;
};

inline std::unexpected<CoreError> failed(CoreError e) { return std::unexpected(std::move(e)); }

}  // namespace qmr::app
