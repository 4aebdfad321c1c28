#include "service/roads/relay_client.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "common/command_server.h"
#include "common/log.h"
#include "common/opcode_registry.h"
#include "common/os_layer.h"
#include "common/periods.h"
#include "common/proto_relay.h"
#include "common/request_pipeline.h"
#include "common/settings.h"
#include "common/sockets.h"
#include "service/core/deferred_reply.h"
#include "service/transfers/download.h"
#include "service/core/relay_lock.h"
#include "service/transfers/relay_transfer.h"
#include "service/service_globals.h"

namespace {

// The real period, unless the test setting names a shorter one in milliseconds.
int ShortenedMs(const char* key, int defaultMs) {
  long v = 0;
  if (Service_TestSetting(key, v) && v > 0 && v < defaultMs) return static_cast<int>(v);
  return defaultMs;
}

constexpr int kWatchPeriodMs = 500;  // how soon a log-out or the exit closes the connection

std::string OwnIdentity() { return std::string(g_szUUID, strnlen(g_szUUID, sizeof g_szUUID)); }

std::vector<uint8_t> RegisterFrame() {
  return BuildRelayFrame(kCmdRelayRegister, OwnIdentity(), nullptr, 0);
}

// Requests read ahead of serving them, in all; past this the connection is not read until
// some are served (the server keeps the rest, each phone's in its share).
constexpr size_t kReadAheadBytes = 4 * 1024 * 1024;

// Owned by the loop of one connection; the callbacks reach it through their argument.
struct RelayConnState {
  event_base* base = nullptr;
  bufferevent* bev = nullptr;
  event* keepAlive = nullptr;
  event* watch = nullptr;
  // Requests read but not yet served, each phone's in its order; served one per turn of the
  // loop, the phones in turn, so one phone's backlog never stands before another's request.
  event* serve = nullptr;
  std::map<std::string, std::deque<std::vector<uint8_t>>> waiting;  // by requester
  std::deque<std::string> turn;  // requesters with requests waiting, next first
  // Requesters a reply is still going out to (how many): their next request waits for it.
  std::map<std::string, int> held;
  size_t waitingBytes = 0;
  bool readHeld = false;  // the read-ahead is full
};

bool WriteLocked(bufferevent* bev, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return false;
  std::lock_guard<std::mutex> lock(RelaySendMutex());
  return bufferevent_write(bev, bytes.data(), bytes.size()) == 0;
}

// Timers first, then the connection: a timer never fires on a freed connection.
void EndConnection(RelayConnState* s) {
  if (s->keepAlive) {
    event_free(s->keepAlive);
    s->keepAlive = nullptr;
  }
  if (s->watch) {
    event_free(s->watch);
    s->watch = nullptr;
  }
  if (s->serve) {
    event_free(s->serve);
    s->serve = nullptr;
  }
  s->waiting.clear();
  s->turn.clear();
  s->held.clear();
  s->waitingBytes = 0;
  if (s->bev) {
    // Replies still being worked out for relayed requests find the connection gone.
    DeferredReply_OnConnectionClosed(s->bev);
    std::lock_guard<std::mutex> lock(RelaySendMutex());
    bufferevent_free(s->bev);
    s->bev = nullptr;
  }
  event_base_loopexit(s->base, nullptr);
}

// A handler's reply goes back to its phone inside a relay data frame addressed to it.
class CRelayReplies : public IReplyChannel {
 public:
  CRelayReplies(RelayConnState* s, const std::string& requester)
      : m_state(s), m_requester(requester) {}
  void Send(const char* bytes, size_t len) override {
    const std::vector<uint8_t> out = BuildAddressedFrame(
        kCmdRelayData, OwnIdentity(), m_requester, reinterpret_cast<const uint8_t*>(bytes), len);
    if (out.empty()) {
      QV_LOG(kModCommLib, kLogError, "relay reply of %d bytes does not fit a frame; dropped.",
             static_cast<int>(len));
      return;
    }
    if (m_state->bev == nullptr || !WriteLocked(m_state->bev, out))
      QV_LOG(kModCommLib, kLogError, "Write return message error.");
  }

