// core_model.h: what the core reports, as the app keeps it: plain immutable values that compare
// field by field. An absent optional equals only another absent one, so a list the core left
// out (null) and an empty list are different values; the *List() readers give an empty list for
// both, and everything that walks a list goes through them. Integers are 64-bit; times are
// milliseconds since 1970. Decoding lives in decoder.h. Any thread.
#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

namespace qmr::app {

struct Folder {  // a folder this computer syncs; identity: id
  QString id;
  QString label;
  QString path;
  QString status;  // "Up to date", or a text starting "Syncing", "Waiting" or "Problem"
  int64_t files = 0;
  int64_t bytes = 0;
  std::optional<QList<QString>> onDevices;  // names of the other computers that have it
  std::optional<bool> missing;

  bool operator==(const Folder&) const = default;
};

struct AvailableFolder {  // a folder another computer offers; identity: id
  QString id;
  QString label;
  std::optional<QString> rel;
  QString from;
  QString fromId;
  bool reachable = false;
  QString suggestedPath;

  bool operator==(const AvailableFolder&) const = default;
};

struct Device {  // one row of the computers list; identity: id
  QString id;
  QString name;
  QString state;  // "this", "lan", "direct", "relay", "connecting", "waiting", "offline"
  QString text;   // the core's own status text
  std::optional<QString> via;
  std::optional<QString> path;
  std::optional<int64_t> lastSeen;  // ms since 1970
  std::optional<QString> detail;
  std::optional<QString> platform;

  bool isThis() const { return state == QLatin1String("this"); }  // exact: "This" is not
  bool operator==(const Device&) const = default;
};

struct RecoveredFile {  // identity: path
  QString path;         // the kept copy, inside the core's data directory
  QString folder;
  QString folderId;
  QString rel;
  QString name;
  int64_t when = 0;     // ms since 1970
  int64_t size = 0;     // bytes
  int64_t expires = 0;  // ms since 1970

  bool operator==(const RecoveredFile&) const = default;
};

struct Snapshot {
  struct Account {
    QString id;
    QString provider;
    std::optional<QString> display;
    bool operator==(const Account&) const = default;
  };
  struct Provider {  // identity: id
    QString id;
    QString name;
    bool operator==(const Provider&) const = default;
  };
  struct ServiceState {
    bool connected = false;
    std::optional<QString> error;
    bool operator==(const ServiceState&) const = default;
  };
  struct Network {
    std::optional<QString> nat;
    std::optional<QString> portMap;
    std::optional<bool> nat64;
    std::optional<int64_t> udpPort;
    std::optional<int64_t> tcpPort;
    bool operator==(const Network&) const = default;
  };

  // Default-constructed: the empty snapshot shown until the core has answered once (signed
  // out, nothing listed, a count of 0).
  bool signedIn = false;
  bool removed = false;
  std::optional<Account> account;
  QString deviceId;
  QString deviceName;
  std::optional<QList<Provider>> providers;
  std::optional<QString> signingIn;
  std::optional<QString> signInError;
  ServiceState service;
  std::optional<QList<Folder>> folders;
  std::optional<QList<AvailableFolder>> available;
  std::optional<QList<Device>> devices;
  int64_t recovered = 0;  // how many recovered files the core keeps
  Network network;

  QList<Folder> folderList() const { return folders.value_or(QList<Folder>{}); }
  QList<AvailableFolder> availableList() const {
    return available.value_or(QList<AvailableFolder>{});
  }
  QList<Device> deviceList() const { return devices.value_or(QList<Device>{}); }
  QList<Provider> providerList() const { return providers.value_or(QList<Provider>{}); }

  bool operator==(const Snapshot&) const = default;
};

// Small replies.
struct FolderCheck {  // "check_folder"; an empty text means none, both keys are required
  QString problem;
  QString note;
  bool operator==(const FolderCheck&) const = default;
};
struct SignInStart {  // "sign_in"
  QString url;
  bool operator==(const SignInStart&) const = default;
};
struct RestoreResult {  // "restore_recovered"
  QString path;
  bool operator==(const RestoreResult&) const = default;
};
struct AppleNonce {  // "apple_nonce"
  QString nonce;
  bool operator==(const AppleNonce&) const = default;
};
// The result of methods whose answer the caller does not use: any JSON value, null included.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};

}  // namespace qmr::app
