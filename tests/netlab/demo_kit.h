// demo_kit.h: what the network-lab demonstrations share: the timed account they print, the
// devices they run (a qmr-drive core each, in a host's namespace), setting a device up with the
// core's own account layer, signing it in by e-mail as a user would, and awaiting a condition.
// A failed step throws Failure with its description; the program catches it, prints it and
// the logs, and exits 1. One thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/account/identity.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/sync/devices.h"
#include "tests/netlab/drive_process.h"
#include "tests/netlab/service_process.h"

namespace qmr::netlab {

using Steady = std::chrono::steady_clock;

inline constexpr char kDemoEmail[] = "demo@example.com";
// The password the demo recorder signs in with (the app's demo script types the same one).
inline constexpr char kDemoPassword[] = "amber-walrus-916";
inline constexpr int kDemoServicePort = 47790;
inline constexpr auto kServiceLimit = std::chrono::seconds(30);
inline constexpr auto kStepLimit = std::chrono::seconds(60);

// A step that did not pass: what was awaited or what failed.
struct Failure {
  std::string step;
};
// Throws Failure{what} unless `ok`.
void check(bool ok, const std::string& what);

// When the program started, seconds since a moment, and one line of the timed account:
// "[  1.23 s] text" (seconds since the start), flushed at once.
Steady::time_point programStart();
double secondsSince(Steady::time_point t);
void say(const std::string& text);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

struct DemoDevice {
  std::string name;
  std::string data;    // its data directory
  std::string folder;  // its copy of the shared folder
  std::shared_ptr<const Identity> ident;
  std::string ns, ip;
  std::unique_ptr<DriveProcess> drive;

  std::string log() const;
  // The log's lines that contain `what`, from `what` on.
  std::vector<std::string> logLines(const std::string& what) const;
  qmr::Device record() const;
  // Its snapshot (throws Failure when the core does not answer).
  ordered_json snapshot();
  // The names on its copy of the account's device list ("peers.json"), sorted.
  std::vector<std::string> deviceNames() const;
};

// Makes a device key in `data` through the core's own key storage.
Result<std::shared_ptr<const Identity>> makeIdentity(const std::string& data);
// "config.json" with the device's name and, for a device that never signs in, an account;
// folders are added by the app's commands.
Result<> writeConfig(const DemoDevice& d, const std::optional<std::string>& account = {});
// "peers.json" listing `listed`.
Result<> writePeers(const DemoDevice& d, const std::vector<const DemoDevice*>& listed);

// Checks `cond` until it holds or `limit` passes, waiting in between for `watched`'s core to
// report a change of its state (qmr_wait), which is what every awaited step brings about.
bool waitFor(std::chrono::seconds limit, DemoDevice& watched, const std::function<bool()>& cond);

// Starts `d`'s core: qmr-drive at `drivePath` in its namespace with the open `options`, its home
// folder the device's host directory in the lab, and QMR_ACCOUNT = `accountURL` when not empty.
void startCore(DemoDevice& d, const std::string& drivePath, const std::string& options,
               const std::string& accountURL);

// Signs `d` in by e-mail as a user would: asks for a code, reads it where qmr-service prints
// it, enters it, and awaits the snapshot's signed-in, connected state. The account ID. With a
// `newPassword` the code goes with it ("email_reset"), so the account then also takes that
// password, as the demo recorder needs. `email` names the account (one per address).
std::string signIn(DemoDevice& d, ServiceProcess& service, const std::string& newPassword = "",
                   const std::string& email = kDemoEmail);

}  // namespace qmr::netlab
