/*
 * Runs the site's HTTP or HTTPS server on a libevent base, serving pages, the update JSON,
 * downloads and account registration. Each connection is made in BevCb, recorded in conns and
 * admitted or killed in OnFresh against the per-address and total caps. Sweep, every 250 ms and
 * before each admission round, drops records evhttp has freed and ends stalled requests and
 * downloads that hardly move. OnRequest routes by path. A registration is counted in its address's
 * book and parsed, then posted to a single worker for the slow hash and the database; OnDone
 * answers it.
 */
#include "central/site/site_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "common/address_limits.h"
#include "common/answer_pace.h"
#include "common/log.h"
#include "common/test_settings.h"
#include "central/central_store.h"
#include "central/limit_address.h"
#include "central/password.h"
#include "central/site/site_content.h"
#include "central/worker_pool.h"

namespace {

constexpr const char* kModSite = "Site";
// Also the size of SendNextChunk's stack buffer, so at most this much of a file is read per step.
constexpr size_t kDownloadChunk = 64 * 1024;
// Passed to workers.Post; when the queue is full the registration is answered kRegServerError
// "busy".
constexpr size_t kJobQueueMax = 32;
// When full, BookOf drops idle books; if none can go, the registration is answered kRegTimeLimit.
constexpr size_t kRegisterBooksMax = 4096;  // addresses the registration books remember
constexpr int kSweepMs = 250;
// TLS 1.2 list for SSL_CTX_set_cipher_list; kTls13Suites goes to SSL_CTX_set_ciphersuites.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// Browsers that once met the site over TLS never try it in the clear.
constexpr const char* kHsts = "max-age=31536000";

// A steady clock, so a change of the wall clock neither fires nor delays deadlines; only
// differences between these values are used.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 0 read, 1 missing, -1 unreadable or longer than the cap.
int ReadSmallFile(const std::string& path, std::string& out) {
  out.clear();
  // O_NONBLOCK keeps a FIFO in the folder from blocking the open; S_ISREG then refuses it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? 1 : -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kSiteTextFileMax) {
    close(fd);
    return -1;
  }
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kSiteTextFileMax) break;
  }
  close(fd);
  return n < 0 || out.size() > kSiteTextFileMax ? -1 : 0;
}

std::string PeerOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // An empty text when the socket has no peer; it is then logged as such.
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
  return text;
}

// The value of one query key; false when the key is absent (or the query does not parse).
bool QueryValue(evhttp_request* req, const char* key, std::string& value) {
  value.clear();
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
  const char* query = uri ? evhttp_uri_get_query(uri) : nullptr;
  if (!query) return false;
  // The queue head is set up by hand (as TAILQ_INIT would) so the parser can append to it and
  // evhttp_clear_headers can free what it added.
  evkeyvalq params;
  params.tqh_first = nullptr;
  params.tqh_last = &params.tqh_first;
  // A query that does not parse is treated like an absent key.
  const bool parsed = evhttp_parse_query_str(query, &params) == 0;
  const char* v = parsed ? evhttp_find_header(&params, key) : nullptr;
  if (v) value = v;
  evhttp_clear_headers(&params);
  return v != nullptr;
}

void Reply(evhttp_request* req, int code, const char* reason, const char* type,
           const std::string& body) {
  evkeyvalq* h = evhttp_request_get_output_headers(req);
  evhttp_add_header(h, "Content-Type", type);
  evhttp_add_header(h, "X-Content-Type-Options", "nosniff");
  evhttp_add_header(h, "Cache-Control", "no-store");
  // The content policy goes only on HTML answers: no scripts, inline styles and same-site images
  // only.
  if (std::string(type).compare(0, 9, "text/html") == 0)
    evhttp_add_header(h, "Content-Security-Policy",
                      "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'");
  evbuffer* out = evbuffer_new();
  // If no buffer can be made, the reply still goes out, with no body.
  if (out) evbuffer_add(out, body.data(), body.size());
  evhttp_send_reply(req, code, reason, out);
  if (out) evbuffer_free(out);
}

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

void ReplyJsonError(evhttp_request* req, int code, const char* reason, const std::string& why) {
  Reply(req, code, reason, kJson, "{\"error\":" + JsonString(why) + "}");
}

// An address given as digits is bound as it stands: libevent's own bind asks getaddrinfo with
// AI_ADDRCONFIG, which finds no IPv4 address for 127.0.0.1 on a machine whose only IPv4 address
// is loopback (an offline PC). A host name still goes through libevent.
evhttp_bound_socket* BindSite(evhttp* http, const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Anything that is not an IPv4 literal, including an IPv6 literal or a host name, takes
  // libevent's bind.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
    return evhttp_bind_socket_with_handle(http, host.c_str(), port);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int on = 1;
  // SO_REUSEADDR lets a restarted site bind the port while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return nullptr;
  }
  evhttp_bound_socket* bound = evhttp_accept_socket_with_handle(http, fd);  // closes fd when freed
  if (!bound) close(fd);
  return bound;
}

}  // namespace