 private:
  RelayConnState* m_state;
  const std::string& m_requester;
};

void Serve(RelayConnState* s, const uint8_t* frame, size_t len) {
  RelayData data;
  if (wire::GetU16(frame + 4) != kCmdRelayData) return;  // nothing else is ours
  QV_LOG(kModCommLib, kLogDebug, "read info lens %d", static_cast<int>(len));
  if (!ParseRelayData(frame, len, data)) {
    QV_LOG(kModCommLib, kLogWarning, "relay frame of %zu bytes dropped: inner message does not fit.",
           len);
    return;
  }
  const uint16_t op = data.inner.opcode;
  if (op != kCmdRelayRegister && op != kCmdRelayData && !OS_IsRegistered(op)) {
    QV_LOG(kModCommLib, kLogDebug, "opcode error. %d", static_cast<int>(op));
    return;
  }
  PeerRequest request;
  request.trust.road = Road::kRelay;
  request.trust.peer = "relay";
  request.trust.requester = data.header.identity;
  request.header = data.inner;
  request.body = reinterpret_cast<const char*>(data.body.data());
  request.bodyLen = data.body.size();
  request.conn = s->bev;
  request.direct = 0;
  CRelayReplies replies(s, data.header.identity);
  Request_Run(request, replies);
}

void ServeSoon(RelayConnState* s) {
  if (!s->serve || s->turn.empty() || evtimer_pending(s->serve, nullptr)) return;
  // A timer of no delay, not an activation: the loop looks at the socket before it fires.
  const timeval now{0, 0};
  evtimer_add(s->serve, &now);
}

// The connection this thread's loop serves (the relay runs one at a time on its task).
thread_local RelayConnState* t_relay = nullptr;

// A requester takes turns while it has requests waiting and no reply still going out.
void TakeTurnIfReady(RelayConnState* s, const std::string& requester) {
  if (s->held.count(requester) != 0) return;
  auto q = s->waiting.find(requester);
  if (q != s->waiting.end() && !q->second.empty()) s->turn.push_back(requester);
}

bool HoldRequester(bufferevent* conn, const std::string& requester, bool hold) {
  RelayConnState* s = t_relay;
  if (!s || s->bev != conn) return false;
  if (hold) {
    ++s->held[requester];
    return true;
  }
  auto h = s->held.find(requester);
  if (h == s->held.end()) return false;
  if (--h->second > 0) return true;
  s->held.erase(h);
  TakeTurnIfReady(s, requester);
  ServeSoon(s);
  return true;
}

// A request is queued behind its own phone's earlier ones.
void Queue(RelayConnState* s, std::vector<uint8_t> frame) {
  std::string requester = DecodeRelayHeader(frame.data()).identity;
  auto& q = s->waiting[requester];
  if (q.empty() && s->held.count(requester) == 0) s->turn.push_back(requester);
  s->waitingBytes += frame.size();
  q.push_back(std::move(frame));
}

// Takes the whole frames of the input into the phones' queues, while the read-ahead has room.
void TakeInput(RelayConnState* s) {
  evbuffer* in = bufferevent_get_input(s->bev);
  while (s->bev) {
    if (s->waitingBytes >= kReadAheadBytes) {
      // The rest stays in the socket until the read-ahead has room again.
      s->readHeld = true;
      bufferevent_disable(s->bev, EV_READ);
      return;
    }
    const size_t have = evbuffer_get_length(in);
    uint8_t lenField[2];
    if (have < sizeof lenField) return;
    evbuffer_copyout(in, lenField, sizeof lenField);
    size_t chunk = 0;
    switch (ClassifyRelayInput(lenField, have, chunk)) {
      case RelayChunk::kNeedMore:
        return;  // the rest of the frame comes with a later read
      case RelayChunk::kBroken:
        QV_LOG(kModCommLib, kLogError, "relay stream broken: length %u.",
               static_cast<unsigned>(wire::GetU16(lenField)));
        EndConnection(s);
        return;
      case RelayChunk::kShortReply:
        evbuffer_drain(in, chunk);
        continue;
      case RelayChunk::kFrame: {
        std::vector<uint8_t> frame(chunk);
        evbuffer_remove(in, frame.data(), chunk);
        if (wire::GetU16(frame.data() + 4) == kCmdRelayData) Queue(s, std::move(frame));
        continue;
      }
    }
  }
}

void read_client_cb(bufferevent*, void* arg) {
  RelayConnState* s = static_cast<RelayConnState*>(arg);
  TakeInput(s);
  if (s->bev) ServeSoon(s);
}

// One request, of the phone whose turn it is; then the loop reads and runs again.
void serve_cb(evutil_socket_t, short, void* arg) {
  RelayConnState* s = static_cast<RelayConnState*>(arg);
  if (s->turn.empty()) return;
  const std::string requester = std::move(s->turn.front());
  s->turn.pop_front();
  auto q = s->waiting.find(requester);
  if (q == s->waiting.end() || q->second.empty()) {
    ServeSoon(s);  // the others' turns go on
    return;
  }
  std::vector<uint8_t> frame = std::move(q->second.front());
  q->second.pop_front();
  if (q->second.empty()) s->waiting.erase(q);
  s->waitingBytes -= frame.size();
  Serve(s, frame.data(), frame.size());
  if (!s->bev) return;  // the connection ended meanwhile
  // Its next request gets a turn now, or once the reply this one left going out is written.
  TakeTurnIfReady(s, requester);
  if (s->readHeld && s->waitingBytes < kReadAheadBytes / 2) {
    s->readHeld = false;
    bufferevent_enable(s->bev, EV_READ);
    TakeInput(s);  // what waits in the input already
    if (!s->bev) return;
  }
  ServeSoon(s);
}

void write_client_cb(bufferevent*, void*) {}

void ev_client_cb(bufferevent*, short events, void* arg) {
  RelayConnState* s = static_cast<RelayConnState*>(arg);
  if (events & BEV_EVENT_CONNECTED) {
    if (WriteLocked(s->bev, RegisterFrame())) QV_LOG(kModCommLib, kLogDebug, "begain interline");
    else QV_LOG(kModCommLib, kLogError, "Write message error.");
    return;
  }
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) {
    EndConnection(s);
    QV_LOG(kModCommLib, kLogDebug, "get an interline error, exits");
  }
}

