/*
 * Builds network namespaces for tests by running ip(8) and nft. Two free functions move the
 * calling thread into a fresh namespace with a veth pair, the second behind an adapter that stays
 * down. NamespaceRouter makes a router namespace running miniupnpd and a client namespace behind
 * it. Start creates the namespaces, links and firewall chains, writes the daemon's configuration
 * into a temporary folder, forks the daemon and waits until a discovery from the client side sees
 * it. EnterClient then moves the calling thread to the client side, and Listing and Mappings read
 * the forwarded ports through upnpc. The destructor stops the daemon and removes the namespaces
 * and the folder.
 */
#include "tests/support/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/service_process.h"
#include "tests/support/wait_for.h"
#include "tests/support/temp_dir.h"

namespace {

// Each command gets 20 seconds; the caller learns only whether it exited with 0, plus the combined
// output when asked for it.
bool Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  const ProgramResult r = RunProgram(argv, {}, std::chrono::seconds(20));
  if (output) *output = r.output;
  return r.exitCode == 0;
}

bool RunAll(const std::vector<std::vector<std::string>>& commands, std::string& why) {
  for (const auto& c : commands) {
    std::string out;
    if (!Run(c, &out)) {
      // why becomes the failing command line followed by its output, e.g. "/usr/sbin/ip link set
      // lo up: <output>"; the commands after it are not run.
      why = c[0];
      for (size_t i = 1; i < c.size(); ++i) why += " " + c[i];
      why += ": " + out;
      return false;
    }
  }
  return true;
}

std::string UniqueSuffix() {
  // The process id plus a per-process counter keeps names apart across concurrent test processes
  // and across several routers in one process, e.g. "4242x0", then "4242x1".
  static std::atomic<int> counter{0};
  return std::to_string(getpid()) + "x" + std::to_string(counter++);
}

}  // namespace

bool EnterPrivateNetwork(std::string& why) {
  // unshare moves only the calling thread into the new namespace, whose loopback starts down and
  // is brought up first.
  if (unshare(CLONE_NEWNET) != 0) {
    why = "network namespaces are not allowed here (unshare: " + std::string(strerror(errno)) + ")";
    return false;
  }
  // Both ends of the veth pair stay in this namespace, giving it two non-loopback addresses on one
  // subnet.
  return RunAll({{"/usr/sbin/ip", "link", "set", "lo", "up"},
                 {"/usr/sbin/ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1"},
                 {"/usr/sbin/ip", "addr", "add", "10.66.0.2/24", "dev", "qv0"},
                 {"/usr/sbin/ip", "addr", "add", "10.66.0.3/24", "dev", "qv1"},
                 {"/usr/sbin/ip", "link", "set", "qv0", "up"},
                 {"/usr/sbin/ip", "link", "set", "qv1", "up"}},
                why);
}

bool EnterNetworkWithDownFirstAdapter(std::string& why) {
  if (unshare(CLONE_NEWNET) != 0) {
    why = "network namespaces are not allowed here (unshare: " + std::string(strerror(errno)) + ")";
    return false;
  }
  return RunAll({{"/usr/sbin/ip", "link", "set", "lo", "up"},
                 {"/usr/sbin/ip", "link", "add", "ifb0", "type", "ifb"},
                 {"/usr/sbin/ip", "addr", "add", "10.55.0.2/24", "dev", "ifb0"},
                 {"/usr/sbin/ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1"},
                 {"/usr/sbin/ip", "addr", "add", "10.66.0.2/24", "dev", "qv0"},
                 {"/usr/sbin/ip", "addr", "add", "10.66.0.3/24", "dev", "qv1"},
                 {"/usr/sbin/ip", "link", "set", "qv0", "up"},
                 {"/usr/sbin/ip", "link", "set", "qv1", "up"},
                 {"/usr/sbin/ip", "route", "add", "default", "via", "10.66.0.1", "dev", "qv0"}},
                why);
}

