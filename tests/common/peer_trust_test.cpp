// Who the peer is: the subnet rule as a table, and the owner of a loopback peer's socket read
// from the kernel's socket table, for this user and for a second local user made here.
#include "common/peer_trust.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_info.h"
#include "tests/support/free_port.h"
#include "tests/support/other_user.h"
#include "tests/support/wait_for.h"

namespace {

uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// On the PC's subnets, and the PC itself (loopback or one of its own addresses).
TEST(OwnSubnetTest, AdaptersAddressAndMaskDecide) {
  AdapterInfo eth;
  eth.ipv4.push_back({Ip("192.168.1.20"), Ip("255.255.255.0")});
  eth.ipv4.push_back({Ip("10.8.0.5"), Ip("255.255.0.0")});
  AdapterInfo odd;  // a zero mask must not make every address local
  odd.ipv4.push_back({Ip("172.16.0.1"), 0});
  const std::vector<AdapterInfo> adapters = {eth, odd};
  struct Case {
    const char* ip;
    bool local;
    bool thisPc;
  } cases[] = {
      {"192.168.1.1", true, false},  {"192.168.1.254", true, false}, {"192.168.2.1", false, false},
      {"10.8.200.9", true, false},   {"10.9.0.1", false, false},     {"127.0.0.1", true, true},
      {"127.5.6.7", true, true},     {"172.16.0.2", false, false},   {"8.8.8.8", false, false},
      {"192.168.1.20", true, true},  {"10.8.0.5", true, true},       {"172.16.0.1", false, true},
      {"0.0.0.0", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOwnSubnetAddress(Ip(c.ip), adapters), c.local) << c.ip;
    EXPECT_EQ(IsThisPcAddress(Ip(c.ip), adapters), c.thisPc) << c.ip;
  }
  EXPECT_TRUE(IsOwnSubnetAddress(Ip("127.0.0.1"), {}));
  EXPECT_FALSE(IsOwnSubnetAddress(Ip("192.168.1.1"), {}));
  EXPECT_TRUE(IsThisPcAddress(Ip("127.0.0.1"), {}));
}

// The PC's subnets are kept in memory, not read per connection: what is kept must follow the
// kernel when an address comes and goes, and when the adapter itself goes. In a child process
// inside a network namespace of its own (the watch follows the namespace it was made in).
TEST(OwnSubnetTest, FollowsAddressesAddedAndRemoved) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    if (std::system("ip link add qvtest0 type veth peer name qvtest1 >/dev/null 2>&1 && "
                    "ip addr add 10.9.8.7/24 dev qvtest0 && ip link set qvtest0 up && "
                    "ip link set qvtest1 up && ip link set lo up") != 0)
      _exit(77);
    const auto own = [](const char* ip) { return IsOwnSubnetAddress(Ip(ip)); };
    const auto becomes = [&](const char* ip, bool want) {
      return WaitFor([&] { return own(ip) == want; }, std::chrono::seconds(30));
    };
    if (!own("10.9.8.50") || own("10.20.30.5")) _exit(1);
    if (std::system("ip addr add 10.20.30.1/24 dev qvtest0") != 0) _exit(2);
    if (!becomes("10.20.30.5", true)) _exit(3);
    if (std::system("ip addr del 10.20.30.1/24 dev qvtest0") != 0) _exit(4);
    if (!becomes("10.20.30.5", false)) _exit(5);
    // A second address on the peer end, then the pair goes: both subnets leave with it.
    if (std::system("ip addr add 10.44.0.1/16 dev qvtest1") != 0) _exit(6);
    if (!becomes("10.44.9.9", true)) _exit(7);
    if (std::system("ip link del qvtest0") != 0) _exit(8);
    if (!becomes("10.9.8.50", false) || !becomes("10.44.9.9", false)) _exit(9);
    if (!own("127.0.0.1")) _exit(10);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of our own here";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the step that failed";
}

// A loopback listener of this process on a free port.
int Listen(uint16_t& port) {
  const int s = ListenOnLoopback();
  port = s < 0 ? 0 : LocalPortOf(s);
  return s;
}

