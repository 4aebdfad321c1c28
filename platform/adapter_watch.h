#pragma once
// The PC's adapters kept in memory: read once, then again whenever the kernel reports an
// address, route or link change (an rtnetlink subscription read by a small thread of its own),
// so a question asked per connection costs no dump of the adapters and no read of the routes.
// A watch follows the network namespace of the thread that made it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net_info.h"

using AdapterSnapshot = std::shared_ptr<const std::vector<AdapterInfo>>;

class CAdapterWatch {
 public:
  CAdapterWatch();   // subscribes first, then reads, so no change between the two is missed
  ~CAdapterWatch();  // stops and joins its thread
  CAdapterWatch(const CAdapterWatch&) = delete;
  CAdapterWatch& operator=(const CAdapterWatch&) = delete;

  // The adapters as of the last change reported; null when they could not be read. Without a
  // subscription (refused by the kernel) every call reads them afresh. Thread-safe.
  AdapterSnapshot Snapshot() const;
  bool Watching() const { return m_netlink >= 0; }
  // Grows after each new snapshot: a reader keeps its copy while this stays.
  uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }

 private:
  void Run();
  void Refresh();

  int m_netlink = -1;
  int m_stopFd = -1;  // an eventfd: the destructor wakes the thread with it
  mutable std::mutex m_mutex;
  AdapterSnapshot m_snapshot;  // under m_mutex
  std::atomic<uint64_t> m_generation{0};
  std::thread m_thread;
};

// The adapters as the process's own watch last read them; the watch is made on first use in the
// caller's namespace and kept for the life of the process. Each thread keeps its own copy of
// the snapshot until the watch has a newer one, so a question costs no lock and no shared
// counter. The reference holds until the calling thread's next call. With a test adapter source
// set (Plat_SetAdapterSource), the source is asked.
const AdapterSnapshot& Plat_AdapterSnapshot();
