// scripted_browser.h: a browser for the sign-in tests, over libcurl: it opens an address,
// follows redirects as a browser does (303, and 301/302 after a POST, go on as GET; 307/308
// keep the method), and posts a page's auto-submitting form the way the provider's form_post
// answer asks. It only ever talks to loopback addresses: a redirect anywhere else is refused
// before a byte is sent. One thread at a time per browser.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace qmr::itest {

// How "localhost" is reached (the other loopback names are literal addresses).
enum class LocalhostOver { Resolver, V6, V4 };

struct BrowserPage {
  long status = 0;
  std::string url;        // the address that answered
  std::string primaryIp;  // the peer address it was reached over ("::1", "127.0.0.1")
  std::string contentType;
  std::string body;
  std::string location;  // where a 3xx answer points, absolute
};

// A form a page asks the browser to submit: `action` and its fields (entities decoded).
struct PageForm {
  std::string action;
  std::map<std::string, std::string> fields;
};

// The form of a form_post page ("<form method="post" action=…>" and its hidden inputs, one
// per line), or none when the page holds no such form.
std::optional<PageForm> findForm(const std::string& html);

class ScriptedBrowser {
 public:
  explicit ScriptedBrowser(LocalhostOver how = LocalhostOver::Resolver) : how(how) {}

  // Opens `url` and follows redirects; a final page that holds a form is submitted and its
  // answer followed too (at most 10 hops in all). The last page, or the transport failure, a
  // refused non-loopback address, or "too many redirects".
  Result<BrowserPage> open(const std::string& url);
  // One request without following anything: GET when `form` is empty, else a form POST.
  Result<BrowserPage> request(const std::string& url,
                              const std::map<std::string, std::string>& form = {});

  // Every address requested so far, in order, with its method ("GET http://…").
  const std::vector<std::string>& visited() const { return trail; }

 private:
  LocalhostOver how;
  std::vector<std::string> trail;
};

}  // namespace qmr::itest
