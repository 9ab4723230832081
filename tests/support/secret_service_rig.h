// secret_service_rig.h: a private desktop secret store for one test. A D-Bus session bus of its
// own (dbus-daemon with a configuration that can start no service, so nothing on the machine
// is activated behind the test's back) and, on it, gnome-keyring-daemon serving the Secret
// Service with a login collection unlocked by a password fed on its standard input. HOME and
// the XDG directories of both daemons lie in a temporary directory.
//
// Each daemon runs in a process group of its own and dies with the test process (parent-death
// signal); the rig kills both groups and reaps them when it goes, also when an assertion ended
// the test early. The checks (secret-tool, gdbus) run against this bus only.
//
// Nothing here points the code under test at the bus: the test does that with a ScopedEnv
// (DBUS_SESSION_BUS_ADDRESS = busAddress()). One test thread uses a rig.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qmr {

inline constexpr char kRigService[] = "app.quillmere.plus.device-key";

class SecretServiceRig {
 public:
  enum class Store {
    Keyring,  // gnome-keyring-daemon with an unlocked login collection
    None,     // a bus on which nobody serves the Secret Service
  };

  explicit SecretServiceRig(Store store = Store::Keyring);
  ~SecretServiceRig();
  SecretServiceRig(const SecretServiceRig&) = delete;
  SecretServiceRig& operator=(const SecretServiceRig&) = delete;

  // Why the rig cannot run on this machine (a program it needs is not installed), or empty.
  // Tests skip with this text.
  const std::string& missing() const { return missingWhat; }
  // Why the rig failed to come up although everything is installed, or empty.
  const std::string& failure() const { return failed; }
  const std::string& busAddress() const { return address; }

  // The secret of the item with service kRigService and this account, as secret-tool reads
  // it (raw bytes), or nothing when there is no such item.
  std::optional<std::string> lookup(const std::string& account);
  // secret-tool's listing of every item with service kRigService: labels, secrets and
  // attributes, one "key = value" per line.
  std::string search();
  // Stores raw bytes under kRigService and the account, as another program would.
  bool store(const std::string& account, const std::string& secret);
  // Deletes the item, as a user would with secret-tool clear. True when the tool succeeded.
  bool clear(const std::string& account);
  // Locks the default collection (the Secret Service's Lock method).
  bool lockDefault();
  // Takes the name of the desktop's unlock prompter and never answers: an unlock prompt then
  // stays open until it is dismissed.
  bool occupyPrompter();
  // Stops or resumes the keyring process: a stopped keyring accepts calls and never answers.
  void pauseKeyring();
  void resumeKeyring();
  // Ends the keyring: the bus stays, but nobody serves the Secret Service on it any more.
  void endKeyring();
  // The keyring's own output so far (for failure messages).
  std::string keyringLog() const;

 private:
  struct Tool {
    int status = -1;  // exit status, or -1 when it did not run or did not end in time
    std::string out;
    std::string err;
  };
  Tool run(const std::vector<std::string>& argv, const std::string& input = "");
  bool startBus();
  bool startKeyring();
  std::vector<std::string> childEnv() const;

  TempDir dir;
  std::string missingWhat;
  std::string failed;
  std::string address;
  pid_t bus = -1;
  pid_t keyring = -1;
  bool keyringStopped = false;
  struct Prompter;
  std::unique_ptr<Prompter> prompter;
};

}  // namespace qmr
