// fake_core.h: a scripted stand-in for the five qmr_* functions, for the app's unit tests. The
// table() goes to CoreClient (or AppModel::Options::core) in place of libqmrcore.so. Replies
// are scripted per method; every string handed out is counted, and so is every free, so a test
// sees each reply released exactly once. wait() blocks like qmr_wait until signal() or its time
// runs out. State is process-wide (the table holds plain function pointers): one FakeCore at a
// time, made on the test's thread; the pump thread may call into it meanwhile.
#pragma once

#include <QByteArray>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/model/core_functions.h"

namespace qmr::app {

class FakeCore {
 public:
  FakeCore() { reset(); }
  ~FakeCore() {
    reset();
    s().cv.notify_all();  // wakes a call still held
  }
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  static CoreFunctions table() { return {open, call, wait, free, close}; }

  // What qmr_open answers: none (null) means the core is running.
  void openReply(std::optional<std::string> reply) {
    std::lock_guard l(s().mu);
    s().open = std::move(reply);
  }
  // What qmr_call answers for `method`: none is a null reply. Unscripted methods answer
  // {"error": "unknown method <name>", "ok": false}.
  void reply(const std::string& method, std::optional<std::string> text) {
    std::lock_guard l(s().mu);
    s().replies[method] = std::move(text);
  }
  // Makes the next (or a waiting) wait() return 1.
  void signal() {
    {
      std::lock_guard l(s().mu);
      s().signalled = true;
    }
    s().cv.notify_all();
  }

  // The next call of a scripted `method` takes its reply as scripted at that moment but does not
  // return it until release(): a read that is slow to come back. holding() is true while it waits.
  void holdNext(const std::string& method) {
    std::lock_guard l(s().mu);
    s().holdMethod = method;
    s().released = false;
  }
  bool holding() const { return get(&State::holding) != 0; }
  void release() {
    {
      std::lock_guard l(s().mu);
      s().released = true;
    }
    s().cv.notify_all();
  }

  // wait() answers at once (0 unless signalled) instead of blocking: for turns on a fake clock.
  void instantWaits(bool on) {
    std::lock_guard l(s().mu);
    s().instant = on;
  }

  int opens() const { return get(&State::opens); }
  int closes() const { return get(&State::closes); }
  int allocated() const { return get(&State::allocated); }
  int freed() const { return get(&State::freed); }
  int waits() const { return get(&State::waits); }
  std::string lastOptions() const { return getS(&State::lastOptions); }
  std::string lastArgs() const { return getS(&State::lastArgs); }
  // The arguments of the last call of `method`; empty when it was never called.
  std::string lastArgs(const std::string& method) const {
    std::lock_guard l(s().mu);
    auto it = s().argsByMethod.find(method);
    return it == s().argsByMethod.end() ? std::string() : it->second;
  }
  // How often `method` was called.
  int callsOf(const std::string& method) const {
    std::lock_guard l(s().mu);
    int n = 0;
    for (const auto& c : s().calls) n += c == method ? 1 : 0;
    return n;
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(s().mu);
    return s().calls;
  }
  // calls() with the thread that made each: the model's pump thread reads "snapshot" on its own
  // time, so a test of what the interface calls looks at its own thread's calls.
  struct Call {
    std::string method;
    std::thread::id thread;
  };
  std::vector<Call> callLog() const {
    std::lock_guard l(s().mu);
    std::vector<Call> log;
    for (size_t i = 0; i < s().calls.size(); i++) log.push_back({s().calls[i], s().callers[i]});
    return log;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> open;
    std::map<std::string, std::optional<std::string>> replies;
    bool signalled = false;
    bool instant = false;
    int opens = 0, closes = 0, allocated = 0, freed = 0, waits = 0;
    std::string lastOptions, lastArgs;
    std::vector<std::string> calls;
    std::map<std::string, std::string> argsByMethod;
    std::vector<std::thread::id> callers;  // beside `calls`
    std::optional<std::string> holdMethod;
    int holding = 0;
    bool released = false;
  };
  static State& s() {
    static State state;
    return state;
  }
  static void reset() {
    std::lock_guard l(s().mu);
    s().open.reset();
    s().replies.clear();
    s().signalled = false;
    s().instant = false;
    s().opens = s().closes = s().allocated = s().freed = s().waits = 0;
    s().lastOptions.clear();
    s().lastArgs.clear();
    s().calls.clear();
    s().argsByMethod.clear();
    s().callers.clear();
    s().holdMethod.reset();
    s().holding = 0;
    s().released = true;  // nothing held: a call still held when its test ends goes on
  }
  int get(int State::*f) const {
    std::lock_guard l(s().mu);
    return s().*f;
  }
  std::string getS(std::string State::*f) const {
    std::lock_guard l(s().mu);
    return s().*f;
  }

  static char* handOut(const std::string& text) {  // under mu
    s().allocated++;
    return ::strdup(text.c_str());
  }
  static char* open(const char*, const char* options) {
    std::lock_guard l(s().mu);
    s().opens++;
    s().lastOptions = options ? options : "";
    return s().open ? handOut(*s().open) : nullptr;
  }
  static char* call(const char* method, const char* args) {
    std::unique_lock l(s().mu);
    s().calls.push_back(method);
    s().callers.push_back(std::this_thread::get_id());
    s().lastArgs = args ? args : "";
    s().argsByMethod[method] = s().lastArgs;
    auto it = s().replies.find(method);
    if (it == s().replies.end()) {
      return handOut(std::string(R"({"error":"unknown method )") + method + R"(","ok":false})");
    }
    char* out = it->second ? handOut(*it->second) : nullptr;
    if (s().holdMethod == method) {
      s().holdMethod.reset();
      s().holding = 1;
      s().cv.notify_all();
      s().cv.wait(l, [] { return s().released; });
      s().holding = 0;
    }
    return out;
  }
  static int32_t wait(int32_t ms) {
    std::unique_lock l(s().mu);
    s().waits++;
    auto limit = std::chrono::milliseconds(s().instant ? 0 : ms);
    bool got = s().cv.wait_for(l, limit, [] { return s().signalled; });
    s().signalled = false;
    return got ? 1 : 0;
  }
  static void free(char* p) {
    if (p == nullptr) return;
    std::lock_guard l(s().mu);
    s().freed++;
    ::free(p);
  }
  static void close() {
    std::lock_guard l(s().mu);
    s().closes++;
  }
};

}  // namespace qmr::app
