/*
 * Answers the central server's exchanges: log-on, log-out, heartbeat, server info, power-on, disk
 * reports and issuing identities, each registered by RegisterAll. Log-on and log-out pass through
 * AccountMayUseIdentity. That method reads the identity's binding, picks a room, and has
 * CheckAccount verify the password against the store. CheckAccount keeps, under m_mutex, failure
 * counts per address (which become delays), per-account books that space checks into queued turns
 * once an account has enough failures, and a cache of accepted password texts that skips hashing.
 * The other exchanges need a logged-on identity, checked through the store, and a cached set of
 * logged-on addresses is refreshed at most once a minute unless forced.
 */
#include "central/central_exchanges.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/log.h"
#include "common/proto_central.h"
#include "central/password.h"

namespace {

constexpr const char* kModCentral = "Central";
// Caps m_failures and m_accounts separately. When either grows past it, the least useful entries
// are pruned first.
constexpr size_t kBooksMax = 16384;  // addresses or accounts with failures remembered

// Wall-clock seconds are used for failure windows and store times. Turns use NowMs, which comes
// from the steady clock, so the two kinds of time must never be compared with each other.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CentralOutcome Answer(uint16_t status, const std::vector<uint8_t>& body = {}) {
  CentralOutcome o;
  o.status = status;
  o.reply = BuildServerReply(status, body);
  return o;
}

}  // namespace

// The forced refresh loads the logged-on addresses before the first request arrives.
CCentralExchanges::CCentralExchanges(CCentralStore& store) : m_store(store) {
  RefreshAddresses(true);
}

// Loops until all 16 random bytes arrive, retrying short reads and errors. The result is 32
// lowercase hex characters, for example byte 0xa7 becoming "a7".
std::string NewIdentity() {
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : raw) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

// The handlers capture this, so this object must outlive the server's use of them.
void CCentralExchanges::RegisterAll(CCentralServer& server) {
  server.AddExchange(kCmdLogOn, [this](const CentralRequest& r) { return LogOn(r); });
  server.AddExchange(kCmdLogOut, [this](const CentralRequest& r) { return LogOut(r); });
  server.AddExchange(kCmdHeartBeat, [this](const CentralRequest& r) { return HeartBeat(r); });
  server.AddExchange(kCmdServerInfo, [this](const CentralRequest& r) { return ServerInfo(r); });
  server.AddExchange(kCmdIdentity, [this](const CentralRequest& r) { return Identity(r); });
  server.AddExchange(kCmdPowerOn, [this](const CentralRequest& r) { return PowerOn(r); });
  server.AddExchange(kCmdDiskInfo, [this](const CentralRequest& r) { return Disks(r); });
}

// Free below kThrottleFreeFailures, then doubling from one second: two failures past the free
// count give 4000 ms, until the cap. The step limit keeps 1000 << step well inside an int.
int CCentralExchanges::ThrottleDelayMs(int failures) {
  if (failures < kThrottleFreeFailures) return 0;
  const int step = failures - kThrottleFreeFailures;
  if (step >= 15) return kThrottleMaxDelayMs;
  const int delay = 1000 << step;
  return delay < kThrottleMaxDelayMs ? delay : kThrottleMaxDelayMs;
}

void CCentralExchanges::RefreshAddresses(bool force) {
  const int64_t now = Now();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The time is claimed under the lock before the store query, so concurrent callers within 60 s
    // return at once. If the query fails, the old set stays and the next attempt waits the full
    // minute.
    if (!force && now - m_addressesRead < 60) return;
    m_addressesRead = now;
  }
  std::vector<std::string> addresses;
  if (!m_store.LoggedOnAddresses(now - kLogOnLifeSec, addresses)) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_loggedOnAddresses = std::set<std::string>(addresses.begin(), addresses.end());
}

// Reads the cached set, which can lag the store by up to a minute, except where LogOn adds an
// address directly.
bool CCentralExchanges::LoggedOnAddress(const std::string& peerIp) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_loggedOnAddresses.count(peerIp) != 0;
}

