/*
 * Fetches pages from loopback HTTP addresses with libcurl and walks through redirects and
 * auto-submitted forms until a page asks for nothing more. open() drives the walk: it calls
 * request() for each hop, then reads the redirect target or the form found by findForm() to choose
 * the next address and fields. request() checks the host, logs the address in the trail and makes
 * one transfer with a fresh handle, so no cookies or connections carry over between hops. The
 * fields map also selects the method, since an empty map means GET.
 */
#include "tests/support/scripted_browser.h"
#include "core/base/form_encoding.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace qmr::itest {
namespace {

// One overload for each libcurl type, so a single deleter frees each kind of pointer with the
// function libcurl requires for it.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// libcurl may call this several times for one body, so the pieces are appended. Returning any
// count other than size * n would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Result<std::string> hostOf(const std::string& url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return fail(Code::Invalid, "not an address: " + url);
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  // Both strings get an owner before the checks, so the early return frees them too.
  CurlPtr<char> s(scheme), h(host);
  if (!s || std::string_view(s.get()) != "http" || !h) {
    return fail(Code::Invalid, "not a plain http address: " + url);
  }
  return std::string(h.get());
}

// One pass from left to right, and decoded output is not scanned again: "&amp;lt;" gives "&" and
// then the plain text "lt;", so the result is "&lt;" and not "<". Other entities are copied as
// they stand.
std::string decodeEntities(std::string_view s) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    for (const auto& [name, c] : kEntities) {
      if (s.substr(i, name.size()) == name) {
        out += c;
        i += name.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

// The value of attribute `name` in one tag's text, entities decoded.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  // The leading space keeps "name" from matching the end of a longer attribute such as
  // "data-name".
  std::string key = " " + std::string(name) + "=\"";
  auto at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto from = at + key.size();
  auto to = tag.find('"', from);
  if (to == std::string_view::npos) return std::nullopt;
  return decodeEntities(tag.substr(from, to - from));
}

}  // namespace

std::optional<PageForm> findForm(const std::string& html) {
  auto start = html.find("<form ");
  if (start == std::string::npos) return std::nullopt;
  auto end = html.find('>', start);
  if (end == std::string::npos) return std::nullopt;
  std::string_view tag(html.data() + start, end - start);
  auto method = attribute(tag, "method");
  auto action = attribute(tag, "action");
  if (!method || *method != "post" || !action) return std::nullopt;
  PageForm form{*action, {}};
  // Without a closing tag this is npos, the largest size_t, so the loop below takes the inputs up
  // to the end of the page.
  auto closing = html.find("</form>", end);
  for (auto at = html.find("<input ", end); at != std::string::npos && at < closing;
       at = html.find("<input ", at + 1)) {
    auto tagEnd = html.find('>', at);
    if (tagEnd == std::string::npos) break;
    std::string_view input(html.data() + at, tagEnd - at);
    auto name = attribute(input, "name");
    auto value = attribute(input, "value");
    if (name && value) form.fields.emplace(*name, *value);  // the first of a name wins
  }
  return form;
}

Result<BrowserPage> ScriptedBrowser::request(const std::string& url,
                                             const std::map<std::string, std::string>& form) {
  auto host = hostOf(url);
  if (!host) return host.error();
  if (*host != "127.0.0.1" && *host != "localhost" && *host != "[::1]") {
    return fail(Code::Invalid, "refusing a non-loopback address: " + url);
  }
  // Logged after the host check and before the transfer: a refused address is absent from the
  // trail, a failed transfer is in it.
  trail.push_back((form.empty() ? "GET " : "POST ") + url);
  CurlPtr<CURL> c(curl_easy_init());
  if (!c) return fail(Code::Io, "curl_easy_init failed");
  BrowserPage page;
  std::string body = formEncode(form);
  // libcurl does not copy this list, so it must outlive curl_easy_perform. The empty port fields
  // match whatever port the URL has and keep it; only the peer changes, while the URL and Host
  // header still say "localhost".
  CurlPtr<curl_slist> connectTo;
  if (how != LocalhostOver::Resolver) {
    connectTo.reset(curl_slist_append(
        nullptr, how == LocalhostOver::V6 ? "localhost::[::1]:" : "localhost::127.0.0.1:"));
  }
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 30000L);
  // libcurl must not follow redirects itself, or the later hops would skip the loopback check and
  // the trail.
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http");
  // Keeps proxy settings in the environment from diverting the request.
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &page.body);
  if (connectTo) curl_easy_setopt(c.get(), CURLOPT_CONNECT_TO, connectTo.get());
  if (!form.empty()) {
    // The pointer is not copied, so `body` has to live until the transfer ends. Setting it also
    // turns the request into a POST.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, long(body.size()));
  }
  if (auto rc = curl_easy_perform(c.get()); rc != CURLE_OK) {
    return fail(Code::Io, url + ": " + curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &page.status);
  // The strings curl_easy_getinfo returns belong to the handle, so they are copied into the page
  // before the handle is cleaned up.
  char* ip = nullptr;
  if (curl_easy_getinfo(c.get(), CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) page.primaryIp = ip;
  char* type = nullptr;
  if (curl_easy_getinfo(c.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    page.contentType = type;
  }
  page.url = url;
  char* location = nullptr;
  if (page.status >= 300 && page.status < 400 &&
      curl_easy_getinfo(c.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    page.location = location;
  }
  return page;
}

Result<BrowserPage> ScriptedBrowser::open(const std::string& url) {
  std::string next = url;
  std::map<std::string, std::string> form;
  for (int hop = 0; hop < 10; hop++) {
    auto page = request(next, form);
    if (!page) return page.error();
    if (!page->location.empty()) {
      // After a form POST, a 302 clears the fields and the next hop is a GET; a 307 keeps them, so
      // the same form is posted to the new address.
      bool keepMethod = page->status == 307 || page->status == 308;
      next = page->location;
      if (!keepMethod) form.clear();
      continue;
    }
    // Only a 200 page has its form submitted; an error page that holds one is returned to the
    // caller as it is.
    if (auto f = findForm(page->body); f && page->status == 200) {
      next = f->action;
      form = f->fields;
      continue;
    }
    return page;
  }
  return fail(Code::Protocol, "too many redirects from " + url);
}

}  // namespace qmr::itest
