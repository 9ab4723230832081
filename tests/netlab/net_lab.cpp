/*
 * Builds a throwaway network by running `ip`, `nft` and `sysctl` as child processes, stopping at
 * the first command that fails. The factories go through make(), which creates the run directory,
 * forks the janitor and only then creates namespaces, so a half-built lab can be removed too.
 * Every interface is attached by join(), which also records it under its segment number;
 * address(), iface() and masquerade() answer from those records. The run tag ties it together: it
 * is part of the namespace and interface names, and cleanUp() finds namespaces by it. Teardown is
 * triggered by closing the write end of the janitor's pipe, in close() or by the death of the
 * process.
 */
#include "tests/netlab/net_lab.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qmr::netlab {
namespace {

namespace fs = std::filesystem;

// Builds the null-terminated pointer array execvp needs. The pointers refer to the strings in
// `argv`, so `argv` must outlive the result and stay unchanged.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Runs `argv` and returns what it wrote to standard output ("" when it could not run); its
// exit status in `status` when asked (-1 when it did not exit normally).
std::string capture(const std::vector<std::string>& argv, int* status = nullptr) {
  int p[2];
  // Close-on-exec keeps the pipe's original descriptors out of the executed program; the copy dup2
  // puts on descriptor 1 does not carry the flag and survives.
  if (::pipe2(p, O_CLOEXEC) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    auto args = cArgs(argv);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // The pipe is drained before waitpid: a child writing more than the pipe holds would block until
  // someone reads, and waiting first would then hang both. An interrupted read is retried, and 0
  // means every write end is closed.
  while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, size_t(n));
  }
  ::close(p[0]);
  int st = -1;
  if (pid > 0) {
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // A failed fork, or a child ended by a signal, gives -1; a program that could not be executed
  // gives 127 from the child's _exit.
  if (status != nullptr) *status = pid > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The namespaces named with `prefix` (the run's tag), as `ip netns list` shows them.
std::vector<std::string> namespacesNamed(const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream lines(capture({"ip", "netns", "list"}));
  std::string line;
  while (std::getline(lines, line)) {
    // `ip netns list` may print an id after the name, as in "qmrlan-1f2e3d-alpha (id: 3)", so the
    // line is cut at its first space. Without a space the whole line is the name.
    std::string name = line.substr(0, line.find(' '));
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Kills every process left in the run's namespaces, deletes them, their /etc/netns
// directories and the run directory.
void cleanUp(std::vector<std::string> namespaces, const std::string& prefix,
             const std::string& dir) {
  // The caller's list was fixed when the janitor was forked, so hosts added afterwards are found
  // here by the tag in their names. The caller's own names are kept even if the listing fails, and
  // duplicates are skipped.
  for (auto& ns : namespacesNamed(prefix)) {
    if (std::find(namespaces.begin(), namespaces.end(), ns) == namespaces.end()) {
      namespaces.push_back(ns);
    }
  }
  // Processes are killed before any namespace is deleted: deleting removes only the name, and a
  // process still running inside would keep the namespace and its interfaces alive.
  for (const auto& ns : namespaces) {
    std::istringstream pids(capture({"ip", "netns", "pids", ns}));
    pid_t pid;
    while (pids >> pid) ::kill(pid, SIGKILL);
  }
  // Errors are ignored from here on, since a lab that failed halfway may lack some of these
  // namespaces and directories and the rest must still be removed.
  std::error_code ec;
  for (const auto& ns : namespaces) {
    NetLab::run({"ip", "netns", "del", ns});
    fs::remove_all("/etc/netns/" + ns, ec);
  }
  if (!dir.empty()) fs::remove_all(dir, ec);
}

}  // namespace

// Returns as soon as the fork succeeds, so a program that cannot be executed shows up only as exit
// status 127 when the caller waits for the pid. The three descriptors stay open in the caller,
// which has to close them and reap the child.
Result<pid_t> spawnInNamespace(const std::string& ns, const std::vector<std::string>& argv, int in,
                               int out, int err) {
  std::vector<std::string> all = {"ip", "netns", "exec", ns};
  all.insert(all.end(), argv.begin(), argv.end());
  auto args = cArgs(all);  // built before the fork: the child only duplicates and executes
  pid_t pid = ::fork();
  if (pid < 0) return sysError("fork");
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Status 127 means the child could not execute the program, while -1 covers a failed fork or wait
// and a child ended by a signal. Callers treat anything but 0 as failure.
int NetLab::run(const std::vector<std::string>& argv, bool quiet) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
    }
    auto args = cArgs(argv);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Puts all hosts on one bridge, recorded as segment 0, so a segment added later gets number 1.
Result<std::unique_ptr<NetLab>> NetLab::create(const std::vector<std::string>& hosts) {
  return make(hosts, true);
}

Result<std::unique_ptr<NetLab>> NetLab::createSegmented(
    const std::vector<std::string>& hosts, const std::vector<std::vector<std::string>>& segs) {
  auto lab = make(hosts, false);
  if (!lab) return lab;
  for (const auto& members : segs) {
    // By now the janitor runs and the namespaces exist, so a failed segment tears down the whole
    // lab before the error is returned.
    if (auto r = (*lab)->addSegment(members); !r) {
      (*lab)->close();
      return r.error();
    }
  }
  return lab;
}

// The order matters: the run directory and the names come first because the janitor copies them
// when it is forked, and the janitor comes before build() so that whatever build() creates has
// something to remove it.
Result<std::unique_ptr<NetLab>> NetLab::make(const std::vector<std::string>& hosts,
                                             bool oneSegment) {
  auto lab = std::make_unique<NetLab>(Private());
  // The process id and the time are mixed and cut to 24 bits, which makes exactly six hex digits.
  // The interface names built below count on that length to stay within the kernel's limit.
  unsigned tag = (unsigned(::getpid()) * 2654435761u ^ unsigned(std::time(nullptr))) & 0xffffff;
  lab->runTag = fmt::format("{:06x}", tag);
  char tmpl[] = "/tmp/qmr-lan-demo.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return sysError("make the run directory");
  lab->runDir = tmpl;
  lab->brNs = "qmrlan-" + lab->runTag + "-br";
  lab->br = "ql" + lab->runTag + "br";
  for (size_t i = 0; i < hosts.size(); i++) {
    lab->all.push_back(LabHost{hosts[i], "qmrlan-" + lab->runTag + "-" + hosts[i],
                               oneSegment ? fmt::format("10.77.0.{}", i + 1) : ""});
  }
  // Kept the same length as `all`, since both are indexed by host number; addHost() extends the
  // two together.
  lab->ifaces.resize(hosts.size());
  if (auto r = lab->startJanitor(); !r) {
    // With no janitor running, close() would return at once, so the directory, the only thing made
    // so far, is removed here.
    std::error_code ec;
    fs::remove_all(lab->runDir, ec);
    return r.error();
  }
  if (auto r = lab->build(hosts, oneSegment); !r) {
    lab->close();
    return r.error();
  }
  return lab;
}

// Forks the process that does the cleaning up. It works on copies of the names and the directory
// taken at the fork, and does nothing until the pipe's write end is closed.
Result<> NetLab::startJanitor() {
  std::vector<std::string> namespaces;
  for (const auto& h : all) namespaces.push_back(h.ns);
  namespaces.push_back(brNs);
  int p[2];
  // Close-on-exec matters here: a program started in the lab that inherited the write end would
  // keep it open, and the janitor would not see this process go.
  if (::pipe2(p, O_CLOEXEC) != 0) return sysError("janitor pipe");
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return sysError("start the janitor", err);
  }
  if (pid == 0) {
    // A session of its own and deaf to the terminal's signals: Ctrl-C ends the demo, and this
    // process is the one that then cleans up.
    ::setsid();
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ::close(p[1]);
    char c;
    // Nothing is ever written to the pipe, so the read blocks until the last write end closes and
    // then returns 0. The janitor has closed its own copy above, or it would wait for itself. An
    // error other than an interruption also ends the wait and starts the clean-up.
    while (::read(p[0], &c, 1) != 0) {
      if (errno != EINTR && errno != EAGAIN) break;
    }
    cleanUp(namespaces, "qmrlan-" + runTag + "-", runDir);
    ::_exit(0);
  }
  ::close(p[0]);
  janitor = pid;
  janitorPipe = p[1];
  return {};
}

namespace {

// Runs one command and turns a nonzero status into an error that quotes the whole command line,
// because the command's own output is discarded.
Result<> step(const std::vector<std::string>& argv) {
  int rc = NetLab::run(argv);
  if (rc == 0) return {};
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return fail(Code::Unavailable, fmt::format("`{}` failed (status {})", text, rc));
}

}  // namespace

// Creates the namespaces and, for a single segment, the bridge, then joins the hosts. The bridge
// must exist before join() makes it the master of the outer ends.
Result<> NetLab::build(const std::vector<std::string>& names, bool oneSegment) {
  std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", brNs},
      {"ip", "-n", brNs, "link", "set", "lo", "up"},
  };
  for (const auto& h : all) {
    steps.push_back({"ip", "netns", "add", h.ns});
    steps.push_back({"ip", "-n", h.ns, "link", "set", "lo", "up"});
  }
  if (oneSegment) {
    steps.push_back({"ip", "-n", brNs, "link", "add", br, "type", "bridge"});
    steps.push_back({"ip", "-n", brNs, "link", "set", br, "up"});
  }
  for (auto& s : steps) {
    if (auto r = step(s); !r) return r;
  }
  if (!oneSegment) return {};
  for (size_t i = 0; i < names.size(); i++) {
    // The letter is the host's position and the last digit the end of the pair: with tag 1f2e3d
    // the first host gets "ql1f2e3da0" inside its namespace and "ql1f2e3da1" at the bridge.
    std::string inner = fmt::format("ql{}{}0", runTag, char('a' + i));
    std::string outer = fmt::format("ql{}{}1", runTag, char('a' + i));
    if (auto r = join(i, 0, br, inner, outer, all[i].ip + "/24"); !r) return r;
  }
  return {};
}

Result<> NetLab::join(size_t i, int n, const std::string& bridge, const std::string& inner,
                      const std::string& outer, const std::string& cidr) {
  std::string ip = cidr.substr(0, cidr.find('/'));
  const LabHost& h = all[i];
  std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", inner, "netns", h.ns, "type", "veth", "peer", "name", outer, "netns",
       brNs},
      // "brd +" gives the address its directed broadcast, which the beacons use.
      {"ip", "-n", h.ns, "addr", "add", cidr, "brd", "+", "dev", inner},
      {"ip", "-n", h.ns, "link", "set", inner, "up"},
      {"ip", "-n", brNs, "link", "set", outer, "master", bridge},
      {"ip", "-n", brNs, "link", "set", outer, "up"},
  };
  for (auto& s : steps) {
    if (auto r = step(s); !r) return r;
  }
  // Only the first interface and address are kept as the host's main ones; later segments leave
  // them alone. Nothing is recorded unless every step above succeeded.
  if (ifaces[i].empty()) ifaces[i] = inner;
  if (all[i].ip.empty()) all[i].ip = ip;
  segments[n][h.name] = ip;
  segIfaces[n][h.name] = inner;
  return {};
}

