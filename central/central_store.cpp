/*
 * Keeps the central server's accounts, issued identities, device reports and relay connections in
 * one SQLite connection. Open creates the tables and adds columns an older file lacks; after that
 * each public method takes m_lock and runs either one prepared statement or one begin/commit
 * transaction through CStmt. A log-on writes its binding rule into the upsert itself, while
 * IdentityFreeFor applies the same rule to a CentralBinding that Binding has read. The relay
 * tables are tied to the recording process by its id and start time, so readers can tell when that
 * process has stopped.
 */
#include "central/central_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// An identity row with a null email and a null released_by is neither bound nor released. The
// primary key of holders keeps each account at most once per identity.
constexpr const char* kSchema =
    "create table if not exists accounts (email text primary key, hash text not null,"
    "  created integer not null);"
    "create table if not exists devices (identity text primary key, email text,"
    "  logged_on integer not null default 0, os text, mac text, computer text, peer_ip text,"
    "  local_ip text, command_port integer default 0, external_port integer default 0,"
    "  issued integer default 0, last_logon integer default 0, last_seen integer default 0,"
    "  power_on integer default 0, logon_ip text, released_by text);"
    "create table if not exists disks (identity text not null, drive text not null,"
    "  free_mib integer not null, reported integer not null, primary key (identity, drive));"
    "create table if not exists holders (identity text not null, email text not null,"
    "  primary key (identity, email));";
// Databases made before the log-on address (or the account that released the identity) was
// kept get their columns; then the index.
constexpr const char* kIndex = "create index if not exists devices_email on devices (email);";
// Accounts that held an identity before the holders were kept: its account now, or the one
// that released it.
constexpr const char* kSeedHolders =
    "insert or ignore into holders (identity, email) select identity, email from devices"
    "  where email is not null;"
    "insert or ignore into holders (identity, email) select identity, released_by from devices"
    "  where released_by is not null;";

// The column order here must match the indexes DeviceRow reads (0 to 15); the where and order
// clauses are appended by the callers.
constexpr const char* kDeviceColumns =
    "select identity, ifnull(email, ''), logged_on, ifnull(os, ''), ifnull(mac, ''),"
    " ifnull(computer, ''), ifnull(peer_ip, ''), ifnull(local_ip, ''), command_port,"
    " external_port, issued, last_logon, last_seen, power_on, ifnull(logon_ip, ''),"
    " ifnull(released_by, '') from devices";

