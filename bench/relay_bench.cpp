// Relay download throughput: a file downloaded through the real QuarloCentral's cache from the
// real service, against the same file downloaded over the service's command connection in the
// same round, three rounds; beside them, in the same round, a bare exchange of the same sizes
// over loopback TCP (one 1154-byte package, one 8-byte answer, the next package only after the
// answer), between two threads and between two processes; and the bare exchange across as many
// processes and hops as a relay download crosses (a sender process, a forwarder process that
// answers each package and passes it on, the phone), the bound a relay download is held to. Per
// package, what the scheduler counted for each process (sleeps, preemptions, time on a core and
// waiting for one), and a bare PC pushing the same packages through the real server, which tells
// the PC's part from the server's. A relay upload of a file against the relay download of the
// same file (the phone leaves 32 KiB messages, one per answer of the server, as phones do; the
// PC fetches them from its cache). Then relay downloads with a delay of 10 ms and of 40 ms each
// way between the PC and the server (a delaying TCP relay of the bench's own: this kernel has
// no netem), against their bound: one package of 1000 bytes per round trip.
// Runs in a network namespace of its own. Never fails: it reports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "common/md5.h"
#include "common/wire.h"
#include "tests/support/central_process.h"
#include "tests/support/device_client.h"
#include "tests/support/net_namespace.h"
#include "tests/support/relay_phone.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_base.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace {

using bench::FreePort;
using bench::MakeFile;
using bench::Seconds;
using bench::WarmCache;

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kRounds = 3;
constexpr uint16_t kOpReqUpload = 0x0001, kOpUploadData = 0x0002, kOpUploadOver = 0x0003;
constexpr uint16_t kOpUploadAllow = 0x1001;
constexpr size_t kUploadMessageData = 32 * 1024;
constexpr uint16_t kOpReqDownload = 0x0004, kOpAllowDownload = 0x0005;
constexpr uint16_t kOpPackage = 0x1002, kOpOver = 0x1003, kOpInfo = 0x1004;

Bytes PathBody(const std::string& path) {
  Bytes body(356, 0);
  std::memcpy(body.data() + 1, path.data(), std::min<size_t>(path.size(), 255));
  body[256] = '1';
  return body;
}

Bytes Offset0() { return Bytes(4, 0); }