// Owns everything the site runs on. All connection, book and download state lives here and is
// changed from the event callbacks below.
struct CCentralSite::Impl {
  struct Download;
  // A connection evhttp made through our bufferevent callback. We hold a reference on its
  // bufferevent, so the pointer (and the socket) stay ours to look at until we let go; evhttp
  // is done with it once it cleared its callbacks.
  struct Conn {
    std::string ip;
    std::string key;       // what perAddress and the books count it under (limit_address.h)
    bool counted = false;  // in perAddress
    bool busy = false;     // a request is being answered: no deadline
    bool killed = false;
    bool refuse = false;   // made without TLS after SSL_new failed
    // Start of the wait for a complete request: set when the connection is made and again after
    // each answer; Sweep's deadline counts from it.
    int64_t waitingSinceMs = 0;
    Download* download = nullptr;  // the file being sent on it, if any
  };
  // Shared between the worker's Job and Done and the connection's close callback, so it outlives
  // either one.
  struct Pending {  // a registration on the worker; gone when its connection closed
    evhttp_request* req = nullptr;
    bool gone = false;
    std::string browserLang;  // a browser's form: answered with a page in this language
  };
  struct Job {
    std::shared_ptr<Pending> pending;
    std::string ip, key, email, pcText;
  };
  struct Done {
    std::shared_ptr<Pending> pending;
    std::string ip, key, email;
    int status = 0;
    std::string message;
  };
  // attempts holds every registration let past the attempt cap; created holds each account made.
  // BookOf may drop a book only when both are empty and inFlight is 0.
  struct Book {  // registrations of one address
    std::deque<int64_t> attempts, created;  // steady ms
    int inFlight = 0;
  };
  struct Download {
    Impl* site = nullptr;
    evhttp_request* req = nullptr;
    evhttp_connection* evcon = nullptr;
    bufferevent* bev = nullptr;
    int fd = -1;
    uint64_t left = 0;
    uint64_t queued = 0;  // handed to the connection; what still waits in its buffer is not sent
    CAnswerPace pace;
  };

  explicit Impl(CCentralStore& s) : store(s) {}

  CCentralStore& store;
  SiteOptions options;
  event_base* base = nullptr;
  evhttp* http = nullptr;
  evhttp_bound_socket* bound = nullptr;
  SSL_CTX* ssl = nullptr;
  event* freshEvent = nullptr;
  event* sweepEvent = nullptr;

  // Keyed by the bufferevent that BevCb made; each entry holds one extra reference on it until
  // Sweep or the destructor drops it.
  std::map<bufferevent*, Conn> conns;  // event thread only
  // Bufferevents made by BevCb and not yet admitted by OnFresh.
  std::vector<bufferevent*> fresh;
  // Admitted connections by address; the cap in all counts every live one, admitted or not yet.
  CAddressLimits<std::string> perAddress;
  std::map<std::string, Book> books;
  // Window over which a download's pace is judged; Start may shorten it from a test setting.
  int64_t paceWindowMs = kAnswerWindowMs;

  CWorkerPool<Job, Done> workers;  // registrations: the slow hash and the database

  // --- connections ---

  static bufferevent* BevCb(event_base* b, void* arg) {
    Impl* m = static_cast<Impl*>(arg);
    bufferevent* bev = nullptr;
    bool refuse = false;
    if (m->ssl) {
      SSL* s = SSL_new(m->ssl);
      // The socket is -1 here: the bufferevent gets no socket yet, so the peer is looked up later,
      // in OnFresh.
      if (s) bev = bufferevent_openssl_socket_new(b, -1, s, BUFFEREVENT_SSL_ACCEPTING,
                                                  BEV_OPT_CLOSE_ON_FREE);
      // The SSL is freed here only when no bufferevent took it; otherwise the bufferevent holds
      // it.
      if (!bev && s) SSL_free(s);
      // A TLS site whose TLS setup failed still returns a plain bufferevent, so that OnFresh can
      // close the connection at once.
      refuse = bev == nullptr;
    }
    // evhttp makes a plain one when given none: make it ourselves and close it at once.
    if (!bev) bev = bufferevent_socket_new(b, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!bev) return nullptr;
    // The extra reference keeps the bufferevent alive after evhttp frees its connection, so Sweep
    // can still read its callbacks.
    bufferevent_incref(bev);
    Conn& c = m->conns[bev];
    c.refuse = refuse;
    c.waitingSinceMs = NowMs();
    m->fresh.push_back(bev);
    // Admission is put off to OnFresh, which runs on a later turn of the loop.
    event_active(m->freshEvent, EV_TIMEOUT, 0);
    return bev;
  }

