// The engine's side of serving a peer (declared in engine.h, "serving a peer"): the stream
// handler's entry to serveSession over the registered folders, and the bookkeeping of the
// peers' pulls being served that evalPeer consults.
#include <algorithm>
#include <string>
#include <vector>

#include "core/sync/engine.h"
#include "core/sync/folder_state.h"
#include "core/sync/jobs.h"
#include "core/sync/serve.h"

namespace qmr {

void Engine::serveSync(session& s) {
  if (opt.seams.serveSync) {
    opt.seams.serveSync(*this, s);
    return;
  }
  serveSession(s, [this](const std::string& id) { return folder(id); });
}

namespace {

// Ends the session's part in the served pulls when serving ends, however it ends, and then
// evaluates the peer again when a job of one of its folders was held back since its last file.
struct ServedPullsEnd {
  const std::weak_ptr<Engine>& w;
  const std::string& peer;
  const std::vector<std::string>& keys;  // the serving's, which outlive this
  ~ServedPullsEnd() {
    if (keys.empty()) return;
    auto e = w.lock();
    if (e && e->endServedPulls(keys)) e->evalPeer(peer);
  }
};

}  // namespace

void Engine::servePulls(const std::weak_ptr<Engine>& w, session& s) {
  const std::string& peer = s.peer();
  std::vector<std::string> keys;  // job keys of the folders this session asked for
  ServedPullsEnd end{w, peer, keys};
  serveSession(s, [&](const std::string& id) -> std::shared_ptr<FolderState> {
    auto e = w.lock();
    if (!e) return nullptr;
    Lock l(e->mu);
    auto f = e->folders.find(id);
    if (f == e->folders.end()) return nullptr;
    std::string key = jobKey(job{peer, id});
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      e->servedPulls[key].sessions++;
      keys.push_back(std::move(key));
    } else if (auto it = e->servedPulls.find(key); it != e->servedPulls.end()) {
      // A file asked for: the pull goes on, and announces again once it has applied it.
      it->second.waiting = false;
    }
    return f->second;
  });
}

bool Engine::endServedPulls(const std::vector<std::string>& keys) {
  bool again = false;
  Lock l(mu);
  for (const auto& key : keys) {
    auto it = servedPulls.find(key);
    if (it == servedPulls.end()) continue;
    again = again || it->second.waiting;
    it->second.waiting = false;
    if (--it->second.sessions == 0) servedPulls.erase(it);
  }
  return again;
}

}  // namespace qmr
