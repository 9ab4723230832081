#include "core/account/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>

namespace qmr {
namespace {

struct CurlEasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;

// Keeps an easy handle in a multi handle for one scope; declared after both, so it is taken
// out before either is cleaned up.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi(multi), easy(easy) {}
  ~Attached() {
    if (added) curl_multi_remove_handle(multi, easy);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool add() {
    added = curl_multi_add_handle(multi, easy) == CURLM_OK;
    return added;
  }

 private:
  CURLM* multi;  // kept alive by the caller's CurlMulti
  CURL* easy;    // kept alive by the caller's CurlEasy
  bool added = false;
};

// curl_global_init is not safe against a concurrent first use in every libcurl build.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  size_t max = 0;
  bool truncated = false;
};

// Past the limit the bytes are dropped but the transfer goes on: refusing them would end it
// with a write error, indistinguishable from a lost connection.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  size_t room = sink->max - std::min(sink->max, sink->body.size());
  if (n > room) sink->truncated = true;
  sink->body.append(data, std::min(n, room));
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Context*>(user)->done() ? 1 : 0;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

Error badAddress(const std::string& url, std::string_view why) {
  return fail(Code::Invalid, fmt::format("invalid address \"{}\": {}", url, why));
}

Error badRequest(std::string_view why) {
  return fail(Code::Invalid, fmt::format("invalid request: {}", why));
}

Error doneError(Context& ctx) {
  if (auto why = ctx.err()) return *why;
  return errCanceled;
}

}  // namespace

Result<HttpResponse> httpExchange(const std::shared_ptr<Context>& ctx, const HttpRequest& request,
                                  size_t maxBody) {
  initCurl();
  const std::string& url = request.url;

  CurlUrl parsed(curl_url());
  if (!parsed) return fail(Code::Internal, "out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return badAddress(url, curl_url_strerror(rc));
  }
  char* rawScheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &rawScheme, 0) != CURLUE_OK) {
    return badAddress(url, "no scheme");
  }
  CurlText scheme(rawScheme);
  if (std::strcmp(scheme.get(), "http") != 0 && std::strcmp(scheme.get(), "https") != 0) {
    return badAddress(url, fmt::format("unsupported scheme \"{}\"", scheme.get()));
  }
  // libcurl's parser is lenient: "http:///v1/app" or "http:/v1/app" would go to the host "v1".
  if (auto slashes = url.find("://");
      slashes == std::string::npos || slashes + 3 >= url.size() || url[slashes + 3] == '/') {
    return badAddress(url, "no host");
  }
  if (request.method.empty() ||
      !std::all_of(request.method.begin(), request.method.end(),
                   [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return badRequest(fmt::format("invalid method \"{}\"", request.method));
  }

  CurlSlist headers;
  auto addHeader = [&](const std::string& h) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& h : request.headers) {
    if (h.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return badRequest("a header holds a line break");
    }
    if (!addHeader(h)) return fail(Code::Internal, "out of memory");
  }
  // Without this libcurl may hold a large body back for a "100 Continue" that not every
  // server sends, spending the deadline on nothing.
  if (!addHeader("Expect:")) return fail(Code::Internal, "out of memory");

  if (ctx->done()) return doneError(*ctx);
  long timeoutMs = 0;  // 0: no limit
  if (Time deadline = ctx->deadline(); deadline != kNoDeadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ctx->clock().now());
    if (left.count() <= 0) return errDeadlineExceeded;
    timeoutMs = long(std::min<std::chrono::milliseconds::rep>(left.count(), LONG_MAX));
  }

  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  if (!easy || !multi) return fail(Code::Internal, "cannot start an HTTP request");
  Sink sink{{}, maxBody, false};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Ending a transfer while a name lookup still runs would otherwise wait for getaddrinfo
  // (seconds, with an unreachable resolver) past the deadline or the cancel; this lets the
  // lookup thread finish on its own.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, ctx.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // An empty body with "Content-Length: 0", so the server does not wait for one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  Attached attached(multi.get(), h);
  if (!attached.add()) return fail(Code::Internal, "cannot start an HTTP request");
  // The progress callback alone would notice a cancel only at its next call (up to a second
  // on an idle connection); the wake-up ends the wait at once.
  CURLM* m = multi.get();
  Subscription wake = ctx->onDone([m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      return fail(Code::Unavailable, curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx->done()) return doneError(*ctx);
    if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      return fail(Code::Unavailable, curl_multi_strerror(mc));
    }
  }

  if (result == CURLE_ABORTED_BY_CALLBACK) return doneError(*ctx);
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // libcurl's limit is the time left, so its expiry is the context's deadline, perhaps a
    // moment before the context's own timer fires.
    if (ctx->done()) return doneError(*ctx);
    return errDeadlineExceeded;
  }
  if (result != CURLE_OK) {
    std::string text = curl_easy_strerror(result);
    if (errorText[0] != '\0') text += fmt::format(": {}", errorText);
    return fail(Code::Unavailable, std::move(text));
  }
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  response.truncated = sink.truncated;
  return response;
}

std::string httpStatusText(long status) {
  struct Row {
    long code;
    const char* reason;
  };
  static constexpr Row kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& row : kReasons) {
    if (row.code == status) return fmt::format("{} {}", status, row.reason);
  }
  return std::to_string(status);
}

}  // namespace qmr
