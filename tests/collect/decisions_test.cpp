// The harvest's decisions as tables: what of a reading is new, what a clear
// of unknown outcome came to, when a device may be cleared, clocks, pauses.
#include "decisions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity_and_clock.h"

namespace tq37collect {
namespace {

// Records as letters: "abc" is three records.
Records R(const std::string& letters) {
  // Each letter becomes a record of eight like characters, so "ab" gives "aaaaaaaa" and
  // "bbbbbbbb"; an empty string gives no records.
  Records records;
  for (char c : letters) records.push_back(std::string(8, c));
  return records;
}

// Records that all differ: the letter, then the index padded to seven digits, so Many(2, 'b') is
// b0000000 and b0000001. Eight characters and the closing null fill text exactly.
Records Many(size_t count, char first = 'a') {
  Records records;
  for (size_t i = 0; i < count; ++i) {
    char text[9];
    std::snprintf(text, sizeof text, "%c%07zu", first, i);
    records.push_back(text);
  }
  return records;
}

// stored and reading are spelled for R. known counts the records at the start of the reading that
// are stored already, fresh is the rest of it, and pending says that a clear of unknown outcome
// came before the reading.
struct CompareCase {
  const char* name;
  std::string stored, reading;
  bool pending;
  size_t known;
  std::string fresh;
  ClearVerdict verdict;
  bool reset;
};

class CompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareTest, SplitsTheReadingAndDecides) {
  const CompareCase& c = GetParam();
  const Comparison got = Compare(R(c.stored), R(c.reading), c.pending);
  EXPECT_EQ(got.known, c.known);
  EXPECT_EQ(got.fresh, R(c.fresh));
  EXPECT_EQ(got.verdict, c.verdict);
  EXPECT_EQ(got.reset, c.reset);
}

constexpr auto kNone = ClearVerdict::kNone;
constexpr auto kActed = ClearVerdict::kActed;
constexpr auto kNotActed = ClearVerdict::kNotActed;

// In "sliding_newest" the stored abcdef ends in def, with which the reading defgh begins: 3 known,
// gh fresh. A reset is expected where something was stored and the reading shares nothing with its
// end. With a clear pending, that same lack of overlap is what says it acted; without one, the
// verdict stays kNone. In "repeating_records_grow" both a (1) and aba (3) would fit, and 3 is due.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareTest,
    ::testing::Values(
        CompareCase{"first_reading", "", "abc", false, 0, "abc", kNone, false},
        CompareCase{"nothing_new", "abc", "abc", false, 3, "", kNone, false},
        CompareCase{"grows", "abc", "abcde", false, 3, "de", kNone, false},
        CompareCase{"sliding_newest", "abcdef", "defgh", false, 3, "gh", kNone, false},
        CompareCase{"cleared_elsewhere", "abc", "xy", false, 0, "xy", kNone, true},
        CompareCase{"emptied_elsewhere", "abc", "", false, 0, "", kNone, true},
        CompareCase{"empty_and_nothing_stored", "", "", false, 0, "", kNone, false},
        CompareCase{"pending_not_acted", "abc", "abcd", true, 3, "d", kNotActed, false},
        CompareCase{"pending_acted", "abc", "de", true, 0, "de", kActed, true},
        CompareCase{"pending_acted_empty", "abc", "", true, 0, "", kActed, true},
        // The device's protocol cannot tell these apart: records made after
        // a clear that repeat the end of what was stored look stored.
        CompareCase{"pending_acted_repeats_end", "abc", "cd", true, 1, "d", kNotActed, false},
        // The longest end wins, so a device that only grows keeps all of it.
        CompareCase{"repeating_records_grow", "aba", "ababa", false, 3, "ba", kNone, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OverlapTest, AFullReplyOfTheOldestMatchesWhatWasStored) {
  const Records stored = Many(127);
  EXPECT_EQ(Overlap(stored, stored), 127u);
  // Drops the 27 oldest and, with 27 others added below, is 127 long again; the 100 left, a0000027
  // to a0000126, are the overlap.
  Records slid(stored.begin() + 27, stored.end());
  const Records more = Many(27, 'b');
  slid.insert(slid.end(), more.begin(), more.end());
  EXPECT_EQ(Overlap(stored, slid), 100u);
}

struct CheckCase {
  const char* name;
  Records stored, reading;
  bool release;
  CheckVerdict verdict;
};

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

// A clear is allowed only if the whole reading is an end of what is stored: cd after abcd passes,
// while abcd after abc would lose d and has to be stored first.
TEST_P(CheckTest, ClearsOnlyWhatIsStored) {
  const CheckCase& c = GetParam();
  EXPECT_EQ(Check(c.stored, c.reading, c.release), c.verdict);
}

// The two full rows differ in release alone. 127 records are a full reply, behind which the device
// may hold more than it shows, so even a fully stored reading is not cleared until released.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckTest,
    ::testing::Values(
        CheckCase{"holds_what_was_stored", R("abc"), R("abc"), false, CheckVerdict::kClear},
        CheckCase{"holds_the_end_of_it", R("abcd"), R("cd"), false, CheckVerdict::kClear},
        CheckCase{"new_came", R("abc"), R("abcd"), false, CheckVerdict::kStoreAgain},
        CheckCase{"other_records", R("abc"), R("xyz"), false, CheckVerdict::kStoreAgain},
        CheckCase{"empty", R("abc"), R(""), false, CheckVerdict::kNothingHeld},
        CheckCase{"full", Many(127), Many(127), false, CheckVerdict::kFull},
        CheckCase{"full_released", Many(127), Many(127), true, CheckVerdict::kClear}),
    [](const auto& info) { return std::string(info.param.name); });

// text is yymmddhhmmss with years from 2000; seconds count from 1970 in UTC, and nullopt means the
// text is no date.
struct ClockCase {
  const char* name;
  const char* text;
  std::optional<int64_t> seconds;
};

class ClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockTest, ReadsTheDigitsAsADate) {
  const ClockCase& c = GetParam();
  EXPECT_EQ(tq37ops::ClockSeconds(c.text), c.seconds);
  // A valid date must also come back as the same text; an empty optional has no value to convert.
  if (c.seconds) {
    EXPECT_EQ(tq37ops::ClockText(*c.seconds), c.text);
  }
}

