// Download throughput of the real service, started black-box, against nginx and lighttpd (both
// sendfile) serving the same file to the same C++ client in the same run: 1, 4 and 16 downloads
// of one file at once and 16 different files at once (best of three, the three alternating; for
// one download also a bare sender of the same packages: what one copying sender of this format
// reaches), and the 90th percentile of the time from the request to the first package of a
// 2500-byte file while 4 large downloads stream (the first body byte for the web servers; the
// median of five rounds). From 64 downloads on, also a bare zero-copy sender of the same packages
// (vmsplice+splice of page-cache pages, every byte of it checked once by the phones) and how
// many bytes each sender's IP packets carry. The client reads as fast as it can: device
// mode walks the message headers, HTTP mode counts the body. The service's resident memory is
// read from /proc after the concurrent rounds. Never fails: it reports.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wire.h"
#include "bench/bench_util.h"
#include "bench/small_load.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_base.h"

namespace {

using bench::MakeFile;
using bench::Seconds;
using bench::WarmCache;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr size_t kReceiveBuffer = 4 * kMiB;
constexpr int kRounds = 3;  // best of, each side
constexpr int kPollMs = 30000;
constexpr uint64_t kSmallSize = 2500;
constexpr int kLatencyTries = 50;
// The first-package figure swings with the machine's load from one round to the next: more
// rounds, and their median.
constexpr int kLatencyRounds = 5;
constexpr uint16_t kOpReqDownload = 0x0004, kOpAllowDownload = 0x0005;
constexpr uint16_t kOpPackage = 0x1002, kOpOver = 0x1003, kOpInfo = 0x1004;

using Clock = std::chrono::steady_clock;

std::vector<std::string> g_phoneAddresses;  // set before the rounds; empty: 127.0.1.x

// Each phone of a round connects from an address of its own, as phones on a LAN do (from the
// phones' namespace to the PC's LAN address when the run has a network of its own, else from
// 127.0.1.x to loopback), so that no per-address share of a server is what a row measures.
int ConnectTo(uint16_t port, int phone = -1) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && phone >= 0) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + phone % 250));
    if (!g_phoneAddresses.empty()) {
      const std::string& own = g_phoneAddresses[static_cast<size_t>(phone) % g_phoneAddresses.size()];
      inet_pton(AF_INET, own.c_str(), &src.sin_addr);
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(s);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (phone >= 0 && !g_phoneAddresses.empty()) inet_pton(AF_INET, bench::kPcLanAddress, &a.sin_addr);
  a.sin_port = htons(port);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }
  if (s >= 0) close(s);
  return -1;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

std::vector<uint8_t> Message(uint16_t opcode, uint32_t param, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(kCommandHeaderSize + body.size());
  EncodeCommandHeader(CommandHeader{static_cast<uint16_t>(out.size()), opcode, param}, out.data());
  std::copy(body.begin(), body.end(), out.begin() + kCommandHeaderSize);
  return out;
}

// The bytes the phones of the running round received, summed by a sampler: the senders' top
// pace over a short window, apart from how long the phones took to start and the last to end.
class Pace {
 public:
  void Add(size_t n) { m_shards[ShardOfThread()].bytes.fetch_add(n, std::memory_order_relaxed); }
  void Start() {
    for (Shard& s : m_shards) s.bytes.store(0, std::memory_order_relaxed);
    m_samples.clear();
    m_sampling = true;
    m_sampler = std::thread([this] {
      while (m_sampling.load()) {
        uint64_t sum = 0;
        for (const Shard& s : m_shards) sum += s.bytes.load(std::memory_order_relaxed);
        m_samples.push_back({Clock::now(), sum});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // MiB/s over the best window of kWindowMs the round had; 0 for a round shorter than that.
  double Stop() {
    m_sampling = false;
    m_sampler.join();
    double best = 0;
    size_t j = 0;
    for (size_t i = 0; i < m_samples.size(); ++i) {
      if (j < i) j = i;
      while (j < m_samples.size() &&
             std::chrono::duration<double, std::milli>(m_samples[j].at - m_samples[i].at).count() <
                 kWindowMs) {
        ++j;
      }
      if (j == m_samples.size()) break;
      const double secs = std::chrono::duration<double>(m_samples[j].at - m_samples[i].at).count();
      best = std::max(best, static_cast<double>(m_samples[j].bytes - m_samples[i].bytes) / kMiB / secs);
    }
    return best;
  }

 private:
  static constexpr double kWindowMs = 20;
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    std::atomic<uint64_t> bytes{0};
  };
  struct Sample {
    Clock::time_point at;
    uint64_t bytes;
  };
  static size_t ShardOfThread() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next++ % kShards;
    return mine;
  }
  Shard m_shards[kShards];
  std::atomic<bool> m_sampling{false};
  std::thread m_sampler;
  std::vector<Sample> m_samples;
};
Pace g_pace;
double g_lastTopPace = 0;  // of the last round Concurrent ran

// The device client: reads whole messages from a buffer it refills with large reads.
class DeviceReader {
 public:
  explicit DeviceReader(int fd) : m_fd(fd), m_buf(kReceiveBuffer) {}
  // Calls onMessage for each message until it returns false; false on close or time-out.
  bool Run(const std::function<bool(const CommandHeader&)>& onMessage) {
    return RunBytes([&](const CommandHeader& h, const uint8_t*) { return onMessage(h); });
  }
  // The same, with the message's bytes (header included).
  bool RunBytes(const std::function<bool(const CommandHeader&, const uint8_t*)>& onMessage) {
    for (;;) {
      while (m_end - m_start >= kCommandHeaderSize) {
        const CommandHeader h = DecodeCommandHeader(m_buf.data() + m_start);
        if (h.len < kCommandHeaderSize) return false;
        if (m_end - m_start < h.len) break;
        m_start += h.len;
        if (!onMessage(h, m_buf.data() + m_start - h.len)) return true;
      }
      std::memmove(m_buf.data(), m_buf.data() + m_start, m_end - m_start);
      m_end -= m_start;
      m_start = 0;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) return false;
      const ssize_t r = recv(m_fd, m_buf.data() + m_end, m_buf.size() - m_end, 0);
      if (r <= 0) return false;
      g_pace.Add(static_cast<size_t>(r));
      m_end += static_cast<size_t>(r);
    }
  }

 private:
  int m_fd;
  std::vector<uint8_t> m_buf;
  size_t m_start = 0, m_end = 0;
};

std::vector<uint8_t> PathBody(const std::string& path) {
  std::vector<uint8_t> body(356, 0);
  std::memcpy(body.data() + 1, path.data(), std::min<size_t>(path.size(), 254));
  body[256] = '1';
  return body;
}

// Reads packages up to the end message; the file bytes they carried, or 0 when the end did not
// come (a download that came back short counts as none).
uint64_t ReadPackagesToEnd(int fd) {
  DeviceReader reader(fd);
  uint64_t data = 0;
  bool ended = false;
  reader.Run([&](const CommandHeader& h) {
    if (h.opcode == kOpPackage) data += h.len - kTransHeaderSize;
    ended = h.opcode == kOpOver;
    return !ended;
  });
  return ended ? data : 0;
}

// Reads packages up to the end message and checks every byte against what a sender of session
// 1 must send for the file at path of `size` bytes: packages numbered from 1, each header exact,
// 1000 bytes of the file each in order, the last shorter (maybe empty), then the end message
// "0". The file bytes received, or 0 at the first byte that differs.
uint64_t ReadPackagesChecked(int fd, const std::string& path, uint64_t size) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void* map = file >= 0 ? mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0) : MAP_FAILED;
  if (file >= 0) close(file);
  if (map == MAP_FAILED) return 0;
  const uint8_t* want = static_cast<const uint8_t*>(map);
  DeviceReader reader(fd);
  uint64_t pos = 0;
  uint32_t number = 0;
  bool lastSeen = false, ended = false, same = true;
  reader.RunBytes([&](const CommandHeader& h, const uint8_t* bytes) {
    if (lastSeen) {
      const uint8_t over[12] = {0, 12, 0x10, 0x03, 0, 0, 0, 1, '0', 0, 0, 0};
      same = h.len == sizeof over && std::memcmp(bytes, over, sizeof over) == 0;
      ended = same;
      return false;
    }
    const size_t slice = static_cast<size_t>(std::min<uint64_t>(1000, size - pos));
    TransHeader expect;
    expect.cmd = CommandHeader{static_cast<uint16_t>(kTransHeaderSize + slice), kOpPackage, 1};
    expect.v1 = ++number;
    uint8_t head[kTransHeaderSize];
    EncodeTransHeader(expect, head);
    same = h.len == kTransHeaderSize + slice && std::memcmp(bytes, head, sizeof head) == 0 &&
           std::memcmp(bytes + kTransHeaderSize, want + pos, slice) == 0;
    pos += slice;
    lastSeen = slice < 1000;
    return same;
  });
  munmap(map, size);
  return ended ? pos : 0;
}

