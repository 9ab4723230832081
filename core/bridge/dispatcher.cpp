#include "core/bridge/dispatcher.h"

#include <array>
#include <cstdlib>

#include "core/bridge/app.h"

namespace qmr {
namespace {

MethodResult notBuilt(App&, const Args&) { return errNotImplemented; }

MethodResult appleNonce(App& app, const Args&) {
  ordered_json r = ordered_json::object();
  r["nonce"] = app.AppleNonce();
  return r;
}

MethodResult emailLogin(App& app, const Args& a) {
  if (auto r = app.EmailSignIn(arg(a, "email"), arg(a, "password")); !r) return r.error();
  return ordered_json();
}

MethodResult cancelSignIn(App& app, const Args&) {
  app.CancelSignIn();
  return ordered_json();
}

MethodResult snapshot(App& app, const Args&) { return encodeSnapshot(app.Snapshot()); }

MethodResult addFolder(App& app, const Args& a) {
  if (auto r = app.AddFolder(arg(a, "path")); !r) return r.error();
  return ordered_json();
}

MethodResult joinFolder(App& app, const Args& a) {
  if (auto r = app.JoinFolder(arg(a, "id"), arg(a, "path")); !r) return r.error();
  return ordered_json();
}

MethodResult removeFolder(App& app, const Args& a) {
  app.RemoveFolder(arg(a, "id"));
  return ordered_json();
}

MethodResult checkFolder(App& app, const Args& a) {
  FolderCheck check = app.CheckFolder(arg(a, "path"));
  ordered_json r = ordered_json::object();  // keys in byte order
  r["note"] = check.note;
  r["problem"] = check.problem;
  return r;
}

MethodResult removeDevice(App& app, const Args& a) {
  if (auto r = app.RemoveDevice(arg(a, "id")); !r) return r.error();
  return ordered_json();
}

MethodResult renameDevice(App& app, const Args& a) {
  if (auto r = app.RenameDevice(arg(a, "name")); !r) return r.error();
  return ordered_json();
}

MethodResult recovered(App& app, const Args&) { return toJson(app.Recovered()); }

MethodResult restoreRecovered(App& app, const Args& a) {
  auto put = app.RestoreRecovered(arg(a, "path"));
  if (!put) return put.error();
  ordered_json r = ordered_json::object();
  r["path"] = *put;
  return r;
}

MethodResult deleteRecovered(App& app, const Args& a) {
  if (auto r = app.DeleteRecovered(arg(a, "path")); !r) return r.error();
  return ordered_json();
}

struct Method {
  std::string_view name;
  Handler fn;
};

// The one table of methods. Operations whose part of the core is not built yet answer
// errNotImplemented, never "unknown method" and never a pretended success.
std::array<Method, 22>& table() {
  static auto* t = new std::array<Method, 22>{{
      {"snapshot", snapshot},
      {"sign_in", notBuilt},
      {"cancel_sign_in", cancelSignIn},
      {"sign_out", notBuilt},
      {"delete_account", notBuilt},
      {"email_code", notBuilt},
      {"email_signup", notBuilt},
      {"email_login", emailLogin},
      {"email_reset", notBuilt},
      {"email_code_signin", notBuilt},
      {"apple_nonce", appleNonce},
      {"apple_sign_in", notBuilt},
      {"test_sign_in", notBuilt},
      {"add_folder", addFolder},
      {"join_folder", joinFolder},
      {"check_folder", checkFolder},
      {"remove_folder", removeFolder},
      {"remove_device", removeDevice},
      {"rename_device", renameDevice},
      {"recovered", recovered},
      {"restore_recovered", restoreRecovered},
      {"delete_recovered", deleteRecovered},
  }};  // never destroyed: calls may still run while the process exits
  return *t;
}

Method* find(std::string_view name) {
  for (auto& m : table()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace

std::string arg(const Args& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it == args.end() ? std::string() : it->second;
}

MethodResult call(App& app, std::string_view method, const Args& args) {
  Method* m = find(method);
  if (m == nullptr) return fail(Code::Invalid, "unknown method " + std::string(method));
  return m->fn(app, args);
}

std::vector<std::string_view> methodNames() {
  std::vector<std::string_view> names;
  for (auto& m : table()) names.push_back(m.name);
  return names;
}

Handler setHandlerForTest(std::string_view method, Handler handler) {
  Method* m = find(method);
  if (m == nullptr) std::abort();  // a test naming a method that does not exist
  return std::exchange(m->fn, std::move(handler));
}

}  // namespace qmr