// Numbers come from the highest key in `segments`, which addNetwork() shares. The limit of 9 keeps
// the number a single digit in the interface names.
Result<int> NetLab::addSegment(const std::vector<std::string>& members) {
  int n = segments.empty() ? 1 : std::max(1, segments.rbegin()->first + 1);
  if (n > 9) return fail(Code::Invalid, "at most 9 segments");
  std::string bridge = fmt::format("ql{}b{}", runTag, n);
  for (auto& s : std::vector<std::vector<std::string>>{
           {"ip", "-n", brNs, "link", "add", bridge, "type", "bridge"},
           {"ip", "-n", brNs, "link", "set", bridge, "up"}}) {
    if (auto r = step(s); !r) return r.error();
  }
  // Creates the entry even when there are no members or a join fails, so the number is taken and
  // the next segment does not reuse the bridge's name.
  segments[n];
  for (size_t k = 0; k < members.size(); k++) {
    size_t i = 0;
    while (i < all.size() && all[i].name != members[k]) i++;
    if (i == all.size()) return fail(Code::NotFound, "no lab host " + members[k]);
    std::string ip = fmt::format("10.77.{}.{}", n, k + 1);
    // Host letter and segment number keep every pair's names apart within 15 characters.
    std::string inner = fmt::format("ql{}{}{}i", runTag, char('a' + i), n);
    std::string outer = fmt::format("ql{}{}{}o", runTag, char('a' + i), n);
    if (auto r = join(i, n, bridge, inner, outer, ip + "/24"); !r) return r.error();
  }
  return n;
}

