/*
 * Sets a benchmark up around its measurement and tears it down afterwards. StartRun checks the
 * arguments and gives the run its own /tmp and settings folder. It then forks: it returns only in
 * the child, while the parent waits, passes on a stop signal and, as a child subreaper, ends every
 * process left behind before removing the folder. EnterLanWithPhones builds a second network
 * namespace that only g_phonesNs holds; PhonesOnLan, JoinPhones and ListenAddress read that
 * descriptor afterwards. The rest reads /proc for load, CPU and scheduler figures, writes and
 * warms test files, and starts lighttpd or nginx on a free port, polling until it answers.
 */
#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/net_namespace.h"
#include "tests/support/service_process.h"
#include "tests/support/wait_for.h"

namespace bench {

namespace {

// Written only by NoteStop inside a handler, which is why it is a volatile sig_atomic_t; the
// parent's wait loop reads it after waitpid is interrupted.
volatile sig_atomic_t g_stopSignal = 0;
void NoteStop(int sig) { g_stopSignal = sig; }

// Processes whose parent is this one: a subreaper inherits everything its run left behind.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  const pid_t self = getpid();
  while (dirent* e = readdir(proc)) {
    // Entries that are not numbers ("self", "net") give 0 from atoi and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last
    // ')': state comes next, then the parent pid.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// Collects every exited child without blocking, so zombies do not show up in Children(); stops at
// 0 (none exited yet) or -1 (no children).
void Reap() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Asks every leftover to stop (a service takes SIGTERM as a stop request), then forces them.
void EndLeftovers() {
  // Rounds 0 and 1 send SIGTERM and wait up to 10 s; later rounds send SIGKILL and wait 2 s; after
  // 20 rounds it gives up. A leftover that forked meanwhile is caught in a later round, because
  // orphans are reparented here.
  for (int round = 0; round < 20; ++round) {
    Reap();
    const std::vector<pid_t> left = Children();
    if (left.empty()) return;
    for (pid_t pid : left) kill(pid, round < 2 ? SIGTERM : SIGKILL);
    WaitFor([] {
      Reap();
      return Children().empty();
    }, std::chrono::seconds(round < 2 ? 10 : 2));
  }
}

void PrintUsage(FILE* to, const char* usage) { std::fputs(usage, to); }

}  // namespace

// -1 when there is no phones' LAN; every reader tests for >= 0.
int g_phonesNs = -1;  // the phones' network namespace, held by this descriptor alone

std::vector<std::string> EnterLanWithPhones(int phones, std::string& why) {
  if (!EnterPrivateNetwork(why)) return {};
  // The phones' namespace comes from a thread of its own, so that this one stays in the PC's;
  // nothing but the descriptor holds it, so it goes when the run's process does (a signal too).
  int ns = -1;
  // unshare in this thread moves only that thread; the join comes before ns is read, and the open
  // descriptor keeps the namespace alive after the thread ends.
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare for the phones: ") + std::strerror(errno);
      return;
    }
    // thread-self names this thread's namespace, the new one, rather than the process's.
    ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ns < 0) why = std::string("the phones' namespace: ") + std::strerror(errno);
  }).join();
  if (ns < 0) return {};
  // ip accepts a namespace path, and /proc/<pid>/fd/<n> reaches the namespace through the
  // descriptor, so it needs no mount of its own.
  const std::string nsPath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ns);
  ProgramResult r = RunProgram({"/usr/sbin/ip", "link", "set", "qv1", "netns", nsPath}, {},
                               std::chrono::seconds(60));
  if (r.exitCode != 0) {
    close(ns);
    why = "ip link set qv1 netns: " + r.output;
    return {};
  }
  phones = std::max(0, std::min(phones, 240));
  std::vector<std::string> addresses;
  // A link that changes namespace loses its addresses and goes down.
  std::string batch = "link set lo up\naddr add 10.66.0.3/24 dev qv1\n";
  for (int i = 0; i < phones; ++i) {
    addresses.push_back("10.66.0." + std::to_string(10 + i));
    batch += "addr add " + addresses.back() + "/24 dev qv1\n";
  }
  batch += "link set qv1 up\n";
  // One program for every address: a few hundred runs of ip would take seconds on a busy machine.
  const char* tmp = std::getenv("TMPDIR");
  const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/phone-addresses";
  {
    std::ofstream out(file);
    out << batch;
  }
  // Run from a thread in the phones' namespace: ip works on the namespace it starts in.
  std::thread([&] {
    // setns changes only this thread, so the caller stays in the PC's namespace; the program
    // forked from here inherits this thread's namespace.
    if (setns(ns, CLONE_NEWNET) != 0) {
      r.exitCode = -1;
      r.output = std::string("setns: ") + std::strerror(errno);
      return;
    }
    r = RunProgram({"/usr/sbin/ip", "-batch", file}, {}, std::chrono::seconds(60));
  }).join();
  // Removed whether ip succeeded or not.
  std::remove(file.c_str());
  if (r.exitCode != 0) {
    close(ns);
    why = "ip -batch in the phones' namespace: " + r.output;
    return {};
  }
  // Kept only on full success; every failure path above closes ns.
  g_phonesNs = ns;
  return addresses;
}

