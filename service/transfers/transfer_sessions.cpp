#include "service/transfers/transfer_sessions.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/command_server.h"
#include "common/log.h"
#include "common/os_layer.h"
#include "common/periods.h"
#include "common/settings.h"
#include "common/sqlite_wrapper.h"
#include "service/core/deferred_reply.h"
#include "service/core/ordered_worker.h"
#include "service/core/pool_request.h"

TransferMap g_TransMap;

TransMapLock::TransMapLock() : m_mutex(g_MutexTransMap) {
  if (m_mutex) Plat_LockBriefly(*m_mutex);  // as CMutexLock: none before the service made it
}

TransMapLock::~TransMapLock() {
  if (m_mutex) m_mutex->Unlock();
}

std::pair<TransferMap::iterator, bool> TransferMap::emplace(uint32_t id, const TransferEntry& entry) {
  auto added = m_map.emplace(id, entry);
  if (added.second) ++m_routes[{entry.conn, entry.udtSock}];
  return added;
}

TransferMap::iterator TransferMap::erase(iterator it) {
  // A taker may have moved the entry out already: its route is plain values, still there.
  auto route = m_routes.find({it->second.conn, it->second.udtSock});
  if (route != m_routes.end() && --route->second == 0) m_routes.erase(route);
  return m_map.erase(it);
}

void TransferMap::clear() {
  m_map.clear();
  m_routes.clear();
}

size_t TransferMap::OnRoute(bufferevent* conn, int udtSock) const {
  auto route = m_routes.find({conn, udtSock});
  return route == m_routes.end() ? 0 : route->second;
}
std::atomic<int> g_nDownLoadCount{0};
std::vector<int> g_StopDownloadList;

