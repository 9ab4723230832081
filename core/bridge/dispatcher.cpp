/*
 * Maps method names to App operations. call() looks the name up in one table and runs its handler,
 * which picks its arguments by key, calls the App and turns the outcome into JSON or an error.
 * Methods without a result answer with a null JSON value. Handlers do not check for missing
 * arguments: those arrive as "" and the App decides what to do with them.
 */
#include "core/bridge/dispatcher.h"

#include <array>
#include <cstdlib>

#include "core/bridge/app.h"

namespace qmr {
namespace {

// Carries a Result<> over to a MethodResult: the error as it is, success as a default
// ordered_json, which is null.
MethodResult nothing(Result<> r) {
  if (!r) return r.error();
  return ordered_json();
}

// Returns as soon as the sign-in has begun, with the address to open. How it ends is not part of
// this answer: the App's waiter records it and reports a change.
MethodResult signIn(App& app, const Args& a) {
  auto url = app.BeginSignIn(arg(a, "provider"));
  if (!url) return url.error();
  ordered_json r = ordered_json::object();
  r["url"] = *url;
  return r;
}

MethodResult signOut(App& app, const Args&) { return nothing(app.SignOut()); }

MethodResult deleteAccount(App& app, const Args&) { return nothing(app.DeleteAccount()); }

// "purpose" is read by the app's screens only; every code is sent the same way.
MethodResult emailCode(App& app, const Args& a) {
  return nothing(app.AccountEmailCode(arg(a, "email")));
}

// "email_signup" and "email_reset": a code and a new password.
MethodResult emailWithCode(App& app, const Args& a) {
  return nothing(app.AccountEmailSignIn(arg(a, "email"), arg(a, "code"), arg(a, "password")));
}

// Shares AccountEmailSignIn with emailWithCode; the empty password marks that no new one is given.
MethodResult emailCodeSignIn(App& app, const Args& a) {
  return nothing(app.AccountEmailSignIn(arg(a, "email"), arg(a, "code"), ""));
}

// "code" may be missing: the App then leaves it out of what it sends to the account service.
MethodResult appleSignIn(App& app, const Args& a) {
  return nothing(app.signInWith("apple", arg(a, "token"), arg(a, "code")));
}

MethodResult testSignIn(App& app, const Args& a) {
  return nothing(app.signInWith("test", arg(a, "token"), ""));
}

MethodResult appleNonce(App& app, const Args&) {
  ordered_json r = ordered_json::object();
  r["nonce"] = app.AppleNonce();
  return r;
}

MethodResult emailLogin(App& app, const Args& a) {
  if (auto r = app.EmailSignIn(arg(a, "email"), arg(a, "password")); !r) return r.error();
  return ordered_json();
}

// Succeeds even when no sign-in is pending.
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

// RemoveFolder reports nothing back, so the answer is null whatever the ID was.
MethodResult removeFolder(App& app, const Args& a) {
  app.RemoveFolder(arg(a, "id"));
  return ordered_json();
}

// A problem with the folder is part of a successful answer, not an error of the call.
MethodResult checkFolder(App& app, const Args& a) {
  FolderCheck check = app.CheckFolder(arg(a, "path"));
  ordered_json r = ordered_json::object();  // keys in byte order
  // ordered_json writes keys in the order they are added, so the order of these assignments is the
  // order in the output.
  r["note"] = check.note;
  r["problem"] = check.problem;
  return r;
}

// Given this device's own ID, the App signs out instead.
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

// `name` is a view and needs text that outlives the table, as string literals do. `fn` can be
// swapped by setHandlerForTest.
struct Method {
  std::string_view name;
  Handler fn;
};

// The one table of methods.
std::array<Method, 22>& table() {
  // Built once, on first use. The array size must match the number of entries: one too many does
  // not compile, one too few leaves an entry with an empty name and no handler.
  static auto* t = new std::array<Method, 22>{{
      {"snapshot", snapshot},
      {"sign_in", signIn},
      {"cancel_sign_in", cancelSignIn},
      {"sign_out", signOut},
      {"delete_account", deleteAccount},
      {"email_code", emailCode},
      {"email_signup", emailWithCode},
      {"email_login", emailLogin},
      {"email_reset", emailWithCode},
      {"email_code_signin", emailCodeSignIn},
      {"apple_nonce", appleNonce},
      {"apple_sign_in", appleSignIn},
      {"test_sign_in", testSignIn},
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

// Points into the table itself, so a caller can replace the handler in place. Names must match
// exactly; null means there is no such method.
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

// The handler runs on the caller's thread, and its result is passed on as it is.
MethodResult call(App& app, std::string_view method, const Args& args) {
  Method* m = find(method);
  if (m == nullptr) return fail(Code::Invalid, "unknown method " + std::string(method));
  return m->fn(app, args);
}

// Names come in table order, and the views stay valid because they refer to literals.
std::vector<std::string_view> methodNames() {
  std::vector<std::string_view> names;
  for (auto& m : table()) names.push_back(m.name);
  return names;
}

// Returns the previous handler so that a test can put it back. Nothing here locks the table, so
// swap only while no call is running.
Handler setHandlerForTest(std::string_view method, Handler handler) {
  Method* m = find(method);
  if (m == nullptr) std::abort();  // a test naming a method that does not exist
  return std::exchange(m->fn, std::move(handler));
}

}  // namespace qmr