// One prepared statement, finalised on every path.
class CStmt {
 public:
  // When preparing fails, m_stmt stays null, every bind is skipped and Step returns SQLITE_ERROR.
  // A bad statement therefore shows up as a failed Step or Done rather than a crash.
  CStmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) m_stmt = nullptr;
  }
  ~CStmt() { sqlite3_finalize(m_stmt); }
  CStmt(const CStmt&) = delete;
  CStmt& operator=(const CStmt&) = delete;
  bool Ok() const { return m_stmt != nullptr; }
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string (such as the column name in
  // Open) may be destroyed before Step runs. Returning *this lets binds be chained.
  CStmt& Text(int i, const std::string& v) {
    if (m_stmt) sqlite3_bind_text(m_stmt, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  CStmt& Int(int i, int64_t v) {
    if (m_stmt) sqlite3_bind_int64(m_stmt, i, v);
    return *this;
  }
  int Step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
  // True only when the statement ran to its end; a select that yields a row counts as not done.
  bool Done() { return Step() == SQLITE_DONE; }
  // Meaningful only after Step returned SQLITE_ROW; a null column reads as "".
  std::string ColText(int i) const {
    const unsigned char* t = sqlite3_column_text(m_stmt, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  int64_t ColInt(int i) const { return sqlite3_column_int64(m_stmt, i); }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

std::string Ipv4Text(uint32_t v) {
  in_addr a{};
  a.s_addr = htonl(v);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

// Closing a null handle, when Open was never called or failed early, does nothing.
CCentralStore::~CCentralStore() { sqlite3_close(m_db); }

bool CCentralStore::Exec(const char* sql) {
  return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool CCentralStore::Open(const std::string& path, std::string& error) {
  // SQLite makes the file itself: a descriptor of our own on it, once closed, would take every
  // POSIX lock of this process on the file with it -- SQLite's too -- and another process
  // would then think the database idle and remove its write-ahead log. The file holds password
  // hashes: made under a umask that leaves it (and the log files SQLite gives its mode) 0600.
  const mode_t saved = umask(077);
  // FULLMUTEX serialises use of the connection inside SQLite as well, in addition to m_lock.
  const int rc = sqlite3_open_v2(path.c_str(), &m_db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  // The umask is restored at once, so files the rest of the process creates keep its usual mode.
  umask(saved);
  if (rc != SQLITE_OK) {
    error = "cannot open database " + path;
    return false;
  }
  // An older file made with a wider mode is narrowed (by name: no descriptor of ours).
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) chmod(path.c_str(), 0600);
  // A lock held by another connection is waited on for up to 5000 ms before a call fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(m_db, 5000);
  if (!Exec("pragma journal_mode=wal;") || !Exec(kSchema)) {
    error = std::string("cannot create tables: ") + sqlite3_errmsg(m_db);
    return false;
  }
  for (const char* column : {"logon_ip", "released_by"}) {
    bool have = false;
    {
      // The inner block finalises this statement before the alter table runs.
      CStmt s(m_db, "select 1 from pragma_table_info('devices') where name = ?;");
      have = s.Text(1, column).Step() == SQLITE_ROW;
    }
    if (!have && !Exec(("alter table devices add column " + std::string(column) + " text;").c_str())) {
      error = std::string("cannot update tables: ") + sqlite3_errmsg(m_db);
      return false;
    }
  }
  // Both run after the columns exist, because kSeedHolders reads released_by. Its insert or ignore
  // makes seeding again at every Open a no-op for pairs already present.
  if (!Exec(kIndex) || !Exec(kSeedHolders)) {
    error = std::string("cannot update tables: ") + sqlite3_errmsg(m_db);
    return false;
  }
  return true;
}

// Email is compared exactly (primary key): adding the same address twice returns 0 and then 1. A
// different letter case is a separate account here.
int CCentralStore::AddAccount(const std::string& email, const std::string& hash, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CStmt s(m_db, "insert or ignore into accounts (email, hash, created) values (?, ?, ?);");
  if (!s.Text(1, email).Text(2, hash).Int(3, now).Done()) return -1;
  return sqlite3_changes(m_db) == 1 ? 0 : 1;
}

int CCentralStore::RemoveAccount(const std::string& email) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // All three changes commit together or are rolled back together. Afterwards every identity bound
  // to or released by the account is unbound with an empty released_by, which IdentityFreeFor
  // treats as free for anyone.
  if (!Exec("begin;")) return -1;
  CStmt s(m_db, "delete from accounts where email = ?;");
  CStmt d(m_db, "update devices set email = null, logged_on = 0, released_by = null"
                " where email = ?1 or released_by = ?1;");
  // A later account of the same address is somebody else: it takes back nothing.
  CStmt h(m_db, "delete from holders where email = ?;");
  const bool ok = s.Text(1, email).Done();
  // This is read right after the accounts delete, before the later statements overwrite
  // sqlite3_changes.
  const int changed = sqlite3_changes(m_db);
  if (!ok || !d.Text(1, email).Done() || !h.Text(1, email).Done()) {
    Exec("rollback;");
    return -1;
  }
  if (!Exec("commit;")) return -1;
  // With no such account the result is 1, and the device and holder statements have still run,
  // changing nothing.
  return changed == 1 ? 0 : 1;
}

int CCentralStore::SetAccountHash(const std::string& email, const std::string& hash) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CStmt s(m_db, "update accounts set hash = ? where email = ?;");
  if (!s.Text(1, hash).Text(2, email).Done()) return -1;
  return sqlite3_changes(m_db) == 1 ? 0 : 1;
}

bool CCentralStore::ListAccounts(std::vector<CentralAccount>& out) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  out.clear();
  CStmt s(m_db, "select email, created from accounts order by email;");
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back({s.ColText(0), s.ColInt(1)});
  // On a step error the result is false and out keeps the rows read so far.
  return rc == SQLITE_DONE;
}

int CCentralStore::AccountHash(const std::string& email, std::string& hash) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CStmt s(m_db, "select hash from accounts where email = ?;");
  // hash is written only when a row is found.
  const int rc = s.Text(1, email).Step();
  if (rc == SQLITE_ROW) {
    hash = s.ColText(0);
    return 0;
  }
  return rc == SQLITE_DONE ? 1 : -1;
}

int CCentralStore::AddNewAccount(const std::string& email, const std::string& hash, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The case-insensitive check and the insert are one statement, so no other writer can slip in
  // between. With "A@x" present, adding "a@x" returns 1; collate nocase folds ASCII letters only.
  CStmt s(m_db, "insert or ignore into accounts (email, hash, created) select ?1, ?2, ?3"
                " where not exists (select 1 from accounts where email = ?1 collate nocase);");
  if (!s.Text(1, email).Text(2, hash).Int(3, now).Done()) return -1;
  return sqlite3_changes(m_db) == 1 ? 0 : 1;
}

int CCentralStore::FindAccountNoCase(const std::string& email) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CStmt s(m_db, "select 1 from accounts where email = ? collate nocase limit 1;");
  const int rc = s.Text(1, email).Step();
  if (rc == SQLITE_ROW) return 0;
  return rc == SQLITE_DONE ? 1 : -1;
}

bool CCentralStore::IssueIdentity(const std::string& identity, const std::string& peerIp,
                                  int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // A plain insert: an identity already present fails the primary key and returns false. The new
  // row has a null email and logged_on 0, and its peer_ip is the address the identity was issued
  // to.
  CStmt s(m_db, "insert into devices (identity, issued, peer_ip) values (?, ?, ?);");
  return s.Text(1, identity).Int(2, now).Text(3, peerIp).Done();
}

int CCentralStore::Binding(const std::string& identity, CentralBinding& out) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // out is reset first, so a result of 1 or -1 never leaves values from an earlier call.
  out = CentralBinding{};
  CStmt s(m_db, "select ifnull(email, ''), logged_on, ifnull(released_by, ''), ifnull(logon_ip, '')"
                " from devices where identity = ?;");
  const int rc = s.Text(1, identity).Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? 1 : -1;
  out.email = s.ColText(0);
  out.loggedOn = s.ColInt(1) != 0;
  out.releasedBy = s.ColText(2);
  out.logOnIp = s.ColText(3);
  CStmt h(m_db, "select email from holders where identity = ? order by email;");
  h.Text(1, identity);
  int step;
  while ((step = h.Step()) == SQLITE_ROW) out.holders.push_back(h.ColText(0));
  return step == SQLITE_DONE ? 0 : -1;
}

bool IdentityFreeFor(const CentralBinding& b, const std::string& email, const std::string& peerIp) {
  if (!b.email.empty()) return b.email == email;
  // Released by a log-out: an account that held it takes it back from anywhere (its owner's
  // address may have changed since, as a household's does); another account only from where
  // the PC last logged on (the PC switching accounts), so that nobody elsewhere who knows the
  // identity takes it while its PC is off.
  return b.releasedBy.empty() || b.releasedBy == email || HeldBefore(b, email) ||
         b.logOnIp == peerIp;
}

bool HeldBefore(const CentralBinding& b, const std::string& email) {
  // A linear search with an exact match; holders comes from Binding.
  return std::find(b.holders.begin(), b.holders.end(), email) != b.holders.end();
}

// An identity without a row is inserted as bound. On conflict the where clause decides: when it
// fails, no row changes. A successful bind sets both peer_ip and logon_ip to peerIp and clears
// released_by.
int CCentralStore::BindDevice(const std::string& identity, const std::string& email,
                              const LogOnRequest& req, const std::string& peerIp, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!Exec("begin;")) return -1;
  // The same rule as IdentityFreeFor, in the statement itself: two log-ons at once cannot both
  // pass a check made before either wrote.
  CStmt s(m_db,
          "insert into devices (identity, email, logged_on, os, mac, peer_ip, last_logon, last_seen,"
          " logon_ip)"
          " values (?1, ?2, 1, ?3, ?4, ?5, ?6, ?6, ?5) on conflict(identity) do update set"
          " email = ?2, logged_on = 1, os = ?3, mac = ?4, peer_ip = ?5, last_logon = ?6,"
          " last_seen = ?6, logon_ip = ?5, released_by = null where devices.email = ?2 or"
          " (devices.email is null and (devices.released_by is null or devices.released_by = ?2"
          " or devices.logon_ip = ?5 or exists (select 1 from holders where"
          " holders.identity = ?1 and holders.email = ?2)));");
  CStmt h(m_db, "insert or ignore into holders (identity, email) values (?, ?);");
  const bool done = s.Text(1, identity).Text(2, email).Text(3, req.osName).Text(4, req.mac)
                        .Text(5, peerIp).Int(6, now).Done();
  // sqlite3_changes is 1 after either the insert or the update, and 0 when the where clause
  // rejected the update.
  const bool bound = done && sqlite3_changes(m_db) == 1;
  // A holders row is added only for a real bind, inside the same transaction.
  if (!done || (bound && !h.Text(1, identity).Text(2, email).Done())) {
    Exec("rollback;");
    return -1;
  }
  // A failed commit leaves the transaction open, so it is rolled back before returning.
  if (!Exec("commit;")) {
    Exec("rollback;");
    return -1;
  }
  if (!bound) return 1;
  // The counter moves only after the bind has committed.
  LogOnCounter().fetch_add(1);
  return 0;
}