// When each download of the running round got its first file byte, in ms from the round's
// start: with short rounds the last phone to start bounds the round as much as the senders'
// pace does, and the service's start takes a round trip more than an HTTP GET.
class FirstBytes {
 public:
  void Start(Clock::time_point at) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_start = at;
    m_ms.clear();
  }
  void Mark() {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ms.push_back(std::chrono::duration<double, std::milli>(now - m_start).count());
  }
  // The round's median and slowest, added to the sums of its side.
  void Take(double& medianSum, double& slowestSum) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ms.empty()) return;
    std::sort(m_ms.begin(), m_ms.end());
    medianSum += m_ms[m_ms.size() / 2];
    slowestSum += m_ms.back();
  }

 private:
  std::mutex m_mutex;
  Clock::time_point m_start;
  std::vector<double> m_ms;
};
FirstBytes g_firstBytes;

// One device download: request, start, packages to the end. Bytes of file data received.
uint64_t DeviceDownload(uint16_t port, const std::string& path, uint32_t id, int phone = -1) {
  const int fd = ConnectTo(port, phone);
  if (fd < 0) return 0;
  DeviceReader reader(fd);
  uint64_t data = 0;
  bool ok = SendAll(fd, Message(kOpReqDownload, id, PathBody(path)));
  bool info = false;
  ok = ok && reader.Run([&](const CommandHeader& h) {
    info = h.opcode == kOpInfo;
    return false;
  });
  ok = ok && info && SendAll(fd, Message(kOpAllowDownload, id, {0, 0, 0, 0}));
  bool ended = false;
  ok = ok && reader.Run([&](const CommandHeader& h) {
    if (h.opcode == kOpPackage) {
      if (data == 0) g_firstBytes.Mark();
      data += h.len - kTransHeaderSize;
    }
    ended = h.opcode == kOpOver;
    return !ended;
  });
  close(fd);
  return ok && ended ? data : 0;
}

// One HTTP download by the same client: GET, then count the body up to the close.
uint64_t HttpDownload(uint16_t port, const std::string& path, int phone = -1) {
  const int fd = ConnectTo(port, phone);
  if (fd < 0) return 0;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (!SendAll(fd, std::vector<uint8_t>(request.begin(), request.end()))) {
    close(fd);
    return 0;
  }
  std::vector<char> buf(kReceiveBuffer);
  uint64_t total = 0;
  size_t headerEnd = 0;
  std::string head;
  for (;;) {
    const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    g_pace.Add(static_cast<size_t>(r));
    if (headerEnd == 0 && head.size() < 65536) {
      head.append(buf.data(), static_cast<size_t>(std::min<ssize_t>(r, 65536)));
      const size_t at = head.find("\r\n\r\n");
      if (at != std::string::npos) {
        headerEnd = at + 4;
        if (head.size() > headerEnd) g_firstBytes.Mark();
      }
    } else if (total == headerEnd) {
      g_firstBytes.Mark();  // the body's first bytes came after the head
    }
    total += static_cast<uint64_t>(r);
  }
  close(fd);
  return total > headerEnd ? total - headerEnd : 0;
}

