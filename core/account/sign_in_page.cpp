/*
 * Builds the result page from fixed markup and a title and message that go through htmlEscape
 * first, so a provider's text is shown and not interpreted.
 */
#include "core/account/sign_in_page.h"

namespace qmr {

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each input byte is handled once, so an ampersand just written is not escaped again. UTF-8 text
  // passes unchanged because its multi-byte characters contain no ASCII bytes.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string signInPage(std::string_view title, std::string_view message) {
  const std::string t = htmlEscape(title);
  std::string page =
      "<!doctype html><meta charset=\"utf-8\"><meta name=\"color-scheme\" content=\"light dark\">"
      "<title>" +
      t + "</title>\n";
  page +=
      "<body style=\"font:16px/1.5 'Segoe UI Variable','Segoe UI',system-ui,sans-serif;"
      "display:grid;place-items:center;min-height:90vh;margin:0\">\n";
  page +=
      "<div style=\"max-width:28rem;text-align:center\"><h1 style=\"font-weight:600;"
      "font-size:1.6rem\">" +
      t + "</h1><p>" + htmlEscape(message) + "</p></div>";
  return page;
}

}  // namespace qmr
