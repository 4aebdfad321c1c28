#pragma once
// Many small requests at once, each client a thread of its own on a loopback address of its own
// (127.0.1.x, as phones on a LAN each have theirs, so no per-address share of a server binds):
// HTTP GETs of one file (a connection per request, or one kept-alive connection per client)
// and phone downloads of one file over the command port. Each request's latency is taken from
// its first byte sent to its last byte received.
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct LoadResult {
  double seconds = 0;
  size_t done = 0;    // requests answered with the whole file
  size_t failed = 0;  // refused, cut short or not connected
  std::vector<double> latenciesMs;  // of the requests done
  // Time the clients' threads were ready to run but waited for a core (phone loads only): on
  // a machine the clients share with the server, what their tail latency is made of.
  double waitedForCoreMs = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
  double PercentileMs(double p) const;  // 0 when nothing was done
};

// The clients' own addresses from now on, in turn (phones on the PC's LAN, from
// EnterLanWithPhones: each client thread joins the phones' namespace and connects to the PC's
// LAN address); empty: back to 127.0.1.x on this PC. Set while no load runs.
void UseSources(const std::vector<std::string>& addresses);

// `size`: the file's length, to tell a whole answer from a cut one.
LoadResult HttpLoad(uint16_t port, const std::string& path, size_t size, int clients,
                    int perClient, bool keepAlive);
// Each phone keeps one command connection and downloads the file perPhone times in a row:
// request, information reply, allow from offset 0, packages up to the end message.
LoadResult PhoneDownloadLoad(uint16_t port, const std::string& path, size_t size, int phones,
                             int perPhone);

// A bare responder of the phones' two exchanges, in this process: as many threads as the
// service has loops, each an epoll loop over the connections it accepts, answering a download
// request with the information of a file held in memory and its start with all its packages
// and the end in one send. No file is opened or hashed and nothing is checked: the floor those
// exchanges have on this machine for these clients, against which the service's row is read.
class BareDownloadResponder {
 public:
  BareDownloadResponder(size_t fileSize, int threads);
  ~BareDownloadResponder();
  BareDownloadResponder(const BareDownloadResponder&) = delete;
  BareDownloadResponder& operator=(const BareDownloadResponder&) = delete;
  uint16_t Port() const { return m_port; }  // 0 when it could not listen

 private:
  void Loop();
  int m_listener = -1;
  int m_stop = -1;  // an eventfd every loop watches
  uint16_t m_port = 0;
  size_t m_size;
  std::vector<std::thread> m_threads;
};

// CPU seconds (user + system) used so far by a process and its children still running (nginx's
// workers); 0 when it is gone.
double ProcessTreeCpuSeconds(int pid);

// Context switches (voluntary, involuntary) of every thread of a process and of its children
// still running, from /proc: each is a thread handing its core to another, or losing it.
struct ContextSwitches {
  double voluntary = 0, involuntary = 0;
  double Total() const { return voluntary + involuntary; }
};
ContextSwitches ProcessTreeContextSwitches(int pid);

// Milliseconds the threads of a process still running have waited, ready, for a core (from
// /proc's schedstat); 0 when it is gone or the kernel keeps no such figures.
double ProcessWaitedForCoreMs(int pid);

}  // namespace bench
