#include "core/account/secret_service_client.h"

#include <string>

namespace qmr {
namespace {

constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";
constexpr gint kDismissTimeoutMs = 5000;  // nobody waits for it; this only bounds its bookkeeping

GObject* (*serviceConstructor)(GType, guint, GObjectConstructParam*) = nullptr;

// libsecret's constructor sets the bus type to the session bus after the construct properties
// are in; set it back, so that initialisation uses the "g-connection" we passed instead. Still
// inside construction, where construct-only properties may be set.
GObject* constructOnOwnConnection(GType type, guint n, GObjectConstructParam* params) {
  GObject* object = serviceConstructor(type, n, params);
  g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
  return object;
}

// ---- prompts ----

// One prompt in progress. Everything but onCancelled runs on the thread of the context the
// prompt was started from (the worker's, running libsecret's blocking call).
struct PromptWait {
  GDBusConnection* conn = nullptr;  // a reference
  std::string owner;                // who serves the prompt
  std::string path;                 // the prompt object
  GVariantType* returnType = nullptr;
  guint subscription = 0;          // the Completed signal
  GCancellable* cancel = nullptr;  // a reference, or null
  gulong cancelHandler = 0;
  bool done = false;  // the task has returned

  ~PromptWait() {
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(conn, subscription);
    if (cancelHandler != 0) g_cancellable_disconnect(cancel, cancelHandler);
    if (cancel != nullptr) g_object_unref(cancel);
    if (returnType != nullptr) g_variant_type_free(returnType);
    if (conn != nullptr) g_object_unref(conn);
  }
};

PromptWait& waitOf(GTask* task) { return *static_cast<PromptWait*>(g_task_get_task_data(task)); }

// Returns the task once: `result` (a new reference; null means dismissed) or `error` (taken).
void promptDone(GTask* task, GVariant* result, GError* error) {
  PromptWait& w = waitOf(task);
  if (w.done) {
    if (result != nullptr) g_variant_unref(result);
    if (error != nullptr) g_error_free(error);
    return;
  }
  w.done = true;
  if (w.subscription != 0) g_dbus_connection_signal_unsubscribe(w.conn, w.subscription);
  w.subscription = 0;
  if (w.cancelHandler != 0) g_cancellable_disconnect(w.cancel, w.cancelHandler);
  w.cancelHandler = 0;
  if (error != nullptr) {
    g_task_return_error(task, error);
  } else {
    g_task_return_pointer(task, result, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  }
}

// Asks the store to take the prompt down and reports the cancellation without waiting.
gboolean dismissNow(gpointer data) {
  auto* task = static_cast<GTask*>(data);
  PromptWait& w = waitOf(task);
  if (!w.done) {
    g_dbus_connection_call(w.conn, w.owner.c_str(), w.path.c_str(), kPromptInterface, "Dismiss",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kDismissTimeoutMs,
                           nullptr, nullptr, nullptr);
    promptDone(task, nullptr,
               g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the prompt was dismissed"));
  }
  return G_SOURCE_REMOVE;
}

// Runs on whichever thread cancels: hand the work to the prompt's own context.
void onCancelled(GCancellable*, gpointer data) {
  auto* task = static_cast<GTask*>(data);
  g_main_context_invoke_full(g_task_get_context(task), G_PRIORITY_DEFAULT, dismissNow,
                             g_object_ref(task), g_object_unref);
}

// libsecret reads the result even of a dismissed prompt (an unlock dismissed is an empty list
// of unlocked objects), so a result of the expected type is passed on as it is. Anything else
// becomes an error: a null result without one is not handled on every libsecret path.
void onCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
  auto* task = static_cast<GTask*>(data);
  PromptWait& w = waitOf(task);
  GVariant* result = nullptr;
  gboolean dismissed = FALSE;
  if (g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) {
    g_variant_get(params, "(bv)", &dismissed, &result);
  }
  if (result != nullptr &&
      (w.returnType == nullptr || g_variant_is_of_type(result, w.returnType))) {
    promptDone(task, result, nullptr);
    return;
  }
  if (result != nullptr) g_variant_unref(result);
  promptDone(task, nullptr,
             g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                 dismissed ? "the prompt was dismissed"
                                           : "the prompt answered with an unexpected result"));
}

void onPrompted(GObject* source, GAsyncResult* res, gpointer data) {
  auto* task = static_cast<GTask*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) promptDone(task, nullptr, error);
  // Otherwise the prompt is up: Completed or the cancellation ends it.
  g_object_unref(task);
}

void promptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType* returnType,
                 GCancellable* cancel, GAsyncReadyCallback callback, gpointer userData) {
  GTask* task = g_task_new(self, cancel, callback, userData);
  g_task_set_check_cancellable(task, FALSE);  // the cancellation is returned by dismissNow
  auto* w = new PromptWait;
  g_task_set_task_data(task, w, [](gpointer p) { delete static_cast<PromptWait*>(p); });
  GDBusProxy* proxy = G_DBUS_PROXY(prompt);
  w->conn = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(proxy)));
  gchar* owner = g_dbus_proxy_get_name_owner(proxy);
  w->owner = owner != nullptr ? owner : g_dbus_proxy_get_name(proxy);
  g_free(owner);
  w->path = g_dbus_proxy_get_object_path(proxy);
  w->returnType = returnType != nullptr ? g_variant_type_copy(returnType) : nullptr;

  GError* error = nullptr;
  if (g_cancellable_set_error_if_cancelled(cancel, &error)) {
    promptDone(task, nullptr, error);
    g_object_unref(task);
    return;
  }
  w->subscription = g_dbus_connection_signal_subscribe(
      w->conn, w->owner.c_str(), kPromptInterface, "Completed", w->path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onCompleted, g_object_ref(task), g_object_unref);
  if (cancel != nullptr) {
    w->cancel = G_CANCELLABLE(g_object_ref(cancel));
    // Runs onCancelled at once when the cancellation came in meanwhile.
    w->cancelHandler =
        g_cancellable_connect(cancel, G_CALLBACK(onCancelled), g_object_ref(task), g_object_unref);
    if (w->done) {  // it did, and this thread runs the prompt's context: already dismissed
      g_object_unref(task);
      return;
    }
  }
  // The Prompt call itself answers at once; waiting for the user is what the signal is for.
  g_dbus_connection_call(w->conn, w->owner.c_str(), w->path.c_str(), kPromptInterface, "Prompt",
                         g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                         nullptr, onPrompted, task);
}

