#pragma once
// Long waits of pool tasks (heartbeat, daily disk report, the relay's fetches) that end early
// once the service stops or what they wait for happens. They sleep on one process-wide bell
// instead of polling, so an idle service does not wake up to look.
#include <atomic>
#include <functional>

// Wakes every waiter below to look at its flag and condition again. Whoever sets the exit
// flag (OS_Exit) or changes a condition someone may wait for rings, after the change.
void RingWaiters();

// Waits up to ms, ending early once the flag is set; true when it was set.
bool WaitOrExit(int ms, const std::atomic<unsigned char>& exitFlag);
// Waits up to ms until changed() holds or the flag is set; true when the flag was set.
// changed() is called with the bell held: it must only read (an atomic, say).
bool WaitForChangeOrExit(int ms, const std::function<bool()>& changed,
                         const std::atomic<unsigned char>& exitFlag);
// Waits until done() holds or the flag is set; true when done() held. Whoever makes done()
// hold rings; done() is called with the bell held, as changed() is above.
bool WaitUntilOrExit(const std::function<bool()>& done, const std::atomic<unsigned char>& exitFlag);
