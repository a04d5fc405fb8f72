/*
 * Checks transcript rendering, time stamps, speaker labels and file names against literal expected
 * strings. Time stamps are tested mostly through whole rendered documents, so those cases also
 * cover how the stamp, label and text are joined. Malformed segments are included to show that
 * they give fallbacks or no line at all.
 */
#include "core/export/export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tessarine::exporting {
namespace {

using json::Json;

// Builds a segment in which each member can be left out: a discarded `start` or a null pointer
// means the key is absent, not present with a null value.
Json segment(Json start, const char* speaker, const char* text) {
  Json s = Json::object();
  if (!start.is_discarded()) s["start"] = start;
  if (speaker != nullptr) s["speaker"] = speaker;
  if (text != nullptr) s["text"] = text;
  return s;
}

// Stands for an absent "start" in the case table, where a plain JSON null would still be stored as
// a member.
const Json kNoStart = Json(Json::value_t::discarded);

TEST(ExportTest, TimeStamps) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The largest count, 2^64 - 1 seconds, is 5124095576030431 full hours and 15 seconds, which
  // explains the saturated rows.
  struct Case {
    Json start;
    const char* want;
  } cases[] = {
      {0, "00:00:00"},
      {59.99, "00:00:59"},
      {60, "00:01:00"},
      {3599.5, "00:59:59"},
      {3600, "01:00:00"},
      {3725.9, "01:02:05"},
      {360000, "100:00:00"},
      {-3, "00:00:00"},
      {-0.5, "00:00:00"},
      {nan, "00:00:00"},
      {-nan, "00:00:00"},
      {-inf, "00:00:00"},
      {"12", "00:00:00"},
      {kNoStart, "00:00:00"},
      {Json(std::uint64_t{7200}), "02:00:00"},
      // 2^64 and beyond give the largest whole number of seconds.
      {inf, "5124095576030431:00:15"},
      {1e300, "5124095576030431:00:15"},
      {18446744073709551616.0, "5124095576030431:00:15"},
      // The largest double below 2^64 converts exactly.
      {18446744073709549568.0, "5124095576030430:26:08"},
  };
  for (const auto& c : cases) {
    std::string doc = render_text("T", "S", {segment(c.start, "me", "hi")}, {});
    EXPECT_EQ(doc, std::string("T\nS\n\n[") + c.want + "] Вы: hi\n")
        << c.start.dump();
  }
  // An array is not an object, so its number is not looked at and the start stays 0.
  EXPECT_EQ(time_stamp(Json::array({5})), "00:00:00");
  EXPECT_EQ(whole_seconds(4.999), 4u);
}

TEST(ExportTest, Document) {
  EXPECT_EQ(render_text("Встреча", "16.12.2026 10:00", {}, {}),
            "Встреча\n16.12.2026 10:00\n\n");
  // The stored name keeps its outer spaces in the output, hence the double space before "Анна"
  // below.
  queue::SpeakerMap names = {{"remote-1", " Анна "}};
  std::vector<Json> segments = {
      segment(1, "me", "  привет \u3000"),
      segment(2, "remote-1", "   "),
      segment(3, "remote-1", "\tответ"),
      segment(4, nullptr, "без говорящего"),
      segment(5, "me", nullptr),
      Json::array({1, 2}),
      "text",
      segment(6, "remote-2", "line\nbreak"),
  };
  // Eight segments give four lines: the blank text, the missing text, the array and the bare
  // string are skipped. The line break inside the last text passes through unchanged.
  EXPECT_EQ(render_text("", "", segments, names),
            "\n\n\n"
            "[00:00:01] Вы: привет\n"
            "[00:00:03]  Анна : ответ\n"
            "[00:00:04] : без говорящего\n"
            "[00:00:06] Собеседник 2: line\nbreak\n");
  // Speakers that are not strings read as an empty id.
  Json numeric = segment(0, nullptr, "x");
  numeric["speaker"] = 5;
  // The map has an entry for the empty id, so the fallback id is looked up like any other.
  EXPECT_EQ(render_text("a", "b", {numeric}, {{"", "Nobody"}}),
            "a\nb\n\n[00:00:00] Nobody: x\n");
}

TEST(ExportTest, SpeakerLabels) {
  // The names for "me", "x" and "remote-4" are blank in three ways, spaces, a no-break space and
  // an empty string, and each must fall back to the default label.
  queue::SpeakerMap names = {
      {"remote-3", " Боб "}, {"me", "   "}, {"x", "\u00A0"}, {"remote-4", ""}};
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"me", "Вы"},
      {"remote-2", "Собеседник 2"},
      {"remote-0", "Собеседник 0"},
      {"remote-", "Собеседник "},
      {"remote-abc", "Собеседник abc"},
      {"remote", "remote"},
      {"Me", "Me"},
      {"guest", "guest"},
      {"", ""},
      {"remote-3", " Боб "},
      {"remote-4", "Собеседник 4"},
      {"x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speaker_label(c.id, names), c.want) << c.id;
  }
}

TEST(ExportTest, FileNames) {
  // Titles are `std::string` because one of them contains a NUL byte, at which a C string would
  // end.
  struct Case {
    std::string title;
    std::string want;
  } cases[] = {
      {"Планёрка", "Планёрка.txt"},
      {"a:b/c?d", "a b c d.txt"},
      {"Отчёт: итоги / Q4?", "Отчёт итоги Q4.txt"},
      {"  tabs\tand\nlines\r\n  here ", "tabs and lines here.txt"},
      {"v1.2 final.", "v1.2 final..txt"},
      {"", "Стенограмма.txt"},
      {"   ", "Стенограмма.txt"},
      {"/\\:*?\"<>|", "Стенограмма.txt"},
      {"\x01\x1F\x7F\u0080\u009F", "Стенограмма.txt"},
      {"a\u0085b\u00A0c\u00A9d", "a b c\u00A9d.txt"},
      {std::string("nul\0byte", 8), "nul byte.txt"},
      {"bad\xFFutf8", "bad\uFFFDutf8.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name(c.title), c.want) << c.title;
  }
}

}  // namespace
}  // namespace tessarine::exporting
