// The HTTP file server: its parsing rules as tables, then the real server on a free loopback
// port with curl as the oracle.
#include "service/roads/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "common/log.h"
#include "common/os_layer.h"
#include "common/thread_pool.h"
#include "platform/net_info.h"
#include "tests/support/device_client.h"
#include "tests/support/other_user.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_base.h"
#include "tests/support/text_files.h"
#include "tests/support/wait_for.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HttpUrlDecode, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"%41", "A"},           {"a+b", "a b"},       {"100%%", "100%"},   {"%4g", "%4g"},
      {"%", "%"},             {"%4", "%4"},         {"%C3%BC", "\xC3\xBC"}, {"%2e%2E", ".."},
      {"%%41", "%41"},        {"plain", "plain"},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpUrlDecode(c.in), c.out) << c.in;
  EXPECT_EQ(HttpUrlDecode("a%00b"), std::string("a\0b", 3));
}

TEST(HttpReadLine, LineEndsAndLimits) {
  const struct {
    std::string in;
    std::vector<std::string> lines;  // what successive reads store
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", {"GET / HTTP/1.1\n", "Host: x\n", "\n", ""}},
      {"a\rb\nc", {"a\n", "b\n", "c", ""}},
      {"\r\r\n", {"\n", "\n", ""}},
      {std::string(1100, 'x'), {std::string(1023, 'x'), std::string(77, 'x'), ""}},
  };
  for (const auto& c : cases) {
    HttpCursor in{c.in.data(), c.in.size(), 0};
    for (const std::string& want : c.lines) {
      char buf[kHttpLineSize];
      const int n = HttpReadLine(in, buf);
      EXPECT_EQ(std::string(buf), want);
      EXPECT_EQ(n, static_cast<int>(want.size()));
    }
  }
}

TEST(ParseHttpRequest, MethodsUrlsAndQueries) {
  const struct {
    const char* head;
    HttpAction action;
    const char* url;
  } cases[] = {
      {"GET /a/b HTTP/1.1\r\n\r\n", HttpAction::kServe, "/a/b"},
      {"get /a HTTP/1.1\r\n", HttpAction::kServe, "/a"},
      {"GeT   /a\r\n", HttpAction::kServe, "/a"},
      {"POST /a HTTP/1.1\r\n", HttpAction::kDoNotServe, "/a"},
      {"post /a?x=1 HTTP/1.1\r\n", HttpAction::kDoNotServe, "/a?x=1"},
      {"GET /a/?x=1 HTTP/1.1\r\n", HttpAction::kDoNotServe, "/a/"},
      {"PUT /a HTTP/1.1\r\n", HttpAction::kNotImplemented, ""},
      {" GET /a\r\n", HttpAction::kNotImplemented, ""},
      {"", HttpAction::kNotImplemented, ""},
      {"GETX /a\r\n", HttpAction::kNotImplemented, ""},
  };
  for (const auto& c : cases) {
    const HttpRequest r = ParseHttpRequest(c.head, std::strlen(c.head));
    EXPECT_EQ(r.action, c.action) << c.head;
    if (c.action != HttpAction::kNotImplemented) {
      EXPECT_EQ(r.url, c.url) << c.head;
    }
  }
  // A URL is taken whole or refused: cut, it could name another file.
  const struct {
    std::string head;
    HttpAction action;
  } lengths[] = {
      {"GET /" + std::string(kHttpTokenMax - 1, 'u') + " HTTP/1.1\r\n", HttpAction::kServe},
      {"GET /" + std::string(kHttpTokenMax, 'u') + " HTTP/1.1\r\n", HttpAction::kUriTooLong},
      {"GET /" + std::string(kHttpTokenMax, 'u') + "\r\n", HttpAction::kUriTooLong},
      {"POST /" + std::string(400, 'u') + " HTTP/1.1\r\n", HttpAction::kUriTooLong},
      {"GET" + std::string(1100, ' ') + "/a HTTP/1.1\r\n", HttpAction::kUriTooLong},
  };
  for (const auto& c : lengths) {
    const HttpRequest r = ParseHttpRequest(c.head.data(), c.head.size());
    EXPECT_EQ(r.action, c.action) << c.head.size();
    if (c.action == HttpAction::kServe) {
      EXPECT_EQ(r.url.size(), kHttpTokenMax);
    } else {
      EXPECT_TRUE(r.url.empty());
    }
  }
}

