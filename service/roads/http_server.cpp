#include "service/roads/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/address_limits.h"
#include "common/answer_pace.h"
#include "common/log.h"
#include "common/os_layer.h"
#include "common/peer_trust.h"
#include "common/share_paths.h"
#include "common/thread_pool.h"
#include "platform/net_info.h"
#include "service/service_globals.h"

namespace {

constexpr int kBacklog = 512;           // a burst of connects is accepted and sorted, not lost
constexpr size_t kHeadMax = 8192;       // a longer head is served from what fits
constexpr size_t kMaxWaiting = 128;     // connections still sending their head or queued
constexpr size_t kMaxWaitingPerAddress = 16;
constexpr size_t kMaxServing = 16;      // requests being answered at once
constexpr size_t kMaxServingPerAddress = 4;
constexpr int kDefaultReadTimeout = 5;  // for the whole head, counted from the accept
constexpr int kDefaultStallSeconds = 10;
constexpr off_t kMinBytesPerWindow = static_cast<off_t>(kAnswerFloorBytes);  // less per stall window ends an answer
constexpr int kLoopTickMs = 500;        // how soon the loop sees the exit flag
constexpr int kRetryMs = 20;            // a head waiting for a free worker
constexpr size_t kSendFileChunk = 1u << 30;

constexpr const char* kServerLine = "Server: QuarloHttpServer/0.1.0\r\n";

std::atomic<uint16_t> g_httpPort{kHttpDefaultPort};
std::atomic<uint16_t> g_httpBoundPort{0};
std::atomic<int> g_httpReadTimeout{kDefaultReadTimeout};
std::atomic<int> g_httpStallSeconds{kDefaultStallSeconds};
std::atomic<bool> g_httpStop{false};
std::atomic<int> g_httpWakeFd{-1};
// Set by the loop while heads wait for a free place: only then does an ending answer wake it.
std::atomic<bool> g_httpWaitingForPlace{false};

using Clock = std::chrono::steady_clock;

// A connection whose head is being read, then handed to accept_request (which owns it).
struct HttpConn {
  int fd = -1;
  in_addr_t addr = 0;   // the peer, network order
  in_addr_t share = 0;  // whose share of the server it takes (ShareAddressOf)
  uint64_t answer = 0;  // its place among the answers being sent, once it has one
  uint64_t order = 0;   // its place in the order of arrival: lower came earlier
  Clock::time_point accepted;
  std::string head;
  Clock::time_point deadline;
  bool complete = false;
  bool triedNow = false;  // the accepting thread looked at answering it itself
  std::string rest;       // of an answer begun there: what the worker still sends first
};

void Wake() {
  const int fd = g_httpWakeFd.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!write(fd, &byte, 1);
  }
}

bool Stopping() { return g_ExitFlag.load() != 0 || g_httpStop.load(); }

// Answers are written to non-blocking sockets: a reader that stops reading never holds a
// worker in a blocked call, and the progress checks below see it.
bool WaitWritable(int sock) {
  pollfd p{sock, POLLOUT, 0};
  const int n = poll(&p, 1, kLoopTickMs);
  return n >= 0 || errno == EINTR;
}

// How far an answer got: one that moves fewer than kMinBytesPerWindow bytes in a stall
// window ends, so a slow or stopped reader cannot keep its worker.
class CProgress {
 public:
  CProgress() : m_windowStart(Clock::now()) {}
  bool Enough(off_t sent) {
    const auto now = Clock::now();
    if (now - m_windowStart < std::chrono::seconds(g_httpStallSeconds.load())) return true;
    if (sent - m_sentAtStart < kMinBytesPerWindow) return false;
    m_windowStart = now;
    m_sentAtStart = sent;
    return true;
  }

 private:
  Clock::time_point m_windowStart;
  off_t m_sentAtStart = 0;
};

bool SendAll(int sock, const char* data, size_t len, int flags = 0) {
  CProgress progress;
  off_t sent = 0;
  while (len > 0) {
    const ssize_t n = send(sock, data, len, MSG_NOSIGNAL | flags);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      sent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (Stopping() || !WaitWritable(sock) || !progress.Enough(sent)) return false;
  }
  return true;
}

void SendLines(int sock, const char* const* lines, size_t count, int flags = 0) {
  // One buffer, one send: the same bytes as line by line, in fewer packets.
  std::string out;
  for (size_t i = 0; i < count; ++i) out += lines[i];
  SendAll(sock, out.data(), out.size(), flags);
}

