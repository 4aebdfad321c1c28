// The real QuarloCentral: its command line, the single exchanges as a PC speaks them, and how
// it treats bad or idle clients.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "common/proto_central.h"
#include "common/server_client.h"
#include "tests/support/central_process.h"
#include "tests/support/device_client.h"
#include "tests/support/other_user.h"
#include "tests/support/text_files.h"
#include "tests/support/wait_for.h"
#include "central/central_exchanges.h"

namespace {

struct Answer {
  bool ok = false;
  ServerReplyHeader head;
  Bytes body;
};

// Sends one request to the server on loopback and collects its reply; ok only says that
// SendServerRequest returned 0, so callers must still check head.status. An empty body is passed
// as a null pointer with length 0.
Answer Exchange(uint16_t port, uint16_t command, const std::string& identity, const Bytes& body) {
  ServerAddress server;
  MakeServerAddress("127.0.0.1", port, server);
  RelayHeader h;
  h.command = command;
  h.identity = identity;
  Answer a;
  a.ok = SendServerRequest(h, server, body.empty() ? nullptr : body.data(), body.size(), a.head,
                           a.body) == 0;
  return a;
}

// Only the e-mail and PC password vary between tests; the other log-on fields are fixed values the
// server stores.
Bytes LogOnBody(const std::string& email, const std::string& pcPassword) {
  return EncodeLogOnRequest({email, pcPassword, 2, "Debian GNU/Linux 12", "02-00-00-00-00-01"});
}

class Central : public ::testing::Test {
 protected:
  // The account must exist before Start. A failed ASSERT here stops the test before its body runs,
  // and the server log is printed to show why.
  void SetUp() override {
    ASSERT_TRUE(central.AddAccount("owner@example.org", "secret1"));
    ASSERT_TRUE(central.Start()) << central.LogText();
  }
  CentralProcess central;
};

// Uses its own CentralProcess without the fixture, so nothing is added or started before the admin
// commands run.
TEST(CentralCommandLine, AccountsAreAdministeredWithoutSecretsInTheOpen) {
  CentralProcess central;
  EXPECT_EQ(central.Admin({"--help"}).exitCode, 0);
  EXPECT_NE(central.Admin({"--help"}).output.find("account add"), std::string::npos);
  // The tests expect exit code 2 for a command line that cannot be used.
  EXPECT_EQ(central.Admin({"bogus"}).exitCode, 2);

  EXPECT_TRUE(central.AddAccount("a@example.org", "secret1"));
  EXPECT_FALSE(central.AddAccount("a@example.org", "secret2")) << "no second account of a name";
  EXPECT_FALSE(central.AddAccount("not-an-address", "secret1"));
  EXPECT_FALSE(central.AddAccount("b@example.org", "short"));
  EXPECT_TRUE(central.AddAccount("b@example.org", "secret2"));
  const std::string list = central.Admin({"account", "list"}).output;
  EXPECT_NE(list.find("a@example.org"), std::string::npos) << list;
  EXPECT_NE(list.find("b@example.org"), std::string::npos) << list;
  EXPECT_EQ(central.Admin({"account", "remove", "b@example.org"}).exitCode, 0);
  // Removing the same account a second time must fail, so remove reports an account that is not
  // there.
  EXPECT_NE(central.Admin({"account", "remove", "b@example.org"}).exitCode, 0);
  EXPECT_EQ(central.Admin({"account", "list"}).output.find("b@example.org"), std::string::npos);

  // The database is private and holds neither the password nor the text a PC sends.
  struct stat st {};
  // Only the permission bits are compared: 0600 means owner read and write, and nothing for group
  // or others.
  ASSERT_EQ(stat((central.DataDir() + "/central.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string db = ReadFileText(central.DataDir() + "/central.db");
  EXPECT_EQ(db.find("secret1"), std::string::npos);
  EXPECT_EQ(db.find(PcPasswordOf("secret1")), std::string::npos);
  EXPECT_NE(db.find("$y$"), std::string::npos) << "stored as a yescrypt hash";
}

TEST_F(Central, NewPasswordSetFromTheCommandLineReplacesTheOld) {
  // The second Admin argument is fed to the command as its input, so the new password is not on
  // the command line. Too short gives 2; an unknown account gives 1.
  EXPECT_EQ(central.Admin({"account", "passwd", "owner@example.org"}, "short\n").exitCode, 2);
  EXPECT_EQ(central.Admin({"account", "passwd", "nobody@example.org"}, "secret9\n").exitCode, 1);
  const ProgramResult r = central.Admin({"account", "passwd", "owner@example.org"}, "secret9\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  struct Case {
    const char* password;
    uint16_t status;
  } cases[] = {{"secret1", kStatusWrongPassword}, {"secret9", kStatusOk}};
  // The old password must now be refused and the new one accepted, both through a real log-on as a
  // PC sends it.
  for (const Case& c : cases) {
    const Answer a = Exchange(central.Port(), kCmdLogOn, "pc-A",
                              LogOnBody("owner@example.org", PcPasswordOf(c.password)));
    ASSERT_TRUE(a.ok) << c.password;
    EXPECT_EQ(a.head.status, c.status) << c.password;
  }
  EXPECT_EQ(ReadFileText(central.DataDir() + "/central.db").find("secret9"), std::string::npos);
}

TEST_F(Central, LogOnStatusesAndWhatIsStoredPerIdentity) {
  const std::string pw = PcPasswordOf("secret1");
  struct Case {
    const char* name;
    std::string email, password;
    uint16_t status;
  };
  // Each case logs on as the same identity, pc-A. Only the first case succeeds, so pc-A stays
  // logged on for the reports that follow.
  const Case cases[] = {
      {"right account", "owner@example.org", pw, 0},
      {"unknown account", "nobody@example.org", pw, 0x1000},
      {"wrong password", "owner@example.org", PcPasswordOf("secret2"), 0x1001},
      {"the typed password instead of its text", "owner@example.org", "secret1", 0x1001},
  };
  for (const Case& c : cases) {
    const Answer a = Exchange(central.Port(), kCmdLogOn, "pc-A", LogOnBody(c.email, c.password));
    ASSERT_TRUE(a.ok) << c.name;
    EXPECT_EQ(a.head.status, c.status) << c.name;
    // Every log-on reply, accepted or not, has a length of 8, the same as the eight-byte header
    // read on its own near the end of the file.
    EXPECT_EQ(a.head.len, 8) << c.name;
  }

  // Reports of a logged-on identity are stored; another identity is refused.
  EXPECT_EQ(Exchange(central.Port(), kCmdHeartBeat, "pc-A", {}).head.status, 0);
  // pc-B never logged on, so each of its reports gets kStatusNotLoggedOn and leaves nothing in the
  // status output checked below.
  EXPECT_EQ(Exchange(central.Port(), kCmdHeartBeat, "pc-B", {}).head.status, kStatusNotLoggedOn);
  const Bytes sv = EncodeSVInfo({0xC0A80064, 61716, 15002, 2, "kitchen-pc"});
  EXPECT_EQ(Exchange(central.Port(), kCmdServerInfo, "pc-A", sv).head.status, 0);
  EXPECT_EQ(Exchange(central.Port(), kCmdServerInfo, "pc-B", sv).head.status, kStatusNotLoggedOn);
  const Bytes disks = EncodeDiskInfoList({{2, 1234, "m", "/"}, {2, 99, "m", "/dev/shm"}});
  EXPECT_EQ(Exchange(central.Port(), kCmdDiskInfo, "pc-A", disks).head.status, 0);
  EXPECT_EQ(Exchange(central.Port(), kCmdDiskInfo, "pc-B", disks).head.status, kStatusNotLoggedOn)
      << "disks are taken from identities the server knows";
  EXPECT_EQ(Exchange(central.Port(), kCmdPowerOn, "pc-A",
                     EncodePowerOnInfo({2, "owner@example.org", "m", "kitchen-pc"})).head.status, 0);

  // The status output is matched as literal text, so these checks depend on its exact spacing and
  // quoting.
  const std::string status = central.Admin({"status"}).output;
  // Reporting, but without a relay connection no phone reaches it: offline.
  EXPECT_NE(status.find("pc pc-A  \"kitchen-pc\"  offline"), std::string::npos) << status;
  EXPECT_NE(status.find("relay not connected"), std::string::npos) << status;
  EXPECT_NE(status.find("local 192.168.0.100:15002  external port 61716  seen from 127.0.0.1"),
            std::string::npos) << status;
  EXPECT_NE(status.find("disk /  1234 MiB free"), std::string::npos) << status;
  EXPECT_NE(status.find("disk /dev/shm  99 MiB free"), std::string::npos) << status;
  EXPECT_EQ(status.find("pc-B"), std::string::npos) << status;

  // Log-out needs the account too, and takes the PC offline.
  EXPECT_EQ(Exchange(central.Port(), kCmdLogOut, "pc-A",
                     EncodeAccountText({"owner@example.org", PcPasswordOf("secret2")})).head.status,
            0x1001);
  EXPECT_EQ(Exchange(central.Port(), kCmdLogOut, "pc-A",
                     EncodeAccountText({"owner@example.org", pw})).head.status, 0);
  EXPECT_EQ(Exchange(central.Port(), kCmdHeartBeat, "pc-A", {}).head.status, kStatusNotLoggedOn);
  EXPECT_NE(central.Admin({"status"}).output.find("\"kitchen-pc\"  offline"), std::string::npos);

  // The log names every exchange but never a password or its text.
  const std::string log = central.LogText();
  EXPECT_EQ(log.find(pw), std::string::npos);
  EXPECT_EQ(log.find("secret1"), std::string::npos);
  // Four log-on exchanges are expected, one for each case in the loop above. The log-out and
  // report exchanges are counted under their own commands.
  EXPECT_EQ(central.Exchanges(kCmdLogOn).size(), 4u) << log;
}

TEST_F(Central, IdentitiesAreFreshAndPrintable) {
  const Answer a = Exchange(central.Port(), kCmdIdentity, "", {});
  const Answer b = Exchange(central.Port(), kCmdIdentity, "", {});
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_EQ(a.head.status, 0);
  // The reply body is 64 bytes, while the decoded identity is checked as 32 lowercase hex
  // characters.
  ASSERT_EQ(a.body.size(), 64u);
  const std::string idA = DecodeIdentityReply(a.body.data(), a.body.size());
  const std::string idB = DecodeIdentityReply(b.body.data(), b.body.size());
  EXPECT_TRUE(std::regex_match(idA, std::regex("[0-9a-f]{32}"))) << idA;
  EXPECT_NE(idA, idB);

  // One address gets a bounded number of new identities an hour.
  for (int i = 3; i <= kIdentitiesPerHour; ++i)
    ASSERT_EQ(Exchange(central.Port(), kCmdIdentity, "", {}).head.status, 0) << i;
  const Answer refused = Exchange(central.Port(), kCmdIdentity, "", {});
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.head.status, kStatusTooMany);
  EXPECT_TRUE(refused.body.empty());
}

TEST_F(Central, BadRequestsAreRefusedAndNothingElse) {
  // Bodies shorter than the command needs get a status.
  struct Case {
    uint16_t command;
    size_t bodyLen;
  };
  // Each listed length is expected to be refused with kStatusBadRequest, including empty bodies
  // for power-on and disk info.
  const Case shortBodies[] = {{kCmdLogOn, 131}, {kCmdLogOut, 10}, {kCmdServerInfo, 211},
                              {kCmdPowerOn, 0}, {kCmdDiskInfo, 295}, {kCmdDiskInfo, 0}};
  for (const Case& c : shortBodies) {
    const Answer a = Exchange(central.Port(), c.command, "pc-A", Bytes(c.bodyLen, 0));
    ASSERT_TRUE(a.ok) << std::hex << c.command;
    EXPECT_EQ(a.head.status, kStatusBadRequest) << std::hex << c.command << " " << c.bodyLen;
  }
  // A command number the server does not know still gets a reply header, with
  // kStatusUnknownCommand.
  EXPECT_EQ(Exchange(central.Port(), 0x7777, "pc-A", {}).head.status, kStatusUnknownCommand);

  // Totals below 70 or above the cap close the connection without an answer.
  for (uint16_t total : {uint16_t(0), uint16_t(69), uint16_t(16385), uint16_t(0xFFFF)}) {
    DeviceClient raw;
    ASSERT_TRUE(raw.Connect("127.0.0.1", central.Port()));
    // A valid frame is built, then its first two bytes are overwritten with the bad total, high
    // byte first. For example, 16385 gives 0x40 and then 0x01.
    Bytes frame = BuildServerRequest(kCmdHeartBeat, "pc-A", {});
    frame[0] = uint8_t(total >> 8);
    frame[1] = uint8_t(total);
    ASSERT_TRUE(raw.SendRaw(frame));
    EXPECT_TRUE(raw.WaitClosed()) << total;
  }

  // A client that sends half a frame and goes quiet is dropped after the idle time-out.
  DeviceClient slow;
  ASSERT_TRUE(slow.Connect("127.0.0.1", central.Port()));
  // Thirty zero bytes are fewer than the 70-byte minimum, so the server keeps waiting for the
  // rest. WaitClosed is given 20 seconds so that the idle time-out can expire.
  ASSERT_TRUE(slow.SendRaw(Bytes(30, 0)));
  EXPECT_TRUE(slow.WaitClosed(std::chrono::seconds(20)));

  // The server still serves after all of it.
  EXPECT_EQ(Exchange(central.Port(), kCmdIdentity, "", {}).head.status, 0);
}

TEST_F(Central, ConnectionsFromOneAddressAreCapped) {
  // The sixteen connections send nothing and stay open, which fills the share for 127.0.0.1.
  std::vector<std::unique_ptr<DeviceClient>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<DeviceClient>());
    ASSERT_TRUE(idle.back()->Connect("127.0.0.1", central.Port()));
  }
  // Accepted in order: once the server has taken all 16, the next is closed at once.
  DeviceClient extra;
  ASSERT_TRUE(extra.Connect("127.0.0.1", central.Port()));
  EXPECT_TRUE(extra.WaitClosed());
  // Clearing the vector closes all sixteen. WaitFor retries for up to 10 seconds because the
  // server may not free the slots at once.
  idle.clear();
  EXPECT_TRUE(WaitFor([&] { return Exchange(central.Port(), kCmdIdentity, "", {}).ok; },
                      std::chrono::seconds(10)));
}

// Another local user is one address to the caps whatever 127.x source it binds: its
// connections from 16 sources fill one address's share and the next, from a 17th, is closed.
// The server's own user keeps an address per source, so it is still served meanwhile.
TEST_F(Central, AnotherLocalUserIsOneAddressWhateverLoopbackSourceItBinds) {
  OtherUser other;
  const std::string why = other.Create();
  // Create returns an empty string on success or the reason it failed. On failure the test is
  // skipped, not failed.
  if (!why.empty()) GTEST_SKIP() << "no second local user: " << why;
  auto connectAsOther = [&](DeviceClient& c, int source) {
    // The socket is made and connected as the other user. dup returns a descriptor of its own,
    // separate from the one held by the local client that goes out of scope, and Adopt hands it to
    // the caller's client.
    const int fd = other.SocketAsUser([&] {
      DeviceClient made;
      if (!made.ConnectFrom("127.0.0." + std::to_string(source), "127.0.0.1", central.Port()))
        return -1;
      return dup(made.Fd());
    });
    if (fd < 0) return false;
    c.Adopt(fd);
    return true;
  };
  std::vector<std::unique_ptr<DeviceClient>> theirs;
  for (int i = 0; i < 16; ++i) {
    theirs.push_back(std::make_unique<DeviceClient>());
    ASSERT_TRUE(connectAsOther(*theirs.back(), 2 + i));
  }
  DeviceClient extra;
  ASSERT_TRUE(connectAsOther(extra, 40));
  EXPECT_TRUE(extra.WaitClosed()) << central.LogText();
  for (const char* own : {"127.0.0.41", "127.0.0.1"}) {
    DeviceClient c;
    ASSERT_TRUE(c.ConnectFrom(own, "127.0.0.1", central.Port()));
    ASSERT_TRUE(c.SendRaw(BuildServerRequest(kCmdIdentity, "", {})));
    // Reads only the eight-byte reply header and decodes it by hand, without going through
    // Exchange.
    uint8_t head[8];
    ASSERT_TRUE(c.ReadExact(head, sizeof head)) << own;
    EXPECT_EQ(DecodeServerReplyHeader(head).status, 0) << own;
  }
}

TEST(CentralThrottle, RepeatedFailuresFromOneAddressSlowDown) {
  // Pairs of failure count and delay in milliseconds. Up to two failures there is no delay. The
  // listed points fit a doubling from 1000 ms at three failures (4 gives 2000, 7 gives 16000),
  // capped at 30000 from eight failures on.
  const int expected[][2] = {{0, 0}, {2, 0}, {3, 1000}, {4, 2000}, {7, 16000}, {8, 30000}, {40, 30000}};
  for (const auto& e : expected)
    EXPECT_EQ(CCentralExchanges::ThrottleDelayMs(e[0]), e[1]) << e[0] << " failures";
}

TEST_F(Central, StopsCleanlyOnSigterm) {
  // The fixture already started the server. Stop must report success, and the log must then end
  // its run with "stopped.".
  EXPECT_TRUE(central.Stop());
  EXPECT_NE(central.LogText().find("stopped."), std::string::npos);
}

}  // namespace
