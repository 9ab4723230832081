#include "core/bridge/reply.h"

#include <cstdlib>
#include <cstring>

namespace qmr {

// The envelopes are ordered_json built in byte order, so the result inside is not re-sorted.
std::string okReply(const ordered_json& result) {
  ordered_json env = ordered_json::object();
  env["ok"] = true;
  env["result"] = result;
  return dumpJson(env);
}

std::string errorReply(std::string_view text) {
  ordered_json env = ordered_json::object();
  env["error"] = std::string(text);
  env["ok"] = false;
  return dumpJson(env);
}

std::string openErrorReply(std::string_view text) {
  ordered_json env = ordered_json::object();
  env["error"] = std::string(text);
  return dumpJson(env);
}

char* cstr(std::string_view text) noexcept {
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

}  // namespace qmr