std::string NetLab::address(const std::string& name, int segment) const {
  auto s = segments.find(segment);
  if (s == segments.end()) return "";
  auto h = s->second.find(name);
  return h == s->second.end() ? "" : h->second;
}

// Uses the host's first interface, so the host must already have been joined to a segment.
Result<> NetLab::addAddress(const std::string& name, const std::string& cidr) {
  for (size_t i = 0; i < all.size() && i < ifaces.size(); i++) {
    if (all[i].name != name) continue;
    if (ifaces[i].empty()) return fail(Code::NotFound, name + " is on no segment");
    if (run({"ip", "-n", all[i].ns, "addr", "add", cidr, "dev", ifaces[i]}) == 0) return {};
    return fail(Code::Unavailable, fmt::format("cannot add {} to {}", cidr, all[i].ns));
  }
  return fail(Code::NotFound, "no lab host " + name);
}

size_t NetLab::index(const std::string& name) const {
  size_t i = 0;
  while (i < all.size() && all[i].name != name) i++;
  return i;
}

// The janitor does not know this namespace by name; it is removed because its name starts with the
// run's prefix. The limit of 1296 hosts is what two base-36 digits can number. The host is listed
// once its namespace exists, and stays listed if bringing up the loopback fails. Adding one may
// move the elements of `all`, so references from host() do not stay valid across this call.
Result<> NetLab::addHost(const std::string& name) {
  if (index(name) != all.size()) return fail(Code::Invalid, "lab host " + name + " exists");
  if (all.size() >= 36 * 36) return fail(Code::Invalid, "too many lab hosts");
  LabHost h{name, "qmrlan-" + runTag + "-" + name, ""};
  if (auto r = step({"ip", "netns", "add", h.ns}); !r) return r;
  all.push_back(h);
  ifaces.emplace_back();
  return step({"ip", "-n", h.ns, "link", "set", "lo", "up"});
}

