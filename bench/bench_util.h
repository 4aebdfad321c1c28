#pragma once
// What every benchmark needs around its measurement: a file of incompressible bytes, its pages
// in the cache, a free loopback port and a stopwatch.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/free_port.h"

namespace bench {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1024 * 1024;

// The first line of every benchmark's main. --help and -h print the usage and end the program;
// an option it does not know, or more than maxArgs arguments, print the usage on standard error
// and end it with status 2. SIGPIPE is ignored from then on. The run goes on in a child while
// this process watches: the user's settings folder is one of the run's own (autostart entries of the services it
// installs land there), and when the run ends, or Ctrl-C, SIGTERM or SIGHUP ends it, every
// process it left (services, central servers, web servers) is stopped and its temporary
// folders go. As root the run's /tmp is a folder of its own under $TMPDIR (default /tmp).
void StartRun(int argc, char** argv, const char* usage, int maxArgs);

double Seconds(Clock::time_point from);
// Writes `size` pseudo-random bytes; false on any write error.
bool MakeFile(const std::string& path, uint64_t size);
// Reads the file once so that every peer is measured from the page cache.
void WarmCache(const std::string& path);
using ::FreePort;  // tests/support/free_port.h
// The machine's load averages (1, 5, 15 minutes) as /proc/loadavg gives them, for the report.
std::string LoadText();
// The machine's cores' time so far, from /proc/stat (seconds summed over every core): what they
// spent busy (anything but idle and waiting for the disk) and in all. The difference of two
// readings tells how much of the machine a stretch of a run had left over.
struct MachineCpu {
  double busy = 0, total = 0;
};
MachineCpu MachineCpuNow();
// This process's own CPU seconds (user + system, every thread) so far.
double OwnCpuSeconds();
// Whether something accepts connections on 127.0.0.1:port.
bool PortAnswers(uint16_t port);

// What the scheduler counted for the threads of one process, summed: sleeps (voluntary
// switches, each followed by a wake-up), preemptions, time on a processor and time runnable but
// waiting for one. Threads that ended meanwhile are not counted.
struct SchedTally {
  uint64_t sleeps = 0, preempted = 0, runNs = 0, waitNs = 0;
  int threads = 0;
  SchedTally operator-(const SchedTally& before) const;
};
SchedTally SchedTallyOf(int pid);
// The processes named `name` (their comm) in this run's network namespace.
std::vector<int> ProcessesNamed(const std::string& name);

// Moves the run (the calling thread and what it starts later: call it before any thread) into a
// network namespace of its own, the PC's, whose LAN adapter has 10.66.0.2/24. Its veth peer is
// in a second namespace, the phones' LAN: 10.66.0.3/24 and `phones` more addresses 10.66.0.10
// onwards (at most 240), each a phone of its own address as the service sees it. Both
// namespaces go with the run, however it ends. The phones' addresses, or empty and why when
// namespaces are not allowed.
std::vector<std::string> EnterLanWithPhones(int phones, std::string& why);
// The PC's address on the phones' LAN: where phones connect to.
constexpr const char* kPcLanAddress = "10.66.0.2";
// Whether the phones' LAN is there (EnterLanWithPhones succeeded).
bool PhonesOnLan();
// Moves the calling thread into the phones' namespace: the sockets it makes from then on are a
// phone's (those it made before keep the PC's). False when there is no phones' LAN.
bool JoinPhones();
// The address a peer server of the run listens on: every address of the PC when phones reach
// it over the LAN (the run's namespace is private), else loopback only. Network byte order.
uint32_t ListenAddress();

// The web-server peer: lighttpd serving / on a free port (ListenAddress; its configuration and
// error log in dir), without keep-alive; stopped when this goes.
class Lighttpd {
 public:
  explicit Lighttpd(const std::string& dir);
  ~Lighttpd();
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;
  bool Up() const { return m_up; }
  uint16_t Port() const { return m_port; }

 private:
  int m_pid = -1;
  uint16_t m_port = 0;
  bool m_up = false;
};

// The second web-server peer: nginx (sendfile on, one worker per core) serving / on a free
// port (ListenAddress), an unprivileged instance of its own (configuration, logs, pid and temporary
// folders in dir), without keep-alive unless asked (clients that keep their connection, as
// phones keep theirs); stopped when this goes. Its access log is off unless `logged`: then each
// request's line goes to a file as it is served, as the service logs each of its requests.
class Nginx {
 public:
  explicit Nginx(const std::string& dir, bool keepAlive = false, bool logged = false);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  bool Up() const { return m_up; }
  uint16_t Port() const { return m_port; }
  int Pid() const { return m_pid; }  // the master; its workers are its children
  static bool Installed();

 private:
  int m_pid = -1;
  uint16_t m_port = 0;
  bool m_up = false;
};

}  // namespace bench
