// token_display.h: the account's display name taken from an OpenID Connect ID token. The
// signature is not checked here: the account service checks the token; this is only a label.
// Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qmr {

// The token's "email" claim, else its "preferred_username" claim; "" unless the token has
// exactly three "."-separated parts whose middle one is unpadded base64url of a JSON object.
std::string tokenDisplay(std::string_view idToken);

}  // namespace qmr