// Half-closes, takes what the peer still sent (so the close is not a reset that could cut
// the answer short on its side), then closes.
void CloseConnection(int sock) {
  shutdown(sock, SHUT_WR);
  char drain[1024];
  while (recv(sock, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  close(sock);
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualsNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Made once and kept for the life of the process: a request task may still wake the loop
// after it ended, and must never write into a descriptor that was closed and reused.
bool WakePipe(int fds[2]) {
  static int pipeFds[2] = {-1, -1};
  static const bool made = pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) == 0;
  fds[0] = pipeFds[0];
  fds[1] = pipeFds[1];
  return made;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

int64_t WindowMs() { return g_httpStallSeconds.load() * 1000LL; }

// Answers being sent, per peer address and in all; workers end theirs, the loop starts them.
// Each has its socket and pace, so that a newcomer finding every place taken can push out the
// slowest: its socket is shut down (never closed) under the lock, and its worker forgets it
// under the same lock before it closes the socket.
struct Answer {
  int sock = -1;
  CAnswerPace pace;
  bool pushedOut = false;
};
std::mutex g_servingMutex;
CAddressLimits<in_addr_t> g_serving(kMaxServingPerAddress, kMaxServing);  // under g_servingMutex
std::map<uint64_t, Answer> g_answers;                                    // under g_servingMutex
uint64_t g_nextAnswer = 0;                                               // under g_servingMutex
thread_local uint64_t t_answer = 0;  // the answer this worker sends, 0 for none

// How far this worker's answer got.
void NoteProgress(off_t sent) {
  if (t_answer == 0) return;
  std::lock_guard<std::mutex> lock(g_servingMutex);
  const auto it = g_answers.find(t_answer);
  if (it != g_answers.end()) it->second.pace.Note(static_cast<uint64_t>(sent), NowMs(), WindowMs());
}

// Every place is taken: the slowest answer under the floor makes room, one at a time (the
// newcomer waits for the one pushed out to end). False when none is slow enough.
bool PushOutSlowest(in_addr_t newcomer) {
  std::lock_guard<std::mutex> lock(g_servingMutex);
  CSlowestAnswer<uint64_t> pick(NowMs(), WindowMs());
  for (const auto& kv : g_answers) {
    if (kv.second.pushedOut) return true;  // room is being made already
    pick.Offer(kv.first, kv.second.pace);
  }
  if (!pick.Found()) return false;
  Answer& a = g_answers[pick.Slowest()];
  a.pushedOut = true;
  shutdown(a.sock, SHUT_RDWR);  // its worker's next send fails and it ends
  QV_LOG(kModClient, kLogWarning, "http answer ended: the slowest, room for %s.",
         Plat_Ipv4Text(newcomer).c_str());
  return true;
}

enum class StartResult { kStarted, kAddressBusy, kServerBusy };

StartResult StartServing(HttpConn* conn) {
  // Once handed over, the connection is the worker's, which may have freed it already.
  const in_addr_t share = conn->share;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(g_servingMutex);
    const AddressRoom room = g_serving.Take(share);
    if (room == AddressRoom::kAllFull) return StartResult::kServerBusy;
    if (room == AddressRoom::kAddressFull) return StartResult::kAddressBusy;
    id = ++g_nextAnswer;
    Answer& a = g_answers[id];
    a.sock = conn->fd;
    a.pace.Start(NowMs());
  }
  conn->answer = id;
  if (ThreadPool_TryAddTask(g_pThreadPool, accept_request, conn) != 0) {
    std::lock_guard<std::mutex> lock(g_servingMutex);
    g_answers.erase(id);
    g_serving.Release(share);
    conn->answer = 0;
    return StartResult::kServerBusy;
  }
  return StartResult::kStarted;
}

// The worker is done with its socket: no push-out may touch it from here on.
void ForgetAnswer(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_servingMutex);
  g_answers.erase(id);
}

void EndServing(in_addr_t share) {
  {
    std::lock_guard<std::mutex> lock(g_servingMutex);
    g_serving.Release(share);
  }
  if (g_httpWaitingForPlace.load()) Wake();
}

bool ServingFull() {
  std::lock_guard<std::mutex> lock(g_servingMutex);
  return g_serving.AllFull();
}

void CloseConn(HttpConn* conn) {
  if (conn->fd >= 0) close(conn->fd);
  delete conn;
}

// The checked, opened file a request names, or why there is none.
enum class OpenResult { kFile, kFolder, kRefused };

// `opened` gets the canonical name of the file opened: the name the file really has. Opened
// beneath its share with no link on the way (the check and the open are one step, so nothing
// outside the shares is ever opened), never blocking on a FIFO.
OpenResult OpenSharedFile(const std::string& path, int& fd, struct stat& st,
                          std::string* opened = nullptr) {
  fd = -1;
  if (path.empty()) return OpenResult::kRefused;
  std::string name;
  const int got = OpenSharedPath(path, O_RDONLY | O_NONBLOCK, &name);
  if (got < 0) return OpenResult::kRefused;
  if (fstat(got, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    close(got);
    return OpenResult::kRefused;
  }
  if (S_ISDIR(st.st_mode)) {
    close(got);
    return OpenResult::kFolder;
  }
  fd = got;
  if (opened) *opened = name;
  return OpenResult::kFile;
}

}  // namespace

void Http_LoadSettings() {
  long port = 0;
  if (Service_TestSetting("http_port", port) && port <= 65535)
    g_httpPort.store(static_cast<uint16_t>(port));
}

void Http_SetPort(uint16_t port) { g_httpPort.store(port); }
void Http_SetReadTimeout(int seconds) { g_httpReadTimeout.store(seconds > 0 ? seconds : 1); }
void Http_SetStallWindow(int seconds) { g_httpStallSeconds.store(seconds > 0 ? seconds : 1); }
int Http_Serving() {
  std::lock_guard<std::mutex> lock(g_servingMutex);
  return static_cast<int>(g_serving.Total());
}
uint16_t Http_BoundPort() { return g_httpBoundPort.load(); }
void Http_Stop() {
  g_httpStop.store(true);
  Wake();
}

bool HttpHeadComplete(const char* data, size_t size) {
  // Line ends are CR LF, LF or a lone CR, as HttpReadLine takes them; lines of any length.
  size_t lineStart = 0;
  bool first = true;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    // A request line longer than the line buffer can only be refused (414 or 501): at once.
    if (first && i >= kHttpLineSize - 1) return true;
    if (c != '\r' && c != '\n') continue;
    size_t end = i + 1;
    if (c == '\r') {
      if (end == size) return false;  // its LF may follow
      if (data[end] == '\n') ++end;
    }
    if (first) {
      first = false;
      // A method we do not serve needs only the first line.
      if (ParseHttpRequest(data, end).action == HttpAction::kNotImplemented) return true;
    } else if (i == lineStart) {
      return true;
    }
    i = end - 1;
    lineStart = end;
  }
  return false;
}

