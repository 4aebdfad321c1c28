// UDT's collector closes a multiplexer's UDP socket before it stops that multiplexer's receive
// thread, and the thread reads the number once more. Here the collector is held right after that
// close (this binary's own close() and recvmsg(), which libudt calls, see the moment) until an
// ordinary socket was opened and the receive thread read the number again: the ordinary socket
// must not have UDT's number, and UDT must go on. Under the lowest free number the ordinary
// socket got it, the receive thread blocked on it, and the collector waited for that thread
// holding UDT's global lock: every UDT call of the process hung (a phone's log-in answer that
// never went out).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <udt/udt.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/sockets.h"
#include "tests/support/wait_for.h"

namespace {

std::atomic<int> g_watched{-1};           // the number UDT was given
std::atomic<bool> g_watchedClosed{false};  // the collector closed it
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_ordinaryOpened = false;   // under g_mutex
int g_readsAfterClose = 0;       // under g_mutex: recvmsg calls on the number after its close
int g_readsWhenOpened = 0;       // under g_mutex

}  // namespace

extern "C" int close(int fd) {
  const int rc = static_cast<int>(syscall(SYS_close, fd));
  if (fd >= 0 && fd == g_watched.load() && !g_watchedClosed.exchange(true)) {
    // The collector, holding UDT's lock: it goes on once the receive thread read the number
    // after an ordinary socket was opened (bounded, so a broken test cannot hang here).
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.notify_all();
    g_changed.wait_for(lock, std::chrono::seconds(10),
                       [] { return g_ordinaryOpened && g_readsAfterClose > g_readsWhenOpened; });
  }
  return rc;
}

extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  if (fd >= 0 && fd == g_watched.load() && g_watchedClosed.load()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_readsAfterClose;
    g_changed.notify_all();
  }
  return syscall(SYS_recvmsg, fd, message, flags);
}

namespace {

int LoopbackUdp(sockaddr_in& bound) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bound = sockaddr_in{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bound;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return -1;
  return s;
}

TEST(UdtDescriptor, ASocketOpenedWhileUdtClosesItsOwnIsNeitherReadNorWaitedFor) {
  ASSERT_NE(UDT::startup(), UDT::ERROR);
  sockaddr_in at{};
  const int udp = MoveToUdtDescriptor(LoopbackUdp(at));
  ASSERT_GE(udp, 0);
  const UDTSOCKET u = UDT::socket(AF_INET, SOCK_DGRAM, 0);
  const bool no = false;
  ASSERT_NE(UDT::setsockopt(u, 0, UDT_REUSEADDR, &no, sizeof no), UDT::ERROR);  // its own multiplexer
  ASSERT_NE(UDT::bind2(u, udp), UDT::ERROR);
  g_watched = udp;
  ASSERT_NE(UDT::close(u), UDT::ERROR);
  // The collector removes the socket and its multiplexer a second or two later.
  ASSERT_TRUE(WaitFor([] { return g_watchedClosed.load(); }, std::chrono::seconds(20)));

  sockaddr_in ordinaryAt{};
  const int ordinary = LoopbackUdp(ordinaryAt);  // blocking, no time-out: anyone's socket
  ASSERT_GE(ordinary, 0);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ordinaryOpened = true;
    g_readsWhenOpened = g_readsAfterClose;
  }
  g_changed.notify_all();
  EXPECT_NE(ordinary, udp) << "the ordinary socket got the number UDT's receive thread still reads";

  // A UDT call that takes UDT's global lock comes back once the collector let go of it.
  std::atomic<bool> returned{false};
  std::thread probe([&] {
    UDT::close(UDT::socket(AF_INET, SOCK_DGRAM, 0));
    returned = true;
  });
  const bool wentOn = WaitFor([&] { return returned.load(); }, std::chrono::seconds(10));
  if (!wentOn) {
    // Let the receive thread blocked on the ordinary socket go, so the process can end.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr*>(&ordinaryAt), sizeof ordinaryAt);
    ::close(s);
  }
  probe.join();
  EXPECT_TRUE(wentOn) << "UDT hung: its receive thread blocked on another socket";
  ::close(ordinary);
  g_watched = -1;
  UDT::cleanup();
}

}  // namespace