// MiB/s of one round of n downloads at once; 0 when any came short.
double Concurrent(int n, uint64_t size, const std::function<uint64_t(int)>& one) {
  std::vector<uint64_t> got(static_cast<size_t>(n), 0);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  g_firstBytes.Start(start);
  g_pace.Start();
  // Each download is a phone's: its thread makes its sockets in the phones' namespace.
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      if (g_phoneAddresses.empty() || bench::JoinPhones()) got[static_cast<size_t>(i)] = one(i);
    });
  }
  for (auto& t : threads) t.join();
  const double secs = Seconds(start);
  g_lastTopPace = g_pace.Stop();
  for (uint64_t g : got) {
    if (g != size) return 0;
  }
  return static_cast<double>(size) * n / kMiB / secs;
}

// Context switches from a /proc status file: the times a thread gave up the CPU to wait
// (voluntary) and the times the scheduler took it away while it could run (preempted).
struct Switches {
  long waits = 0, preempted = 0;
  Switches& operator+=(const Switches& o) {
    waits += o.waits;
    preempted += o.preempted;
    return *this;
  }
  Switches operator-(const Switches& o) const { return Switches{waits - o.waits, preempted - o.preempted}; }
};
Switches SwitchesFrom(const std::string& statusPath) {
  Switches s;
  FILE* f = std::fopen(statusPath.c_str(), "r");
  if (!f) return s;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::sscanf(line, "voluntary_ctxt_switches: %ld", &s.waits);
    std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &s.preempted);
  }
  std::fclose(f);
  return s;
}
// All threads of a process (its threads live through a round, so differences are exact).
Switches ProcessSwitches(int pid) {
  Switches sum;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return sum;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') sum += SwitchesFrom(dir + "/" + e->d_name + "/status");
  }
  closedir(d);
  return sum;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What one copying sender of this wire format reaches on one stream: a sender of our own, no service around it,
// that sends the same packages the way the service does (a mapping of the file, iovecs that
// alternate headers and 1000-byte slices, one copy per byte into the socket), read by the
// same device client. MiB/s of one download; 0 on failure. cpuSeconds: what the sender's thread
// used (with the loopback's delivery, which runs on the sending thread for both).
double BareMappedSender(const std::string& path, uint64_t size, double& cpuSeconds) {
  cpuSeconds = 0;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener >= 0) close(listener);
    return 0;
  }
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void* map = file >= 0 ? mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0) : MAP_FAILED;
  std::thread sender([&] {
    const double cpuStart = ThreadCpuSeconds();
    struct CountCpu {
      double start;
      double& out;
      ~CountCpu() { out = ThreadCpuSeconds() - start; }
    } countCpu{cpuStart, cpuSeconds};
    const int s = accept(listener, nullptr, nullptr);
    if (s < 0 || map == MAP_FAILED) {
      if (s >= 0) close(s);
      return;
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    constexpr size_t kPer = 256;
    std::vector<uint8_t> headers(kPer * kTransHeaderSize);
    std::vector<iovec> iov(2 * kPer);
    uint64_t pos = 0;
    uint32_t number = 0;
    bool last = false;
    while (!last) {
      size_t count = 0;
      for (size_t n = 0; n < kPer && !last; ++n) {
        const size_t slice = static_cast<size_t>(std::min<uint64_t>(1000, size - pos));
        last = slice < 1000;
        TransHeader h;
        h.cmd = CommandHeader{static_cast<uint16_t>(kTransHeaderSize + slice), kOpPackage, 1};
        h.v1 = ++number;
        EncodeTransHeader(h, &headers[n * kTransHeaderSize]);
        iov[count++] = iovec{&headers[n * kTransHeaderSize], kTransHeaderSize};
        if (slice > 0) iov[count++] = iovec{static_cast<uint8_t*>(map) + pos, slice};
        pos += slice;
      }
      size_t at = 0;
      while (at < count) {
        msghdr msg{};
        msg.msg_iov = &iov[at];
        msg.msg_iovlen = count - at;
        ssize_t sent = sendmsg(s, &msg, MSG_NOSIGNAL);
        if (sent <= 0) {
          close(s);
          return;
        }
        while (sent > 0) {
          if (static_cast<size_t>(sent) >= iov[at].iov_len) {
            sent -= static_cast<ssize_t>(iov[at++].iov_len);
          } else {
            iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + sent;
            iov[at].iov_len -= static_cast<size_t>(sent);
            sent = 0;
          }
        }
      }
    }
    uint8_t over[12] = {0, 12, 0x10, 0x03, 0, 0, 0, 1, '0', 0, 0, 0};
    SendAll(s, std::vector<uint8_t>(over, over + sizeof over));
    close(s);
    // Taking the pages out of the address space is part of what sending them cost.
    munmap(map, size);
    map = MAP_FAILED;
  });
  const auto start = Clock::now();
  const int fd = ConnectTo(ntohs(a.sin_port));
  uint64_t data = 0;
  if (fd >= 0) {
    data = ReadPackagesToEnd(fd);
    close(fd);
  }
  const double secs = Seconds(start);
  sender.join();
  if (map != MAP_FAILED) munmap(map, size);  // the sender failed before its end
  if (file >= 0) close(file);
  close(listener);
  return data == size ? static_cast<double>(size) / kMiB / secs : 0;
}

// Header bytes given to vmsplice are referenced, not copied: the pipe and then the socket's
// buffers hold the very pages until the receiver has read them, which on loopback or a veth may
// be long after splice returned. So no byte handed out here is ever written again: blocks are
// laid out one after the other in fresh anonymous pages, and a used-up arena is unmapped (its
// pages live on while referenced, but nobody can write them any more) and a fresh one mapped.
// A block never crosses a page, so each header in it takes one pipe slot; the block of the
// batch being built stays mapped until the next block is taken.
class WriteOnceArena {
 public:
  static constexpr size_t kPage = 4096;
  WriteOnceArena() = default;
  WriteOnceArena(const WriteOnceArena&) = delete;
  WriteOnceArena& operator=(const WriteOnceArena&) = delete;
  ~WriteOnceArena() {
    if (m_base) munmap(m_base, kSize);
  }
  uint8_t* Take(size_t n) {
    if (n > kPage) return nullptr;
    if (m_used % kPage + n > kPage) m_used += kPage - m_used % kPage;
    if (!m_base || m_used + n > kSize) {
      if (m_base) munmap(m_base, kSize);
      void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      m_base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
      m_used = 0;
      if (!m_base) return nullptr;
    }
    uint8_t* at = m_base + m_used;
    m_used += n;
    return at;
  }