int HttpReadLine(HttpCursor& in, char* buffer) {
  size_t i = 0;
  while (i < kHttpLineSize - 1) {
    if (in.pos >= in.size) break;
    char c = in.data[in.pos++];
    if (c == '\r') {
      if (in.pos < in.size && in.data[in.pos] == '\n') ++in.pos;
      c = '\n';
    }
    buffer[i++] = c;
    if (c == '\n') break;
  }
  buffer[i] = '\0';
  return static_cast<int>(i);
}

std::string HttpUrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

HttpRequest ParseHttpRequest(const char* head, size_t size) {
  HttpRequest req;
  HttpCursor in{head, head ? size : 0, 0};
  char line[kHttpLineSize];
  const size_t n = static_cast<size_t>(HttpReadLine(in, line));
  size_t i = 0;
  while (i < n && !IsSpace(line[i]) && req.method.size() < kHttpTokenMax) req.method += line[i++];
  if (!EqualsNoCase(req.method, "GET") && !EqualsNoCase(req.method, "POST")) {
    req.action = HttpAction::kNotImplemented;
    return req;
  }
  req.action = EqualsNoCase(req.method, "POST") ? HttpAction::kDoNotServe : HttpAction::kServe;
  while (i < n && IsSpace(line[i])) ++i;
  while (i < n && !IsSpace(line[i]) && req.url.size() < kHttpTokenMax) req.url += line[i++];
  // More URL than fits, or a request line cut by the line buffer while still in the URL: a cut
  // URL could name another, shorter-named file.
  const bool lineCut = n == kHttpLineSize - 1 && line[n - 1] != '\n';
  if ((i < n && !IsSpace(line[i])) || (i == n && lineCut)) {
    req.action = HttpAction::kUriTooLong;
    req.url.clear();
    return req;
  }
  if (req.action == HttpAction::kServe) {
    const size_t q = req.url.find('?');
    if (q != std::string::npos) {
      req.action = HttpAction::kDoNotServe;
      req.url.resize(q);
    }
  }
  return req;
}

std::string HttpMapPath(const std::string& url) {
  const std::string local = WireToLocal(HttpUrlDecode(url));
  if (local.empty() || local[0] != '/') return std::string();
  std::string path = local;
  const std::string rest = local.substr(1);
  if (rest.compare(0, 8, "$DEFAULT") == 0) path = ExpandDefaultPath(rest);
  if (path.empty() || path[0] != '/') return std::string();
  if (path.back() == '/') path += "index.html";
  if (path.size() > kHttpPathMax || path.find('\0') != std::string::npos) return std::string();
  // Every component must be a plain name: "..", ".", and empty pieces ("//") are refused
  // rather than resolved, so no spelling reaches outside what it seems to name.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string piece = path.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") return std::string();
    start = end + 1;
  }
  return path;
}

bool HttpIsExecutableName(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe" || ext == ".cmd" || ext == ".bat" || ext == ".com";
}

void HttpSendForbidden(int sock) {
  static const char* const kLines[] = {
      "HTTP/1.1 403 FORBIDDEN\r\n",
      kServerLine,
      "Content-Type: text/html\r\n",
      "\r\n",
      "<HTML><TITLE>Forbidden</TITLE>\r\n",
      "<BODY><P>Log in from the phone first.\r\n",
      "</BODY></HTML>\r\n",
  };
  SendLines(sock, kLines, sizeof kLines / sizeof kLines[0]);
}

bool HttpPeerAdmitted(int sock) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      peer.sin_family != AF_INET)
    return false;
  return HttpAddressAdmitted(peer.sin_addr.s_addr);
}

bool HttpAddressAdmitted(uint32_t addr) {
  return IsOwnSubnetAddress(addr) || PeerLogin_AddressAccepted(addr);
}

void HttpSendNotFound(int sock) {
  static const char* const kLines[] = {
      "HTTP/1.1 404 NOT FOUND\r\n",
      kServerLine,
      "Content-Type: text/html\r\n",
      "\r\n",
      "<HTML><TITLE>Not Found</TITLE>\r\n",
      "<BODY><P>The server could not fulfill\r\n",
      "your request because the resource specified\r\n",
      "is unavailable or nonexistent.\r\n",
      "</BODY></HTML>\r\n",
  };
  SendLines(sock, kLines, sizeof kLines / sizeof kLines[0]);
}

void HttpSendNotImplemented(int sock) {
  static const char* const kLines[] = {
      "HTTP/1.1 501 Method Not Implemented\r\n",
      kServerLine,
      "Content-Type: text/html\r\n",
      "\r\n",
      "<HTML><HEAD><TITLE>Method Not Implemented\r\n",
      "</TITLE></HEAD>\r\n",
      "<BODY><P>HTTP request method not supported.\r\n",
      "</BODY></HTML>\r\n",
  };
  SendLines(sock, kLines, sizeof kLines / sizeof kLines[0]);
}

void HttpSendUriTooLong(int sock) {
  static const char* const kLines[] = {
      "HTTP/1.1 414 URI Too Long\r\n",
      kServerLine,
      "Content-Type: text/html\r\n",
      "\r\n",
      "<HTML><TITLE>URI Too Long</TITLE>\r\n",
      "<BODY><P>The request URL is longer than the server accepts.\r\n",
      "</BODY></HTML>\r\n",
  };
  SendLines(sock, kLines, sizeof kLines / sizeof kLines[0]);
}

