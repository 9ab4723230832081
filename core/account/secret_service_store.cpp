#include "core/account/secret_service_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/account/secret_service_client.h"
#include "core/account/wipe.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/notify.h"

namespace qmr {
namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// What became of one call, before add or get tells it as a status code.
enum class Outcome { Ok, NotFound, TooLarge, Unreachable, TimedOut, Locked, Refused };

Outcome classify(const GError* e) {
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CANCELLED:  // only the deadline cancels
      case G_IO_ERROR_TIMED_OUT:
        return Outcome::TimedOut;
      case G_IO_ERROR_CLOSED:             // the bus went away during the call
      case G_IO_ERROR_CONNECTION_CLOSED:  // also G_IO_ERROR_BROKEN_PIPE
        return Outcome::Unreachable;
      default:
        return Outcome::Refused;
    }
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return Outcome::TimedOut;
      // Nobody serves the Secret Service here, and the bus cannot start anyone who would; or
      // the service left the bus without answering.
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return Outcome::Unreachable;
      default:
        return Outcome::Refused;
    }
  }
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return Outcome::Locked;
  return Outcome::Refused;
}

// Classifies and releases a failure; its text goes to the debug log only (it never holds the
// secret, but it is noise for anyone not chasing a keyring problem).
Outcome failed(std::string_view what, GError* raw) {
  GErrorPtr e(raw);
  if (!e) return Outcome::Refused;
  Outcome o = classify(e.get());
  debugf("secret service: {}: {} (domain {}, code {})", what, e->message,
         g_quark_to_string(e->domain), e->code);
  return o;
}

// A private main context pushed for a worker's whole call: every proxy libsecret makes binds
// its signals to it instead of the global default context, which the app's own loop may run
// on another thread. Destruction lets finished operations free themselves first.
class ThreadContext {
 public:
  ThreadContext() : ctx(g_main_context_new()) { g_main_context_push_thread_default(ctx); }
  ~ThreadContext() {
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

 private:
  GMainContext* ctx;
};

// The worker's connection: closed (flushed first) when the call ends.
struct CloseBus {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using OwnBus = std::unique_ptr<GDBusConnection, CloseBus>;

// One call's state, shared by the caller and its worker, so that a worker abandoned at the
// deadline still writes into live memory.
struct Call {
  std::string address;           // the session bus; set before the worker starts
  std::string account;           // set before the worker starts, then read-only
  std::vector<uint8_t> toStore;  // add: the bytes, set before the worker starts
  size_t capacity = 0;           // get: the caller's buffer size
  GRef<GCancellable> cancel{g_cancellable_new()};
  Notify finished;  // the worker is done; results are published

  Mutex mu{"leaf"};
  GDBusConnection* bus QMR_GUARDED_BY(mu) = nullptr;  // the worker's, while it talks
  bool expired QMR_GUARDED_BY(mu) = false;            // the caller stopped waiting
  bool done QMR_GUARDED_BY(mu) = false;
  Outcome outcome QMR_GUARDED_BY(mu) = Outcome::TimedOut;
  std::vector<uint8_t> read QMR_GUARDED_BY(mu);  // get: the secret

  ~Call() {
    wipe(toStore);
    wipe(read);
  }
};

// The worker's connection, shown to the caller while it lives so that the caller can close it
// when a cancelled call does not let go.
class PublishedBus {
 public:
  PublishedBus(Call& call, GDBusConnection* bus) : call(call) {
    Lock l(call.mu);
    if (!call.expired) call.bus = bus;
  }
  ~PublishedBus() {
    Lock l(call.mu);
    call.bus = nullptr;
  }
  PublishedBus(const PublishedBus&) = delete;
  PublishedBus& operator=(const PublishedBus&) = delete;

 private:
  Call& call;
};

// Connects to the session bus over a connection of our own, shows it to the caller, and opens
// a Secret Service session on it (which starts the service when the bus knows how).
Outcome openService(Call& call, OwnBus& bus, std::optional<PublishedBus>& shown,
                    GRef<SecretService>& service) {
  GError* raw = nullptr;
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  bus.reset(g_dbus_connection_new_for_address_sync(call.address.c_str(), flags, nullptr,
                                                   call.cancel.get(), &raw));
  if (!bus) {
    Outcome o = failed("session bus", raw);
    return o == Outcome::TimedOut ? o : Outcome::Unreachable;
  }
  shown.emplace(call, bus.get());
  service.reset(openSecretService(bus.get(), call.cancel.get(), &raw));
  if (!service) return failed("open", raw);
  return Outcome::Ok;
}

using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The two attributes that name the item; `account` must outlive the table.
Attributes attributesFor(const std::string& account) {
  Attributes t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(kSecretServiceName));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return t;
}

Outcome storeItem(Call& call) {
  ThreadContext context;
  OwnBus bus;
  std::optional<PublishedBus> shown;
  GRef<SecretService> service;
  Outcome o = openService(call, bus, shown, service);
  if (o != Outcome::Ok) return o;
  Attributes attrs = attributesFor(call.account);
  // libsecret keeps its own copy of the bytes and clears it on release.
  std::unique_ptr<SecretValue, SecretValueUnref> value(
      secret_value_new(reinterpret_cast<const gchar*>(call.toStore.data()),
                       gssize(call.toStore.size()), "application/octet-stream"));
  GError* raw = nullptr;
  if (!secret_service_store_sync(service.get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                 kSecretItemLabel, value.get(), call.cancel.get(), &raw)) {
    return failed("store", raw);
  }
  return Outcome::Ok;
}

// Reads the secret of the item into `out` (capacity already reserved, so nothing is copied
// elsewhere on the way).
Outcome lookupItem(Call& call, std::vector<uint8_t>& out) {
  ThreadContext context;
  OwnBus bus;
  std::optional<PublishedBus> shown;
  GRef<SecretService> service;
  Outcome o = openService(call, bus, shown, service);
  if (o != Outcome::Ok) return o;
  Attributes attrs = attributesFor(call.account);
  GError* raw = nullptr;
  // UNLOCK asks the store to unlock a locked collection, which may prompt.
  std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
      service.get(), nullptr, attrs.get(),
      SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), call.cancel.get(),
      &raw));
  if (raw) return failed("search", raw);
  if (!items) return Outcome::NotFound;
  bool locked = false;
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
    if (!value) {
      debugf("secret service: the item has no secret");
      return Outcome::Refused;
    }
    gsize n = 0;
    const gchar* data = secret_value_get(value.get(), &n);
    if (n > call.capacity) return Outcome::TooLarge;
    out.assign(data, data + n);
    return Outcome::Ok;
  }
  return locked ? Outcome::Locked : Outcome::Refused;
}