bool PhonesOnLan() { return g_phonesNs >= 0; }

// setns moves only the calling thread; this is also false when setns fails.
bool JoinPhones() { return g_phonesNs >= 0 && setns(g_phonesNs, CLONE_NEWNET) == 0; }

uint32_t ListenAddress() { return htonl(PhonesOnLan() ? INADDR_ANY : INADDR_LOOPBACK); }

void StartRun(int argc, char** argv, const char* usage, int maxArgs) {
  // Help is looked for across all arguments first, so "-x --help" still prints the usage and exits
  // 0.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout, usage);
      std::exit(0);
    }
  }
  for (int i = 1; i < argc; ++i) {
    // For example, with maxArgs 2, "bench 64 1 x" stops at "x" (i = 3), and "bench -v" stops at
    // "-v".
    if (argv[i][0] == '-' || i > maxArgs) {
      std::fprintf(stderr, "%s: cannot take \"%s\"\n", argv[0], argv[i]);
      PrintUsage(stderr, usage);
      std::exit(2);
    }
  }
  // A peer that goes away fails a send instead of ending the run.
  signal(SIGPIPE, SIG_IGN);
  // Flushed before the fork so that buffered output is not printed twice, once by each process.
  std::fflush(stdout);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarlo-bench-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the new folder's name.
  if (!mkdtemp(pattern.data())) {
    std::fprintf(stderr, "%s: cannot make a folder under %s\n", argv[0], tmp && *tmp ? tmp : "/tmp");
    std::exit(1);
  }
  const std::string own = pattern;
  // Where the run sees /tmp: its own folder in a mount namespace of its own, so that what the
  // fixtures make there goes with it; without the right to mount, the real /tmp.
  // A build under /tmp (a clone there) must stay visible to the run: then the real /tmp it is.
  std::error_code selfError;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", selfError).string();
  // rfind from position 0 is a prefix test.
  const bool buildInTmp = self.rfind("/tmp/", 0) == 0;
  // Short-circuits in order: a new mount namespace, mounts made private so the bind does not reach
  // the host's view, then the bind. If any step fails, bound is false and the run uses its folder
  // under its own name.
  const bool bound = !buildInTmp && unshare(CLONE_NEWNS) == 0 &&
                     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     mount(own.c_str(), "/tmp", nullptr, MS_BIND, nullptr) == 0;
  const std::string seen = bound ? std::string("/tmp") : own;
  const std::string config = seen + "/config";
  mkdir(config.c_str(), 0700);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // The fixtures' base folders too (a benchmark killed mid-run has no destructors run).
  setenv("TMPDIR", seen.c_str(), 1);
  // Orphaned descendants of the run are reparented to this process, which is what lets Children()
  // find leftovers.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  // No SA_RESTART, so a signal makes waitpid return EINTR and the loop below can pass it on; the
  // child restores the default handlers.
  struct sigaction stop {};
  stop.sa_handler = NoteStop;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);
  const pid_t run = fork();
  if (run < 0) std::exit(1);
  if (run == 0) {
    // The child gets SIGTERM if this parent dies first, even by SIGKILL.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    return;  // the benchmark itself
  }
  int status = 0;
  bool forwarded = false;
  for (;;) {
    const pid_t r = waitpid(run, &status, 0);
    if (r == run) break;
    if (r < 0 && errno != EINTR) break;
    // A signal sent to this process alone (kill, a closed terminal) ends the run too.
    if (g_stopSignal && !forwarded) {
      kill(run, SIGTERM);
      forwarded = true;
    }
  }
  // Leftovers are ended before the folder goes, so that none writes into it while it is removed.
  EndLeftovers();
  std::error_code ec;
  // MNT_DETACH unmounts even while the mount is busy; errors from remove_all are dropped into ec.
  if (bound) umount2("/tmp", MNT_DETACH);
  std::filesystem::remove_all(own, ec);
  if (g_stopSignal) std::fprintf(stderr, "%s: stopped; what it started is ended and its folders removed\n", argv[0]);
  // A run killed by a signal exits with 128 + the stop signal received, or 1 if none was received;
  // Ctrl-C (SIGINT, 2) gives 130.
  if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
  std::exit(g_stopSignal ? 128 + g_stopSignal : 1);
}

