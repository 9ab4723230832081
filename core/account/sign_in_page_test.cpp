/*
 * Checks the page builder, first byte for byte and then with markup characters in both arguments.
 */
#include "core/account/sign_in_page.h"

#include <gtest/gtest.h>

namespace qmr {
namespace {

TEST(SignInPage, ExactBytes) {
  // The title appears twice, and there is no newline after the last line.
  EXPECT_EQ(signInPage("Signed in", "You can close this tab and go back to Quillmere."),
            "<!doctype html><meta charset=\"utf-8\"><meta name=\"color-scheme\" "
            "content=\"light dark\"><title>Signed in</title>\n"
            "<body style=\"font:16px/1.5 'Segoe UI Variable','Segoe UI',system-ui,sans-serif;"
            "display:grid;place-items:center;min-height:90vh;margin:0\">\n"
            "<div style=\"max-width:28rem;text-align:center\"><h1 style=\"font-weight:600;"
            "font-size:1.6rem\">Signed in</h1><p>You can close this tab and go back to "
            "Quillmere.</p></div>");
}

TEST(SignInPage, TitleAndMessageAreEscaped) {
  // A provider's error text comes from the browser's address bar: it must not become markup.
  std::string page = signInPage("A&B", "<script>alert('x')</script> \"q\"");
  // The title is looked for in both places, since escaping only one of them would still leave a
  // way in for markup.
  EXPECT_NE(page.find("<title>A&amp;B</title>"), std::string::npos);
  EXPECT_NE(page.find(">A&amp;B</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &#34;q&#34;</p>"),
            std::string::npos);
  // The search above is satisfied by one escaped copy; this one also rules out a raw copy
  // elsewhere.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace qmr