std::atomic<uint64_t>& CCentralStore::LogOnCounter() {
  // One counter is shared by every store in the process; it is atomic because the exchange workers
  // bind at the same time.
  static std::atomic<uint64_t> count{0};
  return count;
}

bool CCentralStore::LogOutDevice(const std::string& identity, const std::string& email) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The account lets the identity go: the PC may log on with another one (a switch of
  // accounts) without asking for a new identity.
  CStmt s(m_db, "update devices set logged_on = 0, email = null, released_by = ?2"
                " where identity = ?1 and email = ?2;");
  return s.Text(1, identity).Text(2, email).Done();
}

std::string CCentralStore::SpeakingAccount(const std::string& identity, const std::string& peerIp,
                                           int64_t since) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CStmt s(m_db, "select email from devices where identity = ? and logged_on = 1 and"
                " email is not null and logon_ip = ? and last_logon >= ?;");
  // Returns "" both when no row matches and when the step fails.
  if (s.Text(1, identity).Text(2, peerIp).Int(3, since).Step() != SQLITE_ROW) return "";
  return s.ColText(0);
}

bool CCentralStore::ReportsFrom(const std::string& identity, const std::string& peerIp) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CStmt s(m_db, "select 1 from devices where identity = ? and"
                " ((email is not null and logon_ip = ?2) or (email is null and peer_ip = ?2));");
  return s.Text(1, identity).Text(2, peerIp).Step() == SQLITE_ROW;
}