std::string LoadText() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  // "unknown" unless all three fields parse.
  if (!(in >> one >> five >> fifteen)) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f/%.1f/%.1f", one, five, fifteen);
  return text;
}

MachineCpu MachineCpuNow() {
  std::ifstream in("/proc/stat");
  std::string label;
  MachineCpu cpu;
  // Only the aggregate first line, labelled "cpu", is read; anything else returns zeros.
  if (!(in >> label) || label != "cpu") return cpu;
  // user nice system idle iowait irq softirq steal (guest time is within user already).
  double v[8] = {};
  // Fields missing at the end stay 0.
  for (double& x : v)
    if (!(in >> x)) break;
  // /proc/stat counts in clock ticks: with 100 ticks per second, 12345 ticks is 123.45 s.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int i = 0; i < 8; ++i) {
    cpu.total += v[i] / tick;
    // Indices 3 and 4 are idle and iowait: they count toward total only.
    if (i != 3 && i != 4) cpu.busy += v[i] / tick;
  }
  return cpu;
}

double OwnCpuSeconds() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Each field is clamped at zero instead of wrapping when before is larger (threads ended between
// readings): 5 − min(5, 8) = 0. threads is this reading's count, not a difference.
SchedTally SchedTally::operator-(const SchedTally& before) const {
  SchedTally d;
  d.sleeps = sleeps - std::min(sleeps, before.sleeps);
  d.preempted = preempted - std::min(preempted, before.preempted);
  d.runNs = runNs - std::min(runNs, before.runNs);
  d.waitNs = waitNs - std::min(waitNs, before.waitNs);
  d.threads = threads;
  return d;
}

SchedTally SchedTallyOf(int pid) {
  SchedTally t;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return t;
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".."; each remaining entry is one thread.
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      unsigned long long n = 0;
      // sscanf matches the literal label, so only the line that starts with it yields a count.
      if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &n) == 1) t.sleeps += n;
      else if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1) t.preempted += n;
    }
    std::ifstream schedstat(task + "/schedstat");
    unsigned long long run = 0, wait = 0;
    // The first two schedstat fields are nanoseconds on a CPU and nanoseconds waiting in the run
    // queue.
    if (schedstat >> run >> wait) {
      t.runNs += run;
      t.waitNs += wait;
    }
    ++t.threads;
  }
  closedir(dir);
  return t;
}

std::vector<int> ProcessesNamed(const std::string& name) {
  std::vector<int> out;
  char own[64] = {};
  // readlink does not terminate the text; the zeroed buffer with one byte held back does.
  if (readlink("/proc/self/ns/net", own, sizeof own - 1) <= 0) return out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string text;
    std::getline(comm, text);
    char ns[64] = {};
    // The kernel cuts comm to 15 characters, so only that much of name is compared.
    if (text == name.substr(0, 15) && readlink((dir + "/ns/net").c_str(), ns, sizeof ns - 1) > 0 &&
        std::strcmp(ns, own) == 0)
      out.push_back(pid);
  }
  closedir(proc);
  return out;
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