 private:
  static constexpr size_t kSize = 256 * 1024;  // about 12 MiB of packages per unmapping
  uint8_t* m_base = nullptr;
  size_t m_used = 0;
};

// How a bare sender moves the packages into the socket.
enum class BareMode {
  kCopy,      // sendmsg of iovecs into a mapping of the file: one copy per byte on sending
  kZeroCopy,  // vmsplice of the same iovecs into a pipe, splice of the pipe into the socket:
              // the socket's buffers reference the page-cache pages, nothing is copied
};

// What a bare sender of this wire format reaches with n downloads at once, no service around
// it: as many sender threads as the service has event loops (one per core, at most 8), each
// sending its share of the connections as they become writable, up to 2 MiB per connection per
// turn, every batch of 64 packages either one sendmsg whose slices point into a mapping of the
// file (one copy per byte, no read call) or, zero-copy, one vmsplice of the same iovecs into
// the connection's pipe and splices of the pipe into the socket. MiB/s of the round, 0 when any
// download came short; with check, every phone checks each byte it receives (slower: for
// correctness, not speed). cpuSeconds: what the sender threads used, with the loopback's
// delivery that runs on them.
double BareConcurrent(const std::vector<std::string>& files, uint64_t each, double& cpuSeconds,
                      BareMode mode = BareMode::kCopy, bool check = false,
                      Switches* switches = nullptr) {
  cpuSeconds = 0;
  const bool zeroCopy = mode == BareMode::kZeroCopy;
  const int n = static_cast<int>(files.size());
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = bench::ListenAddress();  // its clients are the phones
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 1024) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener >= 0) close(listener);
    return 0;
  }
  constexpr size_t kPer = 64;
  constexpr uint64_t kTurn = 2 * kMiB;
  // A 1 MiB pipe has 256 slots of a page; a batch takes at most 64 headers + 64 slices of two
  // pages each + the end message.
  constexpr int kPipeBytes = 1024 * 1024;
  struct Conn {
    int sock = -1;
    int pipe[2] = {-1, -1};
    size_t inPipe = 0;  // bytes put into the pipe and not yet spliced into the socket
    const uint8_t* map = nullptr;
    uint64_t pos = 0;
    uint32_t number = 0;
    bool last = false;
    uint8_t headers[kPer][kTransHeaderSize];
    uint8_t over[12] = {0, 12, 0x10, 0x03, 0, 0, 0, 1, '0', 0, 0, 0};
    iovec iov[2 * kPer + 3];
    size_t at = 0, count = 0;
    bool unmapped = false;  // by its sender thread, once sent
  };
  std::vector<Conn> conns(static_cast<size_t>(n));
  std::vector<void*> maps(static_cast<size_t>(n), MAP_FAILED);
  for (size_t i = 0; i < files.size(); ++i) {
    const int file = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (file >= 0) maps[i] = mmap(nullptr, each, PROT_READ, MAP_SHARED, file, 0);
    if (file >= 0) close(file);
    if (maps[i] != MAP_FAILED) conns[i].map = static_cast<const uint8_t*>(maps[i]);
    if (zeroCopy && conns[i].map != nullptr) {
      if (pipe2(conns[i].pipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
          fcntl(conns[i].pipe[1], F_SETPIPE_SZ, kPipeBytes) < kPipeBytes) {
        conns[i].map = nullptr;  // counts as a failed download
      }
    }
  }
  const int threads =
      static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  std::vector<double> cpu(static_cast<size_t>(threads), 0);
  std::vector<Switches> switched(static_cast<size_t>(threads));
  std::thread acceptor([&] {
    const int one = 1;
    for (int i = 0; i < n; ++i) {
      // Like the service's command connections: each send goes out at once.
      const int s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (s >= 0) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      conns[static_cast<size_t>(i)].sock = s;
    }
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] {
        // Named for profiles (perf report --comm).
        pthread_setname_np(pthread_self(), zeroCopy ? "bare-zerocopy" : "bare-copy");
        const double cpuStart = ThreadCpuSeconds();
        const Switches switchesStart = SwitchesFrom("/proc/thread-self/status");
        WriteOnceArena arena;  // zero-copy headers
        std::vector<Conn*> mine;
        for (int i = t; i < n; i += threads) {
          Conn& c = conns[static_cast<size_t>(i)];
          if (c.sock >= 0 && c.map != nullptr) mine.push_back(&c);
          else if (c.sock >= 0) close(c.sock);
        }
        // The next batch of packages as iovecs; zero-copy headers come from the arena.
        auto build = [&](Conn& c) {
          c.at = c.count = 0;
          // Zero-copy: the batch's headers and end message in one block of the arena.
          uint8_t* block = zeroCopy ? arena.Take(kPer * kTransHeaderSize + sizeof c.over) : nullptr;
          if (zeroCopy && !block) return false;
          for (size_t p = 0; p < kPer && !c.last; ++p) {
            const size_t slice = static_cast<size_t>(std::min<uint64_t>(1000, each - c.pos));
            c.last = slice < 1000;
            TransHeader h;
            h.cmd = CommandHeader{static_cast<uint16_t>(kTransHeaderSize + slice), kOpPackage, 1};
            h.v1 = ++c.number;
            uint8_t* head = zeroCopy ? block + p * kTransHeaderSize : c.headers[p];
            EncodeTransHeader(h, head);
            c.iov[c.count++] = iovec{head, kTransHeaderSize};
            if (slice > 0) c.iov[c.count++] = iovec{const_cast<uint8_t*>(c.map) + c.pos, slice};
            c.pos += slice;
          }
          if (c.last) {
            uint8_t* over = c.over;
            if (zeroCopy) over = static_cast<uint8_t*>(
                std::memcpy(block + kPer * kTransHeaderSize, c.over, sizeof c.over));
            c.iov[c.count++] = iovec{over, sizeof c.over};
          }
          return true;
        };
        // Steps iovecs [at, count) past `done` bytes.
        auto advance = [](Conn& c, size_t done) {
          while (done > 0) {
            if (done >= c.iov[c.at].iov_len) {
              done -= c.iov[c.at++].iov_len;
            } else {
              c.iov[c.at].iov_base = static_cast<uint8_t*>(c.iov[c.at].iov_base) + done;
              c.iov[c.at].iov_len -= done;
              done = 0;
            }
          }
        };
        // A sent file's mapping goes on this thread, as a real sender's would: taking its pages
        // out of the address space is part of what sending them cost.
        auto unmap = [&](Conn& c) {
          if (c.map == nullptr) return;
          munmap(const_cast<uint8_t*>(c.map), each);
          c.unmapped = true;
        };
        auto fail = [](Conn& c) {
          c.last = true;
          c.at = c.count;
          c.inPipe = 0;
        };
        std::vector<pollfd> polls;
        while (!mine.empty()) {
          polls.clear();
          for (Conn* c : mine) polls.push_back(pollfd{c->sock, POLLOUT, 0});
          if (poll(polls.data(), polls.size(), kPollMs) <= 0) break;
          for (size_t k = 0; k < mine.size(); ++k) {
            Conn& c = *mine[k];
            if (polls[k].revents == 0) continue;
            uint64_t turn = 0;
            while (turn < kTurn) {
              if (zeroCopy) {
                // The whole batch goes into the empty pipe (it fits), then the pipe drains
                // into the socket as far as the socket takes it.
                if (c.inPipe == 0) {
                  if (c.last) break;
                  if (!build(c)) {
                    fail(c);
                    break;
                  }
                  while (c.at < c.count) {
                    const ssize_t put = vmsplice(c.pipe[1], &c.iov[c.at], c.count - c.at,
                                                 SPLICE_F_NONBLOCK);
                    if (put <= 0) break;
                    c.inPipe += static_cast<size_t>(put);
                    advance(c, static_cast<size_t>(put));
                  }
                  if (c.at < c.count) {
                    fail(c);
                    break;
                  }
                }
                const ssize_t sent = splice(c.pipe[0], nullptr, c.sock, nullptr, c.inPipe,
                                            SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (sent <= 0) {
                  if (sent < 0 && (errno == EAGAIN || errno == EINTR)) break;
                  fail(c);
                  break;
                }
                c.inPipe -= static_cast<size_t>(sent);
                turn += static_cast<uint64_t>(sent);
                continue;
              }
              if (c.at == c.count) {
                if (c.last) break;
                build(c);
              }
              msghdr msg{};
              msg.msg_iov = &c.iov[c.at];
              msg.msg_iovlen = c.count - c.at;
              const ssize_t sent = sendmsg(c.sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
              if (sent <= 0) {
                if (sent < 0 && (errno == EAGAIN || errno == EINTR)) break;
                fail(c);
                break;
              }
              turn += static_cast<uint64_t>(sent);
              advance(c, static_cast<size_t>(sent));
            }
          }
          for (size_t k = mine.size(); k-- > 0;) {
            if (mine[k]->last && mine[k]->at == mine[k]->count && mine[k]->inPipe == 0) {
              close(mine[k]->sock);
              unmap(*mine[k]);
              mine.erase(mine.begin() + static_cast<long>(k));
            }
          }
        }
        for (Conn* c : mine) {
          close(c->sock);
          unmap(*c);
        }
        cpu[static_cast<size_t>(t)] = ThreadCpuSeconds() - cpuStart;
        switched[static_cast<size_t>(t)] = SwitchesFrom("/proc/thread-self/status") - switchesStart;
      });
    }
    for (auto& s : senders) s.join();
  });
  const double rate = Concurrent(n, each, [&](int i) {
    const int fd = ConnectTo(ntohs(a.sin_port), i);
    uint64_t data = 0;
    if (fd >= 0) {
      data = check ? ReadPackagesChecked(fd, files[static_cast<size_t>(i)], each)
                   : ReadPackagesToEnd(fd);
      close(fd);
    }
    return data;
  });
  shutdown(listener, SHUT_RDWR);  // an accept still waiting (a phone that failed to connect) ends
  close(listener);
  acceptor.join();
  for (double c : cpu) cpuSeconds += c;
  if (switches != nullptr) {
    for (const Switches& w : switched) *switches += w;
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].pipe[0] >= 0) close(conns[i].pipe[0]);
    if (conns[i].pipe[1] >= 0) close(conns[i].pipe[1]);
    if (maps[i] != MAP_FAILED && !conns[i].unmapped) munmap(maps[i], each);
  }
  return rate;
}