// Runs `work` on a worker thread and waits for it: the deadline, then after cancelling a grace,
// then after closing its connection another grace. A call that succeeds late still counts.
Outcome runBounded(const std::shared_ptr<Call>& call, Outcome (*work)(Call&),
                   const SecretServiceStore::Options& opt) {
  std::thread worker([call, work] {
    Outcome o = work(*call);
    {
      Lock l(call->mu);
      call->done = true;
      call->outcome = o;
    }
    call->finished.notify();
  });
  bool done = call->finished.waitFor(opt.deadline);
  if (!done) {
    // Cancelling dismisses an open prompt and abandons pending D-Bus calls.
    g_cancellable_cancel(call->cancel.get());
    done = call->finished.waitFor(opt.grace);
  }
  if (!done) {
    // Closing fails every call still waiting on the connection. Not waited for: a stopped bus
    // must not block us.
    GRef<GDBusConnection> bus;
    {
      Lock l(call->mu);
      call->expired = true;
      if (call->bus != nullptr) bus.reset(G_DBUS_CONNECTION(g_object_ref(call->bus)));
    }
    if (bus) g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
    done = call->finished.waitFor(opt.grace);
  }
  if (done) {
    worker.join();
  } else {
    // Never seen: libsecret ignored both the cancellation and the closed connection. The open
    // must not hang; `call` stays alive for the worker.
    worker.detach();
  }
  Lock l(call->mu);
  if (!call->done) return Outcome::TimedOut;
  // After the deadline every failure is the deadline's doing.
  if (call->outcome != Outcome::Ok && g_cancellable_is_cancelled(call->cancel.get())) {
    return Outcome::TimedOut;
  }
  return call->outcome;
}

}  // namespace

std::string sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') {
    if (std::string_view(address).starts_with("disabled:")) return "";
    // An address is a list of alternatives separated by ";". "autolaunch:" would start a bus
    // (dbus-launch) that outlives us: dropped. An address of nothing else means no bus.
    std::string kept;
    std::string_view rest = address;
    while (!rest.empty()) {
      auto end = rest.find(';');
      std::string_view one = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (one.empty() || one.starts_with("autolaunch:")) continue;
      if (!kept.empty()) kept += ';';
      kept += one;
    }
    return kept;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return "";
  struct stat st;
  std::string socket = std::string(runtime) + "/bus";
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string out = std::string("unix:path=") + escaped;
  g_free(escaped);
  return out;
}

namespace {

// An attribute travels as a D-Bus string: UTF-8 without NUL. Anything else cannot name an item
// (and a NUL would cut the name short, naming another one).
bool canNameAnItem(const std::string& account) {
  return g_utf8_validate(account.data(), gssize(account.size()), nullptr);
}

}  // namespace

int32_t SecretServiceStore::add(const std::string& account, std::span<const uint8_t> secret) {
  if (!canNameAnItem(account)) return kSecretStoreRefused;
  auto call = std::make_shared<Call>();
  call->address = sessionBusAddress();
  if (call->address.empty()) return kStatusMissingEntitlement;
  call->account = account;
  call->toStore.assign(secret.begin(), secret.end());
  Outcome o = runBounded(call, storeItem, opt);
  switch (o) {
    case Outcome::Ok:
      return 0;
    case Outcome::Unreachable:
    case Outcome::TimedOut:
      return kStatusMissingEntitlement;
    case Outcome::Locked:
      return kSecretStoreLocked;
    default:
      return kSecretStoreRefused;
  }
}

int32_t SecretServiceStore::get(const std::string& account, std::span<uint8_t> buf, size_t& len) {
  if (!canNameAnItem(account)) return kStatusItemNotFound;
  auto call = std::make_shared<Call>();
  call->address = sessionBusAddress();
  if (call->address.empty()) return kSecretStoreUnreachable;
  call->account = account;
  call->capacity = buf.size();
  Outcome o = runBounded(
      call,
      [](Call& c) {
        std::vector<uint8_t> secret;
        secret.reserve(c.capacity);
        Outcome r = lookupItem(c, secret);
        Lock l(c.mu);
        c.read.swap(secret);
        wipe(secret);
        return r;
      },
      opt);
  switch (o) {
    case Outcome::Ok: {
      Lock l(call->mu);
      std::copy(call->read.begin(), call->read.end(), buf.begin());
      len = call->read.size();
      return 0;
    }
    case Outcome::NotFound:
      return kStatusItemNotFound;
    case Outcome::TooLarge:
      return kStatusParam;
    case Outcome::Unreachable:
      return kSecretStoreUnreachable;
    case Outcome::TimedOut:
      return kSecretStoreTimedOut;
    case Outcome::Locked:
      return kSecretStoreLocked;
    default:
      return kSecretStoreRefused;
  }
}

}  // namespace qmr
