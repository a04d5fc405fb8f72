#include "asr/diarize/diarize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessarine::diarize {
namespace {

using testing::ElementsAre;

TEST(MergeSmallSpeakersTest, SmallSpeakerJoinsNearestKeptTurn) {
  // Speaker 4 speaks 10 s, speaker 7 speaks 2 s: the floor is 3 s.
  auto out =
      merge_small_speakers({{0, 5, 4}, {5.5, 7.5, 7}, {8, 13, 4}}, 3.0, 0.03);
  EXPECT_THAT(out,
              ElementsAre(Turn{0, 5, 1}, Turn{5.5, 7.5, 1}, Turn{8, 13, 1}));
}

TEST(MergeSmallSpeakersTest, NobodyReachesTheFloor) {
  auto out = merge_small_speakers({{3, 4, 5}, {0, 1, 2}}, 3.0, 0.03);
  // Equal times: speaker 2 (the smaller number) stays; all become speaker 1.
  EXPECT_THAT(out, ElementsAre(Turn{0, 1, 1}, Turn{3, 4, 1}));
  EXPECT_TRUE(merge_small_speakers({}, 3.0, 0.03).empty());
}

TEST(MergeSmallSpeakersTest, FloorGrowsWithTotalTime) {
  // 200 s in all: the floor is 6 s, so a 5 s speaker is folded in.
  auto out = merge_small_speakers({{0, 195, 1}, {195, 200, 2}}, 3.0, 0.03);
  EXPECT_THAT(out, ElementsAre(Turn{0, 195, 1}, Turn{195, 200, 1}));
  // A 7 s speaker is kept.
  out = merge_small_speakers({{0, 193, 1}, {193, 200, 2}}, 3.0, 0.03);
  EXPECT_THAT(out, ElementsAre(Turn{0, 193, 1}, Turn{193, 200, 2}));
}

TEST(MergeSmallSpeakersTest, NearestAndTieBreak) {
  // Non-kept turn [10, 11] of speaker 9; kept turns at distances 2 and 0.5.
  auto out =
      merge_small_speakers({{0, 8, 1}, {10, 11, 9}, {11.5, 20, 2}}, 3.0, 0.03);
  EXPECT_EQ(out[1].speaker, out[2].speaker);
  // Equal distances (1 s each side): the earlier kept turn in the list wins,
  // here the one listed first although it starts later.
  out = merge_small_speakers({{12, 20, 2}, {10, 11, 9}, {0, 9, 1}}, 3.0, 0.03);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], (Turn{10, 11, out[2].speaker}));
}

TEST(RenumberTest, FirstAppearanceAndStableTotalOrder) {
  EXPECT_THAT(renumber({{5, 6, 7}, {1, 2, 3}, {2, 3, 7}}),
              ElementsAre(Turn{1, 2, 1}, Turn{2, 3, 2}, Turn{5, 6, 2}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto out = renumber({{0.0, 1, 8}, {-0.0, 1, 9}, {nan, 1, 4}, {0.0, 2, 5}});
  EXPECT_EQ(out[0].speaker, 1u);  // -0 first
  EXPECT_TRUE(std::signbit(out[0].start));
  EXPECT_EQ(out[1], (Turn{0.0, 1, 2}));
  EXPECT_EQ(out[2], (Turn{0.0, 2, 3}));
  EXPECT_TRUE(std::isnan(out[3].start));
}

TEST(SplitBySpeakerTest, Cases) {
  struct Case {
    std::vector<Turn> turns;
    std::vector<Piece> want;
  };
  const Case cases[] = {
      // Clipped to the span, overlap removed.
      {{{9, 14, 1}, {13.5, 20.5, 2}}, {{10, 14, 1}, {14, 20, 2}}},
      // A short B in the middle joins the first A, then the As join.
      {{{10, 14, 1}, {14, 14.6, 2}, {14.6, 20, 1}}, {{10, 20, 1}}},
      // A short first piece is absorbed by the longer second one.
      {{{10, 10.5, 2}, {10.5, 20, 1}}, {{10, 20, 1}}},
      // A turn that only touches the span does not count.
      {{{20, 25, 3}}, {{10, 20, 0}}},
      // Two short pieces of equal length: the current one gives the speaker.
      {{{10, 10.5, 2}, {10.5, 11, 3}, {11, 20, 1}}, {{10, 11, 3}, {11, 20, 1}}},
      // Gaps between turns are closed.
      {{{11, 13, 1}, {15, 18, 2}}, {{10, 13, 1}, {13, 20, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_by_speaker(c.turns, 10, 20, 1.0), c.want);
  }
}

TEST(SpeakerAtTest, LargestOverlapFirstOnTie) {
  EXPECT_EQ(speaker_at({{-1, 2, 3}, {8, 12, 1}}, 0, 10), 3u);
  EXPECT_EQ(speaker_at({{-1, 2, 3}, {7, 12, 1}}, 0, 10), 1u);
  EXPECT_EQ(speaker_at({{0, 1, 2}, {5, 6, 4}, {7, 8, 2}}, 0, 10), 2u);
  EXPECT_EQ(speaker_at({{10, 12, 1}}, 0, 10), 0u);
  EXPECT_EQ(speaker_at({}, 0, 10), 0u);
}

}  // namespace
}  // namespace tessarine::diarize
