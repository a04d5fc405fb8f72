#include "capture/writer/writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include "core/util/log.h"
#include "core/wav/wav_test_support.h"
#include "testing/log_capture/log_capture.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using wav::testing::read_bytes;
using wav::testing::soxi;
using wav::testing::u32_at;
const auto& wav_samples = wav::testing::data_samples;

Chunk chunk(std::size_t frames, std::size_t channels, std::uint64_t at_ms,
            std::uint32_t rate, float value = 0.5f) {
  return Chunk{std::vector<float>(frames * channels, value), channels, at_ms,
               rate};
}

using LogCapture = ::tessarine::testing::LogCapture;

class WriterTest : public ::testing::Test {
 protected:
  // Runs a whole track on this thread over the given chunks.
  TrackResult run(std::vector<Chunk> chunks,
                  Clock::time_point start = Clock::now()) {
    auto [tx, rx] = util::make_channel<Chunk>();
    for (auto& c : chunks) tx.send(std::move(c));
    { auto gone = std::move(tx); }
    return track_thread(std::move(rx), path(), "mic.wav", start);
  }
  fs::path path() const { return dir_ / "mic.wav"; }

  test_files::TempDir dir_{"writer"};
};

TEST_F(WriterTest, NoChunks) {
  const auto start = Clock::now() - 1500ms;
  auto r = run({}, start);
  const double bound =
      std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->file, "mic.wav");
  EXPECT_EQ(r->samples, 0u);
  EXPECT_EQ(r->duration_s, 0.0);
  EXPECT_EQ(r->rms, 0.0f);
  EXPECT_EQ(r->peak, 0.0f);
  EXPECT_EQ(r->input_rate, 0u);
  EXPECT_EQ(r->offset_ms, 0u);
  EXPECT_GE(r->wall_s, 1.5);
  EXPECT_LE(r->wall_s, bound);
  EXPECT_EQ(fs::file_size(path()), 44u);
}

// Two 10 ms stereo chunks at 48 kHz with a 260 ms pause between them.
TEST_F(WriterTest, WorkedExampleWithGap) {
  const auto start = Clock::now();
  auto r = run({chunk(480, 2, 130, 48000), chunk(480, 2, 400, 48000)}, start);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->offset_ms, 120u);
  EXPECT_EQ(r->input_rate, 48000u);
  // 152 outputs of the first chunk, 4176 zeros, 160 of the second.
  EXPECT_EQ(r->samples, 152u + 4176u + 160u);
  EXPECT_EQ(r->duration_s, static_cast<double>(r->samples) / 16000.0);
  const auto s = wav_samples(path());
  ASSERT_EQ(s.size(), r->samples);
  EXPECT_NE(s[151], 0.0f);
  for (std::size_t i = 152; i < 152 + 4176; ++i) ASSERT_EQ(s[i], 0.0f) << i;
  EXPECT_NE(s[152 + 4176], 0.0f);
  EXPECT_FLOAT_EQ(r->peak, *std::max_element(s.begin(), s.end()));
  double sum = 0.0;
  for (float x : s) sum += static_cast<double>(x) * x;
  EXPECT_FLOAT_EQ(r->rms, static_cast<float>(std::sqrt(sum / s.size())));
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LE(r->wall_s, elapsed - 0.120);
}

// The gap rule on exact numbers: 16 kHz mono chunks of 160 frames; after the
// first (at_ms 10, start 0) the file holds 151 samples, that is w = 9 ms.
TEST_F(WriterTest, GapThreshold) {
  struct Case {
    std::uint64_t second_start_ms;
    std::uint64_t zeros;
  } cases[] = {
      {10, 0},          // follows without a pause
      {109, 0},         // s == offset + w + 100: not filled
      {110, 16 * 101},  // one more millisecond: 101 ms missing
      {0, 0},           // overlap: appended
  };
  for (const auto& c : cases) {
    auto r = run({chunk(160, 1, 10, 16000),
                  chunk(160, 1, c.second_start_ms + 10, 16000)});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->samples, 151u + c.zeros + 160u) << c.second_start_ms;
  }
}

