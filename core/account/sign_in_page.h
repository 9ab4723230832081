// sign_in_page.h: the small HTML page the loopback server answers a browser sign-in with, and
// the escaping it needs. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qmr {

// & < > " ' as entities (&amp; &lt; &gt; &#34; &#39;); everything else unchanged.
std::string htmlEscape(std::string_view s);

// The page body (served with status 200, Content-Type "text/html; charset=utf-8"): three lines
// joined by "\n", title and message HTML-escaped; body and document are left open on purpose.
std::string signInPage(std::string_view title, std::string_view message);

}  // namespace qmr