TEST(HttpMapPath, RefusesEveryOtherSpelling) {
  TempBase base;
  base.OpenGlobalDb();
  const DefaultDirSet dirs = base.MakeDefaultDirs();
  const struct {
    std::string url;
    std::string path;  // "" = refused
  } cases[] = {
      {"/srv/share/a.txt", "/srv/share/a.txt"},
      {"/srv/share/", "/srv/share/index.html"},
      {"/srv/a%20b+c", "/srv/a b c"},
      {"/$DEFAULT_PIC$/a.jpg", dirs.pic + "/a.jpg"},
      {"/%24DEFAULT_PIC%24/a.jpg", dirs.pic + "/a.jpg"},
      {"/srv/share/../x", ""},
      {"/srv/share/%2e%2e/x", ""},
      {"/srv/./x", ""},
      {"//etc/passwd", ""},
      {"/srv//x", ""},
      {"/srv/a%00b", ""},
      {"relative/x", ""},
      {"", ""},
      {"/" + std::string(600, 'p'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpMapPath(c.url), c.path) << c.url;

  DefaultDirSet noPics = dirs;
  noPics.pic.clear();
  base.SetDefaultDirs(noPics);
  EXPECT_EQ(HttpMapPath("/$DEFAULT_PIC$/a.jpg"), "");
}

TEST(HttpIsExecutableName, ByExtension) {
  for (const char* name : {"/s/a.exe", "/s/A.EXE", "/s/b.cmd", "/s/c.Bat", "/s/d.com"})
    EXPECT_TRUE(HttpIsExecutableName(name)) << name;
  for (const char* name : {"/s/a.txt", "/s/exe", "/s/a.exe.txt", "/s/.com/x", "/s/a.sh"})
    EXPECT_FALSE(HttpIsExecutableName(name)) << name;
}

// The real server on a free loopback port, over a temporary base with one share.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the service's process has it: a peer or pipe reader gone is an error, not the end.
    signal(SIGPIPE, SIG_IGN);
    m_base.OpenGlobalDb();
    g_Log.SetPath(m_base.LogDir() + "/Log.txt");
    g_Log.SetPriority(kLogDebug);
    ASSERT_TRUE(g_Log.Open());
    if (!g_pThreadPool) g_pThreadPool = ThreadPool_Create();
    g_ExitFlag = 0;
    m_share = m_base.MakeDir("share");
    m_base.SetShares({m_share});
    Http_SetPort(0);
    Http_SetReadTimeout(2);
    m_thread = std::thread([] { StartHttpServer(nullptr); });
    ASSERT_TRUE(WaitFor([] { return Http_BoundPort() != 0; }, seconds(10)));
    m_port = Http_BoundPort();
  }
  void TearDown() override {
    Http_Stop();
    if (m_thread.joinable()) m_thread.join();
    g_Log.Close();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  // curl's exit code, with the body in `body` and the status in `status`.
  int Curl(const std::vector<std::string>& extra, const std::string& path, std::string& body,
           std::string& status) {
    const std::string out = m_base.Dir() + "/curl.out";
    std::filesystem::remove(out);
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--path-as-is", "-o", out, "-w",
                                     "%{http_code}", "--max-time", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Url(path));
    const ProgramResult res = RunProgram(argv, {}, seconds(30));
    body = ReadFileText(out);
    status = res.output.substr(0, 3);
    return res.exitCode;
  }
  // The raw answer to a raw request, up to the server's close.
  std::string Raw(const std::string& request) {
    DeviceClient c;
    if (!c.Connect("127.0.0.1", m_port)) return "<no connect>";
    c.SendRaw(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    std::string got;
    WaitFor(
        [&] {
          uint8_t buf[4096];
          const ssize_t n = recv(c.Fd(), buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
          return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        seconds(10), milliseconds(1));
    return got;
  }

  TempBase m_base;
  std::string m_share;
  std::thread m_thread;
  uint16_t m_port = 0;
};

std::string RandomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

const char* const kNotFound =
    "HTTP/1.1 404 NOT FOUND\r\nServer: QuarloHttpServer/0.1.0\r\nContent-Type: text/html\r\n\r\n"
    "<HTML><TITLE>Not Found</TITLE>\r\n<BODY><P>The server could not fulfill\r\n"
    "your request because the resource specified\r\nis unavailable or nonexistent.\r\n"
    "</BODY></HTML>\r\n";
const char* const kNotImplemented =
    "HTTP/1.1 501 Method Not Implemented\r\nServer: QuarloHttpServer/0.1.0\r\n"
    "Content-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>Method Not Implemented\r\n"
    "</TITLE></HEAD>\r\n<BODY><P>HTTP request method not supported.\r\n</BODY></HTML>\r\n";

TEST_F(HttpServerTest, ExactAnswersOnTheWire) {
  m_base.WriteFile("share/a.txt", "hello");
  EXPECT_EQ(Raw("GET " + m_share + "/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nServer: QuarloHttpServer/0.1.0\r\nContent-Length:  5\r\n"
            "Content-Type: application/octet-stream\r\n\r\nhello");
  EXPECT_EQ(Raw("get " + m_share + "/a.txt HTTP/1.0\r\n\r\n").substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(Raw("GET " + m_share + "/none HTTP/1.1\r\n\r\n"), kNotFound);
  EXPECT_EQ(Raw("PUT " + m_share + "/a.txt HTTP/1.1\r\n\r\n"), kNotImplemented);
  EXPECT_EQ(Raw("DELETE / HTTP/1.1\r\n"), kNotImplemented) << "answered after the first line";
  const std::string log = ReadFileText(m_base.LogDir() + "/Log.txt");
  EXPECT_NE(log.find("httpServer running on port " + std::to_string(m_port)), std::string::npos);
  EXPECT_NE(log.find("http request GET " + m_share + "/a.txt"), std::string::npos) << log;
}

// A URL longer than fits is refused whole: cut, it would name the shorter file beside it.
TEST_F(HttpServerTest, OverLongUrlIsRefusedNeverCut) {
  const std::string prefix = m_share + "/";
  ASSERT_LT(prefix.size() + 10, kHttpTokenMax) << "temporary folder too deep for this test";
  const std::string name = std::string(kHttpTokenMax - prefix.size(), 'n');
  m_base.WriteFile("share/" + name, "short");
  m_base.WriteFile("share/" + name + "x", "long");
  ASSERT_EQ((prefix + name).size(), kHttpTokenMax);

  std::string body, status;
  EXPECT_EQ(Curl({}, prefix + name, body, status), 0);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, "short");
  for (const std::string& url : {prefix + name + "x", prefix + name + "x/../" + name,
                                 "/" + std::string(2000, 'u')}) {
    EXPECT_EQ(Curl({}, url, body, status), 0) << url.size();
    EXPECT_EQ(status, "414") << url.size();
    EXPECT_EQ(body.find("short"), std::string::npos);
  }
  EXPECT_EQ(Raw("GET " + prefix + name + "x HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 414 URI Too Long\r\nServer: QuarloHttpServer/0.1.0\r\n"
            "Content-Type: text/html\r\n\r\n<HTML><TITLE>URI Too Long</TITLE>\r\n"
            "<BODY><P>The request URL is longer than the server accepts.\r\n</BODY></HTML>\r\n");
  // A request line longer than the line buffer is answered at once, not left to time out.
  EXPECT_EQ(Raw("GET /" + std::string(3000, 'u')).substr(0, 26), "HTTP/1.1 414 URI Too Long\r");
}

TEST_F(HttpServerTest, CurlCases) {
  const std::string big = RandomBytes(3 * 1024 * 1024 + 17);
  m_base.WriteFile("share/big.bin", big);
  m_base.WriteFile("share/a b \xC3\xBC.txt", "utf8");
  m_base.WriteFile("share/100%.txt", "percent");
  m_base.WriteFile("share/x%4g.txt", "stays");
  m_base.WriteFile("share/tool.exe", "MZ");
  m_base.WriteFile("share/sub/index.html", "<p>index</p>");
  m_base.WriteFile("share/sub/other.txt", "o");
  m_base.WriteFile("outside.txt", "secret");
  EXPECT_EQ(symlink((m_base.Dir() + "/outside.txt").c_str(), (m_share + "/out-link").c_str()), 0);
  EXPECT_EQ(symlink((m_share + "/sub/other.txt").c_str(), (m_share + "/in-link").c_str()), 0);
  // Judged by the file that would be sent, not by the name asked for.
  EXPECT_EQ(symlink((m_share + "/tool.exe").c_str(), (m_share + "/alias.txt").c_str()), 0);
  EXPECT_EQ(symlink((m_share + "/sub/other.txt").c_str(), (m_share + "/other.exe").c_str()), 0);
  mkfifo((m_share + "/fifo").c_str(), 0644);
  const DefaultDirSet dirs = m_base.MakeDefaultDirs();
  m_base.WriteFile("data/Pictures/p.jpg", "jpeg");
  ASSERT_EQ(dirs.pic, m_base.Dir() + "/data/Pictures") << "fixture layout";

  const struct {
    std::vector<std::string> extra;
    std::string path;
    int exitCode;        // curl: 0 answered, 52 empty reply (closed without an answer)
    std::string status;  // "" when no answer
    std::string body;    // checked when not empty
  } cases[] = {
      {{}, m_share + "/big.bin", 0, "200", big},
      {{}, m_share + "/a%20b%20%C3%BC.txt", 0, "200", "utf8"},
      {{}, m_share + "/a+b+%C3%BC.txt", 0, "200", "utf8"},
      {{}, m_share + "/100%%.txt", 0, "200", "percent"},
      {{}, m_share + "/x%4g.txt", 0, "200", "stays"},
      {{}, m_share + "/in-link", 0, "200", "o"},
      {{}, m_share + "/sub/", 0, "200", "<p>index</p>"},
      {{}, "/$DEFAULT_PIC$/p.jpg", 0, "200", "jpeg"},
      {{}, m_share + "/big.bin?x=1", 52, "000", ""},
      {{"-X", "POST", "-d", "a=1"}, m_share + "/big.bin", 52, "000", ""},
      {{"-X", "POST", "-d", "a=1"}, m_share + "/none", 0, "404", ""},
      {{"-X", "PUT", "-d", "a=1"}, m_share + "/big.bin", 0, "501", ""},
      {{}, m_share + "/sub", 52, "000", ""},
      {{}, m_share + "/tool.exe", 52, "000", ""},
      {{}, m_share + "/alias.txt", 52, "000", ""},
      {{}, m_share + "/other.exe", 0, "200", "o"},
      {{}, m_share + "/../outside.txt", 0, "404", ""},
      {{}, m_share + "/%2e%2e/outside.txt", 0, "404", ""},
      {{}, m_share + "/%2E%2E/outside.txt", 0, "404", ""},
      {{}, "//etc/passwd", 0, "404", ""},
      {{}, "/etc/passwd", 0, "404", ""},
      {{}, m_share + "/out-link", 0, "404", ""},
      {{}, m_share + "/fifo", 0, "404", ""},
      {{}, m_base.Dir() + "/outside.txt", 0, "404", ""},
  };
  for (const auto& c : cases) {
    std::string body, status;
    const int rc = Curl(c.extra, c.path, body, status);
    EXPECT_EQ(rc, c.exitCode) << c.path;
    EXPECT_EQ(status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_TRUE(body == c.body) << c.path << " body of " << body.size();
    }
  }
}

TEST_F(HttpServerTest, SeveralPhonesFetchTheSameFileAtOnce) {
  const std::string big = RandomBytes(8 * 1024 * 1024);
  m_base.WriteFile("share/big.bin", big);
  constexpr int kPhones = 8;
  std::vector<std::thread> phones;
  std::vector<int> codes(kPhones, -1);
  std::vector<char> same(kPhones, 0);  // not vector<bool>: its bits share words across threads
  for (int i = 0; i < kPhones; ++i) {
    phones.emplace_back([&, i] {
      const std::string out = m_base.Dir() + "/out" + std::to_string(i);
      const ProgramResult r = RunProgram(
          {"/usr/bin/curl", "-sS", "--max-time", "60", "-o", out, Url(m_share + "/big.bin")},
          {}, seconds(90));
      codes[i] = r.exitCode;
      same[i] = ReadFileText(out) == big;
    });
  }
  for (auto& t : phones) t.join();
  for (int i = 0; i < kPhones; ++i) {
    EXPECT_EQ(codes[i], 0) << i;
    EXPECT_TRUE(same[i]) << i;
  }
}

// A connection to the server from srcIp (any 127.x address is this host's loopback), made
// without waiting for the connect when wait is false; a small receive buffer makes a reader
// that stops reading hold the answer up sooner. -1 on failure.
int ConnectFrom(const char* srcIp, uint16_t port, bool wait = true, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, srcIp, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::unique_ptr<DeviceClient> ClientFrom(const char* srcIp, uint16_t port, int rcvbuf = 0) {
  const int fd = ConnectFrom(srcIp, port, true, rcvbuf);
  if (fd < 0) return nullptr;
  auto c = std::make_unique<DeviceClient>();
  c->Adopt(fd);
  return c;
}

// Enough descriptors for a crowd of connections in this one process.
void RaiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

TEST(HttpHeadComplete, FoundInTheRawBytes) {
  const std::string longLine = "X-Long: " + std::string(3000, 'x');
  const struct {
    std::string head;
    bool complete;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\nHost: x\n\n", true},
      {"GET / HTTP/1.1\rHost: x\r\r\n", true},
      {"GET / HTTP/1.1\rHost: x\r\r", false},
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n" + longLine + "\r\n\r\n", true},
      {"GET /" + std::string(2000, 'u') + " HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", false},  // its LF may still come
      {"GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"GET / HTTP/1.1\r\n" + longLine, false},
      {"GET / HTTP/1.1", false},
      {"DELETE / HTTP/1.1\r\n", true},  // answered after its first line
      {"DELETE / HTTP/1.1", false},
      {"\r\n", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpHeadComplete(c.head.data(), c.head.size()), c.complete)
        << c.head.substr(0, 60);
  }
}

TEST_F(HttpServerTest, HeaderLinesLongerThanTheLineBufferAreAnswered) {
  m_base.WriteFile("share/a.txt", "hello");
  const std::string got = Raw("GET " + m_share + "/a.txt HTTP/1.1\r\nX-Long: " +
                              std::string(2000, 'x') + "\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(got.substr(got.size() - 5), "hello");
}

TEST_F(HttpServerTest, IdleConnectionsNeitherBlockNorLinger) {
  m_base.WriteFile("share/a.txt", "hello");
  std::vector<std::unique_ptr<DeviceClient>> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(ClientFrom("127.0.0.2", m_port));
    ASSERT_TRUE(idle.back());
  }
  // A half-sent head is idle too.
  const std::string partial = "GET " + m_share + "/a.txt HTTP/1.1\r\nHost";
  idle[0]->SendRaw(reinterpret_cast<const uint8_t*>(partial.data()), partial.size());

  std::string body, status;
  EXPECT_EQ(Curl({"--max-time", "3"}, m_share + "/a.txt", body, status), 0);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, "hello");

  // Past its share or at the read time-out (2 s here), every one of them is closed.
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(seconds(10)));
}

// An answered request gives its address's waiting place back: many requests in a row from one
// address, four at a time, are all answered (the count was once taken from a connection its
// worker had already freed, and the address was shut out after a few dozen).
TEST_F(HttpServerTest, RequestsInARowFromOneAddressAreAllAnswered) {
  m_base.WriteFile("share/a.txt", "hello");
  const std::string get = "GET " + m_share + "/a.txt HTTP/1.0\r\n\r\n";
  int answered = 0;
  for (int round = 0; round < 100; ++round) {
    std::vector<std::thread> four;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
      four.emplace_back([&] {
        const std::string got = Raw(get);
        if (got.compare(0, 15, "HTTP/1.1 200 OK") == 0 && got.size() > 5 &&
            got.compare(got.size() - 5, 5, "hello") == 0)
          ++ok;
      });
    }
    for (auto& t : four) t.join();
    answered += ok.load();
  }
  EXPECT_EQ(answered, 400);
}

// The attacks below run with a head deadline long enough that only the sharing rules can let
// the other phone in.
// The largest file answered on the spot, to many addresses at once, by whichever thread
// accepts each (a head sent in two pieces may reach the collecting thread first): every
// client gets the same exact bytes, then the close.
TEST_F(HttpServerTest, SmallFilesComeWholeToManyAddressesAtOnce) {
  const std::string body = RandomBytes(16 * 1024);
  m_base.WriteFile("share/s.bin", body);
  const std::string want =
      "HTTP/1.1 200 OK\r\nServer: QuarloHttpServer/0.1.0\r\nContent-Length:  16384\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" + body;
  const std::string line = "GET " + m_share + "/s.bin HTTP/1.1\r\n";
  constexpr int kClients = 24;
  std::vector<std::string> got(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string ip = "127.0.3." + std::to_string(1 + i);
      auto c = ClientFrom(ip.c_str(), m_port);
      if (!c) return;
      if (i % 2 == 0) {
        c->SendRaw(reinterpret_cast<const uint8_t*>(line.data()), line.size());
        c->SendRaw(reinterpret_cast<const uint8_t*>("\r\n"), 2);
      } else {
        const std::string head = line + "Host: x\r\n\r\n";
        c->SendRaw(reinterpret_cast<const uint8_t*>(head.data()), head.size());
      }
      WaitFor(
          [&] {
            char buf[4096];
            const ssize_t n = recv(c->Fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got[i].append(buf, static_cast<size_t>(n));
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
          },
          seconds(20), milliseconds(1));
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(got[i].size(), want.size()) << i;
    EXPECT_TRUE(got[i] == want) << i;
  }
}

TEST_F(HttpServerTest, OneAddressPastItsShareIsClosedAtOnce) {
  Http_SetReadTimeout(60);
  std::vector<std::unique_ptr<DeviceClient>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(ClientFrom("127.0.0.2", m_port));
    ASSERT_TRUE(idle.back());
  }
  auto extra = ClientFrom("127.0.0.2", m_port);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->WaitClosed(seconds(20))) << "the 17th waiting connection of one address";
}

TEST_F(HttpServerTest, AFullWaitingSetDropsItsOldestHeadForANewcomer) {
  Http_SetReadTimeout(60);
  m_base.WriteFile("share/a.txt", "hello");
  std::vector<std::unique_ptr<DeviceClient>> idle;  // 8 addresses of 16: the whole set
  for (int a = 0; a < 8; ++a) {
    const std::string ip = "127.0.0." + std::to_string(10 + a);
    for (int i = 0; i < 16; ++i) {
      idle.push_back(ClientFrom(ip.c_str(), m_port));
      ASSERT_TRUE(idle.back());
    }
  }
  const std::string got = Raw("GET " + m_share + "/a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n") << "the newcomer is answered";
  EXPECT_TRUE(idle.front()->WaitClosed(seconds(20))) << "the oldest head made room";
}

TEST_F(HttpServerTest, TricklingConnectionsOfOneAddressLeaveOthersServed) {
  Http_SetReadTimeout(60);
  RaiseDescriptorLimit(4096);
  m_base.WriteFile("share/a.txt", "hello");
  std::vector<int> crowd;
  for (int i = 0; i < 300; ++i) {
    const int fd = ConnectFrom("127.0.0.2", m_port, false);
    ASSERT_GE(fd, 0);
    crowd.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET " + m_share + "/a.txt HTTP/1.1\r\nX: ";
    for (size_t k = 0; !stop.load() && k < 100000; ++k) {
      const char byte = k < head.size() ? head[k] : 'x';
      for (int fd : crowd) (void)!send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      WaitFor([&] { return stop.load(); }, milliseconds(100));
    }
  });
  std::string body, status;
  const int rc = Curl({}, m_share + "/a.txt", body, status);
  stop.store(true);
  trickle.join();
  for (int fd : crowd) close(fd);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, "hello");
}

TEST_F(HttpServerTest, TwoThousandConnectsAtOnceLeaveOthersServed) {
  Http_SetReadTimeout(60);
  RaiseDescriptorLimit(8192);
  m_base.WriteFile("share/a.txt", "hello");
  std::vector<int> crowd;
  for (int i = 0; i < 2000; ++i) {
    const int fd = ConnectFrom("127.0.0.2", m_port, false);
    if (fd >= 0) crowd.push_back(fd);
  }
  ASSERT_GT(crowd.size(), 1500u);
  std::string body, status;
  const int rc = Curl({}, m_share + "/a.txt", body, status);
  for (int fd : crowd) close(fd);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, "hello");
}

