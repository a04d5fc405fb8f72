// The platform module's audio paths against the private PulseAudio server of
// scripts/test: "speakers" is the default output, "fakemic" (fed through the
// sink "micfeed") the default input, "builtin_mic" another input over micfeed.
#include "qztap/linux/pulse.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qztap/linux/module.h"
#include "qztap/qztap.h"
#include "qztap/sound.h"
#include "testing/capture_sink/capture_sink.h"
#include "testing/process/process.h"
#include "testing/require_service/require_service.h"
#include "testing/sound_server/sound_server.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::qztap {
namespace {

using std::chrono::milliseconds;
using tessarine::testing::CaptureSink;

// Loud speech is far above this; the silent keep-alive streams give exact
// zeros.
constexpr float kHeard = 0.05f;
constexpr float kSilent = 1e-4f;

class PulseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("PULSE_SERVER")) return;
    dir_ = new test_files::TempDir("qztap_pulse");
    speech_ = (*dir_ / "speech.wav").string();
    auto rc =
        tessarine::testing::run({"espeak-ng", "-v", "ru", "-s", "170", "-w",
                                 speech_, "Добрый день, меня слышно?"});
    ASSERT_TRUE(rc && *rc == 0) << "espeak-ng failed";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { TESS_REQUIRE_SERVICE("PULSE_SERVER"); }
  void TearDown() override {
    qz_tap_stop();
    qz_avmic_stop();
  }

  // Plays the speech into `sink`, waits until `hears` has heard it, and then
  // for 300 ms more of its audio (the tail, and time enough for a path that
  // should stay silent to catch it).
  static void play(const std::string& sink, const CaptureSink& hears) {
    auto rc = tessarine::testing::run({"paplay", "-d", sink, speech_});
    ASSERT_TRUE(rc && *rc == 0) << "paplay failed";
    ASSERT_TRUE(
        tessarine::testing::wait_until([&] { return hears.peak() > kHeard; },
                                       milliseconds(5000), milliseconds(10)));
    std::size_t heard = hears.sample_count();
    std::size_t more =
        static_cast<std::size_t>(hears.rate()) * hears.channels() * 3 / 10;
    ASSERT_TRUE(tessarine::testing::wait_until(
        [&] { return hears.sample_count() >= heard + more; },
        milliseconds(5000), milliseconds(10)));
  }

  // One folder for the whole suite: the spoken clip is made once.
  static test_files::TempDir* dir_;
  static std::string speech_;
};
test_files::TempDir* PulseTest::dir_ = nullptr;
std::string PulseTest::speech_;

// First in this binary: the buffer-layout line comes once per process.
TEST_F(PulseTest, TapDebugLinesDescribeTheStream) {
  setenv("QZ_TAP_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  CaptureSink sink;
  tessarine::testing::StopPathsAtExit stop_paths;
  std::array<char, 256> err{};
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(qz_tap_start(CaptureSink::on_audio, &sink, err.data(), 256), 0)
        << err.data();
    EXPECT_TRUE(sink.wait_calls(3 * (round + 1), milliseconds(10000)));
    qz_tap_stop();
  }
  std::string out = ::testing::internal::GetCapturedStderr();
  unsetenv("QZ_TAP_DEBUG");
  EXPECT_NE(out.find("tap asbd rate=48000.0 ch=2 bits=32 flags=5 bpf=8\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tap nominal rate=48000.0\n"), std::string::npos) << out;
  auto first = out.find("tap buffers=1 ch0=2 bytes0=");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("tap buffers=", first + 1), std::string::npos) << out;
  EXPECT_EQ(sink.channels(), 2u);
  EXPECT_EQ(sink.rate(), 48000.0);
}

TEST_F(PulseTest, TapHearsTheSpeakersAndTheMicrophoneHearsTheMic) {
  CaptureSink tap, mic;
  tessarine::testing::StopPathsAtExit stop_paths;
  ASSERT_EQ(tessarine::testing::start_tap_and_mic(tap, mic, nullptr,
                                                  milliseconds(10000)),
            "");

  tap.reset();
  mic.reset();
  play("micfeed", mic);
  EXPECT_LT(tap.peak(), kSilent);

  tap.reset();
  mic.reset();
  play("speakers", tap);
  EXPECT_LT(mic.peak(), kSilent);

  // The microphone comes in whole blocks of 4096 frames at the source's own
  // format; a busy machine may get several at once, as one longer block.
  const std::vector<uint32_t> blocks = mic.blocks();
  ASSERT_FALSE(blocks.empty());
  for (uint32_t frames : blocks) {
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(frames % 4096, 0u) << frames;
  }
  EXPECT_EQ(mic.channels(), 1u);
  EXPECT_EQ(mic.rate(), 48000.0);
}