// A log-on counts only within kLogOnLifeSec of now. An empty identity never speaks for an account.
std::string CCentralExchanges::SpeakingAccount(const std::string& identity,
                                               const std::string& peerIp) {
  if (identity.empty()) return "";
  return m_store.SpeakingAccount(identity, peerIp, Now() - kLogOnLifeSec);
}

// The store lookup and the digest happen outside the lock. A found value of 0 means a hash was
// read, below 0 is a store error, and above 0 leads to the unknown-account status. A returned
// retryMs above 0 means a queued turn; otherwise status and delayMs give the result.
AccountCheck CCentralExchanges::CheckAccount(const std::string& email, const std::string& pcText,
                                             const CentralRequest& r, CheckRoom room) {
  const int64_t now = Now();
  const int64_t nowMs = NowMs();
  AccountCheck out;
  std::string hash;
  const int found = m_store.AccountHash(email, hash);
  const std::string digest = QuickDigest(pcText);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Failure counts idle longer than kThrottleForgetSec are dropped on every check.
    for (auto it = m_failures.begin(); it != m_failures.end();)
      it = now - it->second.last > kThrottleForgetSec ? m_failures.erase(it) : std::next(it);
    if (m_failures.size() > kBooksMax) {
      // Many addresses with a failure or two must not wipe out the books that hold guessers back.
      for (auto it = m_failures.begin(); it != m_failures.end();)
        it = it->second.count < kThrottleFreeFailures ? m_failures.erase(it) : std::next(it);
      if (m_failures.size() > kBooksMax) m_failures.clear();
    }
    // A text accepted before against the same stored hash is right: no turn, no hashing.
    const auto good = m_goodTexts.find(email);
    // Because the stored hash must also match, a changed password ends the shortcut. The returned
    // AccountCheck has no turn and no delay, and no account pacing applies to this path.
    if (found == 0 && good != m_goodTexts.end() && good->second.hash == hash &&
        !digest.empty() && good->second.digest == digest) {
      m_failures.erase(r.LimitAddress());
      return out;
    }
    auto book = m_accounts.find(email);
    if (book != m_accounts.end()) {
      std::vector<AccountBook::Waiting>& w = book->second.waiting;
      // A turn whose time has come was taken (or its client left).
      w.erase(std::remove_if(w.begin(), w.end(),
                             [nowMs](const AccountBook::Waiting& e) { return e.turnMs <= nowMs; }),
              w.end());
      // A book with no waiters and no failure within kAccountWindowSec is forgotten, which resets
      // the account's count.
      if (w.empty() && now - book->second.lastFailure > kAccountWindowSec) {
        m_accounts.erase(book);
        book = m_accounts.end();
      }
    }
    // Pacing skips the PC that holds the identity from its log-on address, and requests already
    // marked paced. It starts only once the account has kAccountFailuresFree failures.
    if (room != CheckRoom::kOwnPc && !r.paced && book != m_accounts.end() &&
        book->second.failures >= kAccountFailuresFree) {
      AccountBook& a = book->second;
      // After the last check that ran and after every turn still held in the same room: an
      // identity's check does not queue behind the strangers' (at most one check of each room
      // per spacing).
      const std::string ownRoom = room == CheckRoom::kAccountIdentity ? r.identity : std::string();
      // Example with spacing S: at nowMs 11000, lastTurnMs 10000 and one waiter of the same room
      // at 12000, the turn is max(11000, 10000+S), then max of that and 12000+S.
      int64_t turn = std::max(nowMs, a.lastTurnMs + kAccountCheckSpacingMs);
      for (const auto& e : a.waiting)
        if (e.identity.empty() == ownRoom.empty())
          turn = std::max(turn, e.turnMs + kAccountCheckSpacingMs);
      if (turn > nowMs) {
        // Strangers fill the shared slots; an identity of the account waits in room of its
        // own, never refused unchecked (each check there holds one of the server's
        // connections, which are capped per address and in all).
        bool full = false;
        // Only the shared room has caps, one per address and one in total. When either is reached,
        // the client is told to retry without getting a turn.
        if (room == CheckRoom::kShared) {
          size_t fromHere = 0, shared = 0;
          for (const auto& e : a.waiting) {
            if (!e.identity.empty()) continue;
            ++shared;
            fromHere += e.address == r.LimitAddress();
          }
          full = fromHere >= static_cast<size_t>(kAccountWaitingPerAddress) ||
                 shared >= static_cast<size_t>(kAccountWaitingMax);
        }
        if (full) {
          out.status = kStatusWaitToRetry;
          return out;
        }
        // The caller receives the wait and the exact turn time. Abandon needs that same turnMs and
        // address to withdraw the entry.
        a.waiting.push_back({r.LimitAddress(), turn, ownRoom});
        out.retryMs = static_cast<int>(turn - nowMs);
        out.turnMs = turn;
        return out;
      }
      // The check runs now, so later turns are spaced from this moment.
      a.lastTurnMs = nowMs;
    } else if (r.paced && book != m_accounts.end()) {
      // A paced request never moves lastTurnMs backwards.
      book->second.lastTurnMs = std::max(book->second.lastTurnMs, nowMs);
    }
  }

  uint16_t status = kStatusOk;
  // The slow password verification runs without the lock held.
  if (found != 0) {
    VerifyAgainstDummy(pcText);
    status = found < 0 ? kStatusServerError : kStatusUnknownAccount;
  } else if (!VerifySecret(pcText, hash)) {
    status = kStatusWrongPassword;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (status == kStatusUnknownAccount || status == kStatusWrongPassword) {
    Failures& f = m_failures[r.LimitAddress()];
    // The delay comes from the count before this failure, so the first kThrottleFreeFailures
    // failures from an address carry no delay.
    out.delayMs = ThrottleDelayMs(f.count);
    ++f.count;
    f.last = now;
    f.lastMs = nowMs;
    if (m_accounts.size() > kBooksMax) {
      // Made-up accounts with a failure or two must not wipe out the pacing of a guessed one.
      for (auto it = m_accounts.begin(); it != m_accounts.end();)
        it = it->second.failures < kAccountFailuresFree && it->second.waiting.empty()
                 ? m_accounts.erase(it)
                 : std::next(it);
      if (m_accounts.size() > kBooksMax) m_accounts.clear();
    }
    // An unknown email gets a book too, so guesses at accounts that do not exist are paced as
    // well. A success below leaves the account's failure count unchanged.
    AccountBook& a = m_accounts[email];
    ++a.failures;
    a.lastFailure = now;
  } else if (status == kStatusOk) {
    m_failures.erase(r.LimitAddress());
    // A full cache is emptied whole rather than evicted one entry at a time.
    if (m_goodTexts.size() >= kGoodTextsMax) m_goodTexts.clear();
    m_goodTexts[email] = {hash, digest};
  }
  out.status = status;
  return out;
}

