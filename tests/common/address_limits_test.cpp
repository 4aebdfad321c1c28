/*
 * Tests the bookkeeping that counts what each address holds against a per-address cap, a cap over
 * all addresses and a reserve kept for takers with a right to it. A table drives Take and Release
 * and checks each answer, each address's count and the final total; a second test checks that the
 * yes/no questions match what Take answers, including after SetCaps lowers the caps. A third test
 * checks which slot holder MayGivePlace and GivesPlaceBefore pick to give way to a newcomer.
 */
#include "common/address_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Passed as a cap where a case wants no limit on that side.
constexpr size_t kNone = CAddressLimits<std::string>::kNoCap;

// kTakeReserved passes true as Take's second argument, claiming the right to the reserve; kTake
// passes false.
enum class Op { kTake, kTakeReserved, kRelease };
// For a kRelease step, expect is never read.
struct Step {
  Op op;
  const char* address;
  AddressRoom expect;  // for takes
};
// perAddress, inAll and reserve go to the constructor in that order.
struct Case {
  const char* name;
  size_t perAddress, inAll, reserve;
  std::vector<Step> steps;
  size_t total;  // held in all at the end
};

constexpr AddressRoom kTaken = AddressRoom::kTaken;
constexpr AddressRoom kAll = AddressRoom::kAllFull;
constexpr AddressRoom kAddr = AddressRoom::kAddressFull;

TEST(AddressLimits, CapsReserveAndRelease) {
  const std::vector<Case> cases = {
      {"cap per address reached; another address still comes in", 2, kNone, 0,
       {{Op::kTake, "a", kTaken}, {Op::kTake, "a", kTaken}, {Op::kTake, "a", kAddr},
        {Op::kTake, "b", kTaken}},
       3},
      {"cap in all reached, for every address", 5, 3, 0,
       {{Op::kTake, "a", kTaken}, {Op::kTake, "b", kTaken}, {Op::kTake, "c", kTaken},
        {Op::kTake, "d", kAll}, {Op::kTake, "a", kAll}},
       3},
      {"the cap in all is named before the address's own", 1, 1, 0,
       {{Op::kTake, "a", kTaken}, {Op::kTake, "a", kAll}},
       1},
      {"a release brings the address's room back", 1, kNone, 0,
       {{Op::kTake, "a", kTaken}, {Op::kTake, "a", kAddr}, {Op::kRelease, "a", kTaken},
        {Op::kTake, "a", kTaken}},
       1},
      {"a release brings room in all back, to any address", kNone, 2, 0,
       {{Op::kTake, "a", kTaken}, {Op::kTake, "b", kTaken}, {Op::kTake, "c", kAll},
        {Op::kRelease, "a", kTaken}, {Op::kTake, "c", kTaken}},
       2},
      {"releasing what an address does not hold changes nothing", 1, 1, 0,
       {{Op::kTake, "a", kTaken}, {Op::kRelease, "b", kTaken}, {Op::kTake, "b", kAll}},
       1},
      {"the reserve is only for those with a right to it", kNone, 4, 2,
       {{Op::kTake, "a", kTaken}, {Op::kTake, "b", kTaken}, {Op::kTake, "c", kAll},
        {Op::kTakeReserved, "pc", kTaken}, {Op::kTakeReserved, "pc", kTaken},
        {Op::kTakeReserved, "pc", kAll}},
       4},
      {"within the reserve the address cap still holds", 1, 4, 3,
       {{Op::kTake, "a", kTaken}, {Op::kTakeReserved, "a", kAddr}, {Op::kTakeReserved, "pc", kTaken}},
       2},
      {"a reserve as large as the room keeps all of it", kNone, 2, 5,
       {{Op::kTake, "a", kAll}, {Op::kTakeReserved, "pc", kTaken}},
       1},
      {"a cap per address of zero still admits one", 0, kNone, 0,
       {{Op::kTake, "a", kTaken}, {Op::kTake, "a", kAddr}},
       1},
      {"a cap in all of zero admits none", kNone, 0, 0, {{Op::kTake, "a", kAll}}, 0},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message, and the step trace below adds the index inside it.
    SCOPED_TRACE(c.name);
    CAddressLimits<std::string> limits(c.perAddress, c.inAll, c.reserve);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.op == Op::kRelease) {
        limits.Release(s.address);
        continue;
      }
      // Reads the address's count first so the take can be checked to add exactly one on kTaken
      // and nothing on a refusal; e.g. the third take on "a" under a cap of 2 answers kAddr and
      // leaves Of("a") at 2.
      const size_t before = limits.Of(s.address);
      EXPECT_EQ(limits.Take(s.address, s.op == Op::kTakeReserved), s.expect);
      EXPECT_EQ(limits.Of(s.address), before + (s.expect == kTaken ? 1 : 0));
    }
    EXPECT_EQ(limits.Total(), c.total);
  }
}