void HttpSendFileHeaders(int sock, long long length) {
  char lengthLine[64];
  std::snprintf(lengthLine, sizeof lengthLine, "Content-Length:  %lld\r\n", length);
  const char* const lines[] = {"HTTP/1.1 200 OK\r\n", kServerLine, lengthLine,
                               "Content-Type: application/octet-stream\r\n", "\r\n"};
  // The head waits for the body's first bytes: a small file goes out in one packet with it.
  SendLines(sock, lines, sizeof lines / sizeof lines[0], length > 0 ? MSG_MORE : 0);
}

bool HttpSendFileBody(int fd, int sock, long long length) {
  off_t offset = 0;
  CProgress progress;
  while (offset < length) {
    const size_t want = static_cast<size_t>(std::min<long long>(length - offset, kSendFileChunk));
    const ssize_t n = sendfile(sock, fd, &offset, want);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // The peer left, or the file shrank under us.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const uint64_t unacked = UnackedBytes(sock);
    const off_t taken = offset - static_cast<off_t>(std::min<uint64_t>(unacked, static_cast<uint64_t>(offset)));
    NoteProgress(taken);
    if (Stopping() || !WaitWritable(sock) || !progress.Enough(taken)) return false;
  }
  return true;
}

void HttpServeFile(const std::string& path, int sock) {
  int fd = -1;
  struct stat st;
  if (OpenSharedFile(path, fd, st) != OpenResult::kFile) {
    HttpSendNotFound(sock);
    return;
  }
  HttpSendFileHeaders(sock, static_cast<long long>(st.st_size));
  HttpSendFileBody(fd, sock, static_cast<long long>(st.st_size));
  close(fd);
}

int startup(uint16_t port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    QV_LOG(kModClient, kLogInfo, "httpServer binding on port %d error......", port);
    return -1;
  }
  const int one = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(sock, kBacklog) != 0) {
    QV_LOG(kModClient, kLogInfo, "httpServer binding on port %d error......", port);
    close(sock);
    return -1;
  }
  return sock;
}

int accept_request(void* arg) {
  std::unique_ptr<HttpConn> conn(static_cast<HttpConn*>(arg));
  const int sock = conn->fd;
  t_answer = conn->answer;
  if (!conn->rest.empty()) {
    // Begun by the accepting thread, which could not send it all at once.
    SendAll(sock, conn->rest.data(), conn->rest.size());
    t_answer = 0;
    ForgetAnswer(conn->answer);
    CloseConnection(sock);
    EndServing(conn->share);
    return 0;
  }

  const HttpRequest req = ParseHttpRequest(conn->head.data(), conn->head.size());
  // The address the accept gave: no second question to the kernel.
  if (!HttpAddressAdmitted(conn->addr)) {
    QV_LOG_REFUSAL("http", kModClient, kLogWarning, "http request refused: no accepted device login.");
    HttpSendForbidden(sock);
  } else if (req.action == HttpAction::kNotImplemented) {
    HttpSendNotImplemented(sock);
  } else if (req.action == HttpAction::kUriTooLong) {
    HttpSendUriTooLong(sock);
  } else {
    const std::string path = HttpMapPath(req.url);
    QV_LOG(kModClient, kLogInfo, "http request GET %s", path.c_str());
    int fd = -1;
    struct stat st;
    std::string opened;
    const OpenResult found = OpenSharedFile(path, fd, st, &opened);
    if (found == OpenResult::kRefused) {
      HttpSendNotFound(sock);
    } else if (found == OpenResult::kFile) {
      // A folder, an executable, a POST or a query string: found, but not sent. The file is
      // judged by its own name, so a link "alias.txt" to "x.exe" is not sent either.
      if (req.action == HttpAction::kServe && !HttpIsExecutableName(opened)) {
        HttpSendFileHeaders(sock, static_cast<long long>(st.st_size));
        HttpSendFileBody(fd, sock, static_cast<long long>(st.st_size));
      }
      close(fd);
    }
  }
  t_answer = 0;
  ForgetAnswer(conn->answer);
  CloseConnection(sock);
  EndServing(conn->share);
  return 0;
}