// Makes the same comparison as the cached path in CheckAccount, but changes no counts. A store
// error or a missing account gives false.
bool CCentralExchanges::KnownGood(const std::string& email, const std::string& pcText) {
  std::string hash;
  if (m_store.AccountHash(email, hash) != 0) return false;
  const std::string digest = QuickDigest(pcText);
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto good = m_goodTexts.find(email);
  return !digest.empty() && good != m_goodTexts.end() && good->second.hash == hash &&
         good->second.digest == digest;
}

void CCentralExchanges::RememberGood(const std::string& email, const std::string& hash,
                                     const std::string& pcText) {
  const std::string digest = QuickDigest(pcText);
  // Without a digest there would be nothing to compare, so nothing is cached.
  if (digest.empty()) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_goodTexts.size() >= kGoodTextsMax) m_goodTexts.clear();
  m_goodTexts[email] = {hash, digest};
}

// Removes only the first waiter with this address and exact turn. It does nothing if the book or
// the turn has already gone, for example after its time passed.
void CCentralExchanges::Abandon(const std::string& address, const std::string& email,
                                int64_t turnMs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto book = m_accounts.find(email);
  if (book == m_accounts.end()) return;
  auto& w = book->second.waiting;
  const auto it = std::find_if(w.begin(), w.end(), [&](const AccountBook::Waiting& e) {
    return e.address == address && e.turnMs == turnMs;
  });
  if (it != w.end()) w.erase(it);
}