// The 90th percentile of milliseconds to the first package (device) or first body byte (HTTP)
// of the small file while four large downloads stream.
double FirstByteP90Ms(const std::function<double()>& once, const std::function<void()>& background) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> streams;
  for (int i = 0; i < 4; ++i) {
    streams.emplace_back([&] {
      while (!stop.load()) background();
    });
  }
  std::vector<double> samples;
  for (int i = 0; i < kLatencyTries; ++i) {
    const double ms = once();
    if (ms > 0) samples.push_back(ms);
  }
  stop = true;
  for (auto& t : streams) t.join();
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 9 / 10)];
}

double DeviceFirstPackageMs(uint16_t port, const std::string& path, uint32_t id) {
  const int fd = ConnectTo(port);
  if (fd < 0) return 0;
  DeviceReader reader(fd);
  bool info = false;
  const auto start = Clock::now();
  bool ok = SendAll(fd, Message(kOpReqDownload, id, PathBody(path))) &&
            reader.Run([&](const CommandHeader& h) {
              info = h.opcode == kOpInfo;
              return false;
            });
  bool first = false;
  ok = ok && info && SendAll(fd, Message(kOpAllowDownload, id, {0, 0, 0, 0})) &&
       reader.Run([&](const CommandHeader& h) {
         first = h.opcode == kOpPackage;
         return false;
       });
  const double ms = Seconds(start) * 1000;
  close(fd);
  return ok && first ? ms : 0;
}

