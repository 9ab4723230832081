/*
 * Sets up the lab's devices, runs a core for each and steps them through sign-in, printing timed
 * lines on the way. makeIdentity has to come first, because writeConfig, record and writePeers
 * read a device's `ident`; startCore then fills in `drive`, which snapshot, waitFor and signIn
 * need. The setup steps hand their errors back as a Result, while startCore, snapshot and signIn
 * throw Failure through check. The log and the device list are read from the core's data
 * directory, not asked of the core.
 */
#include "tests/netlab/demo_kit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/account/config.h"
#include "core/account/key_store.h"
#include "core/base/state_file.h"
#include "core/sync/peer_cache.h"

namespace qmr::netlab {
namespace {

namespace fs = std::filesystem;

// Taken while the program's static objects are set up, so the times that say prints count from
// about the launch, not from the first line printed.
const Steady::time_point started = Steady::now();

// Sets an environment variable for the life of the object, then puts the old value back.
class EnvFor {
 public:
  EnvFor(const char* name, const std::string& value) : name(name) {
    // The old value is copied before setenv runs, since setenv may overwrite or move the storage
    // that getenv points to.
    if (const char* old = std::getenv(name)) before = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvFor() {
    if (before) {
      ::setenv(name, before->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the uses below pass string
  // literals.
  const char* name;
  // Empty when the variable was not set at all, which the destructor answers with unsetenv rather
  // than with an empty value.
  std::optional<std::string> before;
};

}  // namespace

Steady::time_point programStart() { return started; }

void check(bool ok, const std::string& what) {
  if (!ok) throw Failure{what};
}

double secondsSince(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

void say(const std::string& text) {
  std::printf("[%6.2f s] %s\n", secondsSince(started), text.c_str());
  std::fflush(stdout);
}

// A file that cannot be opened reads as an empty string, so log and deviceNames see a missing file
// as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string DemoDevice::log() const { return readFile(data + "/qmrbox.log"); }

std::vector<std::string> DemoDevice::logLines(const std::string& what) const {
  std::vector<std::string> out;
  std::istringstream in(log());
  std::string line;
  while (std::getline(in, line)) {
    // A line gives at most one entry, cut at its first match, even if `what` occurs in it again.
    if (auto at = line.find(what); at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

qmr::Device DemoDevice::record() const {
  qmr::Device d;
  d.ID = ident->id;
  d.Name = name;
  d.Pub = PubText(ident->pub);
  return d;
}

ordered_json DemoDevice::snapshot() {
  auto s = drive->call("snapshot");
  // The message is built before check looks at `ok`, so the conditional keeps error() from being
  // called on a result that holds a value.
  check(s.has_value(), name + "'s snapshot: " + (s ? "" : s.error().text()));
  return *s;
}

std::vector<std::string> DemoDevice::deviceNames() const {
  std::vector<std::string> names;
  auto cache = parseJson(readFile(data + "/" + kPeerCacheName));
  // operator[] adds a null when "devices" is missing, and is_array turns that down; a missing,
  // unparsable or differently shaped cache thus gives an empty list, not a failure.
  if (cache && cache->is_object() && (*cache)["devices"].is_array()) {
    for (const auto& x : (*cache)["devices"]) names.push_back(x.value("name", ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::shared_ptr<const Identity>> makeIdentity(const std::string& data) {
  std::error_code ec;
  fs::create_directories(data, ec);
  // Only `ec` tells of a failure: create_directories also returns false when the directory is
  // already there, which is fine here.
  if (ec) return fail(Code::Io, "create " + data + ": " + ec.message());
  auto store = makeDefaultKeyStore();
  return LoadIdentity(data, *store);
}

Result<> writeConfig(const DemoDevice& d, const std::optional<std::string>& account) {
  // Starts from what LoadConfig yields and changes only the name and, if given, the account, so
  // the other settings go back as they were loaded.
  auto cfg = LoadConfig(d.data, d.ident->id);
  if (!cfg) return cfg.error();
  (*cfg)->name = d.name;
  if (account) (*cfg)->account = Account{*account, "email", "", false};
  return (*cfg)->save();
}

Result<> writePeers(const DemoDevice& d, const std::vector<const DemoDevice*>& listed) {
  std::vector<qmr::Device> devs;
  // Each listed device needs its `ident` by now, since record reads the ID and the public key from
  // it.
  for (const auto* l : listed) devs.push_back(l->record());
  return writeStateFile(d.data + "/" + kPeerCacheName, encodeCache(devs, {}));
}

// The condition is tested before the clock, so one that already holds passes even with a limit of
// zero.
bool waitFor(std::chrono::seconds limit, DemoDevice& watched, const std::function<bool()>& cond) {
  auto until = Steady::now() + limit;
  while (!cond()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
    if (left.count() <= 0) return false;
    // One wait lasts at most a second, so the condition is looked at again even if no change is
    // reported: with 2.4 s left and a silent core, the waits are 1000, 1000 and about 400 ms.
    if (!watched.drive->wait(std::min(left, std::chrono::milliseconds(1000)))) {
      return cond();  // the core is gone: nothing more will change
    }
  }
  return true;
}

void startCore(DemoDevice& d, const std::string& drivePath, const std::string& options,
               const std::string& accountURL) {
  // The core's home folder is its host's directory in the lab: the place suggested for a
  // folder another device offers lies there, never in this machine's own home.
  EnvFor home("HOME", fs::path(d.data).parent_path().string());
  // The account service is found through QMR_ACCOUNT, as a user pointing the core at their
  // own qmr-service would set it.
  std::optional<EnvFor> account;
  // The optional carries the guard out of the `if`, so the variable is still set while start
  // spawns the core. Both variables are put back on leaving, also when check throws.
  if (!accountURL.empty()) account.emplace("QMR_ACCOUNT", accountURL);
  auto p = DriveProcess::start(d.ns, drivePath, d.data, options, d.data + "/../drive.err",
                               std::chrono::seconds(30));
  check(p.has_value(), "start " + d.name + "'s core: " + (p ? "" : p.error().text()));
  // A DriveProcess that `d` still held is destroyed only here, which kills its process. Close it
  // beforehand if the old and the new core must not run on the data directory together.
  d.drive = std::move(*p);
}

std::string signIn(DemoDevice& d, ServiceProcess& service, const std::string& newPassword,
                   const std::string& email) {
  auto sent =
      d.drive->call("email_code", dumpJson(ordered_json{{"email", email}, {"purpose", "signin"}}));
  check(sent.has_value(), d.name + "'s email_code: " + (sent ? "" : sent.error().text()));
  say(fmt::format("{}: email_code {}", d.name, email));
  auto code = service.nextEmailCode(email, kServiceLimit);
  check(code.has_value(), code ? "" : code.error().text());
  say("  qmr-service printed: " + code->line);
  // An empty `newPassword` means a plain sign-in with the code; otherwise the reset method is
  // called and the password joins the arguments below.
  const char* method = newPassword.empty() ? "email_code_signin" : "email_reset";
  ordered_json args{{"email", email}, {"code", code->code}};
  if (!newPassword.empty()) args["password"] = newPassword;
  auto in = d.drive->call(method, dumpJson(args), std::chrono::seconds(70));
  check(in.has_value(), d.name + "'s " + method + ": " + (in ? "" : in.error().text()));
  say(fmt::format("{}: {} with the code {}{}", d.name, method, code->code,
                  newPassword.empty() ? "" : " and the password " + newPassword));
  // Declared outside the lambda so that the snapshot that met the condition is still at hand for
  // the account line and the returned ID.
  ordered_json snap;
  check(waitFor(kStepLimit, d,
                [&] {
                  // snapshot throws Failure when the core does not answer, which ends the wait at
                  // once instead of letting it run to kStepLimit.
                  snap = d.snapshot();
                  return snap.value("signed_in", false) &&
                         snap["service"].value("connected", false);
                }),
        d.name + " did not end signed in and connected: " + dumpJson(snap));
  say(fmt::format("  {} is signed in: account {}, connected to qmr-service", d.name,
                  dumpJson(snap["account"])));
  return snap["account"].value("id", "");
}

}  // namespace qmr::netlab