// 2028 is a leap year and 2027 is not, so 29 February passes in one and fails in the other.
INSTANTIATE_TEST_SUITE_P(Table, ClockTest,
                         ::testing::Values(ClockCase{"date", "261222153000", 1797953400},
                                           ClockCase{"leap_day", "280229000000", 1835395200},
                                           ClockCase{"no_leap_day", "270229000000", std::nullopt},
                                           ClockCase{"month_13", "271301000000", std::nullopt},
                                           ClockCase{"hour_24", "270101240000", std::nullopt},
                                           ClockCase{"not_digits", "27010100000A", std::nullopt},
                                           ClockCase{"short", "2701010000", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both limits are inclusive and the sign does not matter: 2 s off with 2 allowed is in time, 3 s
// is drift, and exactly kFarOffSeconds is already far off. No readable time counts as far off too.
TEST(JudgeClockTest, WithinTheDriftAllowedBeyondItAndFarOff) {
  EXPECT_EQ(JudgeClock(0, 2), ClockVerdict::kInTime);
  EXPECT_EQ(JudgeClock(-2, 2), ClockVerdict::kInTime);
  EXPECT_EQ(JudgeClock(3, 2), ClockVerdict::kDrifted);
  EXPECT_EQ(JudgeClock(-3, 2), ClockVerdict::kDrifted);
  EXPECT_EQ(JudgeClock(kFarOffSeconds, 2), ClockVerdict::kFarOff);
  EXPECT_EQ(JudgeClock(-kFarOffSeconds - 5, 2), ClockVerdict::kFarOff);
  EXPECT_EQ(JudgeClock(std::nullopt, 2), ClockVerdict::kFarOff);
}

TEST(PauseTest, TheFirstAfterOneFailureThenDoublingToTheCeiling) {
  using std::chrono::milliseconds;
  const milliseconds interval(1000), ceiling(5000);
  // From the first failure on, the pause is 1000 ms doubled failures - 1 times: 4000 after three,
  // and 8000 cut to 5000 after four. 40 failures would pass 32 bits if the doubling were not
  // bounded.
  const std::vector<std::pair<uint32_t, milliseconds>> table = {
      {0, milliseconds(1000)}, {1, milliseconds(1000)}, {2, milliseconds(2000)},
      {3, milliseconds(4000)}, {4, milliseconds(5000)}, {40, milliseconds(5000)}};
  for (const auto& [failures, pause] : table) {
    EXPECT_EQ(Pause(interval, failures, ceiling), pause) << failures << " failures";
  }
  // A ceiling below the interval leaves the interval.
  EXPECT_EQ(Pause(milliseconds(9000), 3, ceiling), milliseconds(9000));
}

}  // namespace
}  // namespace tq37collect