int ConnectTo(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

TEST(LoopbackOwnerTest, SameUserAndSecondUserOnBothEnds) {
  uint16_t port = 0;
  const int listener = Listen(port);
  ASSERT_GE(listener, 0);

  // This user's client, seen from the accepted end.
  const int mine = ConnectTo(port);
  ASSERT_GE(mine, 0);
  const int acceptedMine = accept(listener, nullptr, nullptr);
  ASSERT_GE(acceptedMine, 0);
  uint32_t uid = 12345;
  ASSERT_TRUE(LoopbackPeerUid(acceptedMine, uid));
  EXPECT_EQ(uid, geteuid());
  EXPECT_TRUE(LoopbackPeerIsSameUser(acceptedMine));
  // And the listener's end, seen from the client.
  EXPECT_TRUE(LoopbackPeerIsSameUser(mine, 1000));

  // A socket that is not connected is never trusted.
  const int loose = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(LoopbackPeerIsSameUser(loose));
  close(loose);
  close(mine);
  close(acceptedMine);

  OtherUser other;
  const std::string why = other.Create();
  if (!why.empty()) {
    close(listener);
    GTEST_SKIP() << "second local user not possible here: " << why;
  }
  // The other user's client.
  const int theirs = other.SocketAsUser([port] { return ConnectTo(port); });
  ASSERT_GE(theirs, 0);
  const int acceptedTheirs = accept(listener, nullptr, nullptr);
  ASSERT_GE(acceptedTheirs, 0);
  ASSERT_TRUE(LoopbackPeerUid(acceptedTheirs, uid));
  EXPECT_EQ(uid, other.Uid());
  EXPECT_FALSE(LoopbackPeerIsSameUser(acceptedTheirs));
  close(theirs);
  close(acceptedTheirs);
  close(listener);

  // The other user's listener, seen from this user's client.
  uint16_t theirPort = 0;
  const int theirListener = other.SocketAsUser([&theirPort] { return Listen(theirPort); });
  ASSERT_GE(theirListener, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(theirListener, reinterpret_cast<sockaddr*>(&a), &len);
  const int toThem = ConnectTo(ntohs(a.sin_port));
  ASSERT_GE(toThem, 0);
  ASSERT_TRUE(LoopbackPeerUid(toThem, uid, 1000));
  EXPECT_EQ(uid, other.Uid());
  EXPECT_FALSE(LoopbackPeerIsSameUser(toThem, 1000));
  close(toThem);
  close(theirListener);
}

// A client that sends its request and closes before it is accepted leaves an orphan (fin-wait
// or time-wait) that the kernel shows as root's: whoever made it, it is a stranger.
TEST(LoopbackOwnerTest, AClientThatClosedBeforeTheAcceptIsAStranger) {
  uint16_t port = 0;
  const int listener = Listen(port);
  ASSERT_GE(listener, 0);
  OtherUser other;
  const std::string why = other.Create();
  struct Row {
    const char* who;
    bool otherUser;
  } rows[] = {{"this user", false}, {"another local user", true}};
  for (const Row& row : rows) {
    if (row.otherUser && !why.empty()) {
      std::printf("[  SKIPPED ] %s: %s\n", row.who, why.c_str());
      continue;
    }
    const int client =
        row.otherUser ? other.SocketAsUser([port] { return ConnectTo(port); }) : ConnectTo(port);
    ASSERT_GE(client, 0) << row.who;
    const char request[8] = {0, 8, 0x50, 0x0F, 0, 0, 0, 1};
    ASSERT_EQ(send(client, request, sizeof request, MSG_NOSIGNAL), 8) << row.who;
    close(client);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0) << row.who;
    // The whole request and its end have arrived: the client's socket is an orphan now.
    char buffer[16];
    size_t got = 0;
    for (ssize_t n; (n = recv(accepted, buffer, sizeof buffer, 0)) > 0;) got += static_cast<size_t>(n);
    EXPECT_EQ(got, 8u) << row.who;
    uint32_t uid = 12345;
    EXPECT_FALSE(LoopbackPeerUid(accepted, uid)) << row.who << " seen as uid " << uid;
    EXPECT_FALSE(LoopbackPeerIsSameUser(accepted, 200)) << row.who;
    close(accepted);
  }
  close(listener);
}

int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

// The socket-table questions share a kept socket per thread: answers for this user's and another
// user's connections, asked in turn with accept's addresses, stay right on one thread, in a
// forked child and on threads that come and go, and a thread that ends leaves no socket open.
TEST(LoopbackOwnerTest, KeptQuestionSocketAnswersRightOnEveryThreadAndInAChild) {
  uint16_t port = 0;
  const int listener = Listen(port);
  ASSERT_GE(listener, 0);
  OtherUser other;
  const std::string why = other.Create();
  struct End {
    int client = -1, accepted = -1;
    sockaddr_in peer{};
    bool mine = true;
  };
  std::vector<End> ends(why.empty() ? 2 : 1);
  if (!why.empty()) std::printf("[  SKIPPED ] another local user: %s\n", why.c_str());
  for (size_t i = 0; i < ends.size(); ++i) {
    End& e = ends[i];
    e.mine = i == 0;
    e.client = e.mine ? ConnectTo(port) : other.SocketAsUser([port] { return ConnectTo(port); });
    ASSERT_GE(e.client, 0);
    socklen_t len = sizeof e.peer;
    e.accepted = accept(listener, reinterpret_cast<sockaddr*>(&e.peer), &len);
    ASSERT_GE(e.accepted, 0);
  }
  // Each answer as a letter, so a run that goes wrong says where.
  const auto answers = [&ends](int rounds) {
    std::string got;
    for (int r = 0; r < rounds; ++r)
      for (const End& e : ends) {
        const bool same = LoopbackPeerIsSameUser(e.accepted, e.peer);
        const bool shareOwn = ShareAddressOf(e.peer, e.accepted) == e.peer.sin_addr.s_addr;
        got += same == e.mine && shareOwn == e.mine && LoopbackPeerIsSameUser(e.accepted) == e.mine ? '.' : 'X';
      }
    return got;
  };
  const std::string right(ends.size() * 20, '.');
  EXPECT_EQ(answers(20), right);
  const int before = OpenDescriptors();  // this thread's question socket is open by now

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(answers(20) == right ? 0 : 1);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wrong answers in the child";
  EXPECT_EQ(answers(20), right) << "after the child";

  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::string& g : got) threads.emplace_back([&g, &answers] { g = answers(20); });
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, right);
  EXPECT_EQ(OpenDescriptors(), before) << "a thread that ended left its question socket open";

  for (const End& e : ends) {
    close(e.client);
    close(e.accepted);
  }
  close(listener);
}

}  // namespace