namespace {

// The listening socket on `port` (0: any free one), non-blocking, its port published; -1 when
// it cannot be had (logged).
int OpenListener(uint16_t port) {
  const int listener = startup(port);
  if (listener < 0) return -1;
  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  g_httpBoundPort.store(ntohs(bound.sin_port));
  QV_LOG(kModClient, kLogInfo, "httpServer running on port %d", ntohs(bound.sin_port));
  return listener;
}

// A file this small whose pages are all in memory is answered by the accepting thread itself:
// handing it to a worker would cost more than the answer.
constexpr off_t kAnswerNowMax = 16 * 1024;

// On the accepting thread: answers a request for a small file when nothing on the way can wait
// (every name lookup and page in the kernel's caches) and the answer goes out in one send to
// the fresh socket. False, with nothing sent, when a worker must answer (refusals, folders,
// large or uncached files); true when it was answered, or begun: then conn->rest holds what a
// worker still has to send.
bool AnswerNow(HttpConn* conn) {
  const HttpRequest req = ParseHttpRequest(conn->head.data(), conn->head.size());
  if (req.action != HttpAction::kServe || !HttpAddressAdmitted(conn->addr)) return false;
  const std::string path = HttpMapPath(req.url);
  if (path.empty()) return false;
  std::string opened;
  const int fd = OpenSharedPathCached(path, O_RDONLY | O_NONBLOCK, &opened);
  if (fd < 0) return false;
  struct stat st {};
  char body[kAnswerNowMax];
  ssize_t got = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kAnswerNowMax &&
      !HttpIsExecutableName(opened)) {
    iovec iov{body, static_cast<size_t>(st.st_size)};
    // Only what the page cache holds: a page on the disk sends the request to a worker.
    do {
      got = st.st_size == 0 ? 0 : preadv2(fd, &iov, 1, 0, RWF_NOWAIT);
    } while (got < 0 && errno == EINTR);
  }
  close(fd);
  if (got != st.st_size) return false;
  QV_LOG(kModClient, kLogInfo, "http request GET %s", path.c_str());
  char head[256];
  const int headLen = std::snprintf(head, sizeof head,
                                    "HTTP/1.1 200 OK\r\n%sContent-Length:  %lld\r\n"
                                    "Content-Type: application/octet-stream\r\n\r\n",
                                    kServerLine, static_cast<long long>(st.st_size));
  if (headLen <= 0 || static_cast<size_t>(headLen) >= sizeof head) return false;
  iovec parts[2] = {{head, static_cast<size_t>(headLen)}, {body, static_cast<size_t>(got)}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  const size_t total = static_cast<size_t>(headLen) + static_cast<size_t>(got);
  ssize_t sent;
  // Held back until the shutdown below, which sends it with the FIN: one segment fewer per
  // request, and the client is woken once for the answer and its end.
  do {
    sent = sendmsg(conn->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = static_cast<ssize_t>(total);
  if (sent >= 0 && static_cast<size_t>(sent) == total) {
    CloseConnection(conn->fd);
    conn->fd = -1;
    return true;
  }
  // What the socket did not take goes to a worker.
  const size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
  conn->rest.clear();
  if (done < static_cast<size_t>(headLen)) conn->rest.append(head + done, static_cast<size_t>(headLen) - done);
  const size_t bodyDone = done > static_cast<size_t>(headLen) ? done - static_cast<size_t>(headLen) : 0;
  conn->rest.append(body + bodyDone, static_cast<size_t>(got) - bodyDone);
  return true;
}

// The next connection's place in the order of the accepts.
uint64_t NextOrder() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

// Each address's share of the connections whose heads are read or wait for a worker: taken by
// the thread that accepts one, given back by the one that ends it.
class CWaitingRoom {
 public:
  AddressRoom Take(in_addr_t share) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limits.Take(share);
  }
  // Takes room only when `kept` more would still find theirs, in all and at this address:
  // a newcomer that came later never takes the place of one still on its way.
  bool TakeLeaving(in_addr_t share, size_t kept) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_limits.Total() + kept + 1 > kMaxWaiting ||
        m_limits.Of(share) + kept + 1 > kMaxWaitingPerAddress)
      return false;
    return m_limits.Take(share) == AddressRoom::kTaken;
  }
  void Release(in_addr_t share) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits.Release(share);
  }
  bool AddressFull(in_addr_t share) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limits.AddressFull(share);
  }

 private:
  std::mutex m_mutex;
  CAddressLimits<in_addr_t> m_limits{kMaxWaitingPerAddress, kMaxWaiting};  // under m_mutex
};

