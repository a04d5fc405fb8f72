/*
 * Pins down the JSON form of the report and the rules for reading it back. The write tests compare
 * whole strings, so a change in key order, number format, escaping or spacing shows up. The read
 * tests feed parse_report round trips, tolerated variants and a table of broken documents, and the
 * last test goes through real files. Most tests start from sample_report, which has a mic track
 * and no system track, and adjust their own copy. ASSERT guards a result before it is
 * dereferenced, while EXPECT lets the remaining checks go on.
 */
#include "capture/report/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "testing/test_files/test_files.h"

namespace tessarine::capture {
namespace {

namespace fs = std::filesystem;

// The values agree with each other: 32000 samples at 16000 per second are 2.0 seconds. 0.1f has no
// exact binary form and so exercises the short float text, while 0.75f is exact.
TrackReport sample_track() {
  return TrackReport{.file = "mic.wav",
                     .offset_ms = 120,
                     .samples = 32000,
                     .duration_s = 2.0,
                     .rms = 0.1f,
                     .peak = 0.75f,
                     .input_rate = 48000,
                     .wall_s = 2.5};
}

SessionReport sample_report() {
  SessionReport r;
  r.started_unix_ms = 1700000000123;
  r.mic = sample_track();
  r.errors = {"system writer: No space left on device"};
  // Mixes non-ASCII letters, which must be written unescaped, with quotes and a newline, which
  // JSON requires to be escaped.
  r.warnings = {"микрофон молчит \"тихо\"\n"};
  return r;
}

// Inside the raw string literals a backslash is a real character, so \" and \n below are the JSON
// escapes expected in the output. The unset system track must appear as null.
TEST(ReportWriteTest, CompactForm) {
  EXPECT_EQ(to_compact_text(sample_report()),
            R"({"started_unix_ms":1700000000123,"mic":{"file":"mic.wav",)"
            R"("offset_ms":120,"samples":32000,"duration_s":2.0,"rms":0.1,)"
            R"("peak":0.75,"input_rate":48000,"wall_s":2.5},"system":null,)"
            R"("errors":["system writer: No space left on device"],)"
            R"("warnings":["микрофон молчит \"тихо\"\n"]})");
}

TEST(ReportWriteTest, PrettyForm) {
  SessionReport r = sample_report();
  // Emptied to check that a list without entries stays [] on one line, next to "warnings", which
  // is spread over several.
  r.errors.clear();
  EXPECT_EQ(to_pretty_text(r),
            "{\n"
            "  \"started_unix_ms\": 1700000000123,\n"
            "  \"mic\": {\n"
            "    \"file\": \"mic.wav\",\n"
            "    \"offset_ms\": 120,\n"
            "    \"samples\": 32000,\n"
            "    \"duration_s\": 2.0,\n"
            "    \"rms\": 0.1,\n"
            "    \"peak\": 0.75,\n"
            "    \"input_rate\": 48000,\n"
            "    \"wall_s\": 2.5\n"
            "  },\n"
            "  \"system\": null,\n"
            "  \"errors\": [],\n"
            "  \"warnings\": [\n"
            "    \"микрофон молчит \\\"тихо\\\"\\n\"\n"
            "  ]\n"
            "}");
}

TEST(ReportWriteTest, FloatsAndEmptyTrack) {
  // Fields not named here keep their defaults, so the expected text also shows how zeros look: 0
  // for integer fields and 0.0 for doubles.
  TrackReport t{.file = "system.wav"};
  t.rms = 1e-7f;
  t.peak = 1.0f;
  // As a double this sum is not 0.3 but needs 17 digits, 0.30000000000000004, which shows that
  // doubles are written without loss.
  t.wall_s = 0.1 + 0.2;
  EXPECT_EQ(json::dump(to_json(t)),
            R"({"file":"system.wav","offset_ms":0,"samples":0,)"
            R"("duration_s":0.0,"rms":1e-07,"peak":1.0,"input_rate":0,)"
            R"("wall_s":0.30000000000000004})");
  // Infinity, NaN and negative infinity, spread over float and double fields, must each become
  // null while the key stays.
  t.peak = std::numeric_limits<float>::infinity();
  t.rms = std::numeric_limits<float>::quiet_NaN();
  t.duration_s = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::dump(to_json(t)),
            R"({"file":"system.wav","offset_ms":0,"samples":0,)"
            R"("duration_s":null,"rms":null,"peak":null,"input_rate":0,)"
            R"("wall_s":0.30000000000000004})");
}

TEST(ReportReadTest, BothFormsReadBackEqual) {
  SessionReport r = sample_report();
  r.system = sample_track();
  r.system->file = "system.wav";
  // Neither this float nor the third below is exact in binary. The comparison with `r` is exact,
  // so one lost bit in either direction of the conversion would fail the test.
  r.system->rms = 0.123456789f;
  r.system->wall_s = 1.0 / 3.0;
  for (const std::string& text : {to_pretty_text(r), to_compact_text(r)}) {
    auto back = parse_report(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, r);
  }
}

