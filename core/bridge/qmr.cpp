// The five exported functions: the process-wide bridge state (the open App, whether a log file
// is open, the data-directory lock) under the bridge lock, and a catch-all around every entry
// so that no fault crosses into the caller.
#include "qmr.h"

#include <cstdlib>
#include <exception>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/make_dirs.h"
#include "core/base/mutex.h"
#include "core/bridge/app.h"
#include "core/bridge/data_dir.h"
#include "core/bridge/dispatcher.h"
#include "core/bridge/load_init.h"
#include "core/bridge/log_file.h"
#include "core/bridge/open_options.h"
#include "core/bridge/reply.h"
#include "core/net/fd_limit.h"

namespace qmr {
namespace {

struct Bridge {
  // Held for the whole of qmr_open; elsewhere only to read or take the fields, never while a
  // method or App.Stop runs.
  Mutex mu{"bridge"};
  std::shared_ptr<App> app QMR_GUARDED_BY(mu);
  bool logOpen QMR_GUARDED_BY(mu) = false;
  Fd dirLock QMR_GUARDED_BY(mu);  // held while `app` is open
};

// Never destroyed: an app thread may still be inside a call while the process exits.
Bridge& bridge() {
  static auto* b = new Bridge();
  return *b;
}

std::string faultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

// Logs "panic in <where>: <fault>" for the fault being handled; returns its text. Never throws.
std::string notePanic(std::string_view where) noexcept {
  try {
    std::string text = faultText(std::current_exception());
    logf("panic in {}: {}", where, text);
    return text;
  } catch (...) {
    return "unknown fault";
  }
}

// Stops an App whose start failed, so nothing it started keeps running ownerless.
struct StopUnlessKept {
  std::shared_ptr<App> app;
  ~StopUnlessKept() {
    if (!app) return;
    try {
      app->Stop();
    } catch (...) {
      notePanic("qmr_open");
    }
  }
};

char* openCore(const char* dataDir, const char* options) {
  Bridge& b = bridge();
  Lock l(b.mu);
  if (b.app) return nullptr;
  AppOptions opt = decodeOpenOptions(options ? options : "");
  std::string dir = dataDir ? dataDir : "";
  // Files must never land in whatever the process's working directory happens to be.
  if (dir.empty()) return cstr(openErrorReply("no data folder was given"));
  (void)raiseFdLimit();       // a punch's 256 extra sockets must not starve folders, files or links
  (void)makeDirs(dir, 0755);  // a failure shows in the next step, with a clearer text
  auto dirLock = lockDataDir(dir);
  if (!dirLock) return cstr(openErrorReply(dirLock.error().text()));
  rotateLog(dir);
  if (auto logFd = openLogFile(dir)) {
    setLogFile(std::move(*logFd));
    b.logOpen = true;
  }
  auto app = OpenApp(dir, std::move(opt));
  if (!app) return cstr(openErrorReply(app.error().text()));
  StopUnlessKept guard{*app};
  if (auto started = (*app)->Start(); !started) {
    return cstr(openErrorReply(started.error().text()));
  }
  b.app = std::move(guard.app);
  b.dirLock = std::move(*dirLock);
  logf("Quillmere core started ({})", dir);
  return nullptr;
}

char* callCore(std::string_view method, const char* args) {
  std::shared_ptr<App> app;
  {
    Bridge& b = bridge();
    Lock l(b.mu);
    app = b.app;
  }
  if (!app) return cstr(errorReply("not started"));
  Args a = parseStringMap(args ? args : "");
  auto result = call(*app, method, a);
  if (!result) return cstr(errorReply(result.error().text()));
  return cstr(okReply(*result));
}

int32_t waitCore(int32_t ms) {
  auto timeout = std::chrono::milliseconds(ms < 0 ? 0 : ms);
  std::shared_ptr<App> app;
  {
    Bridge& b = bridge();
    Lock l(b.mu);
    app = b.app;
  }
  if (!app) {
    realClock().sleepFor(timeout);
    return 0;
  }
  return app->WaitChanged(timeout) ? 1 : 0;
}

void closeCore() {
  Bridge& b = bridge();
  std::shared_ptr<App> app;
  Fd dirLock;
  {
    Lock l(b.mu);
    app = std::move(b.app);
    dirLock = std::move(b.dirLock);
  }
  if (app) app->Stop();
  dirLock.reset();  // only once the App has written its last file
  // The log closes after Stop so its last lines are kept, unless an open on another thread
  // made a new log meanwhile.
  Lock l(b.mu);
  if (!b.app && b.logOpen) {
    setLogNone();
    b.logOpen = false;
  }
}

}  // namespace
}  // namespace qmr

extern "C" {

char* qmr_open(const char* data_dir, const char* options_json) {
  try {
    qmr::awaitInit();
    return qmr::openCore(data_dir, options_json);
  } catch (...) {
    std::string text = qmr::notePanic("qmr_open");
    try {
      return qmr::cstr(qmr::openErrorReply(text));
    } catch (...) {
      return qmr::cstr(R"({"error":"unknown fault"})");
    }
  }
}

char* qmr_call(const char* method, const char* args_json) {
  std::string_view name = method ? method : "";
  try {
    qmr::awaitInit();
    return qmr::callCore(name, args_json);
  } catch (...) {
    std::string text = qmr::notePanic(name);
    try {
      return qmr::cstr(qmr::errorReply(text));
    } catch (...) {
      return qmr::cstr(R"({"error":"unknown fault","ok":false})");
    }
  }
}

int32_t qmr_wait(int32_t ms) {
  try {
    qmr::awaitInit();
    return qmr::waitCore(ms);
  } catch (...) {
    qmr::notePanic("qmr_wait");
    return 0;
  }
}

void qmr_free(char* p) {
  // Nothing here can fault; it still waits like every entry point, so that no entry point
  // completes before the initialisation.
  try {
    qmr::awaitInit();
  } catch (...) {
    qmr::notePanic("qmr_free");
  }
  std::free(p);
}

void qmr_close(void) {
  try {
    qmr::awaitInit();
    qmr::closeCore();
  } catch (...) {
    qmr::notePanic("qmr_close");
  }
}

}  // extern "C"