// A callback held up for 300 ms (a busy machine): the audio that piled up
// meanwhile comes at once, as one block on PulseAudio, whose length says how
// far back it reaches, not as many small blocks that all look as if they had
// just been recorded. (On a loaded machine the server itself may hand the
// backlog over in two parts; the first still reaches back at least half the
// stall.) PipeWire's server hands it over in a few parts: the first three
// blocks after the stall reach back that far together. The microphone keeps
// to whole blocks of 4096 frames.
TEST_F(PulseTest, BacklogAfterAStallComesAtOnce) {
  auto kind = tessarine::testing::server_kind();
  ASSERT_TRUE(kind) << kind.error();
  const int parts = *kind == tessarine::testing::ServerKind::kPipeWire ? 3 : 1;
  struct Stall {
    std::mutex mu;
    int calls = 0;
    int parts = 1;
    uint32_t frames_after = 0;  // of the first `parts` blocks after it
    static void on_audio(void* ctx, const float*, uint32_t frames, uint32_t,
                         double) {
      auto* self = static_cast<Stall*>(ctx);
      std::lock_guard lock(self->mu);
      if (++self->calls == 3) {
        std::this_thread::sleep_for(milliseconds(300));
      } else if (self->calls >= 4 && self->calls < 4 + self->parts) {
        self->frames_after += frames;
      }
    }
  };
  struct Case {
    const char* name;
    std::function<int32_t(Stall*, char*)> start;
    std::function<void()> stop;
    uint32_t min_frames;
  } cases[] = {
      {"tap",
       [](Stall* s, char* e) {
         return qz_tap_start(Stall::on_audio, s, e, 256);
       },
       qz_tap_stop, 48000 * 150 / 1000},
      {"microphone",
       [](Stall* s, char* e) {
         return qz_avmic_start(nullptr, Stall::on_audio, s, e, 256);
       },
       qz_avmic_stop, 2 * 4096},
  };
  for (auto& c : cases) {
    Stall stall;
    stall.parts = parts;
    tessarine::testing::StopPathsAtExit stop_paths;
    std::array<char, 256> err{};
    ASSERT_EQ(c.start(&stall, err.data()), 0) << c.name << ": " << err.data();
    tessarine::testing::wait_until(
        [&] {
          std::lock_guard lock(stall.mu);
          return stall.calls >= 3 + parts;
        },
        milliseconds(5000), milliseconds(10));
    c.stop();
    std::lock_guard lock(stall.mu);
    ASSERT_GE(stall.calls, 3 + parts) << c.name;
    EXPECT_GE(stall.frames_after, c.min_frames) << c.name;
    if (c.min_frames == 2 * 4096) {
      EXPECT_EQ(stall.frames_after % 4096, 0u);
    }
  }
}

TEST_F(PulseTest, MicrophoneByUid) {
  CaptureSink mic;
  tessarine::testing::StopPathsAtExit stop_paths;
  std::array<char, 256> err{};
  ASSERT_EQ(qz_avmic_start("builtin_mic", CaptureSink::on_audio, &mic,
                           err.data(), 256),
            0)
      << err.data();
  ASSERT_TRUE(mic.wait_calls(1, milliseconds(10000)));
  mic.reset();
  play("micfeed", mic);
}

TEST_F(PulseTest, UnknownUidFailsByTheErrorBufferContract) {
  CaptureSink mic;
  tessarine::testing::StopPathsAtExit stop_paths;
  for (const char* uid : {"no-such-source", "speakers.monitor"}) {
    std::array<char, 256> err{};
    EXPECT_EQ(qz_avmic_start(uid, CaptureSink::on_audio, &mic, err.data(), 256),
              -1);
    EXPECT_STREQ(err.data(), "unknown input device UID") << uid;
  }
  EXPECT_EQ(qz_avmic_start("no-such-source", CaptureSink::on_audio, &mic,
                           nullptr, 256),
            -1);
  std::array<char, 4> small = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(qz_avmic_start("no-such-source", CaptureSink::on_audio, &mic,
                           small.data(), 0),
            -1);
  EXPECT_EQ(small[0], 'x');
  EXPECT_EQ(qz_avmic_start("no-such-source", CaptureSink::on_audio, &mic,
                           small.data(), 1),
            -1);
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(small[1], 'x');
  EXPECT_EQ(mic.calls(), 0);
}