// A relay phone's log-in state: a refusal is final for its session, and the table stays
// bounded: a newcomer past the bound pushes out the oldest session, not itself.
TEST(RelayLoginTest, RefusalIsFinalAndTheOldestGoFirst) {
  RelayLogin_Set("s-accepted", LoginState::kAccepted);
  RelayLogin_Set("s-refused", LoginState::kRefused);
  RelayLogin_Set("s-refused", LoginState::kAccepted);
  EXPECT_EQ(RelayLogin_Get("s-accepted"), LoginState::kAccepted);
  EXPECT_EQ(RelayLogin_Get("s-refused"), LoginState::kRefused);
  EXPECT_EQ(RelayLogin_Get("s-unknown"), LoginState::kNone);
  for (size_t i = 0; i < kMaxRelayLogins; ++i)
    RelayLogin_Set("s-" + std::to_string(i), LoginState::kAccepted);
  EXPECT_EQ(RelayLogin_Get("s-accepted"), LoginState::kNone) << "the oldest went";
  EXPECT_EQ(RelayLogin_Get("s-refused"), LoginState::kNone);
  EXPECT_EQ(RelayLogin_Get("s-0"), LoginState::kAccepted);
  EXPECT_EQ(RelayLogin_Get("s-" + std::to_string(kMaxRelayLogins - 1)), LoginState::kAccepted);
}