// Appends what the peer sent, up to the head's cap; true when the peer ended or failed.
bool Receive(HttpConn* c) {
  char buf[2048];
  for (;;) {
    const size_t room = kHeadMax - c->head.size();
    if (room == 0) return false;
    const size_t want = std::min(room, sizeof buf);
    const ssize_t got = recv(c->fd, buf, want, 0);
    if (got > 0) {
      c->head.append(buf, static_cast<size_t>(got));
      // Less than asked for and a whole head: nothing more to wait for, no call that
      // would only say so.
      if (static_cast<size_t>(got) < want && HttpHeadComplete(c->head.data(), c->head.size()))
        return false;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Whether a head read so far goes on to be answered (complete, at its cap, or ended by a peer
// that sent something).
bool HeadReady(const HttpConn* c, bool ended) {
  return HttpHeadComplete(c->head.data(), c->head.size()) || c->head.size() >= kHeadMax ||
         (ended && !c->head.empty());
}

// Threads that accept connections and answer what AnswerNow settles on the spot, each on its
// own core: a connection is taken by whichever thread the kernel wakes for it, and its answer
// leaves from that same thread, with no hand-off and nothing shared on the way but the count
// of rooms taken.
// Nothing there waits (cached lookups and pages, one non-blocking send), so a slow peer cannot
// hold one. Everything else (a head still arriving, a server or an address without room, an
// answer for a worker) goes to the collecting thread, which admits newcomers in the order they
// came and keeps the slow heads, the workers' places and the push-outs.
class CAcceptors {
 public:
  enum class Kind {
    kNew,   // to be admitted by the collector, in its order
    kReady  // admitted, complete, tried here: for a worker
  };
  struct Handed {
    HttpConn* conn;
    Kind kind;
  };

  CAcceptors(int listener, int wakeFd, CWaitingRoom& room)
      : m_listener(listener), m_wakeFd(wakeFd), m_room(room) {
    m_stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_stopFd < 0) return;  // no acceptors: the collector accepts
    // About half the cores: the clients' side of the connections and the kernel's need the
    // rest (measured: more threads only wait for a core).
    const unsigned wanted =
        std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency() / 2));
    for (unsigned i = 0; i < wanted; ++i) {
      // Each waits on its own epoll set: the kernel wakes one of those waiting on the listener
      // per connection (a shared poll would wake them all), and every one for the stop.
      const int ep = epoll_create1(EPOLL_CLOEXEC);
      epoll_event onListener{};
      onListener.events = EPOLLIN | EPOLLEXCLUSIVE;
      onListener.data.fd = m_listener;
      epoll_event onStop{};
      onStop.events = EPOLLIN;
      onStop.data.fd = m_stopFd;
      if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, m_listener, &onListener) != 0 ||
          epoll_ctl(ep, EPOLL_CTL_ADD, m_stopFd, &onStop) != 0) {
        if (ep >= 0) close(ep);
        break;
      }
      try {
        m_threads.emplace_back([this, ep, i] { Loop(ep, m_placing[i]); });
      } catch (const std::system_error&) {
        close(ep);
        break;  // fewer threads; with none, the collector accepts
      }
    }
  }
  ~CAcceptors() {
    if (m_stopFd >= 0) {
      const uint64_t one = 1;
      (void)!write(m_stopFd, &one, sizeof one);
    }
    for (std::thread& t : m_threads) t.join();
    if (m_stopFd >= 0) close(m_stopFd);
    for (const Handed& h : m_handed) CloseConn(h.conn);
  }
  CAcceptors(const CAcceptors&) = delete;
  CAcceptors& operator=(const CAcceptors&) = delete;

  bool Running() const { return !m_threads.empty(); }

  // What was handed over since the last call.
  void Take(std::vector<Handed>& out) {
    out.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    out.swap(m_handed);
    m_woke = false;
  }

  // The collector admitted (or refused) a newcomer handed over.
  void Admitted() { --m_unadmitted; }

  // The place in the order of the earliest connection an acceptor has taken but not yet
  // answered or handed over; none: UINT64_MAX. A newcomer that came after it waits for it.
  // How many connections other acceptors have taken before `order` and not yet settled.
  size_t PlacingBefore(uint64_t order) const {
    size_t n = 0;
    for (const std::atomic<uint64_t>& p : m_placing) {
      const uint64_t other = p.load();
      if (other != 0 && other < order) ++n;
    }
    return n;
  }

  uint64_t EarliestPlacing() const {
    uint64_t earliest = UINT64_MAX;
    for (const std::atomic<uint64_t>& p : m_placing) {
      const uint64_t order = p.load();
      if (order != 0) earliest = std::min(earliest, order);
    }
    return earliest;
  }

 private:
  static constexpr unsigned kMaxThreads = 16;

  void Loop(int ep, std::atomic<uint64_t>& placing) {
    HttpConn mine;  // the connection being answered here, its memory kept for the next
    for (;;) {
      epoll_event events[2];
      const int n = epoll_wait(ep, events, 2, -1);
      if (n < 0 && errno != EINTR) break;
      bool stop = false;
      for (int i = 0; i < n; ++i) stop = stop || events[i].data.fd == m_stopFd;
      if (stop) break;
      sockaddr_in peer{};
      socklen_t peerLen = sizeof peer;
      int sock = -1;
      {
        // The order of arrival is the listener's: a connection takes its place and publishes
        // it in the same step as it leaves the listener, so one accepted later by another
        // thread can never be placed before it (nor be admitted while it is unseen).
        std::lock_guard<std::mutex> lock(m_acceptMutex);
        sock = accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (sock >= 0) {
          mine.order = NextOrder();
          placing.store(mine.order);
        }
      }
      if (sock < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          // Out of descriptors or memory: wait a little before trying again.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;  // another thread took it
      }
      // Its place, published above, stays until it is settled here or handed over.
      Accepted(mine, sock, peer, placing);
      placing.store(0);
      if (mine.head.capacity() > 1024) mine.head.shrink_to_fit();
    }
    close(ep);
  }

  // `placing` is cleared once the connection holds its room here or is handed over.
  void Accepted(HttpConn& c, int sock, const sockaddr_in& peer, std::atomic<uint64_t>& placing) {
    c.fd = sock;
    c.addr = peer.sin_addr.s_addr;
    // Only a peer on this PC asks the socket table who it is.
    c.share = ShareAddressOf(peer, sock);
    c.answer = 0;
    c.head.clear();
    c.rest.clear();
    c.complete = false;
    c.triedNow = false;
    c.accepted = Clock::now();
    c.deadline = c.accepted + std::chrono::seconds(g_httpReadTimeout.load());
    // A client sends its head right after its connect: often it is here already.
    const bool ended = Receive(&c);
    if (!HeadReady(&c, ended)) {
      if (ended) {
        close(sock);  // gone without a word: it never took room
      } else {
        Hand(c, Kind::kNew);  // its head is read on by the collector
      }
      return;
    }
    // A whole head and room for it, with room left for the newcomers before it that wait to
    // be admitted: answered here. Otherwise the collector decides in the order of arrival
    // who stays.
    // Those before it: handed over and not yet admitted, or still being placed by another
    // acceptor (accepted before this one, so published before this one's accept).
    const size_t before = static_cast<size_t>(std::max(0, m_unadmitted.load())) + PlacingBefore(c.order);
    if (!m_room.TakeLeaving(c.share, before)) {
      Hand(c, Kind::kNew);
      return;
    }
    placing.store(0);
    c.triedNow = true;
    if (AnswerNow(&c) && c.rest.empty()) {
      m_room.Release(c.share);
      return;
    }
    Hand(c, Kind::kReady);
  }

  // Gives the connection to the collector (the acceptor's own keeps only its memory).
  void Hand(HttpConn& c, Kind kind) {
    auto* conn = new (std::nothrow) HttpConn;
    if (!conn) {
      close(c.fd);
      if (kind == Kind::kReady) m_room.Release(c.share);
      return;
    }
    if (kind == Kind::kNew) ++m_unadmitted;
    *conn = std::move(c);
    c = HttpConn();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handed.push_back(Handed{conn, kind});
    // Only the first of a batch wakes the collector: it takes the whole batch.
    if (!m_woke) {
      m_woke = true;
      const char byte = 1;
      (void)!write(m_wakeFd, &byte, 1);
    }
  }

  const int m_listener;
  const int m_wakeFd;
  CWaitingRoom& m_room;
  int m_stopFd = -1;  // an eventfd every acceptor waits on
  std::atomic<uint64_t> m_placing[kMaxThreads] = {};  // per acceptor: see EarliestPlacing
  std::atomic<int> m_unadmitted{0};  // newcomers handed over and not yet admitted
  std::mutex m_acceptMutex;  // a non-blocking accept and the place it gives, nothing more
  std::mutex m_mutex;
  std::vector<Handed> m_handed;  // under m_mutex
  bool m_woke = false;           // under m_mutex: the collector was woken for m_handed
  std::vector<std::thread> m_threads;
};