// After a stall the audio recorded meanwhile may come late, in any number of
// blocks: only the time for which no audio comes becomes silence. 16 kHz
// mono chunks of 10 ms; the first ends at 10 ms (the file then holds 151
// samples, w = 9 ms); a 1 s stall follows. Real-time chunks go on after the
// stall for 600 ms, past the hold's wait.
TEST_F(WriterTest, BacklogAfterAStallIsNoGap) {
  struct Case {
    const char* name;
    std::uint64_t backlog_ms;  // handed over at once when the stall ends
    std::uint64_t zeros;
  } cases[] = {
      {"all of it in 100 blocks", 1000, 0},
      {"none: lost", 0, 16 * 1001},
      {"the last 400 ms", 400, 16 * 601},
  };
  for (const auto& c : cases) {
    std::vector<Chunk> chunks{chunk(160, 1, 10, 16000, 0.5f)};
    for (std::uint64_t i = 0; i < c.backlog_ms / 10; ++i)
      chunks.push_back(chunk(160, 1, 1010, 16000, 0.5f));
    for (std::uint64_t t = 1020; t <= 1620; t += 10)
      chunks.push_back(chunk(160, 1, t, 16000, 0.5f));
    const std::size_t audio_chunks = chunks.size() - 1;
    auto r = run(std::move(chunks));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->samples, 151u + c.zeros + 160u * audio_chunks) << c.name;
    const auto s = wav_samples(path());
    std::size_t zeros = 0;
    for (float x : s) zeros += x == 0.0f ? 1 : 0;
    EXPECT_EQ(zeros, c.zeros) << c.name;
    // The track ends where the wall clock does: 1620 ms after the start.
    EXPECT_NEAR(double(r->offset_ms) + r->duration_s * 1000.0, 1620.0, 12.0)
        << c.name;
  }
}

// A stream of 48 kHz mono blocks of `frames` frames whose audio begins at
// 40 ms after the recording start and runs until `end_ms`. Each block is
// handed over as soon as it is recorded (at_ms truncated), except during a
// stall from `stall_from_ms` to `stall_to_ms`: what is recorded meanwhile
// comes in one burst when the stall ends, minus the blocks that end within
// the first `lost_ms` of the stall (those never come).
struct Stream {
  const char* name;
  std::size_t frames;
  std::uint64_t stall_from_ms;
  std::uint64_t stall_to_ms;
  std::uint64_t lost_ms;
};
constexpr std::uint64_t kStreamStartMs = 40;

struct StreamRun {
  std::vector<Chunk> chunks;
  double first_start_ms = 0.0;  // where the first block's audio begins
  double lost_ms = 0.0;         // the audio of the blocks that never come
};

StreamRun stream_chunks(const Stream& s, std::uint64_t end_ms) {
  StreamRun run;
  std::vector<Chunk>& chunks = run.chunks;
  for (std::uint64_t k = 1;; ++k) {
    // The end of block k in ms, as an exact fraction numerator / 48.
    const std::uint64_t end48 = kStreamStartMs * 48 + k * s.frames;
    if (end48 > end_ms * 48) break;
    std::uint64_t at = end48 / 48;
    if (at >= s.stall_from_ms && at < s.stall_to_ms) {
      if (at < s.stall_from_ms + s.lost_ms) {
        if (!chunks.empty()) run.lost_ms += double(s.frames) / 48.0;
        continue;
      }
      at = s.stall_to_ms;
    }
    if (chunks.empty()) run.first_start_ms = double(end48 - s.frames) / 48.0;
    chunks.push_back(chunk(s.frames, 1, at, 48000));
  }
  return run;
}

// A stall handed over as a backlog of many short blocks covers its own time:
// no silence, and the track keeps to the wall clock; only time from which no
// audio comes becomes silence. A backlog at the very start moves the offset
// back to where the audio began.
TEST_F(WriterTest, BacklogOfManyBlocks) {
  const Stream cases[] = {
      {"1024 frames, 10 s stall", 1024, 1000, 11000, 0},
      {"1024 frames, 30 s stall", 1024, 1000, 31000, 0},
      {"71 frames, 3 s stall", 71, 1000, 4000, 0},
      {"1024 frames, 2 of 3 s lost", 1024, 1000, 4000, 2000},
      {"71 frames, 1 of 3 s lost", 71, 1000, 4000, 1000},
      {"1024 frames, 3 s stall at the start", 1024, 0, 3000, 0},
      {"71 frames, 3 s stall at the start", 71, 0, 3000, 0},
      {"1024 frames, 1 of 3 s lost at the start", 1024, 0, 3000, 1000},
  };
  for (const Stream& s : cases) {
    // Real-time blocks go on for a second after the stall, past the hold.
    StreamRun stream = stream_chunks(s, s.stall_to_ms + 1000);
    const std::uint64_t last_at = stream.chunks.back().at_ms;
    auto r = run(std::move(stream.chunks));
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto samples = wav_samples(path());
    std::size_t zeros = 0;
    for (float x : samples) zeros += x == 0.0f ? 1 : 0;
    // Lost audio in the middle becomes silence, to within a millisecond;
    // lost audio at the start is before the track's offset.
    EXPECT_NEAR(double(zeros), 16.0 * stream.lost_ms, 16.0) << s.name;
    EXPECT_NEAR(double(r->offset_ms), stream.first_start_ms, 1.0) << s.name;
    // The track ends where the wall clock does (the resampler holds back
    // about half a millisecond).
    EXPECT_NEAR(double(r->offset_ms) + r->duration_s * 1000.0, double(last_at),
                2.0)
        << s.name;
  }
}

