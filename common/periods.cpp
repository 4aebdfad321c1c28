#include "common/periods.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {
using Clock = std::chrono::steady_clock;

// A flag set or a condition met without a ring (a test's own, say) is still seen within this.
constexpr auto kLongestSleep = std::chrono::seconds(1);

// Immortal: pool tasks may still wait while the process ends.
std::mutex& BellMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& Bell() {
  static auto* c = new std::condition_variable;
  return *c;
}

enum class Woke { kExit, kDone, kDeadline };

// Sleeps on the bell until the flag is set, done() holds or the deadline passes, looking at
// each at most `step` apart. The conditions are looked at with the bell held and a ringer
// rings after its change, so no ring is missed between a look and the sleep.
Woke WaitOnBell(Clock::time_point deadline, const std::function<bool()>* done,
                const std::atomic<unsigned char>& exitFlag, Clock::duration step) {
  std::unique_lock<std::mutex> lock(BellMutex());
  for (;;) {
    if (exitFlag.load()) return Woke::kExit;
    if (done != nullptr && (*done)()) return Woke::kDone;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Woke::kDeadline;
    Bell().wait_until(lock, std::min(deadline, now + step));
  }
}
}  // namespace

void RingWaiters() {
  // Taken and left empty: a waiter between its look and its sleep holds it, so the ring
  // cannot fall in that gap.
  { std::lock_guard<std::mutex> lock(BellMutex()); }
  Bell().notify_all();
}

bool WaitOrExit(int ms, const std::atomic<unsigned char>& exitFlag) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  return WaitOnBell(deadline, nullptr, exitFlag, kLongestSleep) == Woke::kExit;
}

bool WaitForChangeOrExit(int ms, const std::function<bool()>& changed,
                         const std::atomic<unsigned char>& exitFlag) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  return WaitOnBell(deadline, &changed, exitFlag, kLongestSleep) == Woke::kExit;
}

bool WaitUntilOrExit(const std::function<bool()>& done, const std::atomic<unsigned char>& exitFlag) {
  return WaitOnBell(Clock::time_point::max(), &done, exitFlag, kLongestSleep) == Woke::kDone;
}
