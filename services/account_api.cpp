/*
 * Builds ready-made fault answers for the server's fault knobs. Five factories fill in path,
 * status, content type and body through one helper. The slow one sets just a path and a delay, so
 * its status stays 0 and the normal answer follows late.
 */
#include "services/account_api.h"

#include <utility>

namespace qmr::svc {

namespace {

// Leaves delay at 0 and uses at -1: the fault answers at once and for every matching request,
// unless the caller lowers uses.
HttpFault canned(std::string path, int status, std::string contentType, std::string body) {
  HttpFault f;
  f.path = std::move(path);
  f.status = status;
  f.contentType = std::move(contentType);
  f.body = std::move(body);
  return f;
}

}  // namespace

HttpFault HttpFault::signedOut(std::string path) {
  return canned(std::move(path), 401, "application/json", R"({"error":"signed out"})");
}

HttpFault HttpFault::invalidGrant(std::string path) {
  return canned(std::move(path), 400, "application/json", R"({"error":"invalid_grant"})");
}

HttpFault HttpFault::badGateway(std::string path) {
  return canned(std::move(path), 502, "text/html",
                "<html><head><title>502 Bad Gateway</title></head>"
                "<body><h1>502 Bad Gateway</h1></body></html>\n");
}

HttpFault HttpFault::lacking(std::string path) {
  return canned(std::move(path), 200, "application/json", "{}");
}

HttpFault HttpFault::serverErrorText(std::string path) {
  return canned(std::move(path), 500, "text/plain", "internal error\n");
}

HttpFault HttpFault::slow(std::string path, std::chrono::milliseconds delay) {
  HttpFault f;
  f.path = std::move(path);
  f.delay = delay;
  return f;
}

}  // namespace qmr::svc