// The shared track text carries several edge cases at once: integers for float keys, the largest
// 32-bit input rate and an unknown key with a nested value. The cases then vary the document
// around it, including how the mic track is absent and whether "warnings" is there.
TEST(ReportReadTest, AcceptedVariants) {
  const std::string track =
      R"({"file":"system.wav","offset_ms":0,"samples":16000,)"
      R"("duration_s":1,"rms":0,"peak":0.5,"input_rate":4294967295,)"
      R"("wall_s":1.5,"extra":{"x":[1,2]}})";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no mic key",
       R"({"started_unix_ms":5,"system":)" + track + R"(,"errors":[]})"},
      {"mic null", R"({"started_unix_ms":5,"mic":null,"system":)" + track +
                       R"(,"errors":[],"warnings":[]})"},
      {"white space, unknown key",
       " \n\t{\"started_unix_ms\":5,\"x\":true,"
       "\"system\":" +
           track + ",\"errors\":[]}\n "},
  };
  for (const auto& c : cases) {
    auto r = parse_report(c.text);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(r->started_unix_ms, 5u) << c.name;
    EXPECT_FALSE(r->mic.has_value()) << c.name;
    ASSERT_TRUE(r->system.has_value()) << c.name;
    EXPECT_EQ(r->system->rms, 0.0f) << c.name;
    EXPECT_EQ(r->system->duration_s, 1.0) << c.name;
    EXPECT_EQ(r->system->input_rate, 4294967295u) << c.name;
    EXPECT_TRUE(r->warnings.empty()) << c.name;
  }
}

TEST(ReportReadTest, Rejected) {
  // Builds a valid track with one field changed. `value` is pasted in as raw JSON, so it may have
  // the wrong type or even bring along a further key; an empty `value` leaves the field out.
  const auto track = [](const std::string& replace_key,
                        const std::string& value) {
    std::string keys[][2] = {{"file", "\"mic.wav\""}, {"offset_ms", "1"},
                             {"samples", "16000"},    {"duration_s", "1.0"},
                             {"rms", "0.5"},          {"peak", "0.5"},
                             {"input_rate", "48000"}, {"wall_s", "1.0"}};
    std::string out = "{";
    for (auto& kv : keys) {
      if (kv[0] == replace_key && value.empty()) continue;
      // The opening brace alone has size 1, so the comma is skipped before the first field
      // written, even if "file" was left out.
      if (out.size() > 1) out += ",";
      out += "\"" + kv[0] + "\":" + (kv[0] == replace_key ? value : kv[1]);
    }
    return out + "}";
  };
  const auto doc = [](const std::string& mic) {
    return R"({"started_unix_ms":1,"mic":)" + mic + R"(,"errors":[]})";
  };
  // error_part is a fragment the message must contain, mostly the key at fault, so the exact
  // wording can change without breaking the table. The values 16000.0 and 1e3 are whole numbers
  // but are refused for "samples" because of how they are written. The last case uses the raw
  // paste to put "rms" into the track twice.
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {R"({"mic":null,"errors":[]})", "started_unix_ms"},
      {R"({"started_unix_ms":1})", "errors"},
      {R"({"started_unix_ms":1,"errors":[]} x)", "parse"},
      {R"({"started_unix_ms":1,"errors":[],"errors":[]})", "duplicate"},
      {R"([1])", "struct SessionReport"},
      {R"("text")", "struct SessionReport"},
      {R"({"started_unix_ms":1,"errors":[],"warnings":null})", "warnings"},
      {R"({"started_unix_ms":1,"errors":[1]})", "errors"},
      {R"({"started_unix_ms":-1,"errors":[]})", "started_unix_ms"},
      {doc("[]"), "struct TrackReport"},
      {doc("7"), "struct TrackReport"},
      {doc(track("wall_s", "")), "wall_s"},
      {doc(track("samples", "16000.0")), "samples"},
      {doc(track("samples", "1e3")), "samples"},
      {doc(track("offset_ms", "-5")), "offset_ms"},
      {doc(track("input_rate", "4294967296")), "input_rate"},
      {doc(track("rms", "null")), "rms"},
      {doc(track("peak", "\"1\"")), "peak"},
      {doc(track("file", "3")), "file"},
      {doc(track("rms", "0.5,\"rms\":0.5")), "duplicate"},
  };
  for (const auto& c : cases) {
    auto r = parse_report(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos)
        << c.text << " -> " << r.error();
  }
}

// A report with a non-finite value is written with null there, which then
// does not read back.
TEST(ReportReadTest, NonFiniteDoesNotReadBack) {
  SessionReport r = sample_report();
  // Written as "peak":null. Null stands for a missing value only at the level of a whole track, so
  // read_float refuses it here.
  r.mic->peak = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(parse_report(to_compact_text(r)).has_value());
}

TEST(ReportFileTest, WriteReplacesAndReadsBack) {
  const test_files::TempDir dir("report");
  const fs::path pretty = dir / "session.json";
  const fs::path compact = dir / "report.json";
  {
    // The inner scope closes the stream, so the old content is on file before write_compact
    // replaces it.
    std::ofstream old(compact);
    old << "an older, longer file that must be replaced entirely ......";
  }
  const SessionReport r = sample_report();
  ASSERT_TRUE(write_pretty(r, pretty).has_value());
  ASSERT_TRUE(write_compact(r, compact).has_value());

  // Read in binary mode and compared whole, so leftovers of the old content or an added newline
  // would show.
  std::ifstream in(compact, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text, to_compact_text(r));
  EXPECT_NE(text.back(), '\n');
  auto back = read_report(compact);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, r);
  auto back_pretty = read_report(pretty);
  ASSERT_TRUE(back_pretty.has_value()) << back_pretty.error();
  EXPECT_EQ(*back_pretty, r);
  // Only the two files remain: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);

  // Here the failure comes from opening the file; the next case fails on the write side, because
  // the directory "no" does not exist. Both must hand back the plain system text without a prefix.
  auto missing = read_report(dir / "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto bad_dir = write_compact(r, dir / "no" / "report.json");
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error(), "No such file or directory");
}

}  // namespace
}  // namespace tessarine::capture