// The owners ask before they take (a crowd of unfinished heads makes room for a newcomer): the
// questions agree with what Take would answer.
TEST(AddressLimits, QuestionsAgreeWithTake) {
  // Per address 2, in all 3, reserve 1: two held of three already reaches the reserve.
  CAddressLimits<unsigned> limits(2, 3, 1);
  EXPECT_FALSE(limits.AddressFull(7));
  EXPECT_FALSE(limits.InReserve());
  ASSERT_EQ(limits.Take(7), kTaken);
  ASSERT_EQ(limits.Take(7), kTaken);
  EXPECT_TRUE(limits.AddressFull(7));
  EXPECT_FALSE(limits.AddressFull(8));
  EXPECT_TRUE(limits.InReserve());
  EXPECT_FALSE(limits.AllFull());
  // Only a reserved take gets past the reserve, bringing the total to 3, the cap in all.
  ASSERT_EQ(limits.Take(8, true), kTaken);
  EXPECT_TRUE(limits.AllFull());
  limits.Release(7);
  limits.Release(7);
  EXPECT_EQ(limits.Of(7), 0u);
  EXPECT_FALSE(limits.AddressFull(7));
  EXPECT_FALSE(limits.InReserve());
  // New caps apply to what is held already.
  limits.SetCaps(1, 1);
  EXPECT_TRUE(limits.AllFull());
  EXPECT_TRUE(limits.AddressFull(8));
  EXPECT_EQ(limits.Take(9), kAll);
}

// Which holder a newcomer replaces when every slot is taken: the first of each row's holders
// in that order that may give its place; -1 when none may.
TEST(AddressLimits, WhoGivesItsPlaceToANewcomer) {
  struct Row {
    const char* name;
    std::vector<SlotHolder> holders;  // loggedIn, sending, ownSubnet, lastActiveMs, order
    int want;
  };
  const std::vector<Row> rows = {
      {"the one idle longest", {{false, false, false, 300, 1}, {false, false, false, 100, 2}}, 1},
      {"equally idle: the older", {{false, false, false, 100, 2}, {false, false, false, 100, 1}}, 1},
      {"outside the PC's networks before on them, however idle",
       {{false, false, true, 100, 1}, {false, false, false, 900, 2}}, 1},
      {"never one logged in", {{true, false, false, 100, 1}, {false, false, false, 900, 2}}, 1},
      {"never one a reply still goes out to", {{false, true, false, 100, 1}, {false, false, true, 900, 2}}, 1},
      {"all logged in or sending: nobody", {{true, false, false, 100, 1}, {false, true, false, 200, 2}}, -1},
  };
  // Keeps the index of the holder that may give its place and comes first by GivesPlaceBefore;
  // pick stays -1 if no holder may give its place.
  for (const Row& row : rows) {
    int pick = -1;
    for (size_t i = 0; i < row.holders.size(); ++i) {
      const SlotHolder& h = row.holders[i];
      if (MayGivePlace(h) && (pick < 0 || GivesPlaceBefore(h, row.holders[pick]))) pick = static_cast<int>(i);
    }
    EXPECT_EQ(pick, row.want) << row.name;
  }
}

}  // namespace
