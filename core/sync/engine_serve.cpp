// The engine's side of serving a peer (declared in engine.h, "serving a peer"): the stream
// handler's entry to serveSession over the registered folders.
#include "core/sync/engine.h"
#include "core/sync/serve.h"

namespace qmr {

void Engine::serveSync(session& s) {
  if (opt.seams.serveSync) {
    opt.seams.serveSync(*this, s);
    return;
  }
  serveSession(s, [this](const std::string& id) { return folder(id); });
}

}  // namespace qmr
