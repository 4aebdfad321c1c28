/*
 * Tests the opcode registry and the gate in front of it: OS_RegFunction maps an opcode to a
 * handler, and Dispatch admits a PeerRequest by caller trust, looks up the handler and calls it
 * with the request's body, header, connection, UDT socket and direct flag. The RegistryTest
 * fixture clears the registry around each test and points g_Log at a temporary file so log lines
 * can be checked; handlers report what they saw through the global g_seen. Results 275, 280, 281
 * and 16 are checked for a failed registration, an unknown opcode, a refused caller and a throwing
 * handler. The last tests cover which opcodes are local-only and how road, peer and per-connection
 * login state decide admission.
 */
#include "common/opcode_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/log.h"
#include "common/request_pipeline.h"
#include "tests/support/text_files.h"
#include "tests/support/temp_dir.h"

namespace {

// A LAN phone's command connection: every handler but the local API is reached.
CallerTrust LanTrust() {
  CallerTrust t;
  t.road = Road::kCommand;
  t.ownSubnet = true;
  return t;
}

// The admit, place and handle steps with a handler's arguments, as a road would make them.
int Dispatch(const CallerTrust& trust, const CommandHeader* header, const char* body,
             bufferevent* conn, char** reply, int* replyLen, int udtSock, int direct) {
  // Fills a PeerRequest the way a road would; bodyLen comes from strlen, so a null body gives
  // length 0 and any body here must be a C string.
  PeerRequest request;
  request.trust = trust;
  request.header = *header;
  request.body = body;
  request.bodyLen = body ? std::strlen(body) : 0;
  request.conn = conn;
  request.udtSock = udtSock;
  request.direct = static_cast<char>(direct);
  // The :: prefix reaches the global Dispatch, which this function's own name would otherwise
  // hide.
  return ::Dispatch(request, reply, replyLen);
}

// The real logger writing into a file of a fresh temporary folder.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = TempDirTemplate("qv_registry_XXXXXX");
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    m_dir = tmpl;
    g_Log.SetPath(m_dir + "/Log.txt");
    // Debug priority so every line the registry logs reaches the file.
    g_Log.SetPriority(kLogDebug);
    ASSERT_TRUE(g_Log.Open());
    // The registry is process-wide, so it is cleared before and after each test to keep
    // registrations from leaking between tests.
    OS_ClearRegistry();
  }
  void TearDown() override {
    OS_ClearRegistry();
    g_Log.Close();
    std::filesystem::remove_all(m_dir);
  }
  std::string LogText() {
    // g_Log stays open, so buffered lines are flushed before the file is read.
    g_Log.Flush();
    return ReadFileText(m_dir + "/Log.txt");
  }

  std::string m_dir;
};

// What the last handler call saw.
struct Seen {
  const char* body = nullptr;
  CommandHeader header;
  bufferevent* conn = nullptr;
  int udt = 0;
  char direct = 0;
};
// Handlers are plain function pointers with no context argument, so they report through this
// global; tests reset it to Seen{} before dispatching.
Seen g_seen;

int RecordingHandler(const char* body, const CommandHeader* header, bufferevent* conn,
                     char** reply, int* replyLen, int* udtSock, char* direct) {
  g_seen.body = body;
  g_seen.header = *header;
  g_seen.conn = conn;
  g_seen.udt = *udtSock;
  g_seen.direct = *direct;
  *reply = new (std::nothrow) char[4]{'o', 'k', '!', 0};
  *replyLen = 4;
  // The reply is a 4-byte new[] array the tests free with delete[]; 1234 is a marker result
  // Dispatch must pass through unchanged.
  return 1234;
}

int OtherHandler(const char*, const CommandHeader*, bufferevent*, char**, int*, int*, char*) {
  return 99;
}

int ThrowingHandler(const char*, const CommandHeader*, bufferevent*, char** reply, int* replyLen,
                    int*, char*) {
  *reply = new (std::nothrow) char[64];  // half-built reply, then a failure
  *replyLen = 64;
  // Leaves a 64-byte reply set before throwing; the test expects Dispatch to return 16 with reply
  // null and length 0 regardless.
  throw std::runtime_error("handler failed");
}