void time_cb(evutil_socket_t, short, void* arg) {
  RelayConnState* s = static_cast<RelayConnState*>(arg);
  if (s->bev && !WriteLocked(s->bev, RegisterFrame()))
    QV_LOG(kModCommLib, kLogDebug, "send interline req in timer err");
}

// A heartbeat log-on that could not reach the server is no log-out: if the server is really
// gone, the connection fails by itself; if it was a passing fault, the relay keeps serving.
bool LoggedOff() {
  const int rc = g_nLogOnRtn.load();
  return rc != 0 && rc != kErrServerExchange;
}

void watch_cb(evutil_socket_t, short, void* arg) {
  RelayConnState* s = static_cast<RelayConnState*>(arg);
  if (g_ExitFlag.load() != 0 || LoggedOff()) {
    QV_LOG(kModCommLib, kLogDebug, "interline closed: %s.",
           g_ExitFlag.load() != 0 ? "service stops" : "logged off");
    EndConnection(s);
  }
}

timeval Tv(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

}  // namespace

int OS_RunEventClient(const ServerAddress& server) {
  static const char* kFn = "OS_RunEventClient";
  (void)kFn;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QV_LOG(kModCommLib, kLogDebug, "creat interline sock error");
    return -1;
  }
  SetNoDelay(fd);  // replies go out as they are written
  event_base* base = event_base_new();
  if (!base) {
    QV_LOG(kModCommLib, kLogError, "event_base_new error.");
    evutil_closesocket(fd);
    return -1;
  }
  evdns_base* dns = evdns_base_new(base, EVDNS_BASE_INITIALIZE_NAMESERVERS);
  if (!dns) {
    QV_LOG(kModCommLib, kLogError, "evdns_base_new error.");
    evutil_closesocket(fd);
    event_base_free(base);
    return -1;
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    QV_LOG(kModCommLib, kLogDebug, "set sock keep alive error");
  evutil_make_socket_nonblocking(fd);
  RelayConnState state;
  state.base = base;
  state.bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
  if (!state.bev) {
    QV_LOG(kModCommLib, kLogError, "bufferevent_socket_new error.");
    evutil_closesocket(fd);
  } else {
    bufferevent_setcb(state.bev, read_client_cb, write_client_cb, ev_client_cb, &state);
    if (bufferevent_enable(state.bev, EV_READ | EV_WRITE) != 0) {
      QV_LOG(kModCommLib, kLogError, "bufferevent_enable error.");
    } else if (bufferevent_socket_connect_hostname(state.bev, dns, AF_INET, server.host,
                                                   server.port) != 0) {
      QV_LOG(kModCommLib, kLogError, "bufferevent_socket_connect_hostname error.");
    } else {
      state.keepAlive = event_new(base, -1, EV_PERSIST, time_cb, &state);
      state.watch = event_new(base, -1, EV_PERSIST, watch_cb, &state);
      state.serve = evtimer_new(base, serve_cb, &state);
      const timeval keep = Tv(ShortenedMs("relay_keepalive_ms", kRelayKeepAlivePeriodMs));
      const timeval watch = Tv(kWatchPeriodMs);
      if (state.keepAlive && state.watch && state.serve && event_add(state.keepAlive, &keep) == 0 &&
          event_add(state.watch, &watch) == 0) {
        QV_LOG(kModCommLib, kLogDebug, "interline loop");
        COnEventThread mark;  // this pool task is the relay connection's loop
        t_relay = &state;
        DeferredReply_SetRelayHold(&HoldRequester);
        event_base_dispatch(base);
        t_relay = nullptr;
        QV_LOG(kModCommLib, kLogDebug, "interline exits");
      }
    }
  }
  EndConnection(&state);
  evdns_base_free(dns, 0);
  event_base_free(base);
  return 0;
}

int StartRecvInterLine(void*) {
  std::string host;
  uint16_t port = 0;
  GetServerInfo(host, port);
  ServerAddress server;
  if (MakeServerAddress(host, port, server) != 0) {
    QV_LOG(kModCommLib, kLogWarning, "server host name longer than %d characters.",
           static_cast<int>(kServerHostMax));
    return 0;
  }
  RelaySendMutex();
  // Relayed download starts go to the cache road from now on.
  Download_SetRelayStarter(StartRelayDownload);
  // The relay starts as soon as a log-on succeeds (the first one may still be under way when
  // this task starts); the retry pause is only for a connection that failed while logged on.
  while (WaitUntilOrExit([] { return g_nLogOnRtn.load() == 0; }, g_ExitFlag)) {
    QV_LOG(kModCommLib, kLogDebug, "begain run interline.");
    OS_RunEventClient(server);
    QV_LOG(kModCommLib, kLogDebug, "end run interline.");
    if (LoggedOff()) continue;
    if (WaitOrExit(ShortenedMs("relay_retry_ms", kRelayRetryPeriodMs), g_ExitFlag)) break;
  }
  return 0;
}
