#pragma once
// Open file transfers keyed by the session id of their messages, the running-download
// counter, the list of relay downloads to stop, the close operations the transports call when
// a connection or UDT socket drops, and the transfer log.
// Lock order: g_MutexTransMap is released before the peer-list mutex is taken; no path holds
// both g_MutexTransMap and g_StopDownLoadMutex. The deferred
// replies' lock is taken under g_MutexTransMap (Trans_Add asks whether a request's connection
// is gone), never the other way round.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct bufferevent;
class CSysMutex;

struct TransferEntry {
  bufferevent* conn = nullptr;  // connection of the request that opened it
  int udtSock = -1;
  FILE* file = nullptr;         // uploads: the temporary file being written
  int fd = -1;                  // downloads: the file that passed the request's check
  std::string tmpPath;          // uploads only
  std::string targetPath;
  std::string digest;           // uploads: the 16 raw fingerprint bytes
  // Downloads keep that descriptor open until they start: a plain descriptor, as the sender
  // reads by offset and no stream buffer would ever be used.
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  bool started = false;         // uploads: data arrived
};

// Open transfers one connection or UDT socket may hold, and all of them together.
constexpr size_t kMaxTransfersPerRoute = 16;
constexpr size_t kMaxTransfers = 1024;

// The open transfers by id, with how many each connection/UDT socket holds kept beside them,
// so that the room check of every request needs no walk over all of them. An entry's conn and
// udtSock are set before it goes in and never changed while it is in.
class TransferMap {
 public:
  using Map = std::map<uint32_t, TransferEntry>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  iterator begin() { return m_map.begin(); }
  iterator end() { return m_map.end(); }
  const_iterator begin() const { return m_map.begin(); }
  const_iterator end() const { return m_map.end(); }
  iterator find(uint32_t id) { return m_map.find(id); }
  const_iterator find(uint32_t id) const { return m_map.find(id); }
  size_t size() const { return m_map.size(); }
  bool empty() const { return m_map.empty(); }
  // Adds only when id is free, as std::map does.
  std::pair<iterator, bool> emplace(uint32_t id, const TransferEntry& entry);
  iterator erase(iterator it);
  void clear();
  // Entries of this connection/socket.
  size_t OnRoute(bufferevent* conn, int udtSock) const;

 private:
  Map m_map;
  std::map<std::pair<bufferevent*, int>, size_t> m_routes;
};

// The map; touch only under g_MutexTransMap.
extern TransferMap g_TransMap;

// g_MutexTransMap for the paths every small download takes, from every loop at once: its
// holders keep it for a fraction of a microsecond, so a waiter first tries again for about as
// long instead of going to sleep at once, which would cost it a context switch and the holder
// a wake-up call.
class TransMapLock {
 public:
  TransMapLock();
  ~TransMapLock();
  TransMapLock(const TransMapLock&) = delete;
  TransMapLock& operator=(const TransMapLock&) = delete;

 private:
  CSysMutex* m_mutex;
};
// Every download adds and takes one, from any loop: a counter of its own, never a lock.
extern std::atomic<int> g_nDownLoadCount;
extern std::vector<int> g_StopDownloadList;  // under g_StopDownLoadMutex

// Closes what an entry holds open (its upload's stream, its download's descriptor); takes no
// lock.
void Trans_CloseEntry(TransferEntry& entry);

// Each takes g_MutexTransMap itself.
void Trans_Add(uint32_t id, const TransferEntry& entry);  // replaces (and closes) any holder of id
bool Trans_Take(uint32_t id, TransferEntry& out);         // removes without closing the file
bool Trans_Remove(uint32_t id);                           // closes the file, erases
size_t Trans_Count();
// How many entries were ever added: a change tells a waiter that a transfer opened.
uint64_t Trans_Opened();
// Waits up to ms for an entry added after `opened` was read from Trans_Opened; true when the
// service is stopping.
bool Trans_WaitForOpen(uint64_t opened, int ms);
// Whether a new entry under id may open for this connection/socket: entries that never started
// within the connection idle time are closed first; an entry already under id is not counted.
bool Trans_RoomFor(uint32_t id, bufferevent* conn, int udtSock);
// Trans_HeldByOther, Trans_RoomFor and Trans_Add under one hold of the lock, for the entry's
// connection/socket. Unless kAdded nothing was added: the caller still owns what it holds.
enum class TransAdd { kAdded, kHeldByOther, kNoRoom };
TransAdd Trans_AddIfFree(uint32_t id, const TransferEntry& entry);
// Whether id is held by an entry of a different connection/socket.
bool Trans_HeldByOther(uint32_t id, bufferevent* conn, int udtSock);

// Close every open transfer of a dropped connection / UDT socket (logged per entry).
void CloseTcpTransfers(bufferevent* conn);
void CloseUdtTransfers(int udtSock);

void DownloadCount_Add(int delta);
int DownloadCount_Get();

// Appends a qv_trans row (nothing for size 0); keeps at most 100 rows, trimming the 50 oldest.
void WriteTranLog(const std::string& path, int type, uint64_t size);
// The same row written by the transfer-log writer thread, in the order queued: handlers on an
// event thread never wait for the database (its write mutex, SQLite's syncs). Rows are
// committed together, at most once a second: a row is durable within a second.
void QueueTranLog(const std::string& path, int type, uint64_t size);
// Waits until every row queued before the call is written (the stop path; tests).
void TransLog_Flush();
// Tests: called on the writer thread before each row is written (null: none).
void TransLog_SetBeforeWriteHook(void (*hook)());

// Installs the command server's connection-closed hook: the connection's deferred replies and
// CloseTcpTransfers, then alsoOnClose (the downloads' own step, which sit above this file).
void Trans_InstallHooks(void (*alsoOnClose)(bufferevent*));