bool MakeFile(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The chunk gets fresh bytes on every pass so that the file does not repeat; the last write
  // takes only what is left (size 2500 gives one pass writing 2500 bytes).
  std::vector<uint8_t> chunk(kMiB);
  uint64_t x = 88172645463325252ull;
  bool ok = true;
  // Stops at the first short write; kMiB is a multiple of 8, so the inner loop fills the whole
  // chunk.
  for (uint64_t done = 0; ok && done < size; done += chunk.size()) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      // A xorshift step from a fixed seed: every run writes the same bytes.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&chunk[i], &x, 8);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    ok = write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
  }
  // A close error also counts as failure.
  return close(fd) == 0 && ok;
}

void WarmCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(kMiB);
  // Reads to end of file or error; the data is discarded, and the only effect is filling the page
  // cache.
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
}

bool PortAnswers(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

Lighttpd::Lighttpd(const std::string& dir) : m_port(FreePort()) {
  const std::string conf = dir + "/lighttpd.conf";
  // The temporary stream is flushed and closed at the end of this statement, before the fork, so
  // lighttpd reads the whole file.
  std::ofstream(conf) << "server.document-root = \"/\"\n"
                      << "server.port = " << m_port << "\n"
                      << "server.bind = \"" << (PhonesOnLan() ? "0.0.0.0" : "127.0.0.1") << "\"\n"
                      << "server.errorlog = \"" << dir << "/lighttpd.err\"\n"
                      << "server.max-keep-alive-requests = 0\n";
  m_pid = fork();
  if (m_pid == 0) {
    execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
    // _exit after a failed exec, so the child does not run the parent's exit handlers or flush its
    // buffers.
    _exit(127);
  }
  // Up to 1000 tries 10 ms apart, about 10 s; if the fork failed, m_pid is negative and Up stays
  // false.
  for (int i = 0; m_pid > 0 && i < 1000 && !m_up; ++i) {
    m_up = PortAnswers(m_port);
    if (!m_up) usleep(10000);
  }
}

Lighttpd::~Lighttpd() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  // Also reaps a server that had already exited on its own.
  waitpid(m_pid, nullptr, 0);
}

bool Nginx::Installed() { return access("/usr/sbin/nginx", X_OK) == 0; }

Nginx::Nginx(const std::string& dir, bool keepAlive, bool logged) : m_port(FreePort()) {
  // A separate prefix per variant, so a logged and an unlogged instance never share a pid file,
  // logs or temporary folders.
  const std::string prefix = dir + (logged ? "/nginx-logged" : "/nginx");
  mkdir(prefix.c_str(), 0700);
  const std::string conf = prefix + "/nginx.conf";
  std::ofstream out(conf);
  // Run as root (the benchmarks may be), its workers keep the user, so they read what we read.
  if (geteuid() == 0) out << "user root;\n";
  out << "worker_processes auto;\n"
      << "pid " << prefix << "/nginx.pid;\n"
      << "error_log " << prefix << "/error.log;\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n"
      << (logged ? "  access_log " + prefix + "/access.log;\n" : std::string("  access_log off;\n"))
      << "  sendfile on;\n"
      << (keepAlive ? "  keepalive_timeout 65;\n  keepalive_requests 100000;\n"
                    : "  keepalive_timeout 0;\n")
      << "  default_type application/octet-stream;\n"
      << "  client_body_temp_path " << prefix << "/body;\n"
      << "  proxy_temp_path " << prefix << "/proxy;\n"
      << "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
      << "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
      << "  scgi_temp_path " << prefix << "/scgi;\n"
      << "  server {\n"
      << "    listen " << (PhonesOnLan() ? "0.0.0.0:" : "127.0.0.1:") << m_port << ";\n"
      << "    root /;\n"
      << "  }\n"
      << "}\n";
  // Closed, and so flushed, before the fork so that nginx reads the complete file.
  out.close();
  m_pid = fork();
  if (m_pid == 0) {
    // "daemon off;" keeps the master in the foreground, so m_pid stays the master's pid; -p roots
    // its relative paths in prefix.
    execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The same wait as for lighttpd: about 10 s at most.
  for (int i = 0; m_pid > 0 && i < 1000 && !m_up; ++i) {
    m_up = PortAnswers(m_port);
    if (!m_up) usleep(10000);
  }
}

Nginx::~Nginx() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);  // the master stops its workers
  // Blocks until the master has exited.
  waitpid(m_pid, nullptr, 0);
}

}  // namespace bench
