#pragma once
// How fast each answer being sent moves, for the servers that send files to strangers (the
// service's HTTP server, the operator's site). An answer whose reader takes less than
// kAnswerFloorBytes in a window ends; when every place is taken, a newcomer pushes out the
// slowest answer taking less than kEvictFloorBytes in a window. A reader that keeps above the
// first floor but below the second holds its place only while nobody else needs it, and a fast
// answer (the owner's download) is never pushed out, however many newcomers press.
// Times are steady milliseconds; not locked (its owner's lock or thread guards it).
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdint>

constexpr int64_t kAnswerWindowMs = 10000;
constexpr uint64_t kAnswerFloorBytes = 32 * 1024;       // per window: less ends the answer
constexpr uint64_t kEvictFloorBytes = 8 * kAnswerFloorBytes;  // per window: less may be pushed out

// Bytes written to a TCP socket that its peer has not acknowledged yet. What was written is not
// what was taken: the kernel takes megabytes at once and then nothing until half its buffer is
// free, so a steady slow reader would look stalled between those bursts.
inline uint64_t UnackedBytes(int fd) {
  int n = 0;
  return fd >= 0 && ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<uint64_t>(n) : 0;
}

class CAnswerPace {
 public:
  void Start(int64_t nowMs) {
    m_startMs = nowMs;
    m_old = m_new = Mark{nowMs, 0};
    m_sent = 0;
  }
  // Bytes the reader took so far. The pace is measured from a mark between half a window and
  // a whole window old (from the start while the answer is younger).
  void Note(uint64_t sent, int64_t nowMs, int64_t windowMs) {
    m_sent = sent;
    if (nowMs - m_new.ms >= windowMs / 2) {
      m_old = m_new;
      m_new = Mark{nowMs, sent};
    }
  }
  // Whether it took less than floorBytes per window lately. An answer younger than half a
  // window has not shown its pace yet: never slow.
  bool Slower(uint64_t floorBytes, int64_t nowMs, int64_t windowMs) const {
    const int64_t span = nowMs - m_old.ms;
    if (nowMs - m_startMs < windowMs / 2 || span <= 0 || windowMs <= 0) return false;
    return static_cast<double>(m_sent - m_old.sent) * windowMs < static_cast<double>(floorBytes) * span;
  }
  // Bytes per second lately; compares answers.
  double Pace(int64_t nowMs) const {
    const int64_t span = nowMs - m_old.ms;
    return span <= 0 ? 0.0 : static_cast<double>(m_sent - m_old.sent) * 1000.0 / span;
  }

 private:
  struct Mark {
    int64_t ms = 0;
    uint64_t sent = 0;
  };
  int64_t m_startMs = 0;
  Mark m_old, m_new;
  uint64_t m_sent = 0;
};

// The answer a newcomer pushes out: offer each one; the slowest under kEvictFloorBytes wins.
template <typename Key>
class CSlowestAnswer {
 public:
  CSlowestAnswer(int64_t nowMs, int64_t windowMs) : m_nowMs(nowMs), m_windowMs(windowMs) {}
  void Offer(const Key& key, const CAnswerPace& pace) {
    if (!pace.Slower(kEvictFloorBytes, m_nowMs, m_windowMs)) return;
    const double p = pace.Pace(m_nowMs);
    if (m_found && p >= m_pace) return;
    m_found = true;
    m_key = key;
    m_pace = p;
  }
  bool Found() const { return m_found; }
  const Key& Slowest() const { return m_key; }

 private:
  int64_t m_nowMs, m_windowMs;
  bool m_found = false;
  Key m_key{};
  double m_pace = 0;
};
