/*
 * Tests the pace checks of answers: CAnswerPace records bytes sent over time, and CSlowestAnswer
 * is offered each answer and names the slowest one below the floor. Answers that are young or fast
 * are never picked, and a stalled answer is judged by its recent pace rather than its whole
 * history.
 */
#include "common/answer_pace.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int64_t kWindow = 10000;

// An answer started at `startMs` that took `perSecond` bytes a second until `nowMs`, noted
// every 250 ms.
CAnswerPace Paced(int64_t startMs, uint64_t perSecond, int64_t nowMs) {
  CAnswerPace p;
  p.Start(startMs);
  // Note gets the running total, not a step: at 1 << 20 a second, t = 250 gives 262144 bytes.
  for (int64_t t = startMs + 250; t <= nowMs; t += 250)
    p.Note(static_cast<uint64_t>(t - startMs) * perSecond / 1000, t, kWindow);
  return p;
}

TEST(AnswerPace, TheSlowestUnderTheFloorIsPushedOutNeverAFastOrYoungOne) {
  const int64_t now = 60000;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, CAnswerPace>> answers;
    const char* pushed;  // "" none
  } cases[] = {
      {"all fast", {{"a", Paced(0, 1 << 20, now)}, {"b", Paced(0, 200 << 10, now)}}, ""},
      {"the slowest of the slow",
       {{"fast", Paced(0, 1 << 20, now)}, {"slow", Paced(0, 20 << 10, now)},
        {"slower", Paced(0, 4 << 10, now)}},
       "slower"},
      {"a young answer has not shown its pace", {{"young", Paced(now - 2000, 0, now)}}, ""},
      {"stalled after a fast start: judged by lately",
       [&] {
         // At 1 MiB a second the answer reaches 30 << 20 bytes at 30000 ms; after that the total
         // stays flat for the last 30 s, which covers the whole 10 s window.
         CAnswerPace p = Paced(0, 1 << 20, 30000);
         for (int64_t t = 30250; t <= now; t += 250) p.Note(30ull << 20, t, kWindow);
         return std::vector<std::pair<std::string, CAnswerPace>>{{"stalled", p}};
       }(),
       "stalled"},
  };
  for (const auto& c : cases) {
    CSlowestAnswer<std::string> pick(now, kWindow);
    for (const auto& a : c.answers) pick.Offer(a.first, a.second);
    // When nothing is found, the result is compared as "".
    EXPECT_EQ(pick.Found() ? pick.Slowest() : "", c.pushed) << c.name;
  }
  // Between the floors: kept by the one that ends answers, pushed out by the other.
  const CAnswerPace between = Paced(0, 10 << 10, now);
  EXPECT_FALSE(between.Slower(kAnswerFloorBytes, now, kWindow));
  EXPECT_TRUE(between.Slower(kEvictFloorBytes, now, kWindow));
}

}  // namespace