// Four addresses with four readers each take every answer place and read a large file at a
// pace above the floor that ends an answer, far below a working download's. A fifth address is
// served in the place of the slowest of them.
TEST_F(HttpServerTest, AFullSetOfSlowAnswersMakesRoomForANewcomer) {
  Http_SetStallWindow(2);
  // Too large for the accepting thread's own answer: the newcomer needs an answer place.
  const std::string mid(64 * 1024, 'm');
  m_base.WriteFile("share/mid.bin", mid);
  m_base.WriteFile("share/big.bin", "");
  ASSERT_EQ(truncate((m_share + "/big.bin").c_str(), 256ll << 20), 0);
  std::vector<std::unique_ptr<DeviceClient>> readers;
  const std::string get = "GET " + m_share + "/big.bin HTTP/1.1\r\n\r\n";
  for (int a = 20; a < 24; ++a)
    for (int i = 0; i < 4; ++i) {
      readers.push_back(ClientFrom(("127.0.0." + std::to_string(a)).c_str(), m_port, 4096));
      ASSERT_TRUE(readers.back());
      readers.back()->SendRaw(reinterpret_cast<const uint8_t*>(get.data()), get.size());
    }
  ASSERT_TRUE(WaitFor([] { return Http_Serving() == 16; }, seconds(20)));
  std::atomic<bool> stop{false};
  std::thread pace([&] {
    char buf[4096];  // each reader: 4 KiB per 100 ms
    while (!stop.load()) {
      for (auto& r : readers) (void)!recv(r->Fd(), buf, sizeof buf, MSG_DONTWAIT);
      WaitFor([&] { return stop.load(); }, milliseconds(100));
    }
  });
  std::string body, status;
  const int rc = Curl({"--interface", "127.0.0.30"}, m_share + "/mid.bin", body, status);
  stop.store(true);
  pace.join();
  Http_SetStallWindow(10);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, mid);
  const std::string log = ReadFileText(m_base.LogDir() + "/Log.txt");
  EXPECT_NE(log.find("http answer ended: the slowest, room for 127.0.0.30."), std::string::npos);
}