int ThrowingIntHandler(const char*, const CommandHeader*, bufferevent*, char**, int*, int*,
                       char*) {
  throw 7;  // not an std::exception
}

TEST_F(RegistryTest, NullHandlerIsRefusedWithLog) {
  // 275 is the failure result for a null handler, and the opcode stays unregistered.
  EXPECT_EQ(OS_RegFunction(nullptr, 0x2002), 275);
  EXPECT_FALSE(OS_IsRegistered(0x2002));
  EXPECT_NE(LogText().find("[ERROR]  regFun is NULL."), std::string::npos) << LogText();
}

TEST_F(RegistryTest, SecondRegistrationFailsAndFirstHandlerStays) {
  ASSERT_EQ(OS_RegFunction(RecordingHandler, 0x2002), 0);
  EXPECT_EQ(OS_RegFunction(OtherHandler, 0x2002), 275);
  EXPECT_NE(LogText().find("OS_RegFunction"), std::string::npos);
  // 0x2002 is 8194 in decimal, the form the log uses; the message must appear once, for the one
  // refused attempt.
  EXPECT_EQ(CountOccurrences(LogText(), "Opcode(8194) already registered."), 1u) << LogText();

  // Fields are length, opcode and param, as the g_seen.header checks further down show.
  CommandHeader h{8, 0x2002, 5};
  char* reply = nullptr;
  int len = 0;
  // 1234 proves the first handler, RecordingHandler, still answers.
  EXPECT_EQ(Dispatch(LanTrust(), &h, nullptr, nullptr, &reply, &len, -1, 1), 1234);
  delete[] reply;
}

TEST_F(RegistryTest, UnregisteredOpcodeGives280AndLeavesOutputsAlone) {
  ASSERT_EQ(OS_RegFunction(RecordingHandler, 0x2002), 0);
  CommandHeader h{8, 0x500D, 1};
  // The marker pointer and -5 are sentinels: any write to the outputs would change them.
  char marker = 'x';
  char* reply = &marker;
  int len = -5;
  EXPECT_EQ(Dispatch(LanTrust(), &h, nullptr, nullptr, &reply, &len, 3, 1), 280);
  EXPECT_EQ(reply, &marker);
  EXPECT_EQ(len, -5);
  const std::string log = LogText();
  // 0x500D is 20493, the number the log shows.
  EXPECT_NE(log.find("Type(20493) not registe."), std::string::npos) << log;
  EXPECT_NE(log.find("Dispatch"), std::string::npos);
}

TEST_F(RegistryTest, DispatchPassesEveryArgumentAndReturnsHandlerResult) {
  ASSERT_EQ(OS_RegFunction(RecordingHandler, 0x5013), 0);
  ASSERT_EQ(OS_RegFunction(RecordingHandler, 0x5014), 0);
  struct Case {
    uint16_t opcode;
    int udt;
    int direct;
  };
  const Case cases[] = {{0x5013, -1, 1}, {0x5014, 17, 0}, {0x5013, 4, 1}};
  const char body[] = "abc";
  auto* fakeConn = reinterpret_cast<bufferevent*>(&g_seen);  // only compared, never used
  for (const Case& c : cases) {
    g_seen = Seen{};
    CommandHeader h{11, c.opcode, 0xA1B2C3D4};
    char* reply = nullptr;
    int len = 0;
    EXPECT_EQ(Dispatch(LanTrust(), &h, body, fakeConn, &reply, &len, c.udt, c.direct), 1234);
    EXPECT_EQ(g_seen.body, body);
    EXPECT_EQ(g_seen.header.opcode, c.opcode);  // one handler tells the two apart by this
    EXPECT_EQ(g_seen.header.param, 0xA1B2C3D4u);
    EXPECT_EQ(g_seen.header.len, 11);
    EXPECT_EQ(g_seen.conn, fakeConn);
    EXPECT_EQ(g_seen.udt, c.udt);
    EXPECT_EQ(g_seen.direct, c.direct);
    ASSERT_EQ(len, 4);
    EXPECT_STREQ(reply, "ok!");
    delete[] reply;
  }
}

