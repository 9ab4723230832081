/*
 * Decides which peer paths a pull takes, turns two indexes into a plan by way of PullPlanner,
 * trims the peer's index to that plan, and tells broken-stream errors from others.
 */
#include "core/sync/pull.h"

#include <algorithm>

#include "core/base/conn.h"
#include "core/base/safe_rel.h"
#include "core/link/buf_io.h"
#include "core/link/mux_error.h"
#include "core/link/session.h"
#include "core/sync/pull_planner.h"
#include "core/sync/scan.h"

namespace qmr {

// For "a/b/c.txt" the loop tests "a" and "b" as directories and leaves start at "c.txt", which is
// judged by the entry's own kind.
bool takesPeerPath(std::string_view rel, const Entry& peer) {
  if (!safeRel(rel)) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    if (ignoredDir(rel.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  std::string_view base = rel.substr(start);
  return peer.Dir ? !ignoredDir(base) : !ignoredName(base);
}

PullPlan planPull(const Index& local, const Index& peer, int64_t nowNanos) {
  PullPlanner planner(nowNanos);
  for (const auto& [path, r] : peer) planner.add(local, path, r);
  planner.close(local);
  Index kept;
  return planner.finish(kept);
}

void keepPlanned(Index& peer, const PullPlan& plan) {
  Index kept;
  for (const auto& path : plan.todo) {
    // A path the peer's index lacks yields an empty node and is skipped.
    if (auto node = peer.extract(path)) kept.insert(std::move(node));
  }
  peer = std::move(kept);
}

bool isConnError(const Error& err) {
  if (err.is(errTimeout) || err.is(errEOF) || err.is(errUnexpectedEOF) || err.is(errClosed) ||
      err.is(errMuxStreamReset) || err.is(errMuxSessionShutdown)) {
    return true;
  }
  return err.is(errTransfer);
}

}  // namespace qmr