bool CCentralStore::AccountLoggedOnFrom(const std::string& email, const std::string& peerIp,
                                        int64_t since) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CStmt s(m_db, "select 1 from devices where email = ? and logged_on = 1 and logon_ip = ? and"
                " last_logon >= ? limit 1;");
  // limit 1: one logged-on PC of the account at that address is enough.
  return s.Text(1, email).Text(2, peerIp).Int(3, since).Step() == SQLITE_ROW;
}

bool CCentralStore::LoggedOnAddresses(int64_t since, std::vector<std::string>& out) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  out.clear();
  // distinct: an address with several logged-on PCs is listed once.
  CStmt s(m_db, "select distinct logon_ip from devices where logged_on = 1 and"
                " logon_ip is not null and last_logon >= ?;");
  s.Int(1, since);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(s.ColText(0));
  return rc == SQLITE_DONE;
}

bool CCentralStore::Touch(const std::string& identity, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CStmt s(m_db, "update devices set last_seen = ? where identity = ?;");
  // An unknown identity changes no row and still returns true.
  return s.Int(1, now).Text(2, identity).Done();
}

bool CCentralStore::SetServerInfo(const std::string& identity, const SVInfo& info, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CStmt s(m_db,
          "update devices set local_ip = ?, external_port = ?, command_port = ?, computer = ?,"
          " last_seen = ? where identity = ?;");
  // localIp (host byte order) is stored as dotted text through Ipv4Text.
  return s.Text(1, Ipv4Text(info.localIp)).Int(2, info.externalPort).Int(3, info.commandPort)
      .Text(4, info.computerName).Int(5, now).Text(6, identity).Done();
}