  void Kill(bufferevent* bev, Conn& c) {
    // shutdown, not close, because the bufferevent still owns the socket. Killed entries drop out
    // of the live count and of the deadline and pace checks.
    c.killed = true;
    const int fd = bufferevent_getfd(bev);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);  // evhttp sees the end and frees the connection
  }

  // Lets go of connections evhttp has freed, and ends those past their request deadline.
  void Sweep() {
    const int64_t now = NowMs();
    for (auto it = conns.begin(); it != conns.end();) {
      bufferevent_data_cb r = nullptr, w = nullptr;
      bufferevent_event_cb e = nullptr;
      void* arg = nullptr;
      bufferevent_getcb(it->first, &r, &w, &e, &arg);
      Conn& c = it->second;
      // evhttp clears all four callbacks once it has freed the connection. The address slot, if
      // taken, is given back and our reference dropped.
      if (!r && !w && !e && !arg) {
        if (c.counted) perAddress.Release(c.key);
        bufferevent_decref(it->first);
        it = conns.erase(it);
        continue;
      }
      // A busy connection has no deadline. With requestDeadlineSec 10, an idle one goes 10000 ms
      // after it was made or last answered.
      if (!c.busy && !c.killed && now - c.waitingSinceMs > options.requestDeadlineSec * 1000LL) {
        QV_LOG_REFUSAL(c.ip, kModSite, kLogWarning, "closing %s: no complete request in time.",
                       c.ip.c_str());
        Kill(it->first, c);
      }
      if (c.download && !c.killed) {
        // A reader that takes almost nothing would keep its place for ever: it ends, as the
        // service's HTTP server ends such an answer.
        Download& d = *c.download;
        // queued minus what still waits in the output buffer and UnackedBytes for the socket is
        // what has left: with 200000 queued and 50000 waiting, 150000 is noted.
        const uint64_t waiting = evbuffer_get_length(bufferevent_get_output(it->first)) +
                                 UnackedBytes(bufferevent_getfd(it->first));
        // Guards against the unsigned subtraction wrapping when more waits than was queued.
        d.pace.Note(d.queued > waiting ? d.queued - waiting : 0, now, paceWindowMs);
        if (d.pace.Slower(kAnswerFloorBytes, now, paceWindowMs)) {
          QV_LOG_REFUSAL(c.ip, kModSite, kLogWarning, "closing %s: its download hardly moves.",
                         c.ip.c_str());
          Kill(it->first, c);
        }
      }
      ++it;
    }
  }

  void OnFresh() {
    // Sweeping first means connections already freed do not count as live.
    Sweep();
    std::vector<bufferevent*> list;
    list.swap(fresh);
    // Counts every unkilled record, this round's newcomers included, so each newcomer already
    // counts itself.
    int live = 0;
    for (const auto& kv : conns)
      if (!kv.second.killed) ++live;
    for (bufferevent* bev : list) {
      const auto it = conns.find(bev);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      c.ip = PeerOf(bufferevent_getfd(bev));
      // Another local user is one address whatever 127.x source it binds.
      c.key = LimitAddressOf(bufferevent_getfd(bev), c.ip);
      if (c.refuse) {
        QV_LOG(kModSite, kLogError, "closing %s: cannot set up TLS.", c.ip.c_str());
        Kill(bev, c);
        // Each kill lowers live, so later newcomers in the same round see the current count.
        --live;
        continue;
      }
      // Tested before room is made, so a full address never gets another connection closed for it.
      const bool addressFull = perAddress.AddressFull(c.key);
      if (!addressFull && live > options.maxConnections) {
        // A full set of slow heads does not shut newcomers out: the oldest unfinished one goes.
        bufferevent* oldest = nullptr;
        for (auto& kv : conns) {
          const Conn& o = kv.second;
          // Candidates are admitted (counted), unkilled and not busy. This round's newcomers are
          // not yet counted, so they are never chosen.
          if (kv.first == bev || o.killed || o.busy || !o.counted) continue;
          if (!oldest || o.waitingSinceMs < conns[oldest].waitingSinceMs) oldest = kv.first;
        }
        if (oldest) {
          Conn& o = conns[oldest];
          QV_LOG_REFUSAL(o.ip, kModSite, kLogWarning,
                         "closing %s: its unfinished request is the oldest, room for %s.",
                         o.ip.c_str(), c.ip.c_str());
          Kill(oldest, o);
          --live;
        } else if (bufferevent* slowest = SlowestDownload()) {
          // A full set of slow downloads does not either: the slowest below the floor goes.
          Conn& o = conns[slowest];
          QV_LOG_REFUSAL(o.ip, kModSite, kLogWarning,
                         "closing %s: its download is the slowest, room for %s.", o.ip.c_str(),
                         c.ip.c_str());
          Kill(slowest, o);
          --live;
        }
      }
      // Admitted only when room was made or there was room already: with maxConnections 100, a
      // newcomer making 101 live is refused unless one connection was killed for it.
      if (live > options.maxConnections || addressFull) {
        QV_LOG_REFUSAL(c.ip, kModSite, kLogWarning, "refusing %s: too many connections.",
                       c.ip.c_str());
        Kill(bev, c);
        --live;
        continue;
      }
      // When Take does not return kTaken, counted stays false and Sweep gives back no slot for
      // this connection.
      c.counted = perAddress.Take(c.key) == AddressRoom::kTaken;  // room was checked above
    }
  }

  bufferevent* SlowestDownload() {
    // CSlowestAnswer judges each unkilled download by its pace over paceWindowMs; nullptr when it
    // finds none.
    CSlowestAnswer<bufferevent*> pick(NowMs(), paceWindowMs);
    for (const auto& kv : conns)
      if (kv.second.download && !kv.second.killed) pick.Offer(kv.first, kv.second.download->pace);
    return pick.Found() ? pick.Slowest() : nullptr;
  }

  static void FreshCb(evutil_socket_t, short, void* arg) { static_cast<Impl*>(arg)->OnFresh(); }
  static void SweepCb(evutil_socket_t, short, void* arg) { static_cast<Impl*>(arg)->Sweep(); }

  // nullptr when the request has lost its connection or the bufferevent is not in conns.
  Conn* ConnOf(evhttp_request* req, bufferevent** bevOut = nullptr) {
    evhttp_connection* evcon = evhttp_request_get_connection(req);
    bufferevent* bev = evcon ? evhttp_connection_get_bufferevent(evcon) : nullptr;
    if (bevOut) *bevOut = bev;
    const auto it = conns.find(bev);
    return it == conns.end() ? nullptr : &it->second;
  }

  // --- requests ---

  static void RequestCb(evhttp_request* req, void* arg) { static_cast<Impl*>(arg)->OnRequest(req); }

  void OnRequest(evhttp_request* req) {
    bufferevent* bev = nullptr;
    Conn* c = ConnOf(req, &bev);
    // A request whose connection is unknown is logged as "?" and booked under "?".
    const std::string ip = c ? c->ip : std::string("?");
    const std::string key = c ? c->key : ip;
    if (c) {
      // busy holds off Sweep's deadline until AnsweredCb clears it after the answer is out.
      c->busy = true;
      evhttp_request_set_on_complete_cb(req, &Impl::AnsweredCb, this);
    }
    // HSTS is sent only by a TLS site, since browsers heed it only over TLS.
    if (ssl)
      evhttp_add_header(evhttp_request_get_output_headers(req), "Strict-Transport-Security", kHsts);
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
    const char* rawPath = uri ? evhttp_uri_get_path(uri) : nullptr;
    const std::string path = rawPath ? rawPath : "";
    const evhttp_cmd_type method = evhttp_request_get_command(req);

    // The program's registration path takes only a POST, with a JSON 405 naming the allowed
    // method.
    if (path == "/quarlo/register.html") {
      if (method != EVHTTP_REQ_POST) {
        evhttp_add_header(evhttp_request_get_output_headers(req), "Allow", "POST");
        ReplyJsonError(req, 405, "Method Not Allowed", "the registration takes a POST");
        return;
      }
      Register(req, ip, key);
      return;
    }
    std::string langValue;
    QueryValue(req, "L", langValue);
    // An absent or unknown L falls back to English for every page below.
    const std::string lang = SiteLanguage(langValue).empty() ? "en" : SiteLanguage(langValue);
    // A GET of /register.html is not taken here; it falls through to BrowserPage and gets the
    // form.
    if (path == "/register.html" && method == EVHTTP_REQ_POST) {
      Register(req, ip, key, lang);  // the browser's form, answered with a page
      return;
    }
    if (method == EVHTTP_REQ_POST) {
      evhttp_add_header(evhttp_request_get_output_headers(req), "Allow", "GET, HEAD");
      Reply(req, 405, "Method Not Allowed", kText, "only the registration takes a POST\n");
      return;
    }
    if (path == "/quarlo/update-pc.html") {
      UpdatePage(req);
      return;
    }
    if (path == "/quarlo/bannerpc") {
      std::string page;
      // lang is always cn, en or tw here, so the file name cannot leave the folder. A missing or
      // unreadable file gives the built-in banner.
      if (ReadSmallFile(options.folder + "/banner-" + lang + ".html", page) != 0)
        page = BannerPage(lang);
      Reply(req, 200, "OK", kHtml, page);
      return;
    }
    const std::string prefix = "/quarlo/download/";
    if (path.compare(0, prefix.size(), prefix) == 0) {
      SendDownload(req, path.substr(prefix.size()), ip);
      return;
    }
    UpdateFileInfo info;
    std::string text, why;
    // The update file is read again on each page request, so a published change shows without a
    // restart; a missing or invalid one gives current null.
    const bool haveUpdate = ReadSmallFile(options.folder + "/update.ini", text) == 0 &&
                            ParseUpdateFile(text, info, why);
    // Every page comes in the language asked for (English by default).
    std::string page = BrowserPage(path == "/" ? "/download.html" : path, lang, haveUpdate ? &info : nullptr);
    if (page.empty()) page = ProgramPage(path, lang, haveUpdate ? &info : nullptr);
    if (!page.empty()) {
      Reply(req, 200, "OK", kHtml, page);
      return;
    }
    Reply(req, 404, "Not Found", kText, "no such page\n");
  }

  // Restarts the wait after each answer, so a kept-alive connection gets a new full deadline for
  // its next request.
  static void AnsweredCb(evhttp_request* req, void* arg) {
    Impl* m = static_cast<Impl*>(arg);
    Conn* c = m->ConnOf(req);
    if (!c) return;
    c->busy = false;
    c->waitingSinceMs = NowMs();
  }

  void UpdatePage(evhttp_request* req) {
    std::string langValue;
    // L being present, even empty, asks for the release notes rather than the update JSON.
    const bool wantsNotes = QueryValue(req, "L", langValue);
    std::string text, why;
    UpdateFileInfo info;
    const int updateRead = ReadSmallFile(options.folder + "/update.ini", text);
    const bool haveUpdate = updateRead == 0 && ParseUpdateFile(text, info, why);
    // Logs only a file that exists but does not parse; a missing file is simply answered 404
    // below.
    if (updateRead == 0 && !haveUpdate)
      QV_LOG(kModSite, kLogError, "%s/update.ini: %s", options.folder.c_str(), why.c_str());
    if (wantsNotes) {
      const std::string lang = SiteLanguage(langValue);
      // Unlike the pages, an unknown L here is a 400, not English.
      if (lang.empty()) {
        ReplyJsonError(req, 400, "Bad Request", "L is cn, en or tw");
        return;
      }
      std::string notes;
      const int rc = ReadSmallFile(options.folder + "/notes-" + lang + ".txt", notes);
      if (rc != 0) {
        if (rc < 0) QV_LOG(kModSite, kLogError, "cannot read %s/notes-%s.txt", options.folder.c_str(), lang.c_str());
        ReplyJsonError(req, 404, "Not Found", "no release notes");
        return;
      }
      // Notes are served even without a valid update file; the version is then left out.
      Reply(req, 200, "OK", kJson, ReleaseNotesBody(haveUpdate ? info.version : "", notes));
      return;
    }
    if (updateRead == 1) {
      ReplyJsonError(req, 404, "Not Found", "no update published");
      return;
    }
    if (!haveUpdate) {
      ReplyJsonError(req, 500, "Internal Server Error", "the update file is not valid");
      return;
    }
    Reply(req, 200, "OK", kJson, UpdatePageBody(info));
  }

  // --- downloads: one chunk in flight, the next read when it is out ---

  void SendDownload(evhttp_request* req, const std::string& name, const std::string& ip) {
    // Checked before the path is built. The allowed alphabet has no '/' and no leading '.', so the
    // name stays inside the download folder.
    if (!IsServedFileName(name)) {
      QV_LOG_REFUSAL(ip, kModSite, kLogWarning, "download refused for %s: bad file name.", ip.c_str());
      Reply(req, 404, "Not Found", kText, "no such file\n");
      return;
    }
    const std::string path = options.folder + "/download/" + name;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path; O_NONBLOCK and S_ISREG keep
    // out FIFOs and devices.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) close(fd);
      Reply(req, 404, "Not Found", kText, "no such file\n");
      return;
    }
    evkeyvalq* h = evhttp_request_get_output_headers(req);
    const bool deb = name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0;
    evhttp_add_header(h, "Content-Type",
                      deb ? "application/vnd.debian.binary-package" : "application/octet-stream");
    evhttp_add_header(h, "X-Content-Type-Options", "nosniff");
    // The length comes from fstat; a file that shrinks while being sent is cut short by the close
    // described below.
    evhttp_add_header(h, "Content-Length", std::to_string(st.st_size).c_str());
    // HEAD gets the headers and length only; the file is closed at once.
    if (evhttp_request_get_command(req) == EVHTTP_REQ_HEAD) {
      close(fd);
      evhttp_send_reply(req, 200, "OK", nullptr);
      return;
    }
    // One download per connection: a short file (read error) then ends in a close.
    evhttp_add_header(h, "Connection", "close");
    QV_LOG(kModSite, kLogInfo, "download %s to %s (%lld bytes)", name.c_str(), ip.c_str(),
           static_cast<long long>(st.st_size));
    // The Download frees itself: in SendNextChunk when the file is done, or in DownloadClosedCb
    // when the connection ends first.
    Download* d = new Download;
    d->site = this;
    d->req = req;
    d->evcon = evhttp_request_get_connection(req);
    d->bev = d->evcon ? evhttp_connection_get_bufferevent(d->evcon) : nullptr;
    d->fd = fd;
    d->left = static_cast<uint64_t>(st.st_size);
    d->pace.Start(NowMs());
    const auto conn = conns.find(d->bev);
    // Linked to its connection so Sweep can judge its pace and SlowestDownload can pick it.
    if (conn != conns.end()) conn->second.download = d;
    evhttp_send_reply_start(req, 200, "OK");
    // Set so a client that leaves mid-download still closes the file and frees the Download.
    evhttp_connection_set_closecb(d->evcon, &Impl::DownloadClosedCb, d);
    // Sends the first chunk; each later one is read in ChunkSentCb once the previous one is out.
    SendNextChunk(d);
  }

  static void SendNextChunk(Download* d) {
    char buf[kDownloadChunk];
    ssize_t n = 0;
    if (d->left > 0) {
      // Reads at most what is left: a 100000-byte file goes as 65536 and then 34464.
      n = read(d->fd, buf, d->left < sizeof buf ? static_cast<size_t>(d->left) : sizeof buf);
      // A read of 0 before the end means the file shrank. Either that or an error ends the answer
      // short, and Connection: close makes the client see the end.
      if (n <= 0) {
        QV_LOG(kModSite, kLogError, "download stopped: read failed (%d).", n < 0 ? errno : 0);
        d->left = 0;
      }
    }
    if (d->left == 0) {
      // The close callback is cleared before the end, so it cannot run on the deleted Download.
      // req is kept aside because d is deleted before the reply is ended.
      evhttp_connection_set_closecb(d->evcon, nullptr, nullptr);
      close(d->fd);
      evhttp_request* req = d->req;
      d->site->Unlink(d);
      delete d;
      evhttp_send_reply_end(req);
      return;
    }
    d->left -= static_cast<uint64_t>(n);
    d->queued += static_cast<uint64_t>(n);
    evbuffer* out = evbuffer_new();
    // Without a buffer the chunk is dropped and the answer ended, as after a failed read.
    if (!out) {
      d->left = 0;
      SendNextChunk(d);
      return;
    }
    evbuffer_add(out, buf, static_cast<size_t>(n));
    // ChunkSentCb runs when this chunk has been written out, so only one chunk is ever in flight.
    evhttp_send_reply_chunk_with_cb(d->req, out, &Impl::ChunkSentCb, d);
    evbuffer_free(out);
  }

  static void ChunkSentCb(evhttp_connection*, void* arg) { SendNextChunk(static_cast<Download*>(arg)); }

  // A connection that ends while its answer is still being made lets go of the request,
  // which is then ours to free; one still attached goes with the connection.
  static void FreeIfLetGo(evhttp_request* req) {
    // While the connection still holds the request, it frees it itself.
    if (!evhttp_request_get_connection(req)) evhttp_request_free(req);
  }

  static void DownloadClosedCb(evhttp_connection*, void* arg) {
    Download* d = static_cast<Download*>(arg);
    close(d->fd);
    FreeIfLetGo(d->req);
    d->site->Unlink(d);
    delete d;
  }

  // Clears the link only when it still points at this Download.
  void Unlink(const Download* d) {
    const auto it = conns.find(d->bev);
    if (it != conns.end() && it->second.download == d) it->second.download = nullptr;
  }

  // --- registration ---

  static void PendingClosedCb(evhttp_connection*, void* arg) {
    // gone tells OnDone not to answer. The Pending itself lives on in the worker's job, and req is
    // cleared so nothing uses the freed request.
    Pending* p = static_cast<Pending*>(arg);
    p->gone = true;
    FreeIfLetGo(p->req);
    p->req = nullptr;
  }

  // Drops times older than windowSec: with windowSec 3600, an attempt made 3601 s ago no longer
  // counts.
  void Prune(Book& b, int64_t now) {
    const int64_t window = options.windowSec * 1000LL;
    while (!b.attempts.empty() && now - b.attempts.front() > window) b.attempts.pop_front();
    while (!b.created.empty() && now - b.created.front() > window) b.created.pop_front();
  }

  // Keyed by the limit key, not the raw IP. When the cap is reached every book is pruned and idle
  // ones erased before a new one is made.
  Book* BookOf(const std::string& ip, int64_t now) {
    auto it = books.find(ip);
    if (it != books.end()) return &it->second;
    if (books.size() >= kRegisterBooksMax) {
      for (auto b = books.begin(); b != books.end();) {
        Prune(b->second, now);
        if (b->second.attempts.empty() && b->second.created.empty() && b->second.inFlight == 0)
          b = books.erase(b);
        else
          ++b;
      }
      if (books.size() >= kRegisterBooksMax) return nullptr;
    }
    return &books[ip];
  }

  // Refusals in the form's terms are still HTTP 200 with the status in the body. Only malformed or
  // foreign forms are 400, and database failures 500.
  void Answer(evhttp_request* req, const std::string& ip, int status, const std::string& message,
              const std::string& browserLang = "", const std::string& email = "") {
    if (status != kRegCreated)
      QV_LOG_REFUSAL(ip, kModSite, kLogInfo, "registration from %s refused: %s (status %d)",
                     ip.c_str(), message.c_str(), status);
    int code = 200;
    const char* reason = "OK";
    if (status == kRegMalformed || status == kRegBadCheck) code = 400, reason = "Bad Request";
    if (status == kRegServerError) code = 500, reason = "Internal Server Error";
    if (!browserLang.empty()) Reply(req, code, reason, kHtml, RegisterPage(browserLang, status, email));
    else Reply(req, code, reason, kJson, RegisterAnswer(status, message));
  }

  // ip for the answer's log line, key for the books.
  void Register(evhttp_request* req, const std::string& ip, const std::string& key,
                const std::string& browserLang = "") {
    const int64_t now = NowMs();
    Book* book = BookOf(key, now);
    if (!book) {
      Answer(req, ip, kRegTimeLimit, "too many registrations, try again later", browserLang);
      return;
    }
    Prune(*book, now);
    // The cap is tested before the attempt is recorded, so refused attempts do not lengthen the
    // wait: with attemptsPerAddress 5, the sixth within the window is refused.
    if (static_cast<int>(book->attempts.size()) >= options.attemptsPerAddress) {
      Answer(req, ip, kRegTimeLimit, "too many registrations from your address, try again later", browserLang);
      return;
    }
    // Recorded before the body is parsed, so malformed posts count against the address too.
    book->attempts.push_back(now);
    evbuffer* in = evhttp_request_get_input_buffer(req);
    const size_t len = evbuffer_get_length(in);
    if (len > options.maxBody) {  // evhttp's own cap answers 413 first; this is the backstop
      Answer(req, ip, kRegMalformed, "form too long", browserLang);
      return;
    }
    std::string body(len, '\0');
    if (len) evbuffer_copyout(in, &body[0], len);
    RegisterForm form;
    std::string why;
    if (!browserLang.empty()) {
      // Typed in a browser: the program's checks, then its form with the program's hash.
      BrowserRegisterForm typed;
      const int refused = ParseBrowserRegisterForm(body, typed, why);
      if (refused != 0) {
        Answer(req, ip, refused, why, browserLang);
        return;
      }
      // The typed password becomes the program's crypt text through PcPasswordText, then takes the
      // same parse as the program's own form.
      body = ProgramRegisterBody(typed.email, PcPasswordText(typed.password));
    }
    const int bad = ParseRegisterForm(body, form, why);
    if (bad != 0) {
      Answer(req, ip, bad, why, browserLang, form.email);
      return;
    }
    // Accounts still being made count too, so parallel posts cannot overshoot: with
    // accountsPerAddress 2, one made and one in flight refuse a third.
    if (static_cast<int>(book->created.size()) + book->inFlight >= options.accountsPerAddress) {
      Answer(req, ip, kRegTimeLimit, "too many new accounts from your address, try again later", browserLang, form.email);
      return;
    }
    auto pending = std::make_shared<Pending>();
    pending->req = req;
    pending->browserLang = browserLang;
    // The address goes to the worker lower-cased; the browser's answer page still shows it as
    // typed.
    if (!workers.Post({pending, ip, key, LowerAscii(form.email), form.password}, kJobQueueMax)) {
      Answer(req, ip, kRegServerError, "the server is busy, try again", browserLang, form.email);
      return;
    }
    // Counted only once the job is posted; OnDone takes it off again.
    ++book->inFlight;
    // If the client leaves before the worker is done, PendingClosedCb marks the Pending gone
    // instead of leaving a freed request to be answered.
    evhttp_connection_set_closecb(evhttp_request_get_connection(req), &Impl::PendingClosedCb,
                                  pending.get());
  }

  // On a worker: the slow hash and the database.
  Done Work(const Job& job) {
    // Every path that does not set a status ends as kRegServerError "the database failed".
    Done d{job.pending, job.ip, job.key, job.email, kRegServerError, "the database failed"};
    // As used here, 0 means an account with the address exists, below 0 a failed lookup, and
    // anything else that the address is free.
    const int known = store.FindAccountNoCase(job.email);
    if (known == 0) {
      d.status = kRegExists;
      d.message = "this e-mail address is registered already";
      return d;
    }
    if (known < 0) return d;
    const std::string hash = HashSecret(job.pcText);
    if (hash.empty()) return d;
    // rc 1 means the address was taken between the lookup and the insert; any other nonzero rc
    // stays a server error.
    const int rc = store.AddNewAccount(job.email, hash, static_cast<int64_t>(std::time(nullptr)));
    if (rc == 0) {
      d.status = kRegCreated;
      d.message = "account created";
    } else if (rc == 1) {
      d.status = kRegExists;
      d.message = "this e-mail address is registered already";
    }
    return d;
  }

  void OnDone(std::deque<Done>& ready) {
    const int64_t now = NowMs();
    for (Done& d : ready) {
      const auto b = books.find(d.key);
      if (b != books.end()) {
        // Guarded so a book that was dropped and made again cannot go below zero.
        if (b->second.inFlight > 0) --b->second.inFlight;
        if (d.status == kRegCreated) b->second.created.push_back(now);
      }
      if (d.status == kRegCreated)
        QV_LOG(kModSite, kLogInfo, "registered account %s from %s", d.email.c_str(), d.ip.c_str());
      // The account is made or not made anyway; only the answer is skipped.
      if (d.pending->gone) continue;  // the client left; the account stays made
      // The close callback is cleared before answering, so it cannot mark or free the request
      // afterwards.
      evhttp_connection_set_closecb(evhttp_request_get_connection(d.pending->req), nullptr, nullptr);
      Answer(d.pending->req, d.ip, d.status, d.message, d.pending->browserLang, d.email);
    }
  }

  bool SetUpTls(std::string& error) {
    ssl = SSL_CTX_new(TLS_server_method());
    if (!ssl) {
      error = "cannot create a TLS context";
      return false;
    }
    // TLS 1.0 and 1.1 are refused; only TLS 1.2 and later are offered.
    SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION);
    // Forward-secret AEAD suites only, in our order: no static RSA key exchange, no CBC.
    SSL_CTX_set_options(ssl, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_cipher_list(ssl, kTls12Suites) != 1 ||
        SSL_CTX_set_ciphersuites(ssl, kTls13Suites) != 1) {
      error = "cannot set the TLS cipher suites";
      return false;
    }
    if (SSL_CTX_use_certificate_chain_file(ssl, options.tlsCert.c_str()) != 1) {
      error = "cannot use the certificate " + options.tlsCert;
      return false;
    }
    // SSL_CTX_check_private_key makes sure the key belongs to the certificate loaded above.
    if (SSL_CTX_use_PrivateKey_file(ssl, options.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ssl) != 1) {
      error = "cannot use the key " + options.tlsKey + " with the certificate";
      return false;
    }
    return true;
  }
};