TEST_F(RegistryTest, ThrowingHandlerLeavesNoReply) {
  ASSERT_EQ(OS_RegFunction(ThrowingHandler, 0x0004), 0);
  ASSERT_EQ(OS_RegFunction(ThrowingIntHandler, 0x0005), 0);
  for (uint16_t op : {uint16_t(0x0004), uint16_t(0x0005)}) {
    CommandHeader h{8, op, 0};
    char* reply = nullptr;
    int len = 0;
    // Both an std::exception and a thrown int are caught, giving 16 and cleared outputs; each logs
    // the exception once, hence the count of 2.
    EXPECT_EQ(Dispatch(LanTrust(), &h, nullptr, nullptr, &reply, &len, -1, 1), 16) << op;
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(len, 0);
  }
  EXPECT_EQ(CountOccurrences(LogText(), "Do request exception."), 2u) << LogText();
}

TEST(LocalOnlyOpcodeTest, OnlyTheDesktopOperations) {
  struct Case {
    uint16_t opcode;
    bool local;
  };
  // 0x5000 through 0x5012 are local-only except 0x5003 and 0x500D; 0x4FFF and 0x5015 check both
  // ends of the range.
  const Case cases[] = {
      {0x5000, true},  {0x5001, true},  {0x5002, true},  {0x5003, false}, {0x5004, true},
      {0x5005, true},  {0x5006, true},  {0x5007, true},  {0x5008, true},  {0x5009, true},
      {0x500A, true},  {0x500B, true},  {0x500C, true},  {0x500D, false}, {0x500E, true},
      {0x500F, true},  {0x5010, true},  {0x5011, true},  {0x5012, true},  {0x5013, false},
      {0x5014, false}, {0x1013, false}, {0x0004, false}, {0x2002, false}, {0x8888, false},
      {0x1008, false}, {0x1009, false}, {0x4FFF, false}, {0x5015, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalOnlyOpcode(c.opcode), c.local) << std::hex << c.opcode;
}

TEST_F(RegistryTest, RefusedCallerRunsNoHandler) {
  ASSERT_EQ(OS_RegFunction(RecordingHandler, 0x5000), 0);
  CallerTrust relay;
  // The relay road is refused a local-API opcode even though it is registered, with result 281.
  relay.road = Road::kRelay;
  relay.peer = "relay";
  g_seen = Seen{};
  CommandHeader h{8, 0x5000, 0};
  char* reply = nullptr;
  int len = 0;
  EXPECT_EQ(Dispatch(relay, &h, nullptr, nullptr, &reply, &len, -1, 0), 281);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(g_seen.header.opcode, 0);  // the handler never ran
  EXPECT_NE(LogText().find("Refuse local API opcode 0x5000 from relay."), std::string::npos) << LogText();
}

// Every road x peer x log-in state, for a local-API opcode, a file request and the three
// requests a stranger may make before it logs in.
TEST(PeerAdmittedTest, RoadPeerAndLoginDecide) {
  enum Peer { kSameUser, kOtherUser, kLan, kOutside };
  struct Case {
    Road road;
    Peer peer;
    LoginState login;
    bool localApi, listing, login0008, heartBeat, version;
  };
  using L = LoginState;
  // Reading the table: the local API 0x5000 is admitted only on the command road from the same
  // user; an outside peer on the command or UDT road may send only 0x0008, 0x8888 and 0x1013 until
  // its login is accepted; a refused login blocks all five; relay and fetched roads admit
  // everything but the local API.
  const Case cases[] = {
      // road           peer        login        5000   2003   0008   8888   1013
      {Road::kCommand, kSameUser, L::kNone, true, true, true, true, true},
      {Road::kCommand, kOtherUser, L::kNone, false, true, true, true, true},
      {Road::kCommand, kLan, L::kNone, false, true, true, true, true},
      {Road::kCommand, kLan, L::kRefused, false, false, false, false, false},
      {Road::kCommand, kOutside, L::kNone, false, false, true, true, true},
      {Road::kCommand, kOutside, L::kAccepted, false, true, true, true, true},
      {Road::kCommand, kOutside, L::kRefused, false, false, false, false, false},
      {Road::kUdt, kSameUser, L::kNone, false, true, true, true, true},
      {Road::kUdt, kLan, L::kNone, false, true, true, true, true},
      {Road::kUdt, kLan, L::kRefused, false, false, false, false, false},
      {Road::kUdt, kOutside, L::kNone, false, false, true, true, true},
      {Road::kUdt, kOutside, L::kAccepted, false, true, true, true, true},
      {Road::kRelay, kSameUser, L::kNone, false, true, true, true, true},
      {Road::kRelay, kOutside, L::kNone, false, true, true, true, true},
      {Road::kFetched, kOutside, L::kNone, false, true, true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    PeerLogin_Clear();
    CallerTrust t;
    t.road = c.road;
    t.sameUser = c.peer == kSameUser;
    t.ownSubnet = c.peer != kOutside;
    // The state belongs to this connection (or UDT socket) only.
    const int fake = 0;
    // Login state is keyed by connection pointer on stream roads and by UDT socket id on the UDT
    // road, with the other key null or -1.
    const void* conn = c.road == Road::kUdt ? nullptr : &fake;
    const int udt = c.road == Road::kUdt ? 77 : -1;
    // kNone cases set nothing, so they test a connection that never logged in.
    if (c.login != L::kNone) PeerLogin_Set(conn, udt, 0x0100000A, c.login);
    const std::string where = "case " + std::to_string(n++);
    EXPECT_EQ(PeerAdmitted(t, 0x5000, conn, udt), c.localApi) << where;
    EXPECT_EQ(PeerAdmitted(t, 0x2003, conn, udt), c.listing) << where;
    EXPECT_EQ(PeerAdmitted(t, 0x0008, conn, udt), c.login0008) << where;
    EXPECT_EQ(PeerAdmitted(t, 0x8888, conn, udt), c.heartBeat) << where;
    EXPECT_EQ(PeerAdmitted(t, 0x1013, conn, udt), c.version) << where;
    // Another connection from the same peer has its own state.
    const int other = 0;
    // A fresh connection has no login state: neither an accepted nor a refused login elsewhere
    // carries over, so only outside peers on command or UDT roads are turned away from 0x2003.
    EXPECT_EQ(PeerAdmitted(t, 0x2003, c.road == Road::kUdt ? nullptr : &other,
                           c.road == Road::kUdt ? 78 : -1),
              c.peer != kOutside || c.road == Road::kRelay || c.road == Road::kFetched)
        << where;
  }
  PeerLogin_Clear();
}

TEST(PeerLoginTest, RefusalIsFinalAndForgetEndsTheAddressesClaim) {
  PeerLogin_Clear();
  const int a = 0, b = 0;
  const uint32_t ip = 0x0203000A;  // 10.0.3.2
  // AddressAccepted holds while at least one connection with that address keeps an accepted login.
  EXPECT_FALSE(PeerLogin_AddressAccepted(ip));
  PeerLogin_Set(&a, -1, ip, LoginState::kAccepted);
  PeerLogin_Set(nullptr, 9, ip, LoginState::kAccepted);
  EXPECT_TRUE(PeerLogin_AddressAccepted(ip));
  EXPECT_FALSE(PeerLogin_AddressAccepted(0x0303000A));
  PeerLogin_Forget(&a, -1);
  EXPECT_TRUE(PeerLogin_AddressAccepted(ip));  // the UDT socket still holds one
  PeerLogin_Forget(nullptr, 9);
  EXPECT_FALSE(PeerLogin_AddressAccepted(ip));

  // The refusal stays final for that connection, which then holds no accepted claim for the
  // address.
  PeerLogin_Set(&b, -1, ip, LoginState::kRefused);
  PeerLogin_Set(&b, -1, ip, LoginState::kAccepted);  // a later yes does not undo a no
  EXPECT_EQ(PeerLogin_Get(&b, -1), LoginState::kRefused);
  EXPECT_FALSE(PeerLogin_AddressAccepted(ip));
  PeerLogin_Clear();
}

}  // namespace