bool CCentralStore::SetPowerOn(const std::string& identity, const PowerOnInfo& info, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CStmt s(m_db, "update devices set power_on = ?, computer = ?, last_seen = ? where identity = ?;");
  // power_on and last_seen both get now, the time the report arrived.
  return s.Int(1, now).Text(2, info.computerName).Int(3, now).Text(4, identity).Done();
}

bool CCentralStore::SetDisks(const std::string& identity, const std::vector<DiskInfo>& disks,
                             int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The old disk set is replaced as a whole in one transaction: an empty list clears every disk of
  // the identity. A drive named twice keeps its last entry through insert or replace.
  if (!Exec("begin;")) return false;
  // The temporary statement is finalised at the end of this full expression.
  bool ok = CStmt(m_db, "delete from disks where identity = ?;").Text(1, identity).Done();
  for (const DiskInfo& d : disks) {
    if (!ok) break;
    CStmt s(m_db, "insert or replace into disks (identity, drive, free_mib, reported)"
                  " values (?, ?, ?, ?);");
    ok = s.Text(1, identity).Text(2, d.drive).Int(3, d.freeMiB).Int(4, now).Done();
  }
  ok = ok && CStmt(m_db, "update devices set last_seen = ? where identity = ?;")
                 .Int(1, now).Text(2, identity).Done();
  if (!ok) {
    Exec("rollback;");
    return false;
  }
  return Exec("commit;");
}

namespace {

CentralDevice DeviceRow(const CStmt& s) {
  CentralDevice d;
  d.identity = s.ColText(0);
  d.email = s.ColText(1);
  d.loggedOn = s.ColInt(2) != 0;
  d.os = s.ColText(3);
  d.mac = s.ColText(4);
  d.computer = s.ColText(5);
  d.peerIp = s.ColText(6);
  d.localIp = s.ColText(7);
  // Ports are stored as 64-bit integers and narrowed to int.
  d.commandPort = static_cast<int>(s.ColInt(8));
  d.externalPort = static_cast<int>(s.ColInt(9));
  d.issued = s.ColInt(10);
  d.lastLogOn = s.ColInt(11);
  d.lastSeen = s.ColInt(12);
  d.powerOn = s.ColInt(13);
  d.logOnIp = s.ColText(14);
  d.releasedBy = s.ColText(15);
  return d;
}

}  // namespace

