/*
 * Compares each call with the source's last allowed one; a refusal stores nothing, so a steady
 * flood still gets its line once kEveryMs has passed.
 */
#include "services/log_pacer.h"

#include <iterator>

namespace qmr::svc {

bool LogPacer::due(const std::string& source, int64_t nowMs) {
  if (auto it = last.find(source); it != last.end()) {
    if (nowMs - it->second < kEveryMs) return false;
    it->second = nowMs;
    return true;
  }
  if (last.size() >= kMaxSources) {
    for (auto it = last.begin(); it != last.end();) {
      // An entry this old would be due anyway, so forgetting it changes no answer.
      it = nowMs - it->second >= kEveryMs ? last.erase(it) : std::next(it);
    }
    if (last.size() >= kMaxSources) return false;
  }
  last.emplace(source, nowMs);
  return true;
}

}  // namespace qmr::svc