// Another local user's readers from 17 loopback sources and the PC's own addresses, none
// reading, hold one address's share of the answer places (4), not all 16: a phone is served
// beside them at once, with no answer pushed out (the pace window is far longer than the test).
TEST_F(HttpServerTest, AnotherLocalUserFromManySourcesHoldsOneAddressesShare) {
  OtherUser other;
  const std::string why = other.Create();
  if (!why.empty()) GTEST_SKIP() << "no second local user: " << why;
  const std::string mid(64 * 1024, 'm');  // too large for the accepting thread's own answer
  m_base.WriteFile("share/mid.bin", mid);
  m_base.WriteFile("share/big.bin", "");
  ASSERT_EQ(truncate((m_share + "/big.bin").c_str(), 256ll << 20), 0);
  Http_SetStallWindow(600);
  struct Restore {
    ~Restore() { Http_SetStallWindow(10); }
  } restore;
  std::vector<std::unique_ptr<DeviceClient>> theirs;
  const std::string get = "GET " + m_share + "/big.bin HTTP/1.1\r\n\r\n";
  std::vector<std::string> sources;
  for (int a = 100; a < 117; ++a) sources.push_back("127.0.0." + std::to_string(a));
  std::vector<AdapterInfo> adapters;  // and the PC's own addresses, where it has some
  if (Plat_ListAdapters(adapters) == 0)
    for (const AdapterInfo& adapter : adapters)
      for (const AdapterAddress& own : adapter.ipv4) sources.push_back(Plat_Ipv4Text(own.addr));
  for (const std::string& ip : sources) {
    const int fd = other.SocketAsUser([&] { return ConnectFrom(ip.c_str(), m_port, true, 4096); });
    ASSERT_GE(fd, 0) << ip;
    theirs.push_back(std::make_unique<DeviceClient>());
    theirs.back()->Adopt(fd);
    theirs.back()->SendRaw(reinterpret_cast<const uint8_t*>(get.data()), get.size());
  }
  EXPECT_TRUE(WaitFor([] { return Http_Serving() == 4; }, seconds(20)));
  std::string body, status;
  const int rc = Curl({"--interface", "127.0.0.30"}, m_share + "/mid.bin", body, status);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, mid);
  const std::string log = ReadFileText(m_base.LogDir() + "/Log.txt");
  EXPECT_EQ(log.find("http answer ended: the slowest"), std::string::npos);
}

