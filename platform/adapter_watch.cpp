#include "platform/adapter_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A burst of changes (many addresses added at once) must not overflow the queue often; when it
// does, the kernel says so (ENOBUFS) and the adapters are read again all the same.
constexpr int kReceiveBuffer = 1 << 20;

int Subscribe() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

AdapterSnapshot ReadAdapters() {
  auto adapters = std::make_shared<std::vector<AdapterInfo>>();
  if (Plat_ListRealAdapters(*adapters) != 0) return nullptr;
  return adapters;
}

// Takes every message waiting; true when any came (or some were lost to an overflow). The
// messages only say that something changed: the adapters are read whole afterwards, so their
// contents are never parsed.
bool DrainChanges(int fd) {
  bool changed = false;
  char buf[16384];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0 || (n < 0 && errno == ENOBUFS)) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return changed;
  }
}

}  // namespace

CAdapterWatch::CAdapterWatch() {
  m_netlink = Subscribe();
  m_snapshot = ReadAdapters();
  if (m_netlink < 0) return;
  m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_stopFd < 0) {
    close(m_netlink);
    m_netlink = -1;
    return;
  }
  // The thread takes no signals: they stay with the threads that handle them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  m_thread = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

CAdapterWatch::~CAdapterWatch() {
  if (m_thread.joinable()) {
    const uint64_t one = 1;
    (void)!write(m_stopFd, &one, sizeof one);
    m_thread.join();
  }
  if (m_netlink >= 0) close(m_netlink);
  if (m_stopFd >= 0) close(m_stopFd);
}

AdapterSnapshot CAdapterWatch::Snapshot() const {
  if (m_netlink < 0) return ReadAdapters();
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_snapshot;
}

void CAdapterWatch::Refresh() {
  AdapterSnapshot fresh = ReadAdapters();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_snapshot.swap(fresh);  // the old list is freed outside the lock, with `fresh`
  }
  m_generation.fetch_add(1, std::memory_order_release);
}

void CAdapterWatch::Run() {
  for (;;) {
    pollfd fds[2] = {{m_netlink, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (DrainChanges(m_netlink)) Refresh();
  }
}

const AdapterSnapshot& Plat_AdapterSnapshot() {
  thread_local AdapterSnapshot t_snapshot;
  thread_local uint64_t t_generation = 0;
  thread_local bool t_fromWatch = false;
  if (Plat_HasAdapterSource()) {
    auto adapters = std::make_shared<std::vector<AdapterInfo>>();
    t_snapshot = Plat_ListAdapters(*adapters) == 0 ? std::move(adapters) : nullptr;
    t_fromWatch = false;
    return t_snapshot;
  }
  // Immortal: threads may ask while the process ends.
  static CAdapterWatch* watch = new CAdapterWatch;
  // The generation is read before the snapshot: a change between the two is seen next time.
  const uint64_t generation = watch->Generation();
  if (!watch->Watching() || !t_fromWatch || generation != t_generation) {
    t_snapshot = watch->Snapshot();
    t_generation = generation;
    t_fromWatch = true;
  }
  return t_snapshot;
}