namespace {
// Two base-36 digits: a host's number in an interface name.
std::string hostCode(size_t i) {
  // Host 37 becomes "11" (37 / 36 = 1, remainder 1) and host 1295 becomes "zz".
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  return {kDigits[i / 36 % 36], kDigits[i % 36]};
}
}  // namespace

// Works like addSegment() but takes the addresses as given, and names interfaces with two host
// digits and three network digits to allow more of both.
Result<int> NetLab::addNetwork(const std::vector<std::pair<std::string, std::string>>& members) {
  int n = segments.empty() ? 1 : std::max(1, segments.rbegin()->first + 1);
  if (n > 999) return fail(Code::Invalid, "at most 999 networks");
  // "ql" + tag + "n" + 3 digits, and "ql" + tag + 2 + 3 + 1 for the pairs: within 15 characters,
  // and apart from addSegment's names.
  std::string bridge = fmt::format("ql{}n{:03}", runTag, n);
  for (auto& s : std::vector<std::vector<std::string>>{
           {"ip", "-n", brNs, "link", "add", bridge, "type", "bridge"},
           {"ip", "-n", brNs, "link", "set", bridge, "up"}}) {
    if (auto r = step(s); !r) return r.error();
  }
  segments[n];
  for (const auto& [name, cidr] : members) {
    size_t i = index(name);
    if (i == all.size()) return fail(Code::NotFound, "no lab host " + name);
    // With tag 1f2e3d, host 37 on network 12 gets "ql1f2e3d11012i", 14 characters long.
    std::string inner = fmt::format("ql{}{}{:03}i", runTag, hostCode(i), n);
    std::string outer = fmt::format("ql{}{}{:03}o", runTag, hostCode(i), n);
    if (auto r = join(i, n, bridge, inner, outer, cidr); !r) return r.error();
  }
  return n;
}

std::string NetLab::iface(const std::string& name, int segment) const {
  auto s = segIfaces.find(segment);
  if (s == segIfaces.end()) return "";
  auto h = s->second.find(name);
  return h == s->second.end() ? "" : h->second;
}