// The outcome has no status or reply set, only the wait, the turn, the account and secretIdentity.
CentralOutcome CCentralExchanges::WaitForTurn(const std::string& email, const AccountCheck& check) {
  CentralOutcome o;
  o.retryMs = check.retryMs;
  o.turnMs = check.turnMs;
  o.account = email;
  o.secretIdentity = true;
  return o;
}

bool CCentralExchanges::AccountMayUseIdentity(const char* what, bool logOn,
                                              const std::string& email,
                                              const std::string& pcText, const CentralRequest& r,
                                              bool& loggedOn, CentralOutcome& refused) {
  // An identity stays with the account that logged it on until that account logs it out.
  CentralBinding binding;
  // Below 0 is a store error. 0 means a binding was read, and any other value is treated as no
  // binding.
  const int rc = m_store.Binding(r.identity, binding);
  if (rc < 0) {
    refused = Answer(kStatusServerError);
    return false;
  }
  // The PC that logged on with this identity, from where it did: others' guesses at the
  // account do not make it wait.
  const bool ofAccount =
      rc == 0 && (binding.email == email ||
                  (binding.email.empty() && (binding.releasedBy == email || HeldBefore(binding, email))));
  // A PC unrelated to the account shares the strangers' room. The account's identity from its
  // log-on address is never paced, and from another address it waits in its own room.
  const CheckRoom room = !ofAccount                     ? CheckRoom::kShared
                         : binding.logOnIp == r.peerIp ? CheckRoom::kOwnPc
                                                       : CheckRoom::kAccountIdentity;
  const AccountCheck check = CheckAccount(email, pcText, r, room);
  if (check.retryMs > 0) {
    refused = WaitForTurn(email, check);
    return false;
  }
  if (check.status != kStatusOk) {
    refused = Answer(check.status);
    refused.delayMs = check.delayMs;
    return false;
  }
  loggedOn = rc == 0 && binding.loggedOn;
  // With no binding the identity is free. A log-on asks IdentityFreeFor, while a log-out needs the
  // identity unbound or bound to this email.
  const bool free = rc != 0 || (logOn ? IdentityFreeFor(binding, email, r.peerIp)
                                      : binding.email.empty() || binding.email == email);
  if (!free) {
    QV_LOG_REFUSAL(r.peerIp, kModCentral, kLogWarning,
                   "%s of identity \"%s\" from %s refused: it belongs to another account.", what,
                   LogText(r.identity).c_str(), r.peerIp.c_str());
    refused = Answer(kStatusOtherAccount);
    return false;
  }
  return true;
}

CentralOutcome CCentralExchanges::LogOn(const CentralRequest& r) {
  LogOnRequest req;
  if (!DecodeLogOnRequest(r.body.data(), r.body.size(), req) || r.identity.empty())
    return Answer(kStatusBadRequest);
  bool loggedOn = false;
  CentralOutcome refused;
  if (!AccountMayUseIdentity("log-on", true, req.email, req.password, r, loggedOn, refused))
    return refused;
  // Below 0 is a store failure. Above 0 means a concurrent log-on bound the identity after the
  // check passed.
  const int bound = m_store.BindDevice(r.identity, req.email, req, r.peerIp, Now());
  if (bound < 0) return Answer(kStatusServerError);
  if (bound > 0) return Answer(kStatusOtherAccount);  // another log-on took it meanwhile
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Inserted directly so LoggedOnAddress knows the address before the next refresh, which may be
    // up to a minute away.
    m_loggedOnAddresses.insert(r.peerIp);
  }
  RefreshAddresses(false);
  return Answer(kStatusOk);
}