TEST_F(PulseTest, SecondStartFailsAndStopIsAlwaysSafe) {
  qz_tap_stop();
  qz_avmic_stop();
  CaptureSink a, b;
  tessarine::testing::StopPathsAtExit stop_paths;
  std::array<char, 256> err{};
  ASSERT_EQ(qz_tap_start(CaptureSink::on_audio, &a, err.data(), 256), 0);
  EXPECT_EQ(qz_tap_start(CaptureSink::on_audio, &b, err.data(), 256), -1);
  EXPECT_STREQ(err.data(), "the system-audio tap is already running");
  err.fill(0);
  ASSERT_EQ(qz_avmic_start(nullptr, CaptureSink::on_audio, &a, err.data(), 256),
            0);
  EXPECT_EQ(qz_avmic_start(nullptr, CaptureSink::on_audio, &b, err.data(), 256),
            -1);
  EXPECT_STREQ(err.data(), "the second microphone path is already running");
  qz_tap_stop();
  qz_avmic_stop();
  qz_tap_stop();
  qz_avmic_stop();
  // After a stop, no callback comes any more (watched for a while), and a
  // new start works.
  int calls = a.calls();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(a.calls(), calls);
  EXPECT_EQ(b.calls(), 0);
  ASSERT_EQ(qz_tap_start(CaptureSink::on_audio, &b, err.data(), 256), 0);
  EXPECT_TRUE(b.wait_calls(1, milliseconds(10000)));
}

TEST_F(PulseTest, QuickStartsAndStopsWhileAudioFlows) {
  // A stop that waited out one of the server's limits would take at least
  // that limit; a quick one takes a few server round trips, more than a
  // second on a busy machine under the thread sanitizer. The limit is made
  // long here, so that the bound has seconds of room on both sides.
  struct LongLimit {
    std::chrono::milliseconds before = server_timeout();
    LongLimit() { set_server_timeout(std::chrono::seconds(30)); }
    ~LongLimit() { set_server_timeout(before); }
  } long_limit;
  for (int round = 0; round < 10; ++round) {
    CaptureSink tap, mic;
    tessarine::testing::StopPathsAtExit stop_paths;
    ASSERT_EQ(tessarine::testing::start_tap_and_mic(tap, mic, nullptr,
                                                    milliseconds(10000)),
              "");
    auto t0 = std::chrono::steady_clock::now();
    qz_tap_stop();
    qz_avmic_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, server_timeout() / 3);
  }
}

// Every wait on the server has its own limit, however old the connection:
// a pause and a restart on a stream that has run for longer than that limit
// still work.
TEST_F(PulseTest, PauseOnAConnectionOlderThanTheServerWait) {
  auto device = default_input();
  ASSERT_TRUE(device && *device) << (device ? "none" : device.error());
  StreamConfig config = (*device)->default_config;
  std::atomic<std::size_t> bytes{0};
  auto stream = InputStream::build(
      **device, config, [&](const void*, std::size_t n) { bytes += n; },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  const std::size_t per_second = std::size_t(config.rate) * config.channels *
                                 (config.format == SampleFormat::F32 ? 4 : 2);
  const auto limit = server_timeout();
  // The server delivers in real time: this much audio means the connection
  // is older than the limit.
  const std::size_t enough =
      per_second * std::size_t(limit.count() + 500) / 1000;
  ASSERT_TRUE(tessarine::testing::wait_until([&] { return bytes > enough; },
                                             limit * 4, milliseconds(20)));
  auto paused = (*stream)->pause();
  EXPECT_TRUE(paused) << paused.error();
  auto resumed = (*stream)->play();
  EXPECT_TRUE(resumed) << resumed.error();
  std::size_t now = bytes;
  EXPECT_TRUE(tessarine::testing::wait_until(
      [&] { return bytes > now + per_second / 10; }, milliseconds(5000),
      milliseconds(10)));
  // A query on a connection older than the limit.
  auto pulse = Pulse::connect(kClientName);
  ASSERT_TRUE(pulse) << pulse.error();
  ASSERT_TRUE(tessarine::testing::wait_until([&] { return bytes > 2 * enough; },
                                             limit * 4, milliseconds(20)));
  auto defaults = (*pulse)->defaults();
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->default_sink, "speakers");
}

TEST(Permission, IsGrantedAtOnce) {
  EXPECT_EQ(qz_mic_auth_status(), 3);
  EXPECT_EQ(qz_mic_request_access(0), 3);
  EXPECT_EQ(qz_mic_request_access(120), 3);
}

}  // namespace
}  // namespace tessarine::qztap