NamespaceRouter::~NamespaceRouter() {
  // SIGTERM first, polling the child without blocking for up to 5 seconds, then SIGKILL and a
  // blocking wait so that no zombie is left.
  if (m_daemon > 0) {
    kill(m_daemon, SIGTERM);
    int status = 0;
    if (!WaitFor([&] { return waitpid(m_daemon, &status, WNOHANG) == m_daemon; },
                 std::chrono::seconds(5))) {
      kill(m_daemon, SIGKILL);
      waitpid(m_daemon, &status, 0);
    }
  }
  // The names are set only once their namespace exists, so after a partial Start only what was
  // made is deleted.
  if (!m_router.empty()) Run({"/usr/sbin/ip", "netns", "del", m_router});
  if (!m_client.empty()) Run({"/usr/sbin/ip", "netns", "del", m_client});
  std::error_code ec;
  if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
}

bool NamespaceRouter::Start(std::string& why) {
  if (access("/usr/sbin/miniupnpd", X_OK) != 0 || access("/usr/bin/upnpc", X_OK) != 0 ||
      access("/usr/sbin/nft", X_OK) != 0) {
    why = "miniupnpd, upnpc or nft is not installed (scripts/deps.sh installs them)";
    return false;
  }
  const std::string s = UniqueSuffix();
  // The first namespace add doubles as the permission check; the output it leaves in why explains
  // a refusal.
  if (!Run({"/usr/sbin/ip", "netns", "add", "qr" + s}, &why)) {
    why = "network namespaces are not allowed here: " + why;
    return false;
  }
  m_router = "qr" + s;
  if (!Run({"/usr/sbin/ip", "netns", "add", "qc" + s}, &why)) return false;
  m_client = "qc" + s;
  const std::string lan = "ql" + s, lanPeer = "qm" + s;
  const std::vector<std::string> inR{"/usr/sbin/ip", "netns", "exec", m_router};
  const std::vector<std::string> inC{"/usr/sbin/ip", "netns", "exec", m_client};
  // R and C put "ip netns exec" with the router's or the client's namespace in front of a command.
  auto R = [&](std::vector<std::string> args) {
    std::vector<std::string> v = inR;
    v.insert(v.end(), args.begin(), args.end());
    return v;
  };
  auto C = [&](std::vector<std::string> args) {
    std::vector<std::string> v = inC;
    v.insert(v.end(), args.begin(), args.end());
    return v;
  };
  // The WAN address must look public, or miniupnpd refuses to forward; nothing leaves the
  // router's namespace.
  if (m_downFirst &&
      !RunAll({C({"ip", "link", "add", "ifb0", "type", "ifb"}),
               C({"ip", "addr", "add", "10.55.0.2/24", "dev", "ifb0"})},
              why))
    return false;
  if (!RunAll({R({"ip", "link", "set", "lo", "up"}), C({"ip", "link", "set", "lo", "up"}),
               {"/usr/sbin/ip", "link", "add", lan, "netns", m_client, "type", "veth", "peer",
                "name", lanPeer, "netns", m_router},
               C({"ip", "addr", "add", "10.77.0.100/24", "dev", lan}),
               C({"ip", "link", "set", lan, "up"}),
               C({"ip", "route", "add", "default", "via", "10.77.0.1"}),
               R({"ip", "addr", "add", "10.77.0.1/24", "dev", lanPeer}),
               R({"ip", "link", "set", lanPeer, "up"}),
               R({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}),
               R({"ip", "addr", "add", "11.22.33.44/24", "dev", "wan0"}),
               R({"ip", "link", "set", "wan0", "up"}), R({"ip", "link", "set", "wan1", "up"}),
               R({"nft", "add", "table", "inet", "filter"}),
               R({"nft", "add", "chain", "inet", "filter", "forward",
                  "{ type filter hook forward priority 0; policy accept; }"}),
               R({"nft", "add", "chain", "inet", "filter", "miniupnpd"}),
               R({"nft", "add", "chain", "inet", "filter", "prerouting_miniupnpd",
                  "{ type nat hook prerouting priority -100; }"}),
               R({"nft", "add", "chain", "inet", "filter", "postrouting_miniupnpd",
                  "{ type nat hook postrouting priority 100; }"})},
              why))
    return false;

  std::string pattern = TempDirTemplate("quarlo-router-XXXXXX");
  // The daemon's configuration, pid file and log all live in this folder, which the destructor
  // removes.
  if (!mkdtemp(&pattern[0])) return false;
  m_dir = pattern;
  const std::string conf = m_dir + "/miniupnpd.conf";
  std::ofstream(conf) << "ext_ifname=wan0\nlistening_ip=" << lanPeer
                      << "\nport=0\nenable_upnp=yes\nenable_natpmp=no\nsecure_mode=no\n"
                         "system_uptime=yes\nuuid=3a1c9f00-1111-4222-8333-444455556666\n"
                         "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                         "deny 0-65535 0.0.0.0/0 0-65535\n";
  const std::string log = m_dir + "/miniupnpd.log";
  const pid_t pid = fork();
  if (pid == 0) {
    // In the child, stdout and stderr go to the log that DaemonLog reads and that the readiness
    // checks below watch.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    // A pid file of its own: the default one in /var/run is shared by every router of
    // every test, and a second daemon that finds it refuses to start.
    const std::string pidFile = m_dir + "/miniupnpd.pid";
    // -d keeps miniupnpd from detaching, so it stays the child process that m_daemon names.
    execl("/usr/sbin/ip", "ip", "netns", "exec", m_router.c_str(), "/usr/sbin/miniupnpd", "-d",
          "-f", conf.c_str(), "-P", pidFile.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed; _exit skips the parent's atexit handlers and stream buffers
    // copied into the child.
    _exit(127);
  }
  m_daemon = pid;
  // Ready once it listens and a discovery from the client side finds it; a loaded machine
  // may take a while.
  const bool listening = WaitFor(
      [&] { return DaemonLog().find("HTTP listening on port") != std::string::npos; },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  // Discovery is tried only after the log shows the daemon listening; each wait allows 60 seconds,
  // polling every 50 ms and 200 ms respectively.
  const bool found = listening && WaitFor(
      [&] { return Listing().find("ExternalIPAddress = 11.22.33.44") != std::string::npos; },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  if (!found) {
    // The daemon's log goes into both m_failure and why.
    m_failure = "miniupnpd did not come up in its namespace:\n" + DaemonLog();
    why = m_failure;
  }
  return found;
}

bool NamespaceRouter::EnterClient() {
  // ip netns add leaves each named namespace as a file under /var/run/netns; setns moves only the
  // calling thread into it.
  const int fd = open(("/var/run/netns/" + m_client).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

std::string NamespaceRouter::DaemonLog() const {
  std::ifstream in(m_dir + "/miniupnpd.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string NamespaceRouter::Listing() const {
  std::string out;
  // upnpc runs in the client namespace, so it reaches the router over the LAN link; a failed run
  // yields whatever output it produced.
  Run({"/usr/sbin/ip", "netns", "exec", m_client, "upnpc", "-l"}, &out);
  return out;
}

std::vector<UPnPMappingRow> NamespaceRouter::Mappings() const {
  std::vector<UPnPMappingRow> rows;
  // " 0 TCP 61716->10.77.0.100:15002 'Quarlo' '' 3598"
  static const std::regex row(R"(^\s*\d+\s+(TCP|UDP)\s+(\d+)->([\d.]+):(\d+)\s+'([^']*)')");
  std::istringstream in(Listing());
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    rows.push_back({m[1].str(), std::stoi(m[2].str()), m[3].str(), std::stoi(m[4].str()), m[5].str()});
  }
  return rows;
}