CCentralSite::CCentralSite(CCentralStore& store) : m_impl(new Impl(store)) {}

// The workers stop first, so no OnDone can answer a request after evhttp_free has released the
// connections.
CCentralSite::~CCentralSite() {
  Impl& m = *m_impl;
  m.workers.Stop();
  if (m.http) evhttp_free(m.http);  // frees its connections; our references go below
  // Our own references, taken in BevCb, go after evhttp has freed its side of each connection.
  for (auto& kv : m.conns) bufferevent_decref(kv.first);
  m.conns.clear();
  for (event* e : {m.freshEvent, m.sweepEvent})
    if (e) event_free(e);
  if (m.ssl) SSL_CTX_free(m.ssl);
}

bool CCentralSite::Start(event_base* base, const SiteOptions& options, std::string& error) {
  Impl& m = *m_impl;
  m.options = options;
  long windowMs = 0;  // tests shorten the window over which a download's pace is judged
  // The test setting is used only when it is 200 ms or more; otherwise the default window stays.
  if (Service_TestSetting("site_window_ms", windowMs) && windowMs >= 200) m.paceWindowMs = windowMs;
  // A negative per-address cap becomes 0. There is no overall cap here, since OnFresh enforces
  // maxConnections itself.
  m.perAddress.SetCaps(static_cast<size_t>(std::max(0, options.maxPerAddress)),
                       CAddressLimits<std::string>::kNoCap);
  m.base = base;
  // A certificate needs its key and the other way round; neither gives a plain HTTP site.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (!options.tlsCert.empty() && !m.SetUpTls(error)) return false;
  // Not persistent: BevCb triggers it with event_active for each admission round.
  m.freshEvent = event_new(base, -1, 0, &Impl::FreshCb, &m);
  m.sweepEvent = event_new(base, -1, EV_PERSIST, &Impl::SweepCb, &m);
  m.http = evhttp_new(base);
  if (!m.freshEvent || !m.sweepEvent || !m.http) {
    error = "cannot set up the site's events";
    return false;
  }
  const timeval sweep{0, kSweepMs * 1000};
  event_add(m.sweepEvent, &sweep);
  evhttp_set_bevcb(m.http, &Impl::BevCb, &m);
  evhttp_set_gencb(m.http, &Impl::RequestCb, &m);
  evhttp_set_allowed_methods(m.http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST);
  evhttp_set_max_headers_size(m.http, static_cast<ev_ssize_t>(options.maxHeaders));
  evhttp_set_max_body_size(m.http, static_cast<ev_ssize_t>(options.maxBody));
  evhttp_set_timeout(m.http, options.idleTimeoutSec);
  // An oversized body still gets its 413 before the close.
  evhttp_set_flags(m.http, EVHTTP_SERVER_LINGERING_CLOSE);
  m.bound = BindSite(m.http, options.host, options.port);
  if (!m.bound) {
    error = "cannot listen on " + options.host + ":" + std::to_string(options.port) + " for the site";
    return false;
  }
  // A single worker thread, so registrations are hashed and stored one at a time.
  if (!m.workers.Start(base, 1, [&m](Impl::Job& job) { return std::optional<Impl::Done>(m.Work(job)); },
                       [&m](std::deque<Impl::Done>& ready) { m.OnDone(ready); })) {
    error = "cannot set up the site's events";
    return false;
  }
  return true;
}

// Reads the port from the socket itself, so a site started on port 0 reports the port the system
// chose.
uint16_t CCentralSite::BoundPort() const {
  if (!m_impl->bound) return 0;
  const int fd = evhttp_bound_socket_get_fd(m_impl->bound);
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

bool CCentralSite::Tls() const { return m_impl->ssl != nullptr; }
