// account_rules.h: the decisions of the Account page as pure functions of their inputs: the
// provider's name after "Signed in with ", the avatar's initials, when the computer's name can
// be saved (the name then sent is the field trimmed, trim_blanks.h). Any thread.
#pragma once

#include <QString>
#include <optional>

namespace qmr::app::AccountRules {

// The provider's display text: "google" "Google", "apple" "Apple", "microsoft" "Microsoft",
// "email" "email"; any other identifier, or none, "email" while a capture tool runs
// (`capturing`: a demo recording or the screenshot tool) and "a test account" otherwise.
// Exact and case-sensitive: "Google" is not "google".
QString providerName(const std::optional<QString>& provider, bool capturing);

// The avatar's letters for the account's display text: its pieces split at " ", "@" and ".",
// the first user-perceived character of each of the first two, upper-cased with the full
// mapping ("ß" gives "SS"), joined; then only the first character when `name` holds "@", else
// the first two. "?" when nothing is left.
QString initials(const QString& name);

// Save can be pressed: the trimmed field (trim_blanks.h) is not empty and differs from
// `savedName` (compared as it is, untrimmed). Nothing else counts: length, a save in flight.
bool canSave(const QString& name, const QString& savedName);

}  // namespace qmr::app::AccountRules