TEST_F(WriterTest, OffsetAndDurationRules) {
  // at_ms smaller than the chunk's duration: offset 0.
  auto early = run({chunk(4800, 1, 50, 48000)});
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->offset_ms, 0u);

  // 5 samples in 2 channels count 2 frames: 2 ms at 1000 Hz.
  Chunk odd{{0.1f, 0.1f, 0.2f, 0.2f, 0.9f}, 2, 10, 1000};
  auto r = run({std::move(odd)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->offset_ms, 8u);

  // An empty chunk lasts 0 ms and still fills the gap before it.
  auto gap = run({chunk(160, 1, 10, 16000), Chunk{{}, 1, 1000, 16000}});
  ASSERT_TRUE(gap.has_value());
  EXPECT_EQ(gap->samples, 151u + 16u * (1000 - 9));
}

TEST_F(WriterTest, RateChangeMakesNewResampler) {
  auto r = run({chunk(480, 2, 10, 48000), chunk(441, 2, 20, 44100)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->input_rate, 44100u);
  // 152 outputs at 48 kHz; the new 44.1 kHz resampler starts afresh (h =
  // 23): its first 441 samples give outputs at read positions 23 + k *
  // 2.75625 below 464 - 24, that is 152 more.
  EXPECT_EQ(r->samples, 152u + 152u);
}

// Blocks with rate 0 or without channels are dropped with a warning: they
// set no offset, keep the resampler and never stall the writer.
TEST_F(WriterTest, ZeroRateAndZeroChannelsAreDropped) {
  LogCapture logs(LogCapture::Format::kLevelMessage);
  auto r = run({chunk(480, 2, 5000, 0), chunk(480, 2, 130, 48000),
                chunk(480, 2, 140, 0), chunk(480, 0, 150, 48000),
                Chunk{{}, 0, 160, 0}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->offset_ms, 120u);
  EXPECT_EQ(r->input_rate, 48000u);
  EXPECT_EQ(r->samples, 152u);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "WARN mic.wav: dropping audio block with rate 0 Hz and 2 channels");
  EXPECT_EQ(lines[1],
            "WARN mic.wav: dropped 4 audio blocks with rate 0 or no channels");
}

// NaN and infinite input is stored as 0: the statistics stay numbers and
// the report reads back.
TEST_F(WriterTest, NonFiniteSamplesAreStoredAsZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Chunk bad = chunk(480, 2, 10, 48000, 0.25f);
  bad.samples[100] = nan;
  bad.samples[201] = inf;
  bad.samples[300] = -inf;
  Chunk huge = chunk(480, 2, 20, 48000, std::numeric_limits<float>::max());
  auto r = run({std::move(bad), std::move(huge)});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(std::isfinite(r->rms));
  EXPECT_TRUE(std::isfinite(r->peak));
  const auto s = wav_samples(path());
  for (float x : s) ASSERT_TRUE(std::isfinite(x));
  // Only the bad input samples became 0; the filter did not spread them over
  // their neighbours' outputs.
  for (std::size_t i = 0; i < 152; ++i) EXPECT_GT(s[i], 0.1f) << i;

  SessionReport report{.started_unix_ms = 1, .mic = *r};
  ASSERT_TRUE(write_compact(report, dir_ / "report.json").has_value());
  auto back = read_report(dir_ / "report.json");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->mic->rms, r->rms);
}