// The setting belongs to the host's network namespace, so the machine's own forwarding is not
// changed.
Result<> NetLab::forward(const std::string& name) {
  size_t i = index(name);
  if (i == all.size()) return fail(Code::NotFound, "no lab host " + name);
  return step({"ip", "netns", "exec", all[i].ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
}

// `ip` refuses a gateway it cannot reach, so the host must be joined to the network holding `via`
// first.
Result<> NetLab::route(const std::string& name, const std::string& to, const std::string& via) {
  size_t i = index(name);
  if (i == all.size()) return fail(Code::NotFound, "no lab host " + name);
  return step({"ip", "-n", all[i].ns, "route", "add", to, "via", via});
}

// The host must already be on `segment`, because the rule names its interface there. Only packets
// leaving through that interface are translated; traffic out of the host's other interfaces keeps
// its source address.
Result<> NetLab::masquerade(const std::string& name, int segment, bool random) {
  size_t i = index(name);
  if (i == all.size()) return fail(Code::NotFound, "no lab host " + name);
  std::string out = iface(name, segment);
  if (out.empty()) {
    return fail(Code::NotFound, fmt::format("{} is not on segment {}", name, segment));
  }
  // Doubled braces are fmt's escape for single ones in the rule file.
  std::string rules = fmt::format(
      "table ip qmrnat {{\n"
      "  chain post {{\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"{}\" masquerade{}\n"
      "  }}\n"
      "}}\n",
      out, random ? " random" : "");
  // One file per host in the run directory, so a second call for the same host overwrites the
  // first file.
  std::string file = fmt::format("{}/nat-{}.nft", runDir, name);
  {
    std::ofstream f(file);
    f << rules;
    if (!f) return fail(Code::Io, "cannot write " + file);
  }
  return step({"ip", "netns", "exec", all[i].ns, "nft", "-f", file});
}

// Call this before starting the program that needs it: `ip netns exec` mounts the file when it
// starts a program. cleanUp() removes the directory along with the namespace.
Result<> NetLab::useResolver(const std::string& name, const std::string& nameserver) {
  size_t i = index(name);
  if (i == all.size()) return fail(Code::NotFound, "no lab host " + name);
  std::string dir = "/etc/netns/" + all[i].ns;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Code::Io, "cannot make " + dir + ": " + ec.message());
  std::ofstream f(dir + "/resolv.conf");
  f << "nameserver " << nameserver << "\noptions timeout:1 attempts:1\n";
  // Closed before the check so that an error while flushing is caught as well.
  f.close();
  if (!f) return fail(Code::Io, "cannot write " + dir + "/resolv.conf");
  return {};
}

// Does not wait, and a returned pid does not prove that the program could be executed; that
// failure ends up as the child's exit status 127.
Result<pid_t> NetLab::startProcess(const std::string& name, const std::vector<std::string>& argv,
                                   const std::string& logPath) {
  size_t i = index(name);
  if (i == all.size()) return fail(Code::NotFound, "no lab host " + name);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Opened for appending, so several programs or restarts can share one log without overwriting
  // each other.
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (null < 0 || log < 0) {
    int err = errno;
    if (null >= 0) ::close(null);
    if (log >= 0) ::close(log);
    return sysError("open " + logPath, err);
  }
  auto pid = spawnInNamespace(all[i].ns, argv, null, log, log);
  ::close(null);
  ::close(log);
  // Remembered so that close() can reap it; the killing is left to the janitor, which finds it
  // through its namespace.
  if (pid) started.push_back(*pid);
  return pid;
}

Result<std::string> NetLab::exec(const std::string& name, const std::vector<std::string>& argv) {
  size_t i = index(name);
  if (i == all.size()) return fail(Code::NotFound, "no lab host " + name);
  std::vector<std::string> full = {"ip", "netns", "exec", all[i].ns};
  full.insert(full.end(), argv.begin(), argv.end());
  int status = -1;
  std::string out = capture(full, &status);
  if (status == 0) return out;
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return fail(Code::Unavailable, fmt::format("`{}` failed (status {}): {}", text, status, out));
}

// An unknown name ends the program, so this is for names known to be in the lab.
const LabHost& NetLab::host(const std::string& name) const {
  for (const auto& h : all) {
    if (h.name == name) return h;
  }
  std::abort();
}

void NetLab::close() {
  // Already closed, or the janitor never started: nothing to do. This lets the destructor follow
  // an explicit close().
  if (janitorPipe < 0) return;
  ::close(janitorPipe);
  janitorPipe = -1;
  int status;
  // The janitor exits after its clean-up, so this wait is what makes the lab gone when close()
  // returns. It must come before reaping the programs, which could otherwise still be running and
  // block the wait.
  while (::waitpid(janitor, &status, 0) < 0 && errno == EINTR) {
  }
  // The janitor killed them; reap them.
  for (pid_t pid : started) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  started.clear();
}

NetLab::~NetLab() { close(); }

namespace {
// Filled before the handler is installed: the handler only writes it.
char interruptedLine[256];
size_t interruptedLength = 0;

// Restores the default action and raises the signal again, so the process ends as killed by that
// signal. Its end closes the janitor's pipe, which starts the removal. It keeps to calls allowed
// in a signal handler, hence the text prepared beforehand.
void onLabSignal(int sig) {
  (void)!::write(2, interruptedLine, interruptedLength);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

void endLabOnSignals(const char* program) {
  auto r = fmt::format_to_n(interruptedLine, sizeof interruptedLine,
                            "\n{}: interrupted; removing the network lab\n", program);
  // `r.size` is the length the full text would have had, not what was stored, so a 300-character
  // program name must be cut to the buffer's 256 bytes here.
  interruptedLength = std::min(r.size, sizeof interruptedLine);
  ::signal(SIGPIPE, SIG_IGN);
  // Installed last, once the text and its length are in place.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, onLabSignal);
}

}  // namespace qmr::netlab