GVariant* promptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

GVariant* promptSync(SecretService* self, SecretPrompt* prompt, GCancellable* cancel,
                     const GVariantType* returnType, GError** error) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GAsyncResult* result = nullptr;
  promptAsync(
      self, prompt, returnType, cancel,
      [](GObject*, GAsyncResult* res, gpointer data) {
        *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(res));
      },
      &result);
  while (result == nullptr) g_main_context_iteration(context, TRUE);
  GVariant* value = promptFinish(self, result, error);
  g_object_unref(result);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return value;
}

void classInit(gpointer klass, gpointer) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  serviceConstructor = objectClass->constructor;
  objectClass->constructor = constructOnOwnConnection;
  auto* serviceClass = static_cast<SecretServiceClass*>(klass);
  serviceClass->prompt_sync = promptSync;
  serviceClass->prompt_async = promptAsync;
  serviceClass->prompt_finish = promptFinish;
}

GType serviceType() {
  static const GType type = [] {
    GTypeQuery parent;
    g_type_query(SECRET_TYPE_SERVICE, &parent);
    return g_type_register_static_simple(SECRET_TYPE_SERVICE, "QmrSecretService", parent.class_size,
                                         classInit, parent.instance_size, nullptr, GTypeFlags(0));
  }();
  return type;
}

}  // namespace

SecretService* openSecretService(GDBusConnection* bus, GCancellable* cancel, GError** error) {
  return static_cast<SecretService*>(g_initable_new(serviceType(), cancel, error, "g-connection",
                                                    bus, "flags", SECRET_SERVICE_OPEN_SESSION,
                                                    nullptr));
}

}  // namespace qmr