// The collecting side of the server, on its one thread: newcomers admitted in the order they
// came, connections whose heads still arrive, complete heads waiting for a worker. It accepts
// too when no acceptor thread could start.
class CHeadCollector {
 public:
  CHeadCollector(int listener, int wakeRead, CAcceptors& acceptors, CWaitingRoom& room)
      : m_listener(listener), m_wakeRead(wakeRead), m_acceptors(acceptors), m_room(room) {}
  ~CHeadCollector() {
    for (HttpConn* c : m_newcomers) CloseConn(c);
    for (HttpConn* c : m_reading) CloseConn(c);
    for (HttpConn* c : m_ready) CloseConn(c);
    for (HttpConn* c : m_spare) delete c;
  }
  CHeadCollector(const CHeadCollector&) = delete;
  CHeadCollector& operator=(const CHeadCollector&) = delete;

  // Hands complete heads to workers; whether the server (not only an address) is busy.
  bool StartAnswers() {
    bool serverBusy = DispatchReady();
    // Heads left waiting: an answer that ends from now on wakes the loop, and one that ended
    // before the flag was up is seen by the second pass.
    g_httpWaitingForPlace.store(!m_ready.empty());
    if (!m_ready.empty()) serverBusy = DispatchReady();
    return serverBusy;
  }

