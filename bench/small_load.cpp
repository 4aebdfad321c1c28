/*
 * Drives many concurrent small-request clients, one thread each, against a server and gathers
 * their latencies. It also runs an in-process floor responder and reads CPU, scheduling-wait and
 * context-switch figures from /proc. `Run` starts a thread per client, and each thread calls the
 * given lambda (`HttpLoad`'s or `PhoneDownloadLoad`'s) and merges its `LoadResult` under one
 * mutex. `g_sources`, set by `UseSources` while no load runs, picks each client's source address
 * and whether it connects to loopback or to the PC's LAN address. `BareDownloadResponder` starts
 * its epoll loops in its constructor and stops them through an eventfd its destructor writes.
 */
#include "bench/small_load.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/bench_util.h"
#include "common/proto_transfer.h"
#include "common/wire.h"
#include "tests/support/device_client.h"

namespace bench {

namespace {

constexpr uint16_t kOpReqDownload = 0x0004, kOpAllowDownload = 0x0005;
constexpr uint16_t kOpDownloadOver = 0x1003, kOpDownloadInfo = 0x1004;
constexpr int kReceiveTimeoutSeconds = 20;

// Read by every client thread without a lock, so it may only change between loads.
std::vector<std::string> g_sources;  // set before a load runs; empty: loopback addresses

std::string SourceOf(int client) {
  if (!g_sources.empty()) return g_sources[static_cast<size_t>(client) % g_sources.size()];
  return "127.0.1." + std::to_string(1 + client % 250);
}

int ConnectFrom(const std::string& source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The receive time-out turns a silent server into a failed request: `Fill` and `ToEnd` see recv
  // return -1 instead of blocking forever.
  const timeval tv{kReceiveTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  // A phone on the LAN reaches the PC at its LAN address; a program of the PC, at loopback.
  if (g_sources.empty()) {
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    inet_pton(AF_INET, kPcLanAddress, &dst.sin_addr);
  }
  // Binding before connecting fixes the source address; its port is 0, so the kernel picks one.
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL makes a peer that has closed an error return rather than a SIGPIPE that would
    // end the bench.
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Bytes from the socket kept between messages.
class Reader {
 public:
  explicit Reader(int fd) : m_fd(fd) {}
  // At least `want` bytes buffered; false on close or time-out.
  bool Fill(size_t want) {
    while (m_data.size() - m_pos < want) {
      // Once every buffered byte is taken, the buffer restarts empty, so a kept-alive connection
      // does not grow it without end.
      if (m_pos > 0 && m_pos == m_data.size()) {
        m_data.clear();
        m_pos = 0;
      }
      char buf[65536];
      const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      m_data.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const char* At() const { return m_data.data() + m_pos; }
  size_t Buffered() const { return m_data.size() - m_pos; }
  void Take(size_t n) { m_pos += n; }
  // Reads until the peer closes; false on a time-out.
  bool ToEnd() {
    for (;;) {
      char buf[65536];
      const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      // Zero means the peer closed: the whole response is in `m_data`.
      if (n == 0) return true;
      if (n < 0) return false;
      m_data.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& All() const { return m_data; }

 private:
  int m_fd;
  std::string m_data;
  size_t m_pos = 0;
};

// The second figure of a schedstat file: nanoseconds spent ready to run but waiting for a
// core; 0 when there is none.
double WaitedForCoreMs(const std::string& schedstat) {
  std::ifstream in(schedstat);
  double ran = 0, waited = 0;
  in >> ran >> waited;
  // A missing file or fewer than two figures leaves the stream failed and gives 0. Otherwise
  // nanoseconds become milliseconds, so 2500000 gives 2.5.
  return in ? waited / 1e6 : 0;
}

double MsSince(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// The body length of a response head, or -1.
long long ContentLength(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("content-length:");
  if (at == std::string::npos) return -1;
  // The head is lowered so any capitalisation matches. The 15 skips "content-length:", and atoll
  // skips the spaces after it.
  return std::atoll(lower.c_str() + at + 15);
}

// One request over a kept-alive connection: the head up to its empty line, then the body by its
// length.
bool KeptAliveGet(int fd, Reader& in, const std::string& request, size_t size) {
  if (!SendAll(fd, request.data(), request.size())) return false;
  size_t end = std::string::npos;
  // Each pass asks for at least one byte more than is buffered and searches the buffered bytes
  // again for the head's end.
  while ((end = std::string(in.At(), in.Buffered()).find("\r\n\r\n")) == std::string::npos) {
    if (!in.Fill(in.Buffered() + 1)) return false;
  }
  const std::string head(in.At(), end + 4);
  // The head is taken so that `At` then points at the body's first byte.
  in.Take(end + 4);
  const long long length = ContentLength(head);
  if (head.compare(0, 12, "HTTP/1.1 200") != 0 || length != static_cast<long long>(size))
    return false;
  // Part of the body may already be buffered from the head's reads. Taking exactly `size` bytes
  // leaves the next response's head first in the buffer.
  if (!in.Fill(size)) return false;
  in.Take(size);
  return true;
}

void Merge(LoadResult& total, const LoadResult& part, std::mutex& m) {
  std::lock_guard<std::mutex> lock(m);
  total.done += part.done;
  total.failed += part.failed;
  total.waitedForCoreMs += part.waitedForCoreMs;
  total.latenciesMs.insert(total.latenciesMs.end(), part.latenciesMs.begin(),
                           part.latenciesMs.end());
}

template <class Client>
LoadResult Run(int clients, Client client) {
  LoadResult total;
  std::mutex m;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    // The thread captures `total`, `m` and `client` by reference. That holds because every thread
    // is joined before `Run` returns.
    threads.emplace_back([&, c] {
      // LAN clients are phones: their sockets are made in the phones' namespace.
      if (!g_sources.empty() && !JoinPhones()) {
        LoadResult none;
        none.failed = 1;
        Merge(total, none, m);
        return;
      }
      Merge(total, client(c), m);
    });
  }
  for (auto& t : threads) t.join();
  // The time runs from before the first thread starts to after the last one ends.
  total.seconds = Seconds(start);
  return total;
}

}  // namespace

void UseSources(const std::vector<std::string>& addresses) { g_sources = addresses; }

double LoadResult::PercentileMs(double p) const {
  if (latenciesMs.empty()) return 0;
  std::vector<double> sorted = latenciesMs;
  std::sort(sorted.begin(), sorted.end());
  // The index is p% of the count, floored and clamped to the last. With 10 latencies, p=50 gives
  // index 5, the sixth smallest, and p=100 gives 10, clamped to 9.
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * sorted.size()));
  return sorted[i];
}

LoadResult HttpLoad(uint16_t port, const std::string& path, size_t size, int clients,
                    int perClient, bool keepAlive) {
  return Run(clients, [=](int c) {
    LoadResult mine;
    const std::string source = SourceOf(c);
    // Without keep-alive, the request asks the server to close, so the response ends where the
    // connection does.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    int fd = -1;
    std::unique_ptr<Reader> in;
    for (int i = 0; i < perClient; ++i) {
      const auto start = Clock::now();
      bool ok = false;
      if (keepAlive) {
        // A failed connect leaves `fd` at -1: that request fails, and the next one connects again.
        if (fd < 0) {
          fd = ConnectFrom(source, port);
          in = std::make_unique<Reader>(fd);
        }
        ok = fd >= 0 && KeptAliveGet(fd, *in, request, size);
        // A broken kept-alive connection costs one failed request and is reopened by the next.
        if (!ok && fd >= 0) {
          close(fd);
          fd = -1;
        }
      } else {
        const int one = ConnectFrom(source, port);
        if (one >= 0) {
          Reader all(one);
          // The body must be exactly `size` bytes. With size 100 and 150 bytes received, the first
          // "\r\n\r\n" must start at 46, making a 50-byte head.
          ok = SendAll(one, request.data(), request.size()) && all.ToEnd() &&
               all.All().compare(0, 12, "HTTP/1.1 200") == 0 &&
               all.All().size() > size && all.All().find("\r\n\r\n") == all.All().size() - size - 4;
          close(one);
        }
      }
      if (ok) {
        ++mine.done;
        // Without keep-alive, the latency includes the connect.
        mine.latenciesMs.push_back(MsSince(start));
      } else {
        ++mine.failed;
      }
    }
    if (fd >= 0) close(fd);
    return mine;
  });
}

LoadResult PhoneDownloadLoad(uint16_t port, const std::string& path, size_t size, int phones,
                             int perPhone) {
  return Run(phones, [=](int c) {
    LoadResult mine;
    const int fd = ConnectFrom(SourceOf(c), port);
    if (fd < 0) {
      // With no connection, every one of the phone's downloads counts as failed.
      mine.failed = static_cast<size_t>(perPhone);
      return mine;
    }
    Reader in(fd);
    const Bytes ask = PathRequestBody(path);
    const Bytes fromStart = U32RequestBody(0);
    // The thread-self schedstat is this client thread's own, so the difference taken at the end is
    // this phone's wait alone.
    const double waitedBefore = WaitedForCoreMs("/proc/thread-self/schedstat");
    for (int i = 0; i < perPhone; ++i) {
      // The ids stay distinct across phones while perPhone is under 100000. Phone 2's first
      // request is 200001.
      const uint32_t id = static_cast<uint32_t>(c * 100000 + i + 1);
      const auto start = Clock::now();
      const Bytes request = BuildMessage(kOpReqDownload, id, ask);
      bool ok = SendAll(fd, request.data(), request.size());
      bool allowed = false, ended = false;
      size_t bytes = 0;
      while (ok && !ended) {
        // A whole message is read first: its header, then `h.len` bytes, which include the header.
        if (!in.Fill(kCommandHeaderSize)) {
          ok = false;
          break;
        }
        const CommandHeader h = DecodeCommandHeader(reinterpret_cast<const uint8_t*>(in.At()));
        if (h.len < kCommandHeaderSize || !in.Fill(h.len)) {
          ok = false;
          break;
        }
        // Only the first information reply for this id sends the allow from offset 0.
        if (h.param == id && h.opcode == kOpDownloadInfo && !allowed) {
          const Bytes allow = BuildMessage(kOpAllowDownload, id, fromStart);
          allowed = true;
          ok = SendAll(fd, allow.data(), allow.size());
        } else if (h.param == id && h.opcode == kOpDownloadOver) {
          ended = true;
          // The end counts only after the allow, and only with '0' as the first body byte.
          ok = allowed && h.len > kCommandHeaderSize && in.At()[kCommandHeaderSize] == '0';
        } else if (h.param == id && allowed && h.len >= 20) {
          bytes += h.len - 20;  // a package: its 20-byte head, then data
        } else if (h.param == id) {
          ok = false;  // refused
        }
        // Messages with another id are skipped whole.
        in.Take(h.len);
      }
      // A complete but wrong-sized download is one failure, and the connection goes on. A broken
      // exchange stops the phone, and its remaining downloads are neither tried nor counted.
      if (ok && bytes == size) {
        ++mine.done;
        mine.latenciesMs.push_back(MsSince(start));
      } else {
        ++mine.failed;
        if (!ok) break;
      }
    }
    close(fd);
    mine.waitedForCoreMs = WaitedForCoreMs("/proc/thread-self/schedstat") - waitedBefore;
    return mine;
  });
}

BareDownloadResponder::BareDownloadResponder(size_t fileSize, int threads) : m_size(fileSize) {
  // Non-blocking, because every loop accepts until accept4 fails.
  m_listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Never read: once written, level-triggered EPOLLIN stays ready, so every loop sees it.
  m_stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0, so the kernel picks one, which getsockname then reads back.
  a.sin_addr.s_addr = ListenAddress();
  socklen_t len = sizeof a;
  if (m_listener < 0 || m_stop < 0 ||
      bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(m_listener, 1024) != 0 ||
      getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // On any failure, `m_port` stays 0 and no loop starts.
    return;
  }
  m_port = ntohs(a.sin_port);
  for (int i = 0; i < std::max(1, threads); ++i) m_threads.emplace_back([this] { Loop(); });
}

BareDownloadResponder::~BareDownloadResponder() {
  const uint64_t one = 1;
  if (m_stop >= 0 && write(m_stop, &one, sizeof one) < 0) {
  }
  // The loops are joined before the descriptors they watch are closed.
  for (auto& t : m_threads) t.join();
  if (m_listener >= 0) close(m_listener);
  if (m_stop >= 0) close(m_stop);
}

void BareDownloadResponder::Loop() {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  epoll_event ev{};
  // EPOLLEXCLUSIVE keeps a new connection from waking every loop.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;  // one loop takes each new connection
  ev.data.fd = m_listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, m_listener, &ev);
  ev.events = EPOLLIN;
  ev.data.fd = m_stop;
  epoll_ctl(ep, EPOLL_CTL_ADD, m_stop, &ev);
  // Each loop holds its own copy of the file's contents.
  const std::vector<uint8_t> content(m_size, 'b');
  std::map<int, std::string> input;  // each connection's bytes not yet a whole message
  std::vector<uint8_t> out;
  bool stopping = false;
  while (!stopping) {
    epoll_event events[64];
    const int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == m_stop) {
        stopping = true;
      } else if (fd == m_listener) {
        // Accepted connections go into this loop's own epoll, so only this loop serves them.
        for (int c; (c = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          const int on = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          epoll_event conn{};
          conn.events = EPOLLIN;
          conn.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &conn);
          // The empty entry makes the connection known, so it is closed when the loop stops.
          input[c];
        }
      } else {
        std::string& in = input[fd];
        char buf[4096];
        ssize_t r;
        while ((r = recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(r));
        // Zero, or an error other than "would block", means the connection is over. Its replies
        // are still sent first.
        bool closed = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        size_t at = 0;
        out.clear();
        while (in.size() - at >= kCommandHeaderSize) {
          const CommandHeader h = DecodeCommandHeader(reinterpret_cast<const uint8_t*>(in.data() + at));
          // A length shorter than a header cannot be framed, so the connection is closed.
          if (h.len < kCommandHeaderSize) {
            closed = true;
            break;
          }
          // A message not yet whole stays in `in` for the next read.
          if (in.size() - at < h.len) break;
          at += h.len;
          Bytes reply;
          if (h.opcode == xfer::kOpReqDownload) {
            DownloadInfo info;
            info.param = h.param;
            info.size = static_cast<uint32_t>(m_size);
            info.packages = PackageCount(info.size);
            reply = EncodeDownloadInfo(info);
          } else if (h.opcode == xfer::kOpAllowDownload) {
            // Packages are numbered from 1, each holding up to kPackageData bytes. A file two and
            // a half packages long gives three, the last half full.
            for (size_t off = 0, number = 1; off < m_size; off += kPackageData, ++number) {
              Package p;
              p.param = h.param;
              p.number = static_cast<uint32_t>(number);
              p.data.assign(content.begin() + static_cast<std::ptrdiff_t>(off),
                            content.begin() + static_cast<std::ptrdiff_t>(std::min(m_size, off + kPackageData)));
              const Bytes one = EncodePackage(p);
              out.insert(out.end(), one.begin(), one.end());
            }
            DownloadEnd end;
            end.param = h.param;
            reply = EncodeDownloadEnd(end);
          }
          // Other opcodes leave `reply` empty and get no answer.
          out.insert(out.end(), reply.begin(), reply.end());
        }
        // Only the bytes of whole messages are dropped.
        in.erase(0, at);
        // Replies are a few KiB to a client that reads them at once: they fit the socket.
        if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
          closed = true;
        if (closed) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
          input.erase(fd);
        }
      }
    }
  }
  // Connections still open when the loop stops are closed here.
  for (const auto& kv : input) close(kv.first);
  close(ep);
}

double ProcessTreeCpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces or ')', so the last ')' ends it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command's ")": state is field 3, utime 14 and stime 15.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    // Fields are counted from 3, so only utime and stime are added, in clock ticks.
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  double seconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int child = 0;
  while (children >> child) seconds += ProcessTreeCpuSeconds(child);
  return seconds;
}

double ProcessWaitedForCoreMs(int pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    total += WaitedForCoreMs((task.path() / "schedstat").string());
  }
  return total;
}

ContextSwitches ProcessTreeContextSwitches(int pid) {
  ContextSwitches total;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // rfind at 0 is a prefix test. The 24 and 27 are the prefixes' lengths.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total.voluntary += std::atof(line.c_str() + 24);
      } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total.involuntary += std::atof(line.c_str() + 27);
      }
    }
  }
  // Only the main thread's children are followed, each with its whole tree.
  std::ifstream children(dir + "/task/" + std::to_string(pid) + "/children");
  int child = 0;
  while (children >> child) {
    const ContextSwitches theirs = ProcessTreeContextSwitches(child);
    total.voluntary += theirs.voluntary;
    total.involuntary += theirs.involuntary;
  }
  return total;
}

}  // namespace bench