TEST_F(HttpServerTest, SlowReadersOfOneAddressLeaveOthersServedAndEnd) {
  m_base.WriteFile("share/a.txt", "hello");
  m_base.WriteFile("share/big.bin", "");
  ASSERT_EQ(truncate((m_share + "/big.bin").c_str(), 256ll << 20), 0);
  std::vector<std::unique_ptr<DeviceClient>> readers;
  const std::string get = "GET " + m_share + "/big.bin HTTP/1.1\r\n\r\n";
  for (int i = 0; i < 16; ++i) {
    readers.push_back(ClientFrom("127.0.0.2", m_port, 4096));
    ASSERT_TRUE(readers.back());
    readers.back()->SendRaw(reinterpret_cast<const uint8_t*>(get.data()), get.size());
  }
  // Answers are under way to as many of them as the server lets one address have.
  ASSERT_TRUE(WaitFor(
      [&] {
        int answered = 0;
        for (auto& r : readers) {
          char b;
          if (recv(r->Fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1) ++answered;
        }
        return answered >= 4;
      },
      seconds(20)));

  std::string body, status;
  EXPECT_EQ(Curl({}, m_share + "/a.txt", body, status), 0);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, "hello");

  // Readers that do not read end their answers, and the queued ones theirs in turn.
  Http_SetStallWindow(1);
  EXPECT_TRUE(WaitFor([] { return Http_Serving() == 0; }, seconds(60)));
  Http_SetStallWindow(10);
}

}  // namespace