  // Until something arrives, a head's deadline, or a tick; false when polling fails.
  bool Wait(bool serverBusy) {
    m_fds.clear();
    m_fds.push_back({m_wakeRead, POLLIN, 0});
    // The acceptors take every connection; without them, this thread does.
    m_fds.push_back({m_acceptors.Running() ? -1 : m_listener, POLLIN, 0});
    for (HttpConn* c : m_reading) m_fds.push_back({c->fd, POLLIN, 0});
    const auto now = Clock::now();
    // A worker ending wakes the loop; only a full pool needs the short retry, and newcomers
    // waiting for an earlier connection an acceptor still holds a shorter one.
    int timeout = serverBusy && !ServingFull() ? kRetryMs : kLoopTickMs;
    if (!m_newcomers.empty()) timeout = 1;
    for (HttpConn* c : m_reading) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - now);
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(timeout, left.count() + 1)));
    }
    const int n = poll(m_fds.data(), m_fds.size(), timeout);
    if (n < 0 && errno != EINTR) return false;
    if (m_fds[0].revents & POLLIN) {
      char drain[64];
      while (read(m_wakeRead, drain, sizeof drain) > 0) {
      }
    }
    return true;
  }

  // Reads what arrived; complete heads move on, ended or expired ones close.
  void ReadHeads() {
    const auto now = Clock::now();
    std::vector<HttpConn*> still;
    for (size_t i = 0; i < m_reading.size(); ++i) {
      HttpConn* c = m_reading[i];
      const bool ended =
          i + 2 < m_fds.size() && (m_fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) && Receive(c);
      if (HeadReady(c, ended)) {
        m_ready.push_back(c);
      } else if (ended || now >= c->deadline) {
        Drop(c);
      } else {
        still.push_back(c);
      }
    }
    m_reading.swap(still);
  }

  // Takes what the acceptors handed over: answers for a worker go first among the heads that
  // wait; newcomers are admitted in the order they came, each once every connection that came
  // before it is settled (an acceptor holds one only for the moment of its accept).
  void TakeHanded() {
    // Read before the batch is taken: a connection an acceptor no longer holds was handed
    // over before, and is in the batch.
    const uint64_t earliest = m_acceptors.EarliestPlacing();
    m_acceptors.Take(m_handed);
    for (auto h = m_handed.rbegin(); h != m_handed.rend(); ++h)
      if (h->kind == CAcceptors::Kind::kReady) m_ready.push_front(h->conn);
    for (const CAcceptors::Handed& h : m_handed) {
      if (h.kind != CAcceptors::Kind::kNew) continue;
      const auto at = std::upper_bound(
          m_newcomers.begin(), m_newcomers.end(), h.conn,
          [](const HttpConn* a, const HttpConn* b) { return a->order < b->order; });
      m_newcomers.insert(at, h.conn);
    }
    const auto now = Clock::now();
    size_t admitted = 0;
    for (HttpConn* c : m_newcomers) {
      // An acceptor that is not let run is not waited for long.
      if (c->order > earliest && now - c->accepted < std::chrono::milliseconds(kOrderWaitMs)) break;
      Admit(c);
      m_acceptors.Admitted();
      ++admitted;
    }
    m_newcomers.erase(m_newcomers.begin(), m_newcomers.begin() + static_cast<long>(admitted));
  }

  // Takes the connections waiting at the listener (only when no acceptor runs).
  void AcceptNew() {
    if (m_acceptors.Running() || !(m_fds[1].revents & POLLIN)) return;
    for (;;) {
      sockaddr_in peer{};
      socklen_t peerLen = sizeof peer;
      const int sock = accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (sock < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
          return;
        // Out of descriptors or memory: wait a little before trying again.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      HttpConn* conn = NewConn();
      if (!conn) {
        close(sock);
        continue;
      }
      conn->fd = sock;
      conn->addr = peer.sin_addr.s_addr;
      // Only a peer on this PC asks the socket table who it is.
      conn->share = ShareAddressOf(peer, sock);
      conn->order = NextOrder();
      conn->accepted = Clock::now();
      conn->deadline = conn->accepted + std::chrono::seconds(g_httpReadTimeout.load());
      Admit(conn);
    }
  }

 private:
  static constexpr int kOrderWaitMs = 500;

  // A newcomer within each address's share and the room in all: an address past its share
  // loses its latest; when every place is taken, the oldest unfinished head makes room, so
  // that a crowd that never finishes its heads cannot keep a newcomer out.
  void Admit(HttpConn* conn) {
    AddressRoom room = m_room.Take(conn->share);
    if (room == AddressRoom::kAllFull && !m_room.AddressFull(conn->share) && !m_reading.empty()) {
      const auto oldest = std::min_element(
          m_reading.begin(), m_reading.end(),
          [](const HttpConn* a, const HttpConn* b) { return a->order < b->order; });
      HttpConn* dropped = *oldest;
      m_reading.erase(oldest);
      Drop(dropped);
      room = m_room.Take(conn->share);
    }
    if (room != AddressRoom::kTaken) {
      close(conn->fd);  // this address has its share, or no room could be made
      conn->fd = -1;
      Recycle(conn);
      return;
    }
    const bool ended = Receive(conn);
    if (HeadReady(conn, ended)) {
      m_ready.push_back(conn);
    } else if (ended) {
      Drop(conn);
    } else {
      m_reading.push_back(conn);
    }
  }

  // Heads in order, but one address past its share of answers lets the others go first. A
  // head that finds every place taken has the slowest answer make room for it.
  bool DispatchReady() {
    for (auto it = m_ready.begin(); it != m_ready.end();) {
      HttpConn* c = *it;
      const in_addr_t share = c->share;
      if (!c->triedNow) {
        c->triedNow = true;
        if (AnswerNow(c) && c->rest.empty()) {
          m_room.Release(share);
          Recycle(c);
          it = m_ready.erase(it);
          continue;
        }
      }
      const StartResult r = StartServing(c);
      if (r == StartResult::kServerBusy) {
        PushOutSlowest(c->addr);
        return true;
      }
      if (r == StartResult::kStarted) {
        m_room.Release(share);
        it = m_ready.erase(it);
      } else {
        ++it;
      }
    }
    return false;
  }

  void Drop(HttpConn* c) {
    m_room.Release(c->share);
    close(c->fd);
    c->fd = -1;
    Recycle(c);
  }

  // Connections this thread makes or is handed are kept for reuse: a busy server takes no
  // memory per request.
  HttpConn* NewConn() {
    if (m_spare.empty()) return new (std::nothrow) HttpConn;
    HttpConn* c = m_spare.back();
    m_spare.pop_back();
    return c;
  }
  void Recycle(HttpConn* c) {
    if (m_spare.size() >= kMaxSpare) {
      delete c;
      return;
    }
    *c = HttpConn();
    m_spare.push_back(c);
  }

  const int m_listener;
  const int m_wakeRead;
  std::vector<HttpConn*> m_newcomers;  // handed over, not yet admitted; in their order
  std::vector<HttpConn*> m_reading;    // heads still arriving
  std::deque<HttpConn*> m_ready;       // complete heads waiting for a worker
  std::vector<pollfd> m_fds;  // of the last Wait: the wake pipe, the listener, m_reading
  CAcceptors& m_acceptors;
  CWaitingRoom& m_room;  // both lists' share, with the acceptors' answers being sent
  std::vector<CAcceptors::Handed> m_handed;  // of the last TakeHanded
  static constexpr size_t kMaxSpare = kMaxWaiting;
  std::vector<HttpConn*> m_spare;  // connections' memory kept for the next ones
};

}  // namespace

int StartHttpServer(void* /*unused*/) {
  const int listener = OpenListener(g_httpPort.load());
  if (listener < 0) return 0;
  g_httpStop.store(false);
  int wake[2] = {-1, -1};
  if (!WakePipe(wake)) {
    QV_LOG(kModClient, kLogError, "httpServer cannot make its wake pipe.");
    close(listener);
    return 0;
  }
  g_httpWakeFd.store(wake[1]);
  {
    CWaitingRoom room;
    CAcceptors acceptors(listener, wake[1], room);
    CHeadCollector heads(listener, wake[0], acceptors, room);
    while (!Stopping()) {
      const bool serverBusy = heads.StartAnswers();
      if (!heads.Wait(serverBusy)) break;
      heads.TakeHanded();
      heads.ReadHeads();
      heads.AcceptNew();
    }
  }  // closes the connections still waiting, after the acceptors ended
  close(listener);
  g_httpBoundPort.store(0);
  return 0;
}