namespace {

constexpr int kTransLogMaxRows = 100;

// Takes every entry the predicate selects out of the map, in id order. The files are closed
// by the caller after the mutex is released, so no file or log work happens under it.
template <typename Pred>
std::vector<TransferEntry> TakeMatching(Pred pred) {
  std::vector<TransferEntry> taken;
  CMutexLock lock(g_MutexTransMap);
  for (auto it = g_TransMap.begin(); it != g_TransMap.end();) {
    if (pred(it->second)) {
      taken.push_back(std::move(it->second));
      it = g_TransMap.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::atomic<void (*)(bufferevent*)> g_alsoOnClose{nullptr};
std::atomic<uint64_t> g_transOpened{0};
std::atomic<bool> g_openWatched{false};  // a Trans_WaitForOpen is armed

void OnConnectionClosed(bufferevent* conn) {
  // First: a request still worked on a pool task then makes no entry for the connection.
  DeferredReply_OnConnectionClosed(conn);
  CloseTcpTransfers(conn);
  if (void (*also)(bufferevent*) = g_alsoOnClose.load()) also(conn);
}

}  // namespace

void Trans_CloseEntry(TransferEntry& entry) {
  if (entry.file) {
    std::fclose(entry.file);
    entry.file = nullptr;
  }
  if (entry.fd >= 0) {
    close(entry.fd);
    entry.fd = -1;
  }
}

namespace {

// Under g_MutexTransMap: puts entry under id. What it replaced goes to `replaced` (hadOld),
// closed by the caller once the lock is released; an entry whose request's connection is gone
// goes there too, never into the map.
void AddLocked(uint32_t id, const TransferEntry& entry, TransferEntry& replaced, bool& hadOld) {
  // A request worked on a pool task whose connection closed meanwhile: its transfers were
  // closed already, and this one would never be.
  if (PoolRequest_ConnectionGone(entry.conn)) {
    replaced = entry;
    hadOld = true;
    return;
  }
  auto it = g_TransMap.find(id);
  if (it != g_TransMap.end()) {
    replaced = std::move(it->second);
    hadOld = true;
    g_TransMap.erase(it);
  }
  g_TransMap.emplace(id, entry);
  g_transOpened.fetch_add(1);
  // Rings only for a waiter that armed the bell: one ring per wait, and every other add pays
  // one read. The arming and the count are both sequentially consistent, so either the waiter
  // sees the new count or this add sees it armed.
  if (g_openWatched.load() && g_openWatched.exchange(false)) RingWaiters();
}

std::chrono::steady_clock::time_point g_lastSweep{};  // under g_MutexTransMap

// Under g_MutexTransMap: tells whether a new entry under id fits beside the rest, from the
// counts the map keeps (every download request comes here, from every loop at once: no walk
// over all entries). The entries that never started within the idle time go to `aged` first,
// looked for at most once a second (ages count in whole seconds) and always before a refusal.
bool RoomLocked(uint32_t id, bufferevent* conn, int udtSock, int idle,
                std::vector<TransferEntry>& aged) {
  const auto now = std::chrono::steady_clock::now();
  const auto sweep = [&] {
    const auto limit = std::chrono::seconds(idle);
    for (auto it = g_TransMap.begin(); it != g_TransMap.end();) {
      if (!it->second.started && now - it->second.opened > limit) {
        aged.push_back(std::move(it->second));
        it = g_TransMap.erase(it);
      } else {
        ++it;
      }
    }
    g_lastSweep = now;
  };
  const auto room = [&] {
    size_t total = g_TransMap.size();
    size_t mine = g_TransMap.OnRoute(conn, udtSock);
    auto held = g_TransMap.find(id);  // an entry under id is replaced, not counted
    if (held != g_TransMap.end()) {
      --total;
      if (held->second.conn == conn && held->second.udtSock == udtSock) --mine;
    }
    return total < kMaxTransfers && mine < kMaxTransfersPerRoute;
  };
  bool swept = false;
  if (idle > 0 && now - g_lastSweep >= std::chrono::seconds(1)) {
    sweep();
    swept = true;
  }
  if (room()) return true;
  if (idle <= 0 || swept) return false;
  sweep();
  return room();
}

void CloseAged(std::vector<TransferEntry>& aged) {
  for (auto& entry : aged) {
    QV_LOG(kModCommLib, kLogDebug, "close unstarted file trans, file %s", entry.targetPath.c_str());
    Trans_CloseEntry(entry);
  }
}

}  // namespace

void Trans_Add(uint32_t id, const TransferEntry& entry) {
  TransferEntry replaced;
  bool hadOld = false;
  {
    CMutexLock lock(g_MutexTransMap);
    AddLocked(id, entry, replaced, hadOld);
  }
  if (hadOld) Trans_CloseEntry(replaced);
}

TransAdd Trans_AddIfFree(uint32_t id, const TransferEntry& entry) {
  const int idle = OS_GetConnectionLimits().idleSeconds;
  std::vector<TransferEntry> aged;
  TransferEntry replaced;
  bool hadOld = false;
  TransAdd result = TransAdd::kAdded;
  {
    TransMapLock lock;
    auto it = g_TransMap.find(id);
    if (it != g_TransMap.end() &&
        (it->second.conn != entry.conn || it->second.udtSock != entry.udtSock)) {
      result = TransAdd::kHeldByOther;
    } else if (!RoomLocked(id, entry.conn, entry.udtSock, idle, aged)) {
      result = TransAdd::kNoRoom;
    } else {
      AddLocked(id, entry, replaced, hadOld);
    }
  }
  CloseAged(aged);
  if (hadOld) Trans_CloseEntry(replaced);
  return result;
}

uint64_t Trans_Opened() { return g_transOpened.load(); }

bool Trans_WaitForOpen(uint64_t opened, int ms) {
  g_openWatched.store(true);
  return WaitForChangeOrExit(ms, [opened] { return g_transOpened.load() != opened; }, g_ExitFlag);
}

bool Trans_Take(uint32_t id, TransferEntry& out) {
  CMutexLock lock(g_MutexTransMap);
  auto it = g_TransMap.find(id);
  if (it == g_TransMap.end()) return false;
  out = std::move(it->second);
  g_TransMap.erase(it);
  return true;
}

bool Trans_Remove(uint32_t id) {
  TransferEntry entry;
  if (!Trans_Take(id, entry)) return false;
  Trans_CloseEntry(entry);
  return true;
}

bool Trans_RoomFor(uint32_t id, bufferevent* conn, int udtSock) {
  const int idle = OS_GetConnectionLimits().idleSeconds;
  std::vector<TransferEntry> aged;
  bool room = false;
  {
    CMutexLock lock(g_MutexTransMap);
    room = RoomLocked(id, conn, udtSock, idle, aged);
  }
  CloseAged(aged);
  return room;
}

size_t Trans_Count() {
  CMutexLock lock(g_MutexTransMap);
  return g_TransMap.size();
}

bool Trans_HeldByOther(uint32_t id, bufferevent* conn, int udtSock) {
  CMutexLock lock(g_MutexTransMap);
  auto it = g_TransMap.find(id);
  if (it == g_TransMap.end()) return false;
  return it->second.conn != conn || it->second.udtSock != udtSock;
}

// Every transfer of the connection goes: one left behind would keep its file open forever and
// hold the transfer-state answer above 0.
void CloseTcpTransfers(bufferevent* conn) {
  if (!conn) return;  // UDT and relay-fetched entries carry no connection
  auto taken = TakeMatching([conn](const TransferEntry& e) { return e.conn == conn; });
  for (auto& entry : taken) {
    QV_LOG(kModCommLib, kLogDebug, "close tcp file trans, file %s", entry.targetPath.c_str());
    Trans_CloseEntry(entry);
  }
}

void CloseUdtTransfers(int udtSock) {
  if (udtSock == -1) return;
  auto taken = TakeMatching([udtSock](const TransferEntry& e) { return e.udtSock == udtSock; });
  for (auto& entry : taken) {
    QV_LOG(kModCommLib, kLogDebug, "close p2p file trans, sock %d, file %s", udtSock,
           entry.targetPath.c_str());
    Trans_CloseEntry(entry);
  }
}

// Release and acquire, as the lock did: what a download did before it counted itself ended
// (closing its file) is seen by whoever reads the count.
void DownloadCount_Add(int delta) { g_nDownLoadCount.fetch_add(delta, std::memory_order_acq_rel); }

int DownloadCount_Get() { return g_nDownLoadCount.load(std::memory_order_acquire); }

namespace {

struct TranLogRow {
  std::string path;
  int type = 0;
  uint64_t size = 0;
};

// Writes rows in one transaction: the table keeps its newest rows, trimmed by 50 whenever it
// holds 100, as if each row had been written alone.
void WriteTranLogRows(const std::deque<TranLogRow>& rows) {
  int count = 0;
  try {
    CppSQLite3Query query = g_DB.ExecQuery("select count(*) as num from qv_trans");
    if (!query.Eof()) count = query.GetIntField("num");
  } catch (const CppSQLite3Exception& e) {
    QV_LOG(kModCommLib, kLogDebug, "sqlite get a exception code %d,msg %s", e.ErrorCode(),
           e.ErrorMessage());
    count = 0;
  }

  try {
    RunWriteTransaction([&] {
      for (const TranLogRow& row : rows) {
        if (count >= kTransLogMaxRows) {
          g_DB.ExecDML(
              "delete from qv_trans where id in (select id from qv_trans order by id limit 50)");
          count -= 50;
        }
        // The size is stored whole: files of 4 GiB and more are common on phones' PCs.
        CppSQLite3Buffer sql;
        sql.Format("insert into qv_trans (type,status,file,size,time)values(%d,%d,%Q,%lld,%Q)",
                   row.type, 0, row.path.c_str(), static_cast<long long>(row.size),
                   OS_GetCurTimeStr().c_str());
        g_DB.ExecDML(sql);
        ++count;
      }
    });
  } catch (const CppSQLite3Exception& e) {
    QV_LOG(kModCommLib, kLogDebug, "sqlite get a exception code %d,msg %s", e.ErrorCode(),
           e.ErrorMessage());
  }
}

// Rows are written in the order queued, on a thread of their own, at most one commit (and
// one sync of the database) a second: a row waits at most that second, so a crash loses at
// most the last second's rows, and a burst of small downloads costs one sync, not one each.
// A flush (the service stopping, tests) writes what waits at once. Immortal, like the
// service's mutexes.
class CTranLogWriter {
 public:
  bool Post(TranLogRow row) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started) {
      if (!StartWorkerThread("transfer log writer", [this] { Loop(); }, m_thread)) return false;
      m_started = true;
    }
    m_rows.push_back(std::move(row));
    ++m_posted;
    // Only the first row of a batch wakes the writer: with rows waiting it sleeps until its
    // next commit anyway, and a wake-up per row would cost a small download a context switch.
    if (m_rows.size() == 1) m_changed.notify_all();
    return true;
  }

  void Drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_started && std::this_thread::get_id() == m_thread) return;
    const uint64_t target = m_posted;
    m_flush = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_done >= target; });
  }

  void SetBeforeEachHook(void (*hook)()) { m_beforeEach.store(hook); }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::chrono::steady_clock::time_point lastCommit{};
    for (;;) {
      m_changed.wait(lock, [&] { return !m_rows.empty(); });
      m_changed.wait_until(lock, lastCommit + kCommitEvery, [&] { return m_flush; });
      m_flush = false;
      // Taken whole, in constant time: a second of small downloads queues tens of thousands of
      // rows, and moving them one by one under the lock held every loop's Post waiting.
      std::deque<TranLogRow> batch;
      batch.swap(m_rows);
      lock.unlock();
      if (void (*hook)() = m_beforeEach.load()) hook();
      WriteTranLogRows(batch);
      lastCommit = std::chrono::steady_clock::now();
      const size_t written = batch.size();
      batch.clear();  // freed before the lock is taken again, for the same reason
      lock.lock();
      m_done += written;
      m_changed.notify_all();
    }
  }

  static constexpr std::chrono::seconds kCommitEvery{1};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<TranLogRow> m_rows;
  uint64_t m_posted = 0;  // rows ever posted
  uint64_t m_done = 0;    // rows ever written (or failed)
  bool m_started = false;
  bool m_flush = false;
  std::thread::id m_thread;
  std::atomic<void (*)()> m_beforeEach{nullptr};
};

CTranLogWriter& LogWriter() {
  static CTranLogWriter* writer = new CTranLogWriter;
  return *writer;
}

}  // namespace

void WriteTranLog(const std::string& path, int type, uint64_t size) {
  if (size == 0) return;
  WriteTranLogRows(std::deque<TranLogRow>{TranLogRow{path, type, size}});
}

void QueueTranLog(const std::string& path, int type, uint64_t size) {
  if (size == 0) return;
  if (!LogWriter().Post(TranLogRow{path, type, size})) {
    QV_LOG(kModCommLib, kLogError, "row of %s lost.", path.c_str());
  }
}

void TransLog_Flush() { LogWriter().Drain(); }

void TransLog_SetBeforeWriteHook(void (*hook)()) { LogWriter().SetBeforeEachHook(hook); }

void Trans_InstallHooks(void (*alsoOnClose)(bufferevent*)) {
  g_alsoOnClose.store(alsoOnClose);
  DeferredReply_Install();  // handlers finish replies from pool tasks
  OS_SetConnectionClosedHook(&OnConnectionClosed);
}
