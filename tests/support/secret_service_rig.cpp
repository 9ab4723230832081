/*
 * Runs a D-Bus daemon and a keyring daemon as child processes in a throwaway directory and
 * questions them through command-line tools. The constructor works in order of dependency:
 * programs, directories, bus, keyring; a step that fails leaves its reason in a string member and
 * ends the set-up. startBus fills in the address that childEnv passes to later children, so it has
 * to come before any tool. The checks go through run(), which spawns a tool, collects its output
 * within a limit and reaps it, while occupyPrompter talks to the bus from this process through
 * GDBus.
 */
#include "tests/support/secret_service_rig.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qmr {
namespace {

using Clock = std::chrono::steady_clock;

// A safety net for programs that should answer at once; never a measurement.
constexpr auto kToolLimit = std::chrono::seconds(30);
// startKeyring writes this without the terminating zero, which would otherwise become part of the
// password.
constexpr char kKeyringPassword[] = "rig-password";

// Returns the first executable match in PATH order, or an empty string. spawn needs the full path
// because execve does not search PATH itself.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    // An empty PATH entry means the current directory: "/usr/bin::/bin" gives "./" + name as its
    // second candidate.
    std::string full = (d.empty() ? "." : d) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// The parent's descriptors for a child, in the order of the numbers they become there. spawn only
// borrows them; the caller closes its own copies afterwards.
struct Fds {
  int in = -1, out = -1, err = -1, extra = -1;  // -1: /dev/null (extra: none)
};

// Forks and runs `argv` (argv[0] a full path) with exactly `env`, in a new process group that
// dies with this thread, without core dumps. The child's descriptors are `fds` as 0, 1, 2, 3.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, Fds fds,
            const std::string& cwd) {
  // Built before the fork, since allocating memory in the child of a threaded process could
  // deadlock. The pointers refer to the strings in argv and env, and both arrays need a closing
  // null for execve.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Taken before the fork, so that the child can tell whether its parent is still the same
  // process.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the test process has other threads.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal will ever come. The child then
    // has a new parent and leaves by itself.
    if (::getppid() != parent) ::_exit(126);
    struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    int src[4] = {fds.in, fds.out, fds.err, fds.extra};
    // Stops before the fourth entry: an absent `extra` stays -1 and is passed over below.
    for (int i = 0; i < 3; i++) {
      if (src[i] < 0) src[i] = devnull;
    }
    // Move every source above the targets first, so that no dup2 overwrites a later source.
    for (int i = 0; i < 4; i++) {
      if (src[i] >= 0) src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 10);
    }
    // dup2 leaves close-on-exec off on its target, so 0 to 3 survive execve while the copies at 10
    // and above close with it.
    for (int i = 0; i < 4; i++) {
      if (src[i] >= 0) ::dup2(src[i], i);
    }
    // 126 stands for failed set-up and 127 for a failed execve; run() passes both on like a tool's
    // own exit status.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);  // also here, so the group exists before we may kill it
  ::close(devnull);
  // This is -1 when the fork failed, which callers catch with pid <= 0.
  return pid;
}