double HttpFirstByteMs(uint16_t port, const std::string& path) {
  const int fd = ConnectTo(port);
  if (fd < 0) return 0;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  const auto start = Clock::now();
  if (!SendAll(fd, std::vector<uint8_t>(request.begin(), request.end()))) {
    close(fd);
    return 0;
  }
  std::string head;
  char buf[8192];
  bool body = false;
  while (!body) {
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    head.append(buf, static_cast<size_t>(r));
    const size_t at = head.find("\r\n\r\n");
    body = at != std::string::npos && head.size() > at + 4;
  }
  const double ms = Seconds(start) * 1000;
  close(fd);
  return body ? ms : 0;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// IP packets the run's namespace handed down to its adapters and their bytes, before the
// adapter cuts them into frames: with the phones in a namespace of their own these are the
// senders' alone, so bytes per packet is how much each send of the kernel's stack carries.
struct IpOut {
  double packets = 0, octets = 0;
  IpOut operator-(const IpOut& o) const { return IpOut{packets - o.packets, octets - o.octets}; }
  IpOut& operator+=(const IpOut& o) {
    packets += o.packets;
    octets += o.octets;
    return *this;
  }
  double KiBPerPacket() const { return packets > 0 ? octets / packets / 1024 : 0; }
};
// The value under `name` in the second of two lines that start with `prefix` (names, values).
double SnmpValue(const char* file, const char* prefix, const char* name) {
  FILE* f = std::fopen(file, "r");
  if (!f) return 0;
  char names[4096], values[4096];
  double value = 0;
  while (std::fgets(names, sizeof names, f)) {
    if (std::strncmp(names, prefix, std::strlen(prefix)) != 0) continue;
    if (!std::fgets(values, sizeof values, f)) break;
    char* n = names;
    char* v = values;
    char *ns = nullptr, *vs = nullptr;
    for (char *a = strtok_r(n, " \n", &ns), *b = strtok_r(v, " \n", &vs); a && b;
         a = strtok_r(nullptr, " \n", &ns), b = strtok_r(nullptr, " \n", &vs)) {
      if (std::strcmp(a, name) == 0) value = std::strtod(b, nullptr);
    }
    break;
  }
  std::fclose(f);
  return value;
}
IpOut ReadIpOut() {
  // thread-self: this thread's namespace, the PC's (the phones' threads live in theirs).
  return IpOut{SnmpValue("/proc/thread-self/net/snmp", "Ip:", "OutRequests"),
               SnmpValue("/proc/thread-self/net/netstat", "IpExt:", "OutOctets")};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "1.20/0.90/3.10": each round's figure in milliseconds.
std::string Joined(const std::vector<double>& v) {
  std::string text;
  char one[32];
  for (double x : v) {
    std::snprintf(one, sizeof one, "%s%.2f", text.empty() ? "" : "/", x);
    text += one;
  }
  return text;
}

// CPU seconds (user and system) a process used so far, from /proc.
double CpuSeconds(int pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024] = {0};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* at = std::strrchr(buf, ')');  // the name may hold spaces
  unsigned long long utime = 0, stime = 0;
  if (!at || std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                         &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of a process from /proc: total, file pages mapped, anonymous (kB).
struct Rss {
  long total = 0, file = 0, anon = 0;
};
Rss RssOf(int pid) {
  Rss r;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return r;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::sscanf(line, "VmRSS: %ld", &r.total);
    std::sscanf(line, "RssFile: %ld", &r.file);
    std::sscanf(line, "RssAnon: %ld", &r.anon);
  }
  std::fclose(f);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bench::StartRun(argc, argv,
                  "usage: download_bench [MIB [LEVELS|first]]\n"
                  "  Downloads a MIB-MiB file (default 1024) from the real service at each level of\n"
                  "  concurrency in LEVELS (default 1,4,16,16d,64d,256d; \"16d\": 16 different files\n"
                  "  of MIB/16 each; at most 256) against nginx and lighttpd, each download from an\n"
                  "  address of its own; \"first\" measures the small-file figure alone.\n", 2);
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before any thread: phones on the PC's LAN, each of its own address.
  std::string why;
  g_phoneAddresses = bench::EnterLanWithPhones(240, why);
  if (g_phoneAddresses.empty()) std::printf("phones connect from 127.0.1.x (%s)\n", why.c_str());
  // The levels of concurrency to measure: "1,4,16" and the small-file figure unless levels
  // are given (e.g. "1" to profile one download alone; "first" for the small-file figure alone).
  const bool firstOnly = argc > 2 && std::strcmp(argv[2], "first") == 0;
  const bool allFigures = argc <= 2 || firstOnly;
  // A level written "16d": that many different files at once, each 1/n of MIB.
  struct Level {
    int n;
    bool different;
  };
  std::vector<Level> levels;
  for (const char* at = firstOnly ? "" : argc > 2 ? argv[2] : "1,4,16,16d,64d,256d"; *at;) {
    char* end = nullptr;
    const long n = std::strtol(at, &end, 10);
    if (end == at) break;
    const bool different = *end == 'd';
    if (different) ++end;
    if (n > 0 && n <= 256) levels.push_back(Level{static_cast<int>(n), different});
    at = *end == ',' ? end + 1 : end;
  }
  if (access("/usr/sbin/lighttpd", X_OK) != 0) {  // nginx, when missing, only empties its columns
    std::printf("download benchmark: lighttpd missing (make deps)\n");
    return 0;
  }
  TempBase base;
  const std::string share = base.MakeDir("share");
  base.AddShare(share);
  const std::string file = share + "/bench.bin";
  const std::string small = share + "/small.bin";
  std::printf("download benchmark: %llu MiB file, %u cores\n",
              static_cast<unsigned long long>(size / kMiB), std::thread::hardware_concurrency());
  if (!MakeFile(file, size) || !MakeFile(small, kSmallSize)) {
    std::printf("could not write the files; no figures.\n");
    return 0;
  }
  WarmCache(file);

  ServiceProcess svc(base.Dir());
  const uint16_t port = svc.Start() ? svc.WaitForPort() : 0;
  const bench::Lighttpd lighttpd(base.Dir());
  const uint16_t web = lighttpd.Port();
  const bool webUp = lighttpd.Up();
  const bool haveNginx = bench::Nginx::Installed();
  std::unique_ptr<bench::Nginx> nginx;
  if (haveNginx) nginx.reset(new bench::Nginx(base.Dir()));
  const uint16_t ngx = nginx && nginx->Up() ? nginx->Port() : 0;
  if (!haveNginx) std::printf("nginx missing (make deps): its columns read 0\n");
  if (port == 0 || !webUp || (haveNginx && ngx == 0)) {
    std::printf("service (port %u), lighttpd (%s) or nginx (port %u) did not start; no figures.\n",
                port, webUp ? "up" : "down", ngx);
  } else {
    std::printf("peers: nginx and lighttpd (sendfile) serving the same file to the same client's "
                "HTTP mode\n");
    std::atomic<uint32_t> id{1};
    const int svcPid = svc.Pid();
    for (const Level& level : levels) {
      const int n = level.n;
      const uint64_t each = level.different ? size / static_cast<uint64_t>(n) : size;
      std::vector<std::string> files(static_cast<size_t>(n), file);
      if (level.different) {
        for (int i = 0; i < n; ++i) {
          files[static_cast<size_t>(i)] = share + "/part" + std::to_string(i) + ".bin";
          if (!MakeFile(files[static_cast<size_t>(i)], each)) {
            std::printf("could not write %s; no figures for it.\n", files[static_cast<size_t>(i)].c_str());
          }
          WarmCache(files[static_cast<size_t>(i)]);
        }
      }
      // Rounds alternate between the three, so a busy moment of the machine falls on all.
      double ours = 0, theirs = 0, ngxRate = 0, bare = 0, cpu = 0, ngxCpu = 0, bareCpu = 0;
      double zero = 0, zeroCpu = 0;
      IpOut ourIp, ngxIp, bareIp, zeroIp;
      Switches ourSwitches, bareSwitches;
      struct {
        double median = 0, slowest = 0;  // sums over the rounds
      } ourFirst, ngxFirst;
      double ourPace = 0, ngxPace = 0, barePace = 0;  // MiB/s, best of the rounds
      // The zero-copy sender hands the socket references to pages instead of bytes: first a
      // round whose phones check every byte they receive against the file.
      bool zeroExact = false;
      if (n >= 64) {
        double unused = 0;
        zeroExact = BareConcurrent(files, each, unused, BareMode::kZeroCopy, true) > 0;
      }
      Rss peak;  // the service's largest resident set during its rounds
      for (int round = 0; round < kRounds; ++round) {
        const double cpuBefore = CpuSeconds(svcPid);
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
          while (sampling.load()) {
            const Rss now = RssOf(svcPid);
            if (now.total > peak.total) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
        const IpOut ourIpBefore = ReadIpOut();
        const Switches ourSwitchesBefore = ProcessSwitches(svcPid);
        ours = std::max(ours, Concurrent(n, each, [&](int i) {
          return DeviceDownload(port, files[static_cast<size_t>(i)], id++, i);
        }));
        ourSwitches += ProcessSwitches(svcPid) - ourSwitchesBefore;
        g_firstBytes.Take(ourFirst.median, ourFirst.slowest);
        ourPace = std::max(ourPace, g_lastTopPace);
        ourIp += ReadIpOut() - ourIpBefore;
        sampling = false;
        sampler.join();
        cpu += CpuSeconds(svcPid) - cpuBefore;
        if (ngx != 0) {
          const double ngxBefore = bench::ProcessTreeCpuSeconds(nginx->Pid());
          const IpOut ipBefore = ReadIpOut();
          ngxRate = std::max(ngxRate, Concurrent(n, each, [&](int i) {
            return HttpDownload(ngx, files[static_cast<size_t>(i)], i);
          }));
          g_firstBytes.Take(ngxFirst.median, ngxFirst.slowest);
          ngxPace = std::max(ngxPace, g_lastTopPace);
          ngxIp += ReadIpOut() - ipBefore;
          ngxCpu += bench::ProcessTreeCpuSeconds(nginx->Pid()) - ngxBefore;
        }
        theirs = std::max(theirs, Concurrent(n, each, [&](int i) {
          return HttpDownload(web, files[static_cast<size_t>(i)], i);
        }));
        if (n == 1) {
          double roundCpu = 0;
          bare = std::max(bare, BareMappedSender(file, size, roundCpu));
          bareCpu += roundCpu;
        } else if (n >= 64) {
          double roundCpu = 0;
          const IpOut ipBefore = ReadIpOut();
          bare = std::max(bare, BareConcurrent(files, each, roundCpu, BareMode::kCopy, false,
                                               &bareSwitches));
          barePace = std::max(barePace, g_lastTopPace);
          bareIp += ReadIpOut() - ipBefore;
          bareCpu += roundCpu;
        }
        if (n >= 64) {
          double roundCpu = 0;
          const IpOut ipBefore = ReadIpOut();
          zero = std::max(zero, BareConcurrent(files, each, roundCpu, BareMode::kZeroCopy));
          zeroIp += ReadIpOut() - ipBefore;
          zeroCpu += roundCpu;
        }
      }
      const double gib = static_cast<double>(each) * n * kRounds / (1024.0 * kMiB);
      if (level.different) {
        std::printf("%2d different files of %llu MiB at once: ", n,
                    static_cast<unsigned long long>(each / kMiB));
      }
      std::printf("%2d at once: service %6.0f MiB/s, nginx %6.0f MiB/s, lighttpd %6.0f MiB/s; "
                  "service/nginx %.2f (aim %s), service/lighttpd %.2f; load %s\n",
                  n, ours, ngxRate, theirs, Ratio(ours, ngxRate),
                  n == 1 || n >= 64 ? ">= 0.9" : n == 16 && level.different ? ">= 1.0" : "-", Ratio(ours, theirs),
                  bench::LoadText().c_str());
      std::printf("   CPU per GiB sent: service %.2f s, nginx %.2f s, service/nginx %.2f (aim <= 1.5); "
                  "service resident at most %ld kB while sending (file pages %ld kB, anonymous "
                  "%ld kB)\n",
                  cpu / gib, ngxCpu / gib, Ratio(cpu, ngxCpu), peak.total, peak.file, peak.anon);
      if (n == 1) {
        // The bare sender copies each byte once, as any sender of this format must (a header
        // every 1000 bytes rules out sendfile): its CPU is the floor the service is held to.
        std::printf("   the same packages from a bare copying sender (no service): %6.0f MiB/s, CPU "
                    "per GiB %.2f s; service/bare %.2f (CPU %.2f), bare/nginx %.2f (CPU %.2f)\n",
                    bare, bareCpu / gib, Ratio(ours, bare), Ratio(cpu, bareCpu),
                    Ratio(bare, ngxRate), Ratio(bareCpu, ngxCpu));
      } else if (n >= 64) {
        // A bare sender with the service's thread count: what copying each byte once, as a
        // header every 1000 bytes makes any sender of this format do, leaves at this level.
        std::printf("   the same packages from a bare copying sender (no service, %u threads): %6.0f "
                    "MiB/s, CPU per GiB %.2f s; service/bare %.2f (CPU %.2f), bare/nginx %.2f "
                    "(CPU %.2f)\n",
                    std::min(8u, std::max(1u, std::thread::hardware_concurrency())), bare,
                    bareCpu / gib, Ratio(ours, bare), Ratio(cpu, bareCpu), Ratio(bare, ngxRate),
                    Ratio(bareCpu, ngxCpu));
      }
      if (n >= 64) {
        // vmsplice of header and file-slice iovecs into a pipe, splice into the socket: the
        // page-cache pages are referenced, as sendfile does, but a socket buffer holds at most
        // 17 fragments and each package needs two or three (its header, its slice, which may
        // span two pages), so the stack moves about 8 KiB per packet where a copying sender or
        // sendfile fills 64 KiB: the per-packet cost of both ends is what bounds it.
        std::printf("   the same packages from a bare zero-copy sender (vmsplice+splice, same "
                    "threads): %6.0f MiB/s, CPU per GiB %.2f s; zero-copy/copying %.2f (CPU %.2f), "
                    "zero-copy/nginx %.2f (CPU %.2f); every byte as sent: %s\n",
                    zero, zeroCpu / gib, Ratio(zero, bare), Ratio(zeroCpu, bareCpu),
                    Ratio(zero, ngxRate), Ratio(zeroCpu, ngxCpu), zeroExact ? "yes" : "NO");
        std::printf("   KiB per IP packet handed to the adapter: service %.1f, nginx %.1f, bare "
                    "copying %.1f, bare zero-copy %.1f\n", ourIp.KiBPerPacket(),
                    ngxIp.KiBPerPacket(), bareIp.KiBPerPacket(), zeroIp.KiBPerPacket());
        std::printf("   first file byte after the round's start, median / slowest phone: service "
                    "%.1f / %.1f ms, nginx %.1f / %.1f ms\n",
                    ourFirst.median / kRounds, ourFirst.slowest / kRounds,
                    ngxFirst.median / kRounds, ngxFirst.slowest / kRounds);
        // Once the phones are going: the pace of the senders alone, the round's start and end
        // left out.
        std::printf("   top pace over 20 ms: service %.0f MiB/s, nginx %.0f, bare copying %.0f; "
                    "service/nginx %.2f, service/bare %.2f, bare/nginx %.2f\n",
                    ourPace, ngxPace, barePace, Ratio(ourPace, ngxPace), Ratio(ourPace, barePace),
                    Ratio(barePace, ngxPace));
        // A sender the scheduler keeps taking the CPU from (other work on a busy machine, the
        // phones' threads woken by its own sends) pays for each switch; waits are its own.
        std::printf("   context switches per GiB sent, waits / preempted: service %.0f / %.0f (all its "
                    "threads), bare copying %.0f / %.0f (its sender threads)\n",
                    ourSwitches.waits / gib, ourSwitches.preempted / gib, bareSwitches.waits / gib,
                    bareSwitches.preempted / gib);
      }
    }
    const Rss rss = RssOf(svcPid);
    std::printf("service resident memory after the rounds: %ld kB (file pages mapped %ld kB, "
                "anonymous %ld kB)\n", rss.total, rss.file, rss.anon);
    if (allFigures) {
      // Rounds alternate between the three; the medians of their 90th percentiles are compared.
      std::vector<double> oursMs, ngxMs, theirsMs;
      for (int round = 0; round < kLatencyRounds; ++round) {
        oursMs.push_back(FirstByteP90Ms([&] { return DeviceFirstPackageMs(port, small, id++); },
                                        [&] { DeviceDownload(port, file, id++); }));
        ngxMs.push_back(ngx == 0 ? 0
                                 : FirstByteP90Ms([&] { return HttpFirstByteMs(ngx, small); },
                                                  [&] { HttpDownload(ngx, file); }));
        theirsMs.push_back(FirstByteP90Ms([&] { return HttpFirstByteMs(web, small); },
                                          [&] { HttpDownload(web, file); }));
      }
      std::printf("first package of a 2500-byte file from its request while 4 large downloads "
                  "stream (p90 of %d, median of %d rounds): service %.3f ms (aim <= 5), nginx "
                  "%.3f ms, lighttpd %.3f ms; service/nginx %.2f; rounds: service %s, nginx %s; "
                  "load %s\n",
                  kLatencyTries, kLatencyRounds, Median(oursMs), Median(ngxMs), Median(theirsMs),
                  Ratio(Median(oursMs), Median(ngxMs)), Joined(oursMs).c_str(),
                  Joined(ngxMs).c_str(), bench::LoadText().c_str());
    }
  }
  return 0;
}