// Seconds for one download over the command connection; negative on failure.
double Direct(const std::string& host, uint16_t port, const std::string& path, uint64_t size) {
  DeviceClient c;
  if (!c.Connect(host, port)) return -1;
  const auto start = Clock::now();
  DeviceMessage m;
  if (!c.Send(kOpReqDownload, 1, PathBody(path)) || !c.ReadMessage(m) || m.header.opcode != kOpInfo)
    return -1;
  if (!c.Send(kOpAllowDownload, 1, Offset0())) return -1;
  uint64_t got = 0;
  for (;;) {
    if (!c.ReadMessage(m, std::chrono::seconds(120))) return -1;
    if (m.header.opcode == kOpOver) break;
    if (m.header.opcode == kOpPackage && m.body.size() >= 12) got += m.body.size() - 12;
  }
  if (got != size) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for one download through the relay and the cache; negative on failure.
double Relayed(RelayPhone& phone, const std::string& pc, uint32_t id, const std::string& path,
               uint64_t size) {
  const auto start = Clock::now();
  DeviceMessage m;
  if (!phone.Request(pc, BuildMessage(kOpReqDownload, id, PathBody(path))) || !phone.ReadMessage(m) ||
      m.header.opcode != kOpInfo)
    return -1;
  if (!phone.Request(pc, BuildMessage(kOpAllowDownload, id, Offset0()))) return -1;
  uint64_t got = 0;
  for (;;) {
    if (!phone.ReadMessage(m, nullptr, std::chrono::seconds(600))) return -1;
    if (m.header.opcode == kOpOver) break;
    if (m.header.opcode == kOpPackage && m.body.size() >= 12) got += m.body.size() - 12;
  }
  if (got != size) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for one upload through the relay, from the request until the PC has the whole file
// in place; negative on failure.
double RelayedUpload(RelayPhone& phone, const std::string& pc, uint32_t id, const std::string& content,
                     const std::string& path) {
  const auto start = Clock::now();
  Bytes body(380, 0);
  wire::PutU32(body.data(), static_cast<uint32_t>(content.size()));
  CMd5Hash md5;
  md5.Update(reinterpret_cast<const unsigned char*>(content.data()), content.size());
  std::memcpy(body.data() + 8, md5.RawDigest(), 16);
  std::memcpy(body.data() + 25, path.data(), std::min<size_t>(path.size(), 354));
  DeviceMessage m;
  if (!phone.Request(pc, BuildMessage(kOpReqUpload, id, body)) || !phone.ReadMessage(m) ||
      m.header.opcode != kOpUploadAllow || m.body.size() < 4 || wire::GetU32(m.body.data()) != 0)
    return -1;
  for (size_t at = 0; at < content.size(); at += kUploadMessageData) {
    const size_t n = std::min<size_t>(kUploadMessageData, content.size() - at);
    const Bytes payload(content.begin() + at, content.begin() + at + n);
    if (phone.Leave(pc, BuildTransMessage(kOpUploadData, id, 0, 0, 0, payload), std::chrono::seconds(60)) != 0)
      return -1;
  }
  if (phone.Leave(pc, BuildMessage(kOpUploadOver, id, Bytes{0})) != 0) return -1;
  const bool placed = WaitFor(
      [&] {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == content.size();
      },
      std::chrono::seconds(120), std::chrono::milliseconds(1));
  return placed ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// A listening socket on a free loopback port (its address in addr); -1 on failure.
int ListenOnLoopback(sockaddr_in& addr, int backlog = 1) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// n bytes exactly; false once the peer ends or fails.
bool RecvExact(int fd, uint8_t* p, size_t n) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Seconds for `packages` exchanges of a cache package and its answer between two threads over
// loopback TCP, with nothing else done; negative on failure. With twoProcesses the answering
// side is a process of its own, as the server is to the PC (the scheduler then cannot hand each
// turn to a thread of the same process).
double BareRoundTrips(uint64_t packages, bool twoProcesses = false) {
  constexpr size_t kPackage = 154 + 1000, kAnswer = 8;
  sockaddr_in addr{};
  const int listener = ListenOnLoopback(addr);
  if (listener < 0) return -1;
  const int on = 1;
  auto answer = [&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint8_t buf[kPackage] = {};
    while (RecvExact(fd, buf, kPackage) && send(fd, buf, kAnswer, MSG_NOSIGNAL) == kAnswer) {
    }
    close(fd);
  };
  pid_t child = -1;
  std::thread server;
  if (twoProcesses) {
    child = fork();  // the child makes only system calls, then leaves
    if (child == 0) {
      answer();
      _exit(0);
    }
    if (child < 0) {
      close(listener);
      return -1;
    }
  } else {
    server = std::thread(answer);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  uint8_t buf[kPackage] = {};
  const auto start = Clock::now();
  for (uint64_t i = 0; ok && i < packages; ++i)
    ok = send(fd, buf, kPackage, MSG_NOSIGNAL) == static_cast<ssize_t>(kPackage) && RecvExact(fd, buf, kAnswer);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  if (!ok) shutdown(listener, SHUT_RDWR);  // an accept still waiting ends
  if (server.joinable()) server.join();
  if (child > 0) {
    if (!ok) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  close(listener);
  return ok ? seconds : -1;
}

// Per package, what the scheduler counted for one process over a download.
struct PerPackage {
  double sleeps = 0, preempted = 0, runUs = 0, waitUs = 0;
};
PerPackage PerPackageOf(const bench::SchedTally& t, uint64_t packages) {
  const double n = static_cast<double>(packages ? packages : 1);
  return {static_cast<double>(t.sleeps) / n, static_cast<double>(t.preempted) / n,
          static_cast<double>(t.runNs) / 1000 / n, static_cast<double>(t.waitNs) / 1000 / n};
}
std::string PerPackageText(const char* who, const PerPackage& p) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %.2f sleeps + %.2f preemptions, %.1f us on a core, %.1f us waiting for one",
                who, p.sleeps, p.preempted, p.runUs, p.waitUs);
  return text;
}

// The bare exchange across as many processes as a relay download crosses: a sender process
// hands a cache package to a forwarder process and waits for its 8-byte answer before the next
// (one package in flight); the forwarder answers, then passes the packages on to the phone (this
// process) in 32 KiB writes, as the server does. Seconds from the start until the phone has
// every byte, and what the scheduler counted for the sender, the forwarder and the phone;
// negative on failure.
struct BareRelayTally {
  bench::SchedTally sender, forwarder, phone;
};
double BareRelayed(uint64_t packages, BareRelayTally& tally) {
  constexpr size_t kPackage = 154 + 1000, kAnswer = 8, kBatch = 32 * 1024;
  auto sendAll = [](int fd, const uint8_t* p, size_t n) {
    return send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);  // blocking: all or an error
  };
  auto connectTo = [](const sockaddr_in& addr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
  };
  sockaddr_in toForwarder{}, toPhone{};
  const int forwarderListener = ListenOnLoopback(toForwarder);
  const int phoneListener = ListenOnLoopback(toPhone);
  int hold[2] = {-1, -1};  // the children stay until their figures are read
  if (forwarderListener < 0 || phoneListener < 0 || pipe2(hold, O_CLOEXEC) != 0) {
    for (int fd : {forwarderListener, phoneListener, hold[0], hold[1]})
      if (fd >= 0) close(fd);
    return -1;
  }
  // A side that failed ends the others' waits instead of holding them for good.
  const timeval limit{30, 0};
  for (int fd : {forwarderListener, phoneListener})
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<uint8_t> batch(kBatch + kPackage);  // before the fork: the child allocates nothing
  auto stay = [&] {
    char c;
    while (read(hold[0], &c, 1) > 0) {
    }
  };
  const pid_t forwarder = fork();  // the children make only system calls, then leave
  if (forwarder == 0) {
    close(hold[1]);
    const int to = connectTo(toPhone);
    const int from = to >= 0 ? accept(forwarderListener, nullptr, nullptr) : -1;
    const int on = 1;
    if (from >= 0) {
      setsockopt(from, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(from, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    size_t have = 0;
    uint8_t answer[kAnswer] = {};
    while (from >= 0 && to >= 0 && RecvExact(from, batch.data() + have, kPackage) &&
           sendAll(from, answer, kAnswer)) {
      have += kPackage;
      if (have >= kBatch) {
        if (!sendAll(to, batch.data(), have)) break;
        have = 0;
      }
    }
    if (to >= 0 && have) sendAll(to, batch.data(), have);
    if (to >= 0) shutdown(to, SHUT_WR);
    stay();
    _exit(0);
  }
  pid_t sender = -1;
  const auto start = Clock::now();
  if (forwarder > 0) sender = fork();
  if (sender == 0) {
    close(hold[1]);
    const int fd = connectTo(toForwarder);
    uint8_t buf[kPackage] = {};
    for (uint64_t i = 0; fd >= 0 && i < packages; ++i)
      if (!sendAll(fd, buf, kPackage) || !RecvExact(fd, buf, kAnswer)) break;
    if (fd >= 0) shutdown(fd, SHUT_WR);
    stay();
    _exit(0);
  }
  close(hold[0]);
  bool ok = forwarder > 0 && sender > 0;
  const bench::SchedTally phoneBefore = bench::SchedTallyOf(getpid());
  const int phone = ok ? accept4(phoneListener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (phone >= 0) setsockopt(phone, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  uint64_t got = 0;
  std::vector<uint8_t> in(64 * 1024);
  for (ssize_t r; phone >= 0 && (r = recv(phone, in.data(), in.size(), 0)) > 0;) got += static_cast<size_t>(r);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ok = ok && got == packages * kPackage;
  tally.phone = bench::SchedTallyOf(getpid()) - phoneBefore;
  if (sender > 0) tally.sender = bench::SchedTallyOf(sender);
  if (forwarder > 0) tally.forwarder = bench::SchedTallyOf(forwarder);
  close(hold[1]);
  for (pid_t child : {forwarder, sender})
    if (child > 0) waitpid(child, nullptr, 0);
  for (int fd : {phone, forwarderListener, phoneListener})
    if (fd >= 0) close(fd);
  return ok ? seconds : -1;
}

// What the scheduler counted for the calling thread so far.
bench::SchedTally ThisThreadTally() {
  bench::SchedTally t;
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long long n = 0;
    if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &n) == 1) t.sleeps = n;
    else if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1) t.preempted = n;
  }
  std::ifstream schedstat("/proc/thread-self/schedstat");
  unsigned long long run = 0, wait = 0;
  if (schedstat >> run >> wait) {
    t.runNs = run;
    t.waitNs = wait;
  }
  t.threads = 1;
  return t;
}

// A bare PC: the packages of a download of `packages` packages, cache frames exactly as the PC
// sends them, pushed through the real server's cache to the phone by a thread of this process
// under the PC's identity, one in flight (the next only after the server's answer), and the end.
// Seconds from the first package until the phone has the end, and what the scheduler counted
// for the server; negative on failure. Beside the relay download it tells the PC's part from the
// server's.
double BarePcThroughServer(RelayPhone& phone, const std::string& pcIdentity, uint16_t serverPort,
                           uint32_t session, uint64_t packages, int serverPid,
                           bench::SchedTally& serverUsed, bench::SchedTally& pcUsed,
                           bool ownSession = false) {
  constexpr size_t kData = 1000;
  constexpr size_t kDataAt = kRelayReplyPrefix + kTransHeaderSize;
  std::vector<uint8_t> frame =
      BuildAddressedFrame(kCmdCacheDeliver, pcIdentity, phone.Session(), nullptr, 0);
  frame.resize(kDataAt + kData);
  uint8_t over[12] = {};
  EncodeCommandHeader({static_cast<uint16_t>(sizeof over), kOpOver, session}, over);
  over[8] = '0';
  const std::vector<uint8_t> end =
      BuildAddressedFrame(kCmdCacheDeliver, pcIdentity, phone.Session(), over, sizeof over);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(serverPort);
  const int on = 1;
  const timeval limit{30, 0};
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto exchange = [fd](const uint8_t* p, size_t n, uint16_t& status) {
    if (send(fd, p, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
    uint8_t answer[kServerReplyHeaderSize];
    for (size_t got = 0; got < sizeof answer;) {
      const ssize_t r = recv(fd, answer + got, sizeof answer - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    status = DecodeServerReplyHeader(answer).status;
    return true;
  };
  // Only system calls and byte writes in place: it also runs in a forked child.
  auto push = [&] {
    uint16_t status = kStatusOk;
    for (uint64_t k = 1; k <= packages; ++k) {
      const size_t n = k < packages ? kData : 0;  // the last package is empty, as a PC's is
      wire::PutU16(frame.data(), static_cast<uint16_t>(kDataAt + n));
      TransHeader t;
      t.cmd = {static_cast<uint16_t>(kTransHeaderSize + n), kOpPackage, session};
      t.v1 = static_cast<uint32_t>(k);
      EncodeTransHeader(t, frame.data() + kRelayReplyPrefix);
      do {
        if (!exchange(frame.data(), kDataAt + n, status)) return;
        if (status == kStatusCacheFull) usleep(100 * 1000);
      } while (status == kStatusCacheFull);
      if (status != kStatusOk) return;
    }
    exchange(end.data(), end.size(), status);
  };
  int hold[2] = {-1, -1};  // a child stays until its figures are read
  if (ownSession && pipe2(hold, O_CLOEXEC) != 0) {
    close(fd);
    return -1;
  }
  const bench::SchedTally before = bench::SchedTallyOf(serverPid);
  const auto start = Clock::now();
  std::thread pc;
  pid_t child = -1;
  if (ownSession) {
    // A process in a session of its own, as the service is (a daemon): the scheduler groups
    // it apart from this process and the server, as it does the service.
    child = fork();
    if (child == 0) {
      close(hold[1]);
      setsid();
      push();
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(hold[0]);
  } else {
    pc = std::thread([&] {
      const bench::SchedTally pcBefore = ThisThreadTally();
      push();
      pcUsed = ThisThreadTally() - pcBefore;
    });
  }
  uint64_t got = 0;
  DeviceMessage m;
  bool ok = child != 0 && (!ownSession || child > 0);
  for (; ok;) {
    if (!phone.ReadMessage(m, nullptr, std::chrono::seconds(60))) {
      ok = false;
      shutdown(fd, SHUT_RDWR);  // the PC ends too
      break;
    }
    if (m.header.param != session) continue;
    if (m.header.opcode == kOpOver) break;
    if (m.header.opcode == kOpPackage) ++got;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (pc.joinable()) pc.join();
  if (child > 0) {
    pcUsed = bench::SchedTallyOf(child);
    close(hold[1]);
    waitpid(child, nullptr, 0);
  }
  serverUsed = bench::SchedTallyOf(serverPid) - before;
  close(fd);
  return ok && got == packages ? seconds : -1;
}

// A TCP relay that holds every byte it forwards for a fixed time in each direction: a road
// between the PC and the server with that one-way delay, whatever the kernel offers.
class CDelayRelay {
 public:
  CDelayRelay(uint16_t target, std::chrono::microseconds oneWay) : m_target(target), m_delay(oneWay) {}
  ~CDelayRelay() { Stop(); }

  bool Start() {
    sockaddr_in addr{};
    m_listener = ListenOnLoopback(addr, 64);
    if (m_listener < 0) return false;
    m_port = ntohs(addr.sin_port);
    m_accepter = std::thread([this] { Accept(); });
    return true;
  }
  uint16_t Port() const { return m_port; }

  void Stop() {
    if (m_listener < 0) return;
    shutdown(m_listener, SHUT_RDWR);
    if (m_accepter.joinable()) m_accepter.join();
    close(m_listener);
    m_listener = -1;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
      for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : m_threads) t.join();
    for (int fd : m_fds) close(fd);
  }

 private:
  // Bytes read at one moment, due at the far side one delay later; empty: the end.
  struct Piece {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  struct Lane {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Piece> pieces;
  };

  void Accept() {
    for (;;) {
      const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(m_target);
      if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      const int on = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) {
        close(client);
        close(server);
        return;
      }
      m_fds.push_back(client);
      m_fds.push_back(server);
      Pipe(client, server);
      Pipe(server, client);
    }
  }

  // One direction: a reader stamps what arrives, a writer hands it on when it is due.
  void Pipe(int from, int to) {
    auto lane = std::make_shared<Lane>();
    m_threads.emplace_back([this, from, lane] {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        const ssize_t n = recv(from, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        Piece p{Clock::now() + m_delay, {}};
        if (n > 0) p.bytes.assign(buf.begin(), buf.begin() + n);
        {
          std::lock_guard<std::mutex> lock(lane->mutex);
          lane->pieces.push_back(std::move(p));
        }
        lane->ready.notify_one();
        if (n <= 0) return;
      }
    });
    m_threads.emplace_back([to, lane] {
      for (;;) {
        Piece p;
        {
          std::unique_lock<std::mutex> lock(lane->mutex);
          lane->ready.wait(lock, [&] { return !lane->pieces.empty(); });
          p = std::move(lane->pieces.front());
          lane->pieces.pop_front();
        }
        std::this_thread::sleep_until(p.due);  // the road's delay itself
        if (p.bytes.empty() || send(to, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) < 0) {
          shutdown(to, SHUT_WR);
          return;
        }
      }
    });
  }

  uint16_t m_target;
  std::chrono::microseconds m_delay;
  int m_listener = -1;
  uint16_t m_port = 0;
  std::thread m_accepter;
  std::mutex m_mutex;
  bool m_stopping = false;
  std::vector<int> m_fds;
  std::vector<std::thread> m_threads;  // joined by Stop, after the accepter ended
};

// Packages per second of one relay download once it runs (first package to the end message),
// and the packages counted; negative on failure.
double RelayedPackageRate(RelayPhone& phone, const std::string& pc, uint32_t id,
                          const std::string& path, uint64_t size, uint64_t& packages) {
  DeviceMessage m;
  if (!phone.Request(pc, BuildMessage(kOpReqDownload, id, PathBody(path))) || !phone.ReadMessage(m) ||
      m.header.opcode != kOpInfo)
    return -1;
  if (!phone.Request(pc, BuildMessage(kOpAllowDownload, id, Offset0()))) return -1;
  uint64_t got = 0;
  packages = 0;
  Clock::time_point first;
  for (;;) {
    if (!phone.ReadMessage(m, nullptr, std::chrono::seconds(600))) return -1;
    if (m.header.opcode == kOpOver) break;
    if (m.header.opcode != kOpPackage || m.body.size() < 12) continue;
    if (packages++ == 0) first = Clock::now();
    got += m.body.size() - 12;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
  if (got != size || packages < 2 || seconds <= 0) return -1;
  return static_cast<double>(packages - 1) / seconds;  // the end follows the last package at once
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

double Best(const std::vector<double>& runs) {
  double best = -1;
  for (double r : runs)
    if (r > 0 && (best < 0 || r < best)) best = r;
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  bench::StartRun(argc, argv,
                  "usage: relay_bench [MIB]\n"
                  "  Downloads a MIB-MiB file (default 64) through QuarloCentral's relay against the\n"
                  "  command connection (needs root: a network namespace of its own).\n", 1);
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const uint64_t size = (mib ? mib : 64) * kMiB;
  std::string why;
  if (!EnterPrivateNetwork(why)) {
    std::printf("relay benchmark skipped: %s\n", why.c_str());
    return 0;
  }
  CentralProcess central;
  TempBase base;
  const std::string share = base.MakeDir("share");
  base.AddShare(share);
  const std::string file = share + "/big.bin";
  if (!central.AddAccount("bench@example.org", "secret1") || !central.Start() || !MakeFile(file, size)) {
    std::printf("relay benchmark: set-up failed\n");
    return 0;
  }
  base.Exec("update qv_conf set svport = " + std::to_string(central.Port()) + ";");
  base.Exec("delete from qv_user;");
  base.Exec("insert into qv_user (email, psw) values ('bench@example.org', '" + PcPasswordOf("secret1") + "');");
  ServiceProcess svc(base.Dir());
  svc.SetTestSettings("relay_retry_ms=300");
  if (!svc.Start()) {
    std::printf("relay benchmark: the service did not start\n");
    return 0;
  }
  const uint16_t port = svc.WaitForPort();
  RelayPhone phone;
  std::string pc;
  if (phone.SignIn(central.Port(), "bench@example.org", PcPasswordOf("secret1")) != 0 ||
      !WaitFor(
          [&] {
            std::vector<PcEntry> pcs;
            if (phone.ListPcs(central.Port(), pcs) != 0 || pcs.empty() || !pcs[0].online) return false;
            pc = pcs[0].identity;
            return true;
          },
          std::chrono::seconds(30), std::chrono::milliseconds(100))) {
    std::printf("relay benchmark: the PC never came online at the server\n");
    return 0;
  }
  std::printf("relay benchmark, %llu MiB, %d rounds; load %s\n",
              static_cast<unsigned long long>(size / kMiB), kRounds, bench::LoadText().c_str());
  // The processes a relay download crosses: the PC, the server, and the phone (this one).
  const std::vector<int> services = bench::ProcessesNamed("QuarloClient");
  const std::vector<int> centrals = bench::ProcessesNamed("QuarloCentral");
  const int servicePid = services.size() == 1 ? services[0] : 0;
  const int centralPid = centrals.size() == 1 ? centrals[0] : 0;
  const uint64_t relayPackages = (size + 999) / 1000 + 1;  // the last one is empty when 1000 divides it
  std::vector<double> ratios, bounds, bounds2, bounds3;
  for (int r = 0; r < kRounds; ++r) {
    const double d = Direct("127.0.0.1", port, file, size);
    const bench::SchedTally pcBefore = bench::SchedTallyOf(servicePid);
    const bench::SchedTally serverBefore = bench::SchedTallyOf(centralPid);
    const bench::SchedTally phoneBefore = bench::SchedTallyOf(getpid());
    const double rl = Relayed(phone, pc, 10 + r, file, size);
    const bench::SchedTally pcUsed = bench::SchedTallyOf(servicePid) - pcBefore;
    const bench::SchedTally serverUsed = bench::SchedTallyOf(centralPid) - serverBefore;
    const bench::SchedTally phoneUsed = bench::SchedTallyOf(getpid()) - phoneBefore;
    const double bare = BareRoundTrips(relayPackages);
    const double bare2 = BareRoundTrips(relayPackages, true);
    BareRelayTally bareTally;
    const double bare3 = BareRelayed(relayPackages, bareTally);
    bench::SchedTally barePcServer, barePcPc, ownPcServer, ownPcPc;
    const double barePc = BarePcThroughServer(phone, pc, central.Port(), 100 + static_cast<uint32_t>(r),
                                              relayPackages, centralPid, barePcServer, barePcPc);
    const double ownPc = BarePcThroughServer(phone, pc, central.Port(), 150 + static_cast<uint32_t>(r),
                                             relayPackages, centralPid, ownPcServer, ownPcPc, true);
    const double m = static_cast<double>(size) / kMiB;
    if (d <= 0 || rl <= 0 || bare <= 0 || bare2 <= 0 || bare3 <= 0) {
      std::printf("round %d: a transfer failed (direct %.3f s, relay %.3f s, bare %.3f s, %.3f s, %.3f s)\n",
                  r + 1, d, rl, bare, bare2, bare3);
      continue;
    }
    ratios.push_back(d / rl);
    bounds.push_back(bare / rl);
    bounds2.push_back(bare2 / rl);
    bounds3.push_back(bare3 / rl);
    std::printf("round %d: direct %.1f MiB/s, relay %.1f MiB/s, relay/direct %.3f; bare one-in-flight "
                "exchange %.1f MiB/s between threads (relay/bare %.3f, bare/direct %.3f), %.1f MiB/s "
                "between processes (relay/bare %.3f), %.1f MiB/s through a forwarder process to a phone "
                "(relay/bare %.3f); load %s\n",
                r + 1, m / d, m / rl, d / rl, m / bare, bare / rl, d / bare, m / bare2, bare2 / rl,
                m / bare3, bare3 / rl, bench::LoadText().c_str());
    std::printf("  per package, relay: %s; %s; %s\n", PerPackageText("PC", PerPackageOf(pcUsed, relayPackages)).c_str(),
                PerPackageText("server", PerPackageOf(serverUsed, relayPackages)).c_str(),
                PerPackageText("phone", PerPackageOf(phoneUsed, relayPackages)).c_str());
    // A bare PC's row: its speed against the relay's and its and the server's per-package use.
    const auto barePcRow = [&](const char* what, double secs, const auto& pcUse, const auto& serverUse) {
      if (secs > 0) {
        std::printf("  %s: %.1f MiB/s (relay/that %.3f); per package %s; %s\n", what, m / secs,
                    secs / rl, PerPackageText("PC", PerPackageOf(pcUse, relayPackages)).c_str(),
                    PerPackageText("server", PerPackageOf(serverUse, relayPackages)).c_str());
      } else {
        std::printf("  %s: failed\n", what);
      }
    };
    barePcRow("a bare PC through the server to the phone", barePc, barePcPc, barePcServer);
    barePcRow("a bare PC process in a session of its own, as the service is", ownPc, ownPcPc,
              ownPcServer);
    std::printf("  per package, bare through a forwarder: %s; %s; %s\n",
                PerPackageText("sender", PerPackageOf(bareTally.sender, relayPackages)).c_str(),
                PerPackageText("forwarder", PerPackageOf(bareTally.forwarder, relayPackages)).c_str(),
                PerPackageText("phone", PerPackageOf(bareTally.phone, relayPackages)).c_str());
  }
  if (!ratios.empty())
    std::printf("loopback: relay/direct median %.3f of %zu rounds (aim >= 0.2); relay/bare median "
                "%.3f between threads, %.3f between processes, %.3f through a forwarder process to a "
                "phone (the same processes and hops as the relay; aim >= 0.5)\n",
                Median(ratios), ratios.size(), Median(bounds), Median(bounds2), Median(bounds3));

  {
    // The phone waits for the server's answer to each message it leaves: a smaller file keeps
    // the row short; the download it is compared with is of the same file.
    const uint64_t upSize = std::min<uint64_t>(size, 16 * kMiB);
    const std::string upSource = share + "/up-source.bin";
    MakeFile(upSource, upSize);
    std::ifstream in(upSource, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> up, down;
    for (int r = 0; r < kRounds; ++r) {
      const std::string target = share + "/up-" + std::to_string(r) + ".bin";
      up.push_back(RelayedUpload(phone, pc, 200 + static_cast<uint32_t>(r), content, target));
      down.push_back(Relayed(phone, pc, 300 + static_cast<uint32_t>(r), upSource, upSize));
    }
    const double u = Best(up), d = Best(down);
    const double upMib = static_cast<double>(upSize) / kMiB;
    if (u <= 0 || d <= 0) {
      std::printf("relay upload: a transfer failed (upload %.3f s, download %.3f s)\n", u, d);
    } else {
      std::printf("relay upload of %.0f MiB: upload %.1f MiB/s, download of the same file %.1f MiB/s, "
                  "upload/download %.3f (aim >= 0.5)\n",
                  upMib, upMib / u, upMib / d, d / u);
    }
  }

  // One package of at most 1000 bytes per round trip between the PC and the server: the PC
  // reaches the server through a delaying relay from here on.
  for (const int oneWayMs : {10, 40}) {
    CDelayRelay road(central.Port(), std::chrono::milliseconds(oneWayMs));
    if (!road.Start() || (oneWayMs == 10 && svc.NetStop().exitCode != 0)) {
      std::printf("%d ms each way: set-up failed\n", oneWayMs);
      continue;
    }
    base.Exec("update qv_conf set svport = " + std::to_string(road.Port()) + ";");
    const bool online = svc.NetStart().exitCode == 0 && WaitFor(
                                           [&] {
                                             std::vector<PcEntry> pcs;
                                             return phone.ListPcs(central.Port(), pcs) == 0 &&
                                                    !pcs.empty() && pcs[0].online;
                                           },
                                           std::chrono::seconds(60), std::chrono::milliseconds(100));
    if (!online) {
      std::printf("%d ms each way: the PC did not come online through the delaying relay\n", oneWayMs);
      continue;
    }
    // Some seconds of packages at the bound.
    const uint64_t count = oneWayMs <= 10 ? 300 : 100;
    const std::string slowFile = share + "/delayed-" + std::to_string(oneWayMs) + ".bin";
    MakeFile(slowFile, count * 1000 - 1);
    const double bound = 1.0 / (2.0 * oneWayMs / 1000.0);  // packages per second
    for (int r = 0; r < 2; ++r) {
      uint64_t packages = 0;
      const double rate =
          RelayedPackageRate(phone, pc, 500 + static_cast<uint32_t>(oneWayMs * 10 + r), slowFile,
                             count * 1000 - 1, packages);
      if (rate <= 0) {
        std::printf("%d ms each way, round %d: the download failed\n", oneWayMs, r + 1);
        continue;
      }
      std::printf("%d ms each way (round trip %d ms), round %d: relay %.1f KB/s over %llu packages, "
                  "bound %.1f KB/s (1000 bytes per round trip), relay/bound %.3f (aim >= 0.9); load %s\n",
                  oneWayMs, 2 * oneWayMs, r + 1, rate, static_cast<unsigned long long>(packages),
                  bound, rate / bound, bench::LoadText().c_str());
    }
    svc.NetStop();
    base.Exec("update qv_conf set svport = " + std::to_string(central.Port()) + ";");
  }
  return 0;
}