// Kills the group, so that processes the child started go too, or the child alone if the group
// cannot be signalled, and then reaps it. Setting pid to -1 makes a second call harmless, as when
// the destructor follows endKeyring.
void killGroup(pid_t& pid) {
  // kill() gives other meanings to such numbers: with pid -1, -pid would name process 1.
  if (pid <= 0) return;
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// Reads every stream until its end (or, with `line`, the first stream until its first line
// break) or the limit; false on the limit.
bool readStreams(std::vector<std::pair<int, std::string*>> streams, Clock::time_point until,
                 bool line = false) {
  char buf[4096];
  while (!streams.empty()) {
    // Worked out anew on each pass, so the limit covers the whole call and not each wait. Less
    // than a millisecond left rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    // Rebuilt on each pass because ended streams have left the list; p[i] belongs to streams[i].
    std::vector<pollfd> p;
    for (auto& s : streams) p.push_back(pollfd{s.first, POLLIN, 0});
    int r = ::poll(p.data(), p.size(), int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Runs backwards so that erasing entry i does not shift the entries still to be visited.
    for (size_t i = p.size(); i-- > 0;) {
      // A hang-up without data sets revents too; the read then returns 0 and the stream is taken
      // out below.
      if (p[i].revents == 0) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams.erase(streams.begin() + i);
        continue;
      }
      streams[i].second->append(buf, size_t(n));
      if (line && streams[i].second->find('\n') != std::string::npos) return true;
    }
  }
  // With `line` this is also reached when the stream ends without a line break, so the caller has
  // to look for the break itself.
  return true;
}

// A file that cannot be opened reads as empty, so a failure message merely lacks the log text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Drops every method call that reaches the connection: callers wait for an answer that never
// comes. Runs on GDBus's worker thread.
GDBusMessage* swallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // Outgoing messages and incoming replies pass, so this connection can still make calls of its
  // own, such as RequestName.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    // The filter owns the message it is handed; dropping it means releasing that reference and
    // returning null.
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

// Owns the connection that holds the prompter's name. The bus frees the name when the connection
// closes, so destroying this object ends the occupation.
struct SecretServiceRig::Prompter {
  GDBusConnection* conn = nullptr;
  ~Prompter() {
    if (conn == nullptr) return;
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
};

SecretServiceRig::SecretServiceRig(Store store) {
  for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool", "gdbus"}) {
    if (findProgram(program).empty()) {
      missingWhat = std::string(program) + " is not installed (scripts/setup installs it)";
      return;
    }
  }
  // childEnv names these directories, and the bus puts its socket in "run", so they must exist
  // before startBus.
  for (const char* sub : {"home", "run", "data", "config", "cache"}) {
    ::mkdir(dir.file(sub).c_str(), 0700);
  }
  if (!startBus()) return;
  // The result needs no check: startKeyring leaves its reason in `failed`, and no step follows.
  if (store == Store::Keyring) startKeyring();
}

SecretServiceRig::~SecretServiceRig() {
  // The connection closes while its bus still runs, and the keyring goes before the bus it is
  // attached to. The member `dir` is destroyed after this body, once both daemons are reaped.
  prompter.reset();
  killGroup(keyring);  // SIGKILL ends a stopped process too
  killGroup(bus);
}

// This is the child's whole environment; of the test process's own variables only PATH is carried
// over. Until startBus has an address the bus is "disabled:", because with the variable unset a
// D-Bus client may look for a session bus by itself.
std::vector<std::string> SecretServiceRig::childEnv() const {
  const char* path = std::getenv("PATH");
  return {
      std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"),
      "HOME=" + dir.file("home"),
      "XDG_RUNTIME_DIR=" + dir.file("run"),
      "XDG_DATA_HOME=" + dir.file("data"),
      "XDG_CONFIG_HOME=" + dir.file("config"),
      "XDG_CACHE_HOME=" + dir.file("cache"),
      "DBUS_SESSION_BUS_ADDRESS=" + (address.empty() ? std::string("disabled:") : address),
      "LANG=C.UTF-8",
  };
}

bool SecretServiceRig::startBus() {
  std::string conf = dir.file("bus.conf");
  // No service directories: nothing can be started on this bus, so a missing Secret Service
  // stays missing instead of activating the machine's own keyring.
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                         "Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n"
                         "  <type>session</type>\n"
                         "  <listen>unix:dir="
                      << dir.file("run")
                      << "</listen>\n"
                         "  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n"
                         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                         "    <allow eavesdrop=\"true\"/>\n"
                         "    <allow own=\"*\"/>\n"
                         "  </policy>\n"
                         "</busconfig>\n";
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    failed = "pipe failed";
    return false;
  }
  int log = ::open(dir.file("bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The write end is the fourth field of Fds and so becomes descriptor 3, matching
  // --print-address=3. --nofork keeps the daemon in the process whose pid we hold, where killGroup
  // can reach it.
  bus = spawn({findProgram("dbus-daemon"), "--config-file=" + conf, "--nofork", "--nopidfile",
               "--print-address=3"},
              childEnv(), Fds{-1, log, log, p[1]}, dir.path());
  ::close(p[1]);
  ::close(log);
  // The bus prints its address and a line break once it accepts connections.
  std::string printed;
  // Our copy of the write end is closed by now, so a daemon that dies early ends the stream at
  // once instead of using up the limit.
  readStreams({{p[0], &printed}}, Clock::now() + kToolLimit, true);
  ::close(p[0]);
  auto newline = printed.find('\n');
  // A failed spawn, an early exit and an expired limit all show here, since each leaves the text
  // without a line break.
  if (bus <= 0 || newline == std::string::npos) {
    failed = "dbus-daemon printed no address: " + readFile(dir.file("bus.log"));
    return false;
  }
  address = printed.substr(0, newline);
  return true;
}

// Starts the daemon, hands it the password and then checks two things in turn: that its name is on
// the bus, and that the default alias leads to the login collection.
bool SecretServiceRig::startKeyring() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    failed = "pipe failed";
    return false;
  }
  int log =
      ::open(dir.file("keyring.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  keyring = spawn(
      {findProgram("gnome-keyring-daemon"), "--foreground", "--unlock", "--components=secrets"},
      childEnv(), Fds{p[0], log, log, -1}, dir.path());
  ::close(p[0]);
  ::close(log);
  // --unlock reads the login password from standard input up to its end.
  ssize_t n = ::write(p[1], kKeyringPassword, sizeof kKeyringPassword - 1);
  ::close(p[1]);
  if (keyring <= 0 || n < 0) {
    failed = "gnome-keyring-daemon did not start";
    return false;
  }
  // Blocks until the name has an owner. Whether gdbus gives up first or run() does, the status is
  // not 0.
  Tool wait = run(
      {findProgram("gdbus"), "wait", "--session", "--timeout", "30", "org.freedesktop.secrets"});
  if (wait.status != 0) {
    failed = "gnome-keyring-daemon did not come onto the bus: " + keyringLog();
    return false;
  }
  // Owning the name does not show that the unlock worked. For an alias that is not set the service
  // returns the path "/" in a successful reply, so the text is checked as well as the status.
  Tool alias = run({findProgram("gdbus"), "call", "--session", "--dest", "org.freedesktop.secrets",
                    "--object-path", "/org/freedesktop/secrets", "--method",
                    "org.freedesktop.Secret.Service.ReadAlias", "default"});
  if (alias.status != 0 || alias.out.find("/collection/login") == std::string::npos) {
    failed = "the keyring has no login collection: " + alias.out + keyringLog();
    return false;
  }
  return true;
}

// Runs one tool in the rig's environment: feeds it `input`, reads both outputs to their end and
// then collects the exit status.
SecretServiceRig::Tool SecretServiceRig::run(const std::vector<std::string>& argv,
                                             const std::string& input) {
  Tool t;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return t;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return t;
  }
  pid_t pid = spawn(argv, childEnv(), Fds{in[0], out[1], err[1], -1}, dir.path());
  // The child has its own copies. If ours stayed open, out and err would never reach their end.
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  // The input goes out in a single write before any output is read, which suits short inputs such
  // as one secret. Closing in[1] afterwards marks the end of the input.
  if (!input.empty() && pid > 0) {
    ssize_t n = ::write(in[1], input.data(), input.size());
    (void)n;  // a tool that exits early shows in its status
  }
  ::close(in[1]);
  // Both streams are read together, so a tool that fills one pipe is not stuck while we wait on
  // the other.
  bool ended = readStreams({{out[0], &t.out}, {err[0], &t.err}}, Clock::now() + kToolLimit);
  ::close(out[0]);
  ::close(err[0]);
  if (pid <= 0) return t;
  // On the limit the tool is killed and reaped; t keeps the output read so far and its status of
  // -1.
  if (!ended) {
    killGroup(pid);
    return t;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal has no exit status and also counts as -1.
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
}

// Any status but 0 gives nullopt, so a tool that failed or ran out of time looks the same as an
// absent item.
std::optional<std::string> SecretServiceRig::lookup(const std::string& account) {
  Tool t = run({findProgram("secret-tool"), "lookup", "service", kRigService, "account", account});
  if (t.status != 0) return std::nullopt;
  return t.out;
}

std::string SecretServiceRig::search() {
  // secret-tool writes the attributes to standard error.
  Tool t = run({findProgram("secret-tool"), "search", "--all", "service", kRigService});
  return t.out + t.err;
}

// The secret travels on standard input, so it does not appear among the arguments and the end of
// the stream sets its length.
bool SecretServiceRig::store(const std::string& account, const std::string& secret) {
  return run({findProgram("secret-tool"), "store", "--label=planted by a test", "service",
              kRigService, "account", account},
             secret)
             .status == 0;
}

bool SecretServiceRig::clear(const std::string& account) {
  return run({findProgram("secret-tool"), "clear", "service", kRigService, "account", account})
             .status == 0;
}

// Lock takes object paths and not aliases, so the default alias is resolved first.
bool SecretServiceRig::lockDefault() {
  Tool alias = run({findProgram("gdbus"), "call", "--session", "--dest", "org.freedesktop.secrets",
                    "--object-path", "/org/freedesktop/secrets", "--method",
                    "org.freedesktop.Secret.Service.ReadAlias", "default"});
  // "(objectpath '/org/freedesktop/secrets/collection/login',)"
  auto open = alias.out.find('\'');
  // If no quote was found, open + 1 wraps round to 0; the search is still valid and the next check
  // rejects the result.
  auto close = alias.out.find('\'', open + 1);
  if (alias.status != 0 || open == std::string::npos || close == std::string::npos) return false;
  // In the reply above the quotes are at 12 and 54, so this takes 41 characters from 13 on.
  std::string path = alias.out.substr(open + 1, close - open - 1);
  Tool lock = run({findProgram("gdbus"), "call", "--session", "--dest", "org.freedesktop.secrets",
                   "--object-path", "/org/freedesktop/secrets", "--method",
                   "org.freedesktop.Secret.Service.Lock", "[objectpath '" + path + "']"});
  // Lock replies with the objects it locked and a prompt. A path missing from the reply means the
  // collection was not locked straight away, even though the call succeeded.
  return lock.status == 0 && lock.out.find(path) != std::string::npos;
}

bool SecretServiceRig::occupyPrompter() {
  if (address.empty()) return false;
  GError* err = nullptr;
  // A connection made by address reaches the rig's bus whatever the environment says, and unlike
  // GDBus's shared one it is ours to close. The message bus flag makes GDBus say Hello, which the
  // bus requires before other calls.
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (conn == nullptr) {
    g_error_free(err);
    return false;
  }
  // Takes the connection over before the next step can fail, so the early return below leaks
  // nothing. A Prompter from an earlier call is closed here.
  prompter = std::make_unique<Prompter>();
  prompter->conn = conn;
  // Installed before the name is requested, so no call to the prompter can arrive ahead of the
  // filter.
  g_dbus_connection_add_filter(conn, swallowCalls, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &err);
  if (reply == nullptr) {
    g_error_free(err);
    return false;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // If another connection owns the name, the bus answers 3 because of the flag above.
  return result == 1;  // the primary owner
}

// Stops the daemon's process alone and remembers it, so that resumeKeyring continues only what was
// stopped here.
void SecretServiceRig::pauseKeyring() {
  if (keyring > 0 && ::kill(keyring, SIGSTOP) == 0) keyringStopped = true;
}

void SecretServiceRig::resumeKeyring() {
  if (keyring > 0 && keyringStopped) ::kill(keyring, SIGCONT);
  keyringStopped = false;
}

void SecretServiceRig::endKeyring() {
  killGroup(keyring);
  keyringStopped = false;
  // The bus notices the death on its own time; wait until it has given the name up, so that
  // the next call finds nobody rather than a connection about to go.
  auto until = Clock::now() + kToolLimit;
  // There is no sleep: each round starts a gdbus process and waits for it, which spaces the
  // questions out.
  while (Clock::now() < until) {
    Tool owned = run({findProgram("gdbus"), "call", "--session", "--dest", "org.freedesktop.DBus",
                      "--object-path", "/org/freedesktop/DBus", "--method",
                      "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"});
    // The reply reads "(false,)" once the name is free. A failed call ends the wait too, as the
    // bus can then not be asked.
    if (owned.status != 0 || owned.out.find("false") != std::string::npos) return;
  }
}

std::string SecretServiceRig::keyringLog() const { return readFile(dir.file("keyring.log")); }

}  // namespace qmr
