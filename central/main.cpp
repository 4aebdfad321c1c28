// QuarloCentral: the central server PCs log on to, and its administration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "central/central_config.h"
#include "central/central_exchanges.h"
#include "central/central_server.h"
#include "central/rendezvous_server.h"
#include "central/central_store.h"
#include "central/password.h"
#include "central/relay_hub.h"
#include "central/site/site_publish.h"
#include "central/site/site_server.h"

namespace {

// The upper bound ValidEmail applies; the refusal message in AccountCommand quotes the same 1 to
// 31 characters.
constexpr size_t kEmailMax = 31;

const char kUsage[] =
    "usage: QuarloCentral [--config FILE] --data DIR [--listen ADDR:PORT] [--p2p ADDR:PORT]\n"
    "                     [--site ADDR:PORT [--tls-cert FILE --tls-key FILE]] [--SETTING VALUE]...\n"
    "         run the server (defaults 127.0.0.1:15100, UDP 127.0.0.1:15101); with --site\n"
    "         also the web site (registration, update page, banner), HTTPS with a\n"
    "         certificate and its key (PEM), from DIR/site. SIGHUP reopens the log, SIGTERM\n"
    "         stops the server.\n"
    "       QuarloCentral --data DIR account add EMAIL      (password read from standard input)\n"
    "       QuarloCentral --data DIR account passwd EMAIL   (new password from standard input)\n"
    "       QuarloCentral --data DIR account remove EMAIL\n"
    "       QuarloCentral --data DIR account list\n"
    "       QuarloCentral --data DIR status\n"
    "       QuarloCentral --data DIR backup FILE\n"
    "         a consistent copy of central.db (mode 0600), also while the server runs\n"
    "       QuarloCentral --data DIR site publish FILE.deb URL\n"
    "         copy the package and its signature FILE.deb.sig to DIR/site/download and\n"
    "         announce them on the update page as URL/quarlo/download/FILE.deb and .sig\n"
    "         (URL: how the programs reach the site)\n"
    "DIR holds central.db and central.log; the server and account add make it (mode 0700)\n"
    "when missing; the other commands refuse a DIR without central.db.\n"
    "--config FILE reads \"SETTING = VALUE\" lines (# begins a comment); each setting is also\n"
    "an option --SETTING VALUE, which wins over the file. The settings:\n";

// The fixed text is followed by SettingsHelp(), so the list of --SETTING options always comes
// after "The settings:".
std::string Usage() { return kUsage + SettingsHelp(); }

// Exit status 2 marks a misused command line, apart from 1, which the commands return when the
// work itself fails.
int BadCommandLine(const std::string& why) {
  std::fprintf(stderr, "QuarloCentral: %s\n%s", why.c_str(), Usage().c_str());
  return 2;
}

std::string TimeText(int64_t t) {
  // Zero or a negative time means the event never happened, e.g. a PC with no recorded log-on
  // prints "never".
  if (t <= 0) return "never";
  const time_t tt = static_cast<time_t>(t);
  tm local{};
  localtime_r(&tt, &local);
  // "YYYY-MM-DD HH:MM:SS" takes 19 characters plus the terminating zero, well inside 32.
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool ValidEmail(const std::string& email) {
  if (email.empty() || email.size() > kEmailMax || email.find('@') == std::string::npos)
    return false;
  // Only printable ASCII without the space is allowed: "a b@x" fails on 0x20, and any byte of a
  // UTF-8 letter fails as above 0x7E.
  for (char c : email)
    if (c <= 0x20 || c > 0x7E) return false;
  return true;
}

// create: the server and account add make the folder and the database; every other command
// only reads or changes what is there, and a mistyped --data must not pass for an empty server.
int OpenStore(const std::string& dir, CCentralStore& store, bool create = false) {
  const std::string db = dir + "/central.db";
  if (!create && access(db.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "QuarloCentral: no database %s (is --data right?)\n", db.c_str());
    return 1;
  }
  // mkdir's result is not checked (an existing folder gives an error too); whether the database
  // then opens decides success.
  if (create) mkdir(dir.c_str(), 0700);
  std::string error;
  if (!store.Open(dir + "/central.db", error)) {
    std::fprintf(stderr, "QuarloCentral: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// The password from standard input (not echoed at a terminal); false, said why, when it does
// not fit.
bool ReadPassword(const std::string& email, std::string& password) {
  if (isatty(0)) {
    // Typed at a terminal: not echoed.
    std::fprintf(stderr, "Password for %s: ", email.c_str());
    termios saved{};
    // When the terminal settings cannot be read, echo is left as it is rather than restoring
    // unread settings afterwards.
    const bool quiet = tcgetattr(0, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(0, TCSANOW, &silent);
    }
    std::getline(std::cin, password);
    // The saved settings are put back right after the line is read, so the terminal echoes again.
    if (quiet) tcsetattr(0, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  } else {
    std::getline(std::cin, password);
  }
  // A password piped from a file with CRLF line endings loses its '\r', so it matches the one
  // typed at a terminal.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // The length is counted in bytes: "abc12" (5) and a 17-byte password are both refused with exit
  // status 2.
  if (password.size() < 6 || password.size() > 16) {
    std::fprintf(stderr, "QuarloCentral: a password of 6 to 16 characters, please\n");
    return false;
  }
  return true;
}

// The stored hash of a password read from standard input; 0, else the exit status.
int ReadPasswordHash(const std::string& email, std::string& hash) {
  std::string password;
  if (!ReadPassword(email, password)) return 2;
  // The hash is made from PcPasswordText(password), not from the raw text; an empty hash counts as
  // libcrypt's failure and yields exit status 1.
  hash = HashSecret(PcPasswordText(password));
  if (hash.empty()) {
    std::fprintf(stderr, "QuarloCentral: libcrypt could not hash the password\n");
    return 1;
  }
  return 0;
}

int AccountCommand(const std::string& dir, const std::vector<std::string>& args) {
  // When args is empty, listing is false and the size check returns first, so args[0] below always
  // exists; add, passwd and remove also have args[1].
  const bool listing = args.size() == 1 && args[0] == "list";
  if (!listing && (args.size() != 2 || (args[0] != "add" && args[0] != "remove" && args[0] != "passwd")))
    return BadCommandLine("account takes add, passwd or remove EMAIL, or list");
  const bool adding = args[0] == "add";
  // A refused address or password makes nothing, not even the database.
  if (adding && !ValidEmail(args[1])) {
    std::fprintf(stderr, "QuarloCentral: an e-mail address of 1 to 31 characters, please\n");
    return 2;
  }
  CCentralStore store;
  // list, remove and passwd need an existing database; add opens, and if needed creates, it only
  // once the address and password passed.
  if (!adding && OpenStore(dir, store) != 0) return 1;
  if (listing) {
    std::vector<CentralAccount> accounts;
    if (!store.ListAccounts(accounts)) {
      std::fprintf(stderr, "QuarloCentral: cannot read the accounts of %s/central.db\n", dir.c_str());
      return 1;
    }
    for (const CentralAccount& a : accounts)
      std::printf("%s  (added %s)\n", a.email.c_str(), TimeText(a.created).c_str());
    return 0;
  }
  const std::string& email = args[1];
  if (args[0] == "remove") {
    // RemoveAccount, SetAccountHash and AddAccount answer 0 on success, 1 for the account's
    // absence (or presence, for add), anything else on failure; both failures exit with 1.
    const int rc = store.RemoveAccount(email);
    if (rc == 1) std::fprintf(stderr, "QuarloCentral: no account %s\n", email.c_str());
    else if (rc != 0) std::fprintf(stderr, "QuarloCentral: could not remove account %s\n", email.c_str());
    if (rc == 0) std::printf("removed account %s\n", email.c_str());
    return rc == 0 ? 0 : 1;
  }
  std::string hash;
  if (const int bad = ReadPasswordHash(email, hash)) return bad;
  if (args[0] == "passwd") {
    const int rc = store.SetAccountHash(email, hash);
    if (rc == 1) std::fprintf(stderr, "QuarloCentral: no account %s\n", email.c_str());
    else if (rc != 0) std::fprintf(stderr, "QuarloCentral: could not change the password of %s\n", email.c_str());
    if (rc == 0) std::printf("new password for %s\n", email.c_str());
    return rc == 0 ? 0 : 1;
  }
  if (OpenStore(dir, store, true) != 0) return 1;
  // The creation time, in seconds since the epoch, is what list later prints through TimeText.
  const int rc = store.AddAccount(email, hash, static_cast<int64_t>(std::time(nullptr)));
  if (rc == 1) std::fprintf(stderr, "QuarloCentral: account %s exists already\n", email.c_str());
  else if (rc != 0) std::fprintf(stderr, "QuarloCentral: could not add account %s\n", email.c_str());
  if (rc == 0) std::printf("added account %s\n", email.c_str());
  return rc == 0 ? 0 : 1;
}

int StatusCommand(const std::string& dir) {
  CCentralStore store;
  if (OpenStore(dir, store) != 0) return 1;
  std::vector<CentralAccount> accounts;
  std::vector<CentralDevice> devices;
  // Keyed by PC identity; the value is when its relay connected.
  std::map<std::string, int64_t> relays;  // what a phone finds: the PC's relay connection
  if (!store.ListAccounts(accounts) || !store.Devices(devices) || !store.ConnectedRelays(relays)) {
    std::fprintf(stderr, "QuarloCentral: cannot read %s/central.db\n", dir.c_str());
    return 1;
  }
  for (const CentralAccount& a : accounts) {
    std::printf("account %s\n", a.email.c_str());
    bool any = false;
    for (const CentralDevice& d : devices) {
      // A PC that logged out is listed (offline) under the account that let it go.
      if (d.email != a.email && !(d.email.empty() && d.releasedBy == a.email)) continue;
      any = true;
      const auto relay = relays.find(d.identity);
      // Online needs both the logged-on flag in the database and a recorded relay connection; a PC
      // logged on without a relay prints "offline".
      const bool online = d.loggedOn && relay != relays.end();
      std::printf("  pc %s  \"%s\"  %s\n", d.identity.c_str(), d.computer.c_str(),
                  online ? "online" : "offline");
      std::printf("    local %s:%d  external port %d  seen from %s  mac %s  os \"%s\"\n",
                  d.localIp.c_str(), d.commandPort, d.externalPort, d.peerIp.c_str(),
                  d.mac.c_str(), d.os.c_str());
      std::printf("    last log-on %s  last contact %s  relay %s  powered on %s\n",
                  TimeText(d.lastLogOn).c_str(), TimeText(d.lastSeen).c_str(),
                  relay != relays.end() ? ("connected since " + TimeText(relay->second)).c_str()
                                        : "not connected",
                  TimeText(d.powerOn).c_str());
      for (const DiskInfo& k : d.disks)
        std::printf("    disk %s  %u MiB free\n", k.drive.c_str(), k.freeMiB);
    }
    if (!any) std::printf("  (no PC)\n");
  }
  return 0;
}

// The host of an http:// URL, "" for any other.
std::string PlainHttpHost(const std::string& url) {
  const std::string scheme = "http://";
  if (url.size() < scheme.size()) return "";
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return "";
  const std::string rest = url.substr(scheme.size());
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find_first_of(":/?#"));
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  // Any 127.x.y.z counts, since the top octet is 127; a name that is not an address, other than
  // localhost, does not.
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

int SiteCommand(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 3 || args[0] != "publish")
    return BadCommandLine("site takes publish FILE.deb URL");
  // The desktop program takes pages and updates from another machine only over https.
  const std::string host = PlainHttpHost(args[2]);
  if (!host.empty() && !IsLoopbackHost(host))
    std::fprintf(stderr,
                 "QuarloCentral: warning: %s is plain http to another machine; the desktop "
                 "program fetches updates from there only over https, so it will not use this "
                 "one (give the site --tls-cert and --tls-key and publish an https:// URL)\n",
                 args[2].c_str());
  // DIR is made when missing, so publishing works before the server ever ran; its failure is not
  // checked here.
  mkdir(dir.c_str(), 0700);
  std::string summary, error;
  if (!PublishUpdate(dir + "/site", args[1], args[2], summary, error)) {
    std::fprintf(stderr, "QuarloCentral: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", summary.c_str());
  return 0;
}

// SQLite's online backup: a consistent copy while the server writes, made with mode 0600
// (it holds the accounts' password hashes) and never over an existing file.
int BackupCommand(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1) return BadCommandLine("backup takes FILE");
  const std::string from = dir + "/central.db";
  const std::string& to = args[0];
  if (access(from.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "QuarloCentral: no database %s (is --data right?)\n", from.c_str());
    return 1;
  }
  // O_EXCL refuses an existing file and O_NOFOLLOW a symbolic link; the file is made empty with
  // mode 0600 and closed at once.
  const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "QuarloCentral: cannot make %s: %s\n", to.c_str(), std::strerror(errno));
    return 1;
  }
  close(fd);
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  std::string error;
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(src);
  } else if (sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(dst);
  } else {
    // A busy database is retried for up to 10 seconds per call before SQLite reports it.
    sqlite3_busy_timeout(src, 10000);
    sqlite3_busy_timeout(dst, 10000);
    sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
    if (!backup) {
      error = sqlite3_errmsg(dst);
    } else {
      int rc;
      // Steps of 256 pages: the server's writers wait at most for one of them.
      while ((rc = sqlite3_backup_step(backup, 256)) == SQLITE_OK || rc == SQLITE_BUSY ||
             rc == SQLITE_LOCKED)
        if (rc != SQLITE_OK) sqlite3_sleep(50);
      if (rc != SQLITE_DONE) error = sqlite3_errstr(rc);
      // The finish's error is only reported when no earlier error was recorded.
      if (sqlite3_backup_finish(backup) != SQLITE_OK && error.empty())
        error = sqlite3_errmsg(dst);
    }
  }
  // sqlite3_close accepts a null handle, so both closes are fine whichever open failed.
  sqlite3_close(src);
  sqlite3_close(dst);
  if (!error.empty()) {
    // A failed backup removes its partial file, so no half copy is left looking like a backup.
    unlink(to.c_str());
    std::fprintf(stderr, "QuarloCentral: backup of %s failed: %s\n", from.c_str(), error.c_str());
    return 1;
  }
  std::printf("copied %s to %s\n", from.c_str(), to.c_str());
  return 0;
}

// Lets the limits use what the hard limit of open files allows.
MachineSize ThisMachine() {
  MachineSize m;
  // hardware_concurrency may answer 0 when unknown; at least one core is assumed.
  m.cores = std::max(1u, std::thread::hardware_concurrency());
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // The soft limit is raised to the hard one, then read back, because setrlimit may not have
    // taken effect.
    if (files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
      getrlimit(RLIMIT_NOFILE, &files);
    }
    // An unlimited count is taken as 1 << 20 = 1048576 files; when getrlimit fails, openFiles
    // keeps MachineSize's own initial value.
    m.openFiles = files.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<size_t>(files.rlim_cur);
  }
  return m;
}

int RunServer(const CentralConfig& config, const MachineSize& machine) {
  const std::string& dir = config.dir;
  // The log names accounts and addresses, the database holds hashes: both, and every file
  // rotated or made later, are the operator's alone.
  umask(077);
  // Until the server's own handler is in place a hang-up (a log rotation) must not end it.
  signal(SIGHUP, SIG_IGN);
  CCentralStore store;
  if (OpenStore(dir, store, true) != 0) return 1;
  const std::string logPath = config.logPath.empty() ? dir + "/central.log" : config.logPath;
  g_Log.SetPath(logPath);
  g_Log.SetPriority(config.logLevel);
  // logMaxMiB 0 means no size limit (UINT_MAX); otherwise MiB become bytes, e.g. 64 gives
  // 67108864.
  g_Log.SetSizeLimit(config.logMaxMiB == 0 ? UINT_MAX : config.logMaxMiB * 1024u * 1024u);
  g_Log.SetKeepRotated(config.logKeep);
  // In a terminal, or under systemd (whose journal reads standard error), the log shows there too.
  if (config.logStderr == 1 ||
      (config.logStderr < 0 &&
       (isatty(2) || std::getenv("JOURNAL_STREAM") || std::getenv("INVOCATION_ID"))))
    g_Log.SetConsole(true, stderr);
  // chmod also narrows a log file that already existed with a wider mode.
  if (!g_Log.Open() || chmod(logPath.c_str(), 0600) != 0) {
    std::fprintf(stderr, "QuarloCentral: cannot open %s\n", logPath.c_str());
    return 1;
  }
  Log_RouteLibevent();
  const size_t needed = DescriptorsNeeded(config);
  // Only a warning: the server still starts with limits the open-file count may not cover.
  if (needed > machine.openFiles)
    QV_LOG("Central", kLogWarning,
           "the limits may take %zu open files, the system allows %zu: lower them or raise "
           "LimitNOFILE",
           needed, machine.openFiles);
  QV_LOG("Central", kLogInfo,
         "limits: %d workers, %d exchanges at once, %zu relays, %zu phones, %zu cache "
         "connections, %zu rendezvous PCs; %zu open files allowed",
         config.server.workers, config.server.maxConnections, config.relay.maxRelays,
         config.relay.maxPhones, config.relay.maxCacheConns, config.rendezvousPcs,
         machine.openFiles);
  const CentralOptions& options = config.server;
  SiteOptions site = config.site;
  CCentralServer server;
  server.SetHangUpHook([] {
    // logrotate has moved the file away: write on in a new one at the same path.
    if (g_Log.Open()) QV_LOG("Central", kLogInfo, "log reopened.");
  });
  CCentralExchanges exchanges(store);
  exchanges.RegisterAll(server);
  CRelayHub relayHub(exchanges, config.relay);
  relayHub.RegisterAll(server);
  // The server asks the exchanges which addresses count as logged on and hands them abandoned
  // turns.
  server.SetLoggedOnAddress([&exchanges](const std::string& ip) { return exchanges.LoggedOnAddress(ip); });
  server.SetAbandonHook([&exchanges](const std::string& ip, const std::string& email, int64_t turn) {
    exchanges.Abandon(ip, email, turn);
  });
  std::string error;
  // Null until the rendezvous server runs: datagrams arriving before then are dropped by the sink
  // below.
  CRendezvousServer* rendezvousOf = nullptr;
  server.SetDatagramSink([&rendezvousOf](const uint8_t* data, size_t len, const sockaddr_in& from,
                                          const in_addr& to) {
    if (rendezvousOf) rendezvousOf->Post(data, len, from, to);
  });
  if (!server.Start(options, error)) {
    std::fprintf(stderr, "QuarloCentral: %s\n", error.c_str());
    QV_LOG("Central", kLogError, "%s", error.c_str());
    return 1;
  }
  // Destroyed before the server: it runs on the server's event loop.
  CCentralSite siteServer(store);
  // The site runs only when --site gave a host; the TLS settings were checked in main.
  if (!site.host.empty()) {
    site.folder = dir + "/site";
    mkdir(site.folder.c_str(), 0700);
    if (!siteServer.Start(server.Base(), site, error)) {
      std::fprintf(stderr, "QuarloCentral: %s\n", error.c_str());
      QV_LOG("Central", kLogError, "%s", error.c_str());
      return 1;
    }
    // The URL uses the port actually bound, so a configured port 0 shows the one the system chose.
    const std::string url = std::string(siteServer.Tls() ? "https" : "http") + "://" + site.host +
                            ":" + std::to_string(siteServer.BoundPort());
    QV_LOG("Central", kLogInfo, "site on %s, files in %s", url.c_str(), site.folder.c_str());
    std::printf("QuarloCentral site on %s\n", url.c_str());
  }
  QV_LOG("Central", kLogInfo, "listening on %s:%u, peer-to-peer UDP %s:%u, data %s",
         options.listenHost.c_str(), static_cast<unsigned>(server.BoundPort()),
         options.p2pHost.c_str(), static_cast<unsigned>(server.BoundP2PPort()), dir.c_str());
  // Flushed so the start-up lines are in the log before the server enters its loop.
  g_Log.Flush();
  std::printf("QuarloCentral listening on %s:%u (UDP %s:%u), data in %s\n",
              options.listenHost.c_str(), static_cast<unsigned>(server.BoundPort()),
              options.p2pHost.c_str(), static_cast<unsigned>(server.BoundP2PPort()), dir.c_str());
  std::fflush(stdout);
  CRendezvousServer rendezvous;
  // The rendezvous server shares the server's UDP socket, so it can only start after server.Start.
  if (!rendezvous.Start(exchanges, server.UdpFd(), error, config.rendezvousPcs)) {
    std::fprintf(stderr, "QuarloCentral: %s\n", error.c_str());
    return 1;
  }
  // Set just before Run and cleared right after it, so the datagram sink posts only to a running
  // rendezvous server.
  rendezvousOf = &rendezvous;
  server.Run();
  rendezvousOf = nullptr;
  rendezvous.Stop();
  QV_LOG("Central", kLogInfo, "stopped.");
  g_Log.Flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Settings come from the defaults for this machine, then the file --config names, then the
  // command line. There is no default --data: a database quietly made in whatever folder this
  // runs is lost.
  std::string configFile;
  std::vector<std::pair<std::string, std::string>> given;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
    // Options are only taken before the first command word: in "account add --x", "--x" is the
    // e-mail. A bare "--" is taken as a command and refused.
    if (rest.empty() && arg.compare(0, 2, "--") == 0 && arg.size() > 2) {
      const std::string name = arg.substr(2);
      // --config itself is only accepted on the command line, never as a setting inside the file.
      if (name != "config" && !IsSetting(name)) return BadCommandLine("unknown option " + arg);
      if (i + 1 >= argc) return BadCommandLine(arg + " needs a value");
      const std::string value = argv[++i];
      if (name == "config") configFile = value;
      else given.emplace_back(name, value);
      continue;
    }
    rest.push_back(arg);
  }
  if (!rest.empty()) {
    const std::string& command = rest[0];
    if (command != "account" && command != "site" && command != "status" && command != "backup")
      return BadCommandLine("unknown command " + command);
    // status takes no further arguments; the other commands check their own.
    if (command == "status" && rest.size() > 1)
      return BadCommandLine("unexpected argument " + rest[1] + " after status");
  }
  // ThisMachine runs for every command, so the admin commands raise the open-file limit too.
  const MachineSize machine = ThisMachine();
  CentralConfig config = DefaultConfig(machine);
  std::string error;
  if (!configFile.empty()) {
    std::ifstream in(configFile);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::pair<std::string, std::string>> fromFile;
    // is_open fails when the file could not be opened, bad when reading it failed; both exit with
    // 2.
    if (!in.is_open() || in.bad()) {
      std::fprintf(stderr, "QuarloCentral: cannot read %s\n", configFile.c_str());
      return 2;
    }
    if (!ParseConfigText(text.str(), fromFile, error)) {
      std::fprintf(stderr, "QuarloCentral: %s: %s\n", configFile.c_str(), error.c_str());
      return 2;
    }
    // The file's settings go in front of the command line's, and ApplySetting runs in order, so a
    // later value wins: file "data = /a" and --data /b give /b.
    given.insert(given.begin(), fromFile.begin(), fromFile.end());
  }
  for (const auto& [name, value] : given)
    if (!ApplySetting(config, name, value, error)) return BadCommandLine(error);
  if (config.dir.empty())
    return BadCommandLine("--data DIR names the folder of the database and the log");
  const SiteOptions& site = config.site;
  // A certificate or a key needs --site, and each needs the other.
  if (!site.tlsCert.empty() || !site.tlsKey.empty()) {
    if (site.host.empty()) return BadCommandLine("--tls-cert and --tls-key need --site");
    if (site.tlsCert.empty() || site.tlsKey.empty())
      return BadCommandLine("--tls-cert and --tls-key go together");
  }
  if (rest.empty()) return RunServer(config, machine);
  const std::vector<std::string> args(rest.begin() + 1, rest.end());
  if (rest[0] == "account") return AccountCommand(config.dir, args);
  if (rest[0] == "site") return SiteCommand(config.dir, args);
  if (rest[0] == "backup") return BackupCommand(config.dir, args);
  // By elimination of the checked commands, the one left is status.
  return StatusCommand(config.dir);
}