bool CCentralStore::Devices(std::vector<CentralDevice>& out) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  out.clear();
  // The disks are read after the device loop has finished, one query per device.
  CStmt s(m_db, (std::string(kDeviceColumns) + " order by email, identity;").c_str());
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(DeviceRow(s));
  if (rc != SQLITE_DONE) return false;
  for (CentralDevice& d : out) {
    // rowid order gives the disks in the order SetDisks inserted them. This loop stops at the
    // first result that is not a row and does not affect the return value.
    CStmt k(m_db, "select drive, free_mib from disks where identity = ? order by rowid;");
    k.Text(1, d.identity);
    while (k.Step() == SQLITE_ROW) {
      DiskInfo disk;
      disk.drive = k.ColText(0);
      disk.freeMiB = static_cast<uint32_t>(k.ColInt(1));
      d.disks.push_back(disk);
    }
  }
  return true;
}

bool CCentralStore::AccountDevices(const std::string& email, std::vector<CentralDevice>& out) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  out.clear();
  // The rows are returned without disks; only logged-on devices of the account are listed.
  CStmt s(m_db, (std::string(kDeviceColumns) +
                 " where email = ? and logged_on = 1 order by identity;").c_str());
  s.Text(1, email);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(DeviceRow(s));
  return rc == SQLITE_DONE;
}

namespace {

// When a process started (clock ticks since boot, /proc/PID/stat field 22), 0 when it is not
// running: a process id alone may have been handed to another program since.
int64_t ProcessStart(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // Returns 0 for a pid of 0 or less, and when the process is gone so its stat file cannot be
  // read.
  if (pid <= 0 || !std::getline(in, stat)) return 0;
  // The command name in parentheses may itself contain spaces or ')', so the text after the last
  // ')' is split instead. Its first token is field 3 (the state): for "12 (a b) S 1 …", "S" is
  // counted as field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && (rest >> field); ++i) {
    if (i == 22) return std::strtoll(field.c_str(), nullptr, 10);
  }
  return 0;
}

// check (id = 1) keeps relay_server to one row: the server that most recently ran BeginRelays.
constexpr const char* kRelaySchema =
    "create table if not exists relays (identity text primary key, since integer not null);"
    "create table if not exists relay_server (id integer primary key check (id = 1),"
    "  pid integer not null, started integer not null);";

}  // namespace

bool CCentralStore::BeginRelays() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The old connections are cleared and this process's id and start time are recorded in one
  // transaction, so readers never see an old list under the new process.
  if (!Exec(kRelaySchema) || !Exec("begin;")) return false;
  const int64_t pid = getpid();
  CStmt s(m_db, "insert or replace into relay_server (id, pid, started) values (1, ?, ?);");
  if (!Exec("delete from relays;") || !s.Int(1, pid).Int(2, ProcessStart(pid)).Done()) {
    Exec("rollback;");
    return false;
  }
  return Exec("commit;");
}

bool CCentralStore::SetRelay(const std::string& identity, bool connected, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (connected) {
    // A repeated connect replaces `since` with the new time.
    CStmt s(m_db, "insert or replace into relays (identity, since) values (?, ?);");
    return s.Text(1, identity).Int(2, now).Done();
  }
  CStmt s(m_db, "delete from relays where identity = ?;");
  return s.Text(1, identity).Done();
}

bool CCentralStore::ConnectedRelays(std::map<std::string, int64_t>& out) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  out.clear();
  // The schema is created here as well, so a database where no server has run BeginRelays still
  // reads as empty instead of failing.
  if (!Exec(kRelaySchema)) return false;
  {
    CStmt s(m_db, "select pid, started from relay_server where id = 1;");
    if (s.Step() != SQLITE_ROW) return true;  // no server ran yet
    const int64_t started = s.ColInt(1);
    // The start time is compared rather than only the pid, because a reused pid belongs to another
    // process. A recorded start of 0 means it could not be read, and then the list is treated as
    // stale.
    if (started == 0 || ProcessStart(s.ColInt(0)) != started) return true;  // it stopped
  }
  CStmt s(m_db, "select identity, since from relays;");
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out[s.ColText(0)] = s.ColInt(1);
  // A later row with the same identity (not possible under its primary key) would overwrite the
  // earlier one in the map.
  return rc == SQLITE_DONE;
}
