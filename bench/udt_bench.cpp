// UDT downloads of the real service, started black-box and reached by a hole punch on its
// peer-to-peer port, against a bare libudt sender process that sends the same file in 1020-byte
// messages (a package's size: 20 header bytes and 1000 of the file) to the same receiver in the
// same run, in interleaved rounds that print where UDT found packets lost at the receiver and
// where no data came; and the time from a phone's first punch to its first listing reply. The
// receiver's UDP buffer is made deep (see ConnectReceiver): with libudt's own, a round in which
// the receiving thread was kept off the CPU lost a few thousand packets and ran at about half
// the speed, whoever sent. Runs in a network namespace of its own with a veth pair (the service
// needs an adapter with a MAC address and a LAN address) where allowed. Never fails: it reports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <udt/udt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/proto_transfer.h"
#include "bench/bench_util.h"
#include "tests/support/net_namespace.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_base.h"
#include "tests/support/udt_device_client.h"

namespace {

using bench::FreePort;
using bench::MakeFile;
using bench::Seconds;
using bench::WarmCache;

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr size_t kMessage = 1020;
constexpr size_t kFileBytesPerMessage = 1000;
constexpr int kPunchTries = 5;
constexpr int kRounds = 6;

// What one download brought: file bytes (each message's past its 20 header bytes) and its last,
// short message (the end). Both peers are read by this same loop, polling the way the phone does.
struct Received {
  uint64_t fileBytes = 0;
  std::vector<char> end;
  int64_t packets = 0;  // as UDT counted them: data packets that came, and those found lost
  int lost = 0;
  // Where the losses fell: UDT's counters read every kSliceMs while the download runs.
  int slices = 0;        // slices of the download
  int lossySlices = 0;   // slices in which UDT found packets lost
  int worstSlice = 0;    // the most found lost in one slice
  int quietSlices = 0;   // slices in which no data packet came
};

constexpr int kSliceMs = 5;
constexpr int kReceiverBuffer = 64 << 20;

// The losses of one download, slice by slice, as a short text: how many slices had any, the
// largest, and how many slices brought nothing (a sender that paused, or a receiver that did).
std::string LossText(const Received& r) {
  char text[160];
  std::snprintf(text, sizeof text, "%lld packets, %d lost in %d of %d slices of %d ms, at most %d, "
                "%d slices without data", static_cast<long long>(r.packets), r.lost,
                r.lossySlices, r.slices, kSliceMs, r.worstSlice, r.quietSlices);
  return text;
}

// The receiving end (the phone's stand-in) connected over its own UDP socket, whose receive
// buffer is then made deep enough to ride out a stall of its receive thread. The receiver shares
// this machine with the sender and whatever else runs: libudt asks for 12 MB, net.core.rmem_max
// cuts that to 8 MiB (about 3,600 datagrams, 30 ms of a download), and a receive thread kept off
// the CPU longer than that on a busy machine dropped the overflow in one burst, whoever sent,
// which halved that round's speed. A real phone's buffer is its own; the bench measures the
// senders. As root only (SO_RCVBUFFORCE); otherwise the rounds keep libudt's buffer.
bool ConnectReceiver(UdtDeviceClient& phone, uint16_t port) {
  if (!phone.ConnectUdt("127.0.0.1", port)) return false;
  // The socket under the number UDT has it: ConnectUdt moved it there.
  const int deep = kReceiverBuffer;
  if (setsockopt(phone.UdtUdpFd(), SOL_SOCKET, SO_RCVBUFFORCE, &deep, sizeof deep) != 0) {
    static bool told = false;  // once: every round's receiver meets the same refusal
    if (!told) std::printf("udt bench: the receivers keep libudt's UDP buffer (%s)\n", std::strerror(errno));
    told = true;
  }
  return true;
}

bool Receive(UDTSOCKET u, Received& out) {
  std::vector<char> buf(65536);
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  auto nextSlice = Clock::now() + std::chrono::milliseconds(kSliceMs);
  int64_t lastRecv = 0;
  int lastLost = 0;
  while (Clock::now() < deadline) {
    if (Clock::now() >= nextSlice) {
      nextSlice += std::chrono::milliseconds(kSliceMs);
      UDT::TRACEINFO t{};
      if (UDT::perfmon(u, &t, false) == 0) {
        ++out.slices;
        const int lost = t.pktRcvLossTotal - lastLost;
        out.lossySlices += lost > 0 ? 1 : 0;
        out.worstSlice = std::max(out.worstSlice, lost);
        out.quietSlices += t.pktRecvTotal == lastRecv ? 1 : 0;
        lastLost = t.pktRcvLossTotal;
        lastRecv = t.pktRecvTotal;
      }
    }
    const int n = UDT::recvmsg(u, buf.data(), static_cast<int>(buf.size()));
    if (n >= static_cast<int>(kMessage - kFileBytesPerMessage)) {
      out.fileBytes += static_cast<uint64_t>(n) - (kMessage - kFileBytesPerMessage);
      continue;
    }
    if (n > 0) {
      out.end.assign(buf.data(), buf.data() + n);
      UDT::TRACEINFO t{};
      if (UDT::perfmon(u, &t) == 0) {
        out.packets = t.pktRecvTotal;
        out.lost = t.pktRcvLossTotal;
      }
      return true;
    }
    if (UDT::getlasterror().getErrorCode() != 6002) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The bare sender, run as a process of its own (like the service) and set up as the service's
// UDT is (its own UDP socket, rendezvous, message mode): prints its port, reads the receiver's,
// and sends the file in messages of 1020 bytes, each read from the file as the service does, then
// a 12-byte message as the service ends a download.
int BareSender(const char* path) {
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return 1;
  UDT::startup();
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(udp, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    return 1;
  std::printf("%u\n", static_cast<unsigned>(ntohs(a.sin_port)));
  std::fflush(stdout);
  unsigned peerPort = 0;
  if (std::scanf("%u", &peerPort) != 1) return 1;
  sockaddr_in peer = a;
  peer.sin_port = htons(static_cast<uint16_t>(peerPort));
  UDTSOCKET u = UDT::socket(AF_INET, SOCK_DGRAM, 0);
  const bool yes = true;
  UDT::setsockopt(u, 0, UDT_RENDEZVOUS, &yes, sizeof yes);

  if (UDT::bind2(u, udp) == UDT::ERROR ||
      UDT::connect(u, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == UDT::ERROR)
    return 1;
  std::vector<char> msg(kMessage, 0);
  for (off_t at = 0;; at += kFileBytesPerMessage) {
    const ssize_t n = pread(file, msg.data() + kMessage - kFileBytesPerMessage, kFileBytesPerMessage, at);
    if (n <= 0) break;
    if (UDT::sendmsg(u, msg.data(), static_cast<int>(kMessage - kFileBytesPerMessage + n), -1, true) <= 0)
      return 1;
  }
  const char end[12] = {};
  if (UDT::sendmsg(u, end, sizeof end, -1, true) != static_cast<int>(sizeof end)) return 1;
  // The receiver closes once it has everything; wait for that before closing this end.
  char b[16];
  UDT::recvmsg(u, b, sizeof b);
  UDT::close(u);
  return 0;
}

// Receives the file from a bare sender process with the loop that receives it from the service.
double BareSeconds(const char* self, const std::string& file, uint64_t fileBytes, Received& r) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // A session of its own, as the service (a daemon) has: the scheduler then groups the
    // sender apart from this process and its receiver, as it does the service.
    setsid();
    dup2(out[1], 1);
    dup2(in[0], 0);
    close(out[0]);
    close(in[1]);
    execl(self, self, "--bare-sender", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  char line[32] = {};
  FILE* f = fdopen(out[0], "r");
  double s = -1;
  if (f && std::fgets(line, sizeof line, f)) {
    UdtDeviceClient receiver;
    const std::string port = std::to_string(receiver.Bind()) + "\n";
    if (write(in[1], port.data(), port.size()) == static_cast<ssize_t>(port.size())) {
      if (ConnectReceiver(receiver, static_cast<uint16_t>(std::atoi(line)))) {
        const auto start = Clock::now();
        if (Receive(receiver.Socket(), r) && r.fileBytes == fileBytes) s = Seconds(start);
      }
    }
  }
  close(in[1]);
  if (f) std::fclose(f);
  int status = 0;
  waitpid(pid, &status, 0);
  return s;
}

Bytes Whole(const DeviceMessage& m) {
  Bytes b(kCommandHeaderSize);
  EncodeCommandHeader(m.header, b.data());
  b.insert(b.end(), m.body.begin(), m.body.end());
  return b;
}

// One download from the service to a fresh phone, read by the same loop as the bare sender's;
// its seconds from the request on, or -1 when it did not start or did not end complete.
double ServiceSeconds(uint16_t p2pPort, const std::string& file, uint64_t fileBytes, uint32_t session,
                      Received& r) {
  UdtDeviceClient phone;
  if (phone.Bind() == 0 || !phone.Punch("127.0.0.1", p2pPort) || !ConnectReceiver(phone, p2pPort)) {
    std::printf("udt bench: no UDT connection\n");
    return -1;
  }
  // The connection's first message is asked for and answered before the clock starts, as the
  // bare sender's clock starts once its connection is up: when the phone's end of the rendezvous
  // is up before the service's, the phone's first message is not taken and comes again only
  // when its retransmission timer fires (some 310 ms, twice at times: half the rounds lost that
  // much). That cost of a fresh connection is the first-reply time printed above, not the
  // download's.
  DeviceMessage m;
  if (!phone.Send(xfer::kOpShareList, session) || !phone.ReadMessage(m)) {
    std::printf("udt bench: no listing reply\n");
    return -1;
  }
  DownloadInfo info;
  Bytes b;
  const auto start = Clock::now();
  if (!phone.Send(xfer::kOpReqDownload, session, EncodeFilePathRequest({file, true})) ||
      !phone.ReadMessage(m) || (b = Whole(m), !DecodeDownloadInfo(b.data(), b.size(), info)) ||
      !phone.Send(xfer::kOpAllowDownload, session, EncodeStartOffset(0))) {
    std::printf("udt bench: the download did not start\n");
    return -1;
  }
  DownloadEnd end;
  const bool ok = Receive(phone.Socket(), r) &&
                  DecodeDownloadEnd(reinterpret_cast<const uint8_t*>(r.end.data()), r.end.size(), end) &&
                  end.status == '0' && r.fileBytes == fileBytes;
  const double s = Seconds(start);
  if (!ok) std::printf("udt bench: a download from the service was incomplete\n");
  return ok ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare-sender") return BareSender(argv[2]);
  const char* usage =
      "usage: udt_bench [MIB [ROUNDS]]\n"
      "  Downloads a MIB-MiB file (default 256) over UDT after a hole punch against a bare\n"
      "  libudt sender, in ROUNDS interleaved rounds (default 6), and the punch-to-reply time.\n";
  bench::StartRun(argc, argv, usage, 2);
  // Each argument is a whole positive number: anything else is refused, not read as another.
  long numbers[2] = {256, kRounds};
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    errno = 0;
    numbers[i - 1] = std::strtol(argv[i], &end, 10);
    if (errno != 0 || end == argv[i] || *end != '\0' || numbers[i - 1] < 1 || numbers[i - 1] > 1 << 20) {
      std::fprintf(stderr, "%s: cannot take \"%s\"\n%s", argv[0], argv[i], usage);
      return 2;
    }
  }
  const uint64_t mib = static_cast<uint64_t>(numbers[0]);
  const int rounds = static_cast<int>(numbers[1]);
  // Before any thread: the namespace is the calling thread's, and the threads made later share it.
  std::string why;
  if (!EnterPrivateNetwork(why))
    std::printf("udt bench: runs in this network namespace (%s)\n", why.c_str());
  UDT::startup();
  const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // the peer-to-peer server
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t slen = sizeof sa;
  getsockname(server, reinterpret_cast<sockaddr*>(&sa), &slen);

  TempBaseOptions opt;
  opt.p2pport = ntohs(sa.sin_port);
  TempBase base(opt);
  const std::string share = base.MakeDir("share");
  base.AddShare(share);
  const std::string file = share + "/big.bin";
  if (!MakeFile(file, mib * kMiB)) {
    std::printf("udt bench: cannot write %s\n", file.c_str());
    return 0;
  }
  ServiceProcess svc(base.Dir());
  svc.CopyPrograms();
  svc.SetTestSettings("p2p_heartbeat_ms=200");
  if (!svc.Start()) {
    std::printf("udt bench: the service did not start\n");
    return 0;
  }
  pollfd p{server, POLLIN, 0};
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  char hb[256];
  if (poll(&p, 1, 10000) <= 0 || recvfrom(server, hb, sizeof hb, 0, reinterpret_cast<sockaddr*>(&from), &flen) < 0) {
    std::printf("udt bench: no heartbeat from the service\n");
    return 0;
  }
  const uint16_t p2pPort = ntohs(from.sin_port);

  // First punch to first listing reply, fresh phones one after another.
  std::vector<double> firsts;
  for (int i = 0; i < kPunchTries; ++i) {
    UdtDeviceClient phone;
    const auto start = Clock::now();
    DeviceMessage m;
    if (phone.Open("127.0.0.1", p2pPort) && phone.Send(xfer::kOpShareList, 1) && phone.ReadMessage(m))
      firsts.push_back(Seconds(start) * 1000);
  }
  std::sort(firsts.begin(), firsts.end());
  if (!firsts.empty())
    std::printf("udt bench: first punch to first listing reply: median %.1f ms, min %.1f, max %.1f (%zu phones)\n",
                firsts[firsts.size() / 2], firsts.front(), firsts.back(), firsts.size());

  // Rounds of one service download and one bare download, interleaved so that both meet the
  // same moments of a busy machine, and taking turns at going first (the one that follows finds
  // the other's connection still winding down). Every download has a fresh UDT connection, and
  // both are read by the same receive loop. The bare sender is a process of its own as the
  // service is: UDT's timers spin, and the two ends should not share one process. A round's
  // speed swings with how much its receiver lost, whoever sends, so the ratio printed is the
  // median of the rounds' own ratios, next to each side's best.
  WarmCache(file);
  double service = -1, bare = -1;
  std::vector<double> ratios;
  bool complete = true;
  for (int round = 0; round < rounds && complete; ++round) {
    Received r, rb;
    double s = -1, sb = -1;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        s = ServiceSeconds(p2pPort, file, mib * kMiB, 7 + static_cast<uint32_t>(round), r);
        if (s < 0) complete = false;
      } else {
        sb = BareSeconds("/proc/self/exe", file, mib * kMiB, rb);
      }
    }
    if (s > 0 && (service < 0 || s < service)) service = s;
    if (sb > 0 && (bare < 0 || sb < bare)) bare = sb;
    if (s > 0 && sb > 0) ratios.push_back(sb / s);
    std::printf("udt bench: round %d (%s first): service %.1f MiB/s (%s)\n"
                "udt bench:          bare %.1f MiB/s (%s)\n", round + 1,
                round % 2 == 0 ? "service" : "bare", s > 0 ? mib / s : 0.0, LossText(r).c_str(),
                sb > 0 ? mib / sb : 0.0, LossText(rb).c_str());
  }
  if (service > 0)
    std::printf("udt bench: %llu MiB over UDT from the service, best of %d: %.2f s (%.1f MiB/s)%s\n",
                static_cast<unsigned long long>(mib), rounds, service, mib / service,
                complete ? "" : " (a download was incomplete)");
  if (bare > 0)
    std::printf("udt bench: bare libudt sender of the same file, messages of %zu bytes, best of %d: "
                "%.2f s (%.1f MiB/s)\n", kMessage, rounds, bare, mib / bare);
  if (service > 0 && bare > 0) {
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    std::printf("udt bench: service / bare throughput ratio, median of %zu rounds %.2f (lowest %.2f, "
                "highest %.2f; best against best %.2f)\n", n, median, ratios.front(), ratios.back(),
                bare / service);
  }
  svc.NetStop();
  return 0;
}
