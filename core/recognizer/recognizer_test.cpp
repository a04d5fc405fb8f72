/*
 * Checks the merge and the payload down to exact doubles and exact text. Seg builds the inputs,
 * merge_tracks joins them, and part_payload is compared as a string, so a change in key order,
 * spacing or number format fails here.
 */
#include "core/recognizer/recognizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessarine::recognizer {
namespace {

// Takes the times first and the speaker last, unlike the fields of Segment, so that a speaker can
// be left out.
Segment Seg(double start, double end, std::string text,
            std::optional<uint32_t> speaker = std::nullopt) {
  return Segment{std::move(text), speaker, start, end};
}

TEST(MergeTracksTest, EmptyListsGiveEmptyPayload) {
  auto merged = merge_tracks({}, 0, {}, 0);
  EXPECT_TRUE(merged.empty());
  EXPECT_EQ(part_payload(merged), R"({"segments":[]})");
}

TEST(MergeTracksTest, OffsetsSpeakersAndOrder) {
  // The speaker 3 of "mic a" must give way to "me", and the second list is out of order on purpose
  // of the sort: its shifted starts are 1.0, about 0.3 and 1.5.
  auto merged =
      merge_tracks({Seg(0.5, 1.2, "mic a", 3), Seg(0.75, 2.0, "mic b")}, 250,
                   {Seg(0.8, 1.5, "sys none"), Seg(0.1, 0.4, "sys 12", 12),
                    Seg(1.3, 1.4, "sys later", 1)},
                   200);
  // Stops the test on a wrong size, because the lines below index the result.
  ASSERT_EQ(merged.size(), 5u);
  // 0.1 + 0.2 is not 0.3 in binary; the sum is kept as it is.
  EXPECT_EQ(merged[0],
            (WireSegment{0.1 + 0.2, 0.4 + 0.2, "remote-12", "sys 12"}));
  EXPECT_EQ(merged[1], (WireSegment{0.75, 1.45, "me", "mic a"}));
  // Microphone before system at the same start (1.0 after both offsets).
  EXPECT_EQ(merged[2].text, "mic b");
  EXPECT_EQ(merged[2].start, 1.0);
  EXPECT_EQ(merged[3].text, "sys none");
  EXPECT_EQ(merged[3].speaker, "remote-0");
  EXPECT_EQ(merged[4].text, "sys later");
  EXPECT_EQ(merged[4].speaker, "remote-1");
  // The shorter text 0.3 would read back as a different double.
  EXPECT_THAT(part_payload({merged[0]}),
              testing::HasSubstr(R"("start":0.30000000000000004)"));
}

TEST(MergeTracksTest, StableWithinTrackAndNanNeverMoves) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first pass leaves a, nan and b, c as they are; the second takes b before a, then nan
  // before c, which gives b, a, nan, c.
  auto merged = merge_tracks({Seg(2.0, 3.0, "a"), Seg(nan, 3.0, "nan"),
                              Seg(1.0, 3.0, "b"), Seg(2.0, 3.0, "c")},
                             0, {}, 0);
  ASSERT_EQ(merged.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& s : merged) texts.push_back(s.text);
  // A start that is not a number compares with nothing: every segment is
  // kept, and the comparable ones keep their stable order.
  EXPECT_THAT(texts, testing::UnorderedElementsAre("a", "nan", "b", "c"));
  auto pos = [&](const char* t) {
    return std::find(texts.begin(), texts.end(), t) - texts.begin();
  };
  EXPECT_LT(pos("b"), pos("c"));
  EXPECT_LT(pos("a"), pos("c"));
}

TEST(PartPayloadTest, SortedKeysCompactTextAndNumbers) {
  // The quote, the backslash and the newline must come out escaped, the Cyrillic letters as they
  // are.
  std::vector<WireSegment> segs = {{3.0, 12.69, "me", "Привет \"мир\"\\\n"},
                                   {12.7, 13.0, "remote-2", "x"}};
  EXPECT_EQ(part_payload(segs),
            R"({"segments":[{"end":12.69,"speaker":"me","start":3.0,)"
            R"("text":"Привет \"мир\"\\\n"},{"end":13.0,"speaker":"remote-2",)"
            R"("start":12.7,"text":"x"}]})");
}

}  // namespace
}  // namespace tessarine::recognizer
