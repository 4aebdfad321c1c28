#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>
#include <thread>

namespace {

constexpr int kDiagWaitMs = 1000;
constexpr uint8_t kTcpNewSynRecv = 12;

bool IsLoopbackIp(uint32_t ipNetOrder) { return (ntohl(ipNetOrder) >> 24) == 127; }

// A netlink socket for sock_diag questions, one per thread, kept open while the thread lives:
// opening and closing one per question cost more than the question. Each question carries its
// own sequence number and only the kernel's reply with that number about that very socket is
// read as its answer, so a reply left over from a question that timed out is never taken for
// another's.
class DiagSocket;
// Set while this thread's socket object exists: a plain pointer needs no construction, so the
// fork handler below does nothing but close() in the child.
thread_local DiagSocket* t_diag = nullptr;

class DiagSocket {
 public:
  ~DiagSocket() {
    t_diag = nullptr;
    Close();
  }
  int Get() {
    if (m_fd < 0) m_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return m_fd;
  }
  // After a failure the socket may hold anything: the next question opens a fresh one.
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  uint32_t NextSeq() { return ++m_seq; }

 private:
  int m_fd = -1;
  uint32_t m_seq = 0;
};

DiagSocket& ThreadDiagSocket() {
  thread_local DiagSocket diag;
  t_diag = &diag;
  return diag;
}

// A forked child shares its parent's open socket and would read the parent's replies: the
// thread that forked starts over with its own.
void ForgetDiagSocketInChild() {
  if (t_diag != nullptr) t_diag->Close();
}

bool SameSocket(const inet_diag_sockid& a, const inet_diag_sockid& b) {
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         a.idiag_src[0] == b.idiag_src[0] && a.idiag_dst[0] == b.idiag_dst[0];
}

enum class Reply { kFound, kNotFound, kNone };

// Reads what the kernel has queued for question seq: kNone when nothing for it is there yet.
Reply ReadReply(int nl, uint32_t seq, const inet_diag_sockid& id, inet_diag_msg& out, bool& failed) {
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(nl, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errno != EAGAIN && errno != EWOULDBLOCK;
      return Reply::kNone;
    }
    if (from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;  // only the kernel answers
    auto* h = reinterpret_cast<nlmsghdr*>(buffer);
    unsigned int left = static_cast<unsigned int>(n);
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;  // a reply to an earlier question that gave up waiting
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return Reply::kNotFound;  // NLMSG_ERROR
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return Reply::kNotFound;
      inet_diag_msg msg;
      std::memcpy(&msg, NLMSG_DATA(h), sizeof msg);
      if (msg.idiag_family != AF_INET || !SameSocket(msg.id, id)) return Reply::kNotFound;
      out = msg;
      return Reply::kFound;
    }
  }
}

// The kernel's record of the TCP socket whose local end is `local` and remote end `remote`.
bool QueryTcpSocket(const sockaddr_in& local, const sockaddr_in& remote, inet_diag_msg& out) {
  static std::once_flag forkHandler;
  std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, ForgetDiagSocketInChild); });
  DiagSocket& diag = ThreadDiagSocket();
  const int nl = diag.Get();
  if (nl < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  const uint32_t seq = diag.NextSeq();
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = local.sin_port;
  msg.req.id.idiag_dport = remote.sin_port;
  msg.req.id.idiag_src[0] = local.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    diag.Close();
    return false;
  }
  // The kernel answers an exact lookup before sendto returns: the reply is normally queued
  // already. Waiting stays bounded for when it is not.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDiagWaitMs);
  for (;;) {
    bool failed = false;
    const Reply reply = ReadReply(nl, seq, msg.req.id, out, failed);
    if (reply != Reply::kNone) return reply == Reply::kFound;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{nl, POLLIN, 0};
    if (failed || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count()) + 1) < 0) {
      if (failed) diag.Close();
      return false;
    }
  }
}

enum class Owner { kKnown, kNotYet, kNone };

// A socket keeps its owner only while it is connected and held: established, or told by us
// that we are done (close-wait). A socket its holder closed (fin-wait, closing, time-wait) is
// an orphan the kernel reports as root's; a half-open one has no owner yet. A connection not
// yet accepted carries no inode: some kernels report it as root's, so root is believed only
// for a socket with an inode.
Owner OwnerOf(const inet_diag_msg& msg) {
  const uint8_t state = msg.idiag_state;
  if (state == TCP_SYN_RECV || state == kTcpNewSynRecv || state == TCP_SYN_SENT) return Owner::kNotYet;
  if (state != TCP_ESTABLISHED && state != TCP_CLOSE_WAIT) return Owner::kNone;
  if (msg.idiag_uid == 0 && msg.idiag_inode == 0) return Owner::kNotYet;
  return Owner::kKnown;
}

bool Endpoints(int fd, sockaddr_in& self, sockaddr_in& peer) {
  socklen_t selfLen = sizeof self, peerLen = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return false;
  return self.sin_family == AF_INET && peer.sin_family == AF_INET;
}

bool PeerUid(const sockaddr_in& self, const sockaddr_in& peer, uint32_t& uid, int waitMs) {
  if (peer.sin_family != AF_INET || !IsLoopbackIp(peer.sin_addr.s_addr)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    inet_diag_msg msg{};
    // The peer's socket: its local end is our remote end.
    if (!QueryTcpSocket(peer, self, msg)) return false;
    const Owner owner = OwnerOf(msg);
    if (owner == Owner::kKnown) {
      uid = msg.idiag_uid;
      return true;
    }
    if (owner == Owner::kNone || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool IsSameUser(uint32_t uid) { return uid == 0 || uid == static_cast<uint32_t>(geteuid()); }

}  // namespace

bool Plat_IsLoopbackConnection(int fd) {
  sockaddr_in self{}, peer{};
  return Endpoints(fd, self, peer) && IsLoopbackIp(peer.sin_addr.s_addr);
}

bool Plat_LoopbackPeerUid(int fd, uint32_t& uid, int waitMs) {
  sockaddr_in self{}, peer{};
  return Endpoints(fd, self, peer) && PeerUid(self, peer, uid, waitMs);
}

bool Plat_LoopbackPeerUid(int fd, const sockaddr_in& peer, uint32_t& uid, int waitMs) {
  sockaddr_in self{};
  socklen_t selfLen = sizeof self;
  // The local end: a listener on all addresses is reached at whichever one the peer chose.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 || self.sin_family != AF_INET)
    return false;
  return PeerUid(self, peer, uid, waitMs);
}

bool Plat_LoopbackPeerIsSameUser(int fd, int waitMs) {
  uint32_t uid = 0;
  return Plat_LoopbackPeerUid(fd, uid, waitMs) && IsSameUser(uid);
}

bool Plat_LoopbackPeerIsSameUser(int fd, const sockaddr_in& peer, int waitMs) {
  uint32_t uid = 0;
  return Plat_LoopbackPeerUid(fd, peer, uid, waitMs) && IsSameUser(uid);
}

bool Plat_IsCentralServerUid(uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return getpwnam_r("quarlo-central", &entry, buffer.data(), buffer.size(), &found) == 0 &&
         found != nullptr && static_cast<uint32_t>(found->pw_uid) == uid;
}
