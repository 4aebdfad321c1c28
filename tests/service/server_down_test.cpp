// A central server that is down, while phones keep opening transfers on the real service: the
// service tries it again only after its periods, not once for each transfer that opens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/proto_transfer.h"
#include "tests/support/device_client.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_base.h"

namespace {

constexpr uint16_t kOpDownload = 0x0004;
constexpr int kOpens = 1000;

// A server that takes each connection and drops it at once, counting them.
class DroppingServer {
 public:
  DroppingServer() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_fd, 64) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++m_accepted;
        close(c);
      }
    });
  }
  ~DroppingServer() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
  }
  uint16_t Port() const { return m_port; }
  int Accepted() const { return m_accepted.load(); }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
};

TEST(ServerDown, TransfersThatKeepOpeningDoNotDriveConnectsToIt) {
  DroppingServer server;
  ASSERT_NE(server.Port(), 0);
  TempBaseOptions opt;
  opt.svport = server.Port();
  TempBase base(opt);
  const std::string share = base.MakeDir("share");
  base.AddShare(share);
  const std::string file = base.WriteFile("share/photo.jpg", std::string(5000, 'p'));
  ServiceProcess svc(base.Dir());
  ASSERT_TRUE(svc.Start()) << svc.LogText();
  const uint16_t port = svc.WaitForPort();
  ASSERT_NE(port, 0);

  DeviceClient phone;
  ASSERT_TRUE(phone.Connect("127.0.0.1", port));
  const int before = server.Accepted();
  const auto start = std::chrono::steady_clock::now();
  // The same download asked for again and again: each answer opens its transfer anew, and one
  // stays open throughout.
  for (int i = 0; i < kOpens; ++i) {
    ASSERT_TRUE(phone.Send(kOpDownload, 7, PathRequestBody(file)));
    DeviceMessage m;
    ASSERT_TRUE(phone.ReadMessage(m, std::chrono::seconds(30)));
    ASSERT_EQ(m.header.opcode, xfer::kOpDownloadInfo);
  }
  const long seconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count());
  // A try every 5 s at most, besides the start-up's reports that may still be under way; far
  // fewer than one for each transfer that opened.
  EXPECT_LE(server.Accepted() - before, 4 + seconds / 5) << "in " << seconds << " s";
}

}  // namespace