// The header on disk is refreshed once more than 80,000 samples were
// written since the last refresh; a write error ends the track at once and
// leaves the last refreshed header. Writes fail through the file-size limit.
TEST_F(WriterTest, HeaderRefreshAndWriteError) {
  struct Case {
    std::size_t second_frames;  // 16 kHz samples after the first 80,009
    std::uint32_t data_bytes;   // header on disk after the failure
  } cases[] = {{0, 0}, {1, 80001 * 4}};
  for (const auto& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{400000, 400000};
      setrlimit(RLIMIT_FSIZE, &limit);
      std::vector<Chunk> chunks;
      // 80,009 samples at 16 kHz give 80,000 outputs (9 held back).
      chunks.push_back(chunk(80009, 1, 5001, 16000));
      if (c.second_frames > 0) {
        chunks.push_back(chunk(c.second_frames, 1, 5001, 16000));
      }
      chunks.push_back(chunk(48000, 1, 8000, 16000));
      auto r = run(std::move(chunks));
      _exit(!r.has_value() && r.error() == "File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.second_frames;
    const auto b = read_bytes(path());
    EXPECT_EQ(u32_at(b, 40), c.data_bytes) << c.second_frames;
    EXPECT_EQ(u32_at(b, 4), c.data_bytes + 36) << c.second_frames;
  }
}

TEST_F(WriterTest, CollectOutcomes) {
  std::vector<std::string> errors;
  EXPECT_FALSE(collect(std::nullopt, "mic", errors).has_value());
  EXPECT_TRUE(errors.empty());

  {
    auto [tx, rx] = util::make_channel<TrackResult>();
    tx.send(TrackReport{.file = "mic.wav", .samples = 3});
    auto r = collect(std::move(rx), "mic", errors);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->samples, 3u);
    EXPECT_TRUE(errors.empty());
  }
  {
    auto [tx, rx] = util::make_channel<TrackResult>();
    tx.send(std::unexpected(std::string("No space left on device")));
    EXPECT_FALSE(collect(std::move(rx), "system", errors).has_value());
  }
  {
    // A writer that is still busy: nothing arrives in time.
    auto [tx, rx] = util::make_channel<TrackResult>();
    EXPECT_FALSE(collect(std::move(rx), "mic", errors, 20ms).has_value());
    // The receiver is gone afterwards, so a late answer is discarded.
    EXPECT_FALSE(tx.send(TrackReport{}));
  }
  {
    // A writer that ended without answering.
    auto [tx, rx] = util::make_channel<TrackResult>();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(collect(std::move(rx), "system", errors).has_value());
  }
  EXPECT_EQ(errors,
            (std::vector<std::string>{"system writer: No space left on device",
                                      "mic writer did not finish in time",
                                      "system writer did not finish in time"}));
}

// The whole path on a thread of its own, with sox reading the result.
TEST_F(WriterTest, SpawnedWriterEndToEnd) {
  auto [tx, rx] = util::make_channel<Chunk>();
  util::WorkerGroup owner;
  auto report =
      spawn_writer(owner, std::move(rx), path(), "mic.wav", Clock::now());
  ASSERT_TRUE(report.has_value());
  std::vector<float> frames(960);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i] = static_cast<float>(0.5 * std::sin(0.05 * (i / 2)));
  }
  for (std::uint64_t k = 1; k <= 100; ++k) {
    ASSERT_TRUE(tx.send(Chunk::copy_of(frames.data(), 480, 2, 48000, 10 * k)));
  }
  { auto gone = std::move(tx); }
  std::vector<std::string> errors;
  auto r = collect(std::move(*report), "mic", errors);
  ASSERT_TRUE(r.has_value()) << (errors.empty() ? "" : errors[0]);
  EXPECT_TRUE(errors.empty());
  // 100 blocks of 480 frames: every output but the held-back tail.
  EXPECT_EQ(r->samples, (48000u - 24u - 2u) / 3u + 1u);
  EXPECT_EQ(r->offset_ms, 0u);

  EXPECT_EQ(soxi("-s", path()), std::to_string(r->samples));

  // A writer that cannot create its file answers with the open error.
  auto [tx2, rx2] = util::make_channel<Chunk>();
  auto failed = spawn_writer(owner, std::move(rx2), dir_ / "no" / "system.wav",
                             "system.wav", Clock::now());
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(collect(std::move(*failed), "system", errors).has_value());
  EXPECT_EQ(errors, std::vector<std::string>{
                        "system writer: No such file or directory"});
  // Its chunk receiver is gone with the thread.
  EXPECT_TRUE(
      tessarine::testing::wait_until([&] { return !tx2.receiver_alive(); }));
  EXPECT_FALSE(tx2.send(chunk(10, 1, 0, 16000)));
}

}  // namespace
}  // namespace tessarine::capture