CentralOutcome CCentralExchanges::LogOut(const CentralRequest& r) {
  AccountText account;
  if (!DecodeAccountText(r.body.data(), r.body.size(), account) || r.identity.empty())
    return Answer(kStatusBadRequest);
  bool loggedOn = false;
  CentralOutcome refused;
  if (!AccountMayUseIdentity("log-out", false, account.email, account.password, r, loggedOn, refused))
    return refused;
  // A correct password on an identity that is not logged on gets a distinct status, and the store
  // is not changed.
  if (!loggedOn) return Answer(kStatusNotLoggedOn);
  if (!m_store.LogOutDevice(r.identity, account.email)) return Answer(kStatusServerError);
  // Forced, so an address left without log-ons drops out of the cached set at once.
  RefreshAddresses(true);
  return Answer(kStatusOk);
}

CentralOutcome CCentralExchanges::ForBoundDevice(const CentralRequest& r,
                                                 const std::function<bool()>& store) {
  if (SpeakingAccount(r.identity, r.peerIp).empty()) return Answer(kStatusNotLoggedOn);
  // Each report first refreshes the identity's time. The report itself is stored only if that
  // succeeds.
  if (!m_store.Touch(r.identity, Now()) || !store()) return Answer(kStatusServerError);
  return Answer(kStatusOk);
}

CentralOutcome CCentralExchanges::HeartBeat(const CentralRequest& r) {
  return ForBoundDevice(r, [] { return true; });
}

CentralOutcome CCentralExchanges::ServerInfo(const CentralRequest& r) {
  SVInfo info;
  if (!DecodeSVInfo(r.body.data(), r.body.size(), info)) return Answer(kStatusBadRequest);
  return ForBoundDevice(r, [&] { return m_store.SetServerInfo(r.identity, info, Now()); });
}

CentralOutcome CCentralExchanges::PowerOn(const CentralRequest& r) {
  PowerOnInfo info;
  if (!DecodePowerOnInfo(r.body.data(), r.body.size(), info)) return Answer(kStatusBadRequest);
  return ForBoundDevice(r, [&] { return m_store.SetPowerOn(r.identity, info, Now()); });
}

CentralOutcome CCentralExchanges::Disks(const CentralRequest& r) {
  std::vector<DiskInfo> disks;
  if (!DecodeDiskInfoList(r.body.data(), r.body.size(), disks)) return Answer(kStatusBadRequest);
  // The first disk report of a starting PC races its log-on: the address of its last log-on
  // (or, before any, the one the identity was issued to) is enough.
  if (r.identity.empty() || !m_store.ReportsFrom(r.identity, r.peerIp))
    return Answer(kStatusNotLoggedOn);
  if (!m_store.SetDisks(r.identity, disks, Now())) return Answer(kStatusServerError);
  return Answer(kStatusOk);
}

CentralOutcome CCentralExchanges::Identity(const CentralRequest& r) {
  // Each identity is a row for good: one address cannot fill the database with them.
  const int64_t now = Now();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A window ends 3600 s after its first issue. Its entry is then erased, and the next request
    // starts a new window with count 0.
    for (auto it = m_issued.begin(); it != m_issued.end();)
      it = now - it->second.windowStart >= 3600 ? m_issued.erase(it) : std::next(it);
    Issued& issued = m_issued[r.LimitAddress()];
    if (issued.count == 0) issued.windowStart = now;
    if (issued.count >= kIdentitiesPerHour) return Answer(kStatusTooMany);
    // The count rises before the store write, so a failed write still uses up one of the hour's
    // identities.
    ++issued.count;
  }
  // A collision of 128 random bits does not happen; the primary key would refuse it anyway.
  const std::string id = NewIdentity();
  if (!m_store.IssueIdentity(id, r.peerIp, Now())) return Answer(kStatusServerError);
  return Answer(kStatusOk, EncodeIdentityReply(id));
}
