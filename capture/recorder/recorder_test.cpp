// The recorder on the scriptable fake of the platform module: the success
// rule, the start errors, the warnings and grace times, hanging and failing
// starts, the report at stop, the lock file, and track alignment.
#include "capture/recorder/recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "capture/avmic/avmic.h"
#include "capture/tap/tap.h"
#include "core/wav/wav_finish.h"
#include "testing/fake_qztap/fake_qztap.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::recorder {
namespace {

namespace fake = tessarine::fake_qztap;
using namespace std::chrono_literals;
using tessarine::testing::wait_until;

constexpr const char* kDenied =
    "Нет доступа к микрофону — записывается только звук системы. Разрешите "
    "его в системных настройках";
constexpr const char* kFailedNoSystem =
    "Микрофон не запустился. Выберите другой микрофон в настройках";
constexpr const char* kConnecting = "Микрофон подключается…";

using test_files::read_file;

// The data size a WAV file's header states (0 without a whole header).
std::uint32_t header_data_bytes(const std::filesystem::path& p) {
  std::string wav = read_file(p);
  std::uint32_t n = 0;
  if (wav.size() >= 44) std::memcpy(&n, wav.data() + 40, 4);
  return n;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    ::setenv("TMPDIR", root_.make_dir("tmp").c_str(), 1);
  }
  void TearDown() override {
    fake::reset();
    ::unsetenv("TMPDIR");
  }
  // The second microphone path, with short waits.
  Options options() const {
    Options o;
    o.mic_backend = MicBackend::AvEngine;
    o.mic_wait = 2s;
    return o;
  }
  // Lets a microphone start hung in the fake go on, and waits until the
  // late microphone thread has seen the stop, closed its capture and the
  // bridge has dropped its context.
  static void release_late_microphone() {
    fake::release_start(fake::Path::kAvmic);
    EXPECT_TRUE(wait_until([] {
      auto c = fake::counters(fake::Path::kAvmic);
      return c.stops > 0 && !c.running && c.blocked == 0 && !avmic::running();
    }));
  }
  // Waits until `path` has delivered at least `ms` of audio at `rate`.
  static bool delivered(fake::Path path, int ms, std::uint64_t rate = 48000) {
    return wait_until([&] {
      return fake::counters(path).frames >= rate * std::uint64_t(ms) / 1000;
    });
  }
  // A folder of its own per test: a writer that a test does not wait for
  // (a failed microphone's) may still finish its file after the test.
  test_files::TempDir root_{"recorder"};
  std::filesystem::path dir_ = root_ / "rec" / "one";
};

TEST(OptionsTest, BackendComesFromTheEnvironmentAtEveryCall) {
  struct Case {
    const char* value;  // null: unset
    MicBackend want;
  } cases[] = {
      {"avengine", MicBackend::AvEngine},
      {"AvEngine", MicBackend::CoreAudio},
      {" avengine", MicBackend::CoreAudio},
      {"avengine ", MicBackend::CoreAudio},
      {"", MicBackend::CoreAudio},
      {"\xff", MicBackend::CoreAudio},
      {nullptr, MicBackend::CoreAudio},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("TESSARINE_MIC_BACKEND", c.value, 1);
    else
      ::unsetenv("TESSARINE_MIC_BACKEND");
    Options o = Options::defaults();
    EXPECT_EQ(o.mic_backend, c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(o.mic_device, "auto");
    EXPECT_EQ(o.mic_wait, 4s);
    EXPECT_EQ(o.mic_grace, 20s);
    EXPECT_TRUE(o.record_mic && o.record_system);
  }
  ::unsetenv("TESSARINE_MIC_BACKEND");
}

TEST(MicWarningTest, Table) {
  struct Case {
    MicState state;
    std::chrono::seconds elapsed;
    bool system;
    std::optional<std::string> want;
  } cases[] = {
      {MicState::starting(), 19s, true, kConnecting},
      {MicState::starting(), 20s, false, kFailedNoSystem},
      {MicState::starting(), 25s, true,
       "Микрофон не запустился — записывается только звук системы. Выберите "
       "другой микрофон в настройках"},
      {MicState::failed("x"), 0s, false, kFailedNoSystem},
      {MicState::denied(), 0s, true, kDenied},
      {MicState::denied(), 0s, false,
       "Нет доступа к микрофону. Разрешите его в системных настройках"},
      {MicState::off(), 100s, true, std::nullopt},
      {MicState::running(), 100s, true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mic_warning(c.state, c.elapsed, 20s, c.system), c.want)
        << int(c.state.kind) << " " << c.elapsed.count();
}

TEST_F(RecorderTest, MicRunningTapFailedRecordsTheMicrophone) {
  fake::script(fake::Path::kTap, {.fail = "tap exploded: -1"});
  fake::script(fake::Path::kAvmic,
               {.feed = fake::Feed{.rate = 48000, .channels = 1}});
  auto r = Recorder::start_with(dir_, options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->errors(),
            std::vector<std::string>{"system audio: tap exploded: -1"});
  EXPECT_EQ(r->notes().mic_state(), MicState::running());
  EXPECT_TRUE(r->notes().warnings().empty());
  EXPECT_FALSE(r->notes().system);
  EXPECT_TRUE(recording_active());  // the lock names this process
  ASSERT_TRUE(delivered(fake::Path::kAvmic, 300));
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  EXPECT_FALSE(recording_active());
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
  ASSERT_TRUE(report->mic);
  EXPECT_EQ(report->mic->file, "mic.wav");
  EXPECT_EQ(report->mic->input_rate, 48000u);
  EXPECT_GT(report->mic->samples, 16000u * 200 / 1000);
  EXPECT_FALSE(report->system);
  EXPECT_EQ(report->errors,
            std::vector<std::string>{"system audio: tap exploded: -1"});
  EXPECT_TRUE(report->warnings.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "system.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "mic.wav"));
  auto back = capture::read_report(dir_ / "session.json");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *report);
  // The microphone thread ended its capture at stop.
  EXPECT_FALSE(fake::counters(fake::Path::kAvmic).running);
}

TEST_F(RecorderTest, MicDeniedTapRunningRecordsSystemAudio) {
  fake::set_auth_status(2);
  auto r = Recorder::start_with(dir_, options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->errors(), std::vector<std::string>{"microphone: access denied"});
  EXPECT_EQ(r->notes().mic_state(), MicState::denied());
  EXPECT_EQ(r->notes().warnings(), std::vector<std::string>{kDenied});
  EXPECT_EQ(fake::counters(fake::Path::kAvmic).starts, 0);  // not touched
  ASSERT_TRUE(delivered(fake::Path::kTap, 100));
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->mic);
  ASSERT_TRUE(report->system);
  EXPECT_EQ(report->system->input_rate, 48000u);
  EXPECT_EQ(report->warnings, std::vector<std::string>{kDenied});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mic.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "system.wav"));
}

TEST_F(RecorderTest, NothingRecordingFailsWithTheJoinedErrors) {
  fake::script(fake::Path::kTap, {.fail = "no tap"});
  fake::script(fake::Path::kAvmic, {.fail = "unknown input device UID"});
  auto r = Recorder::start_with(dir_, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "nothing is recording: microphone: unknown input device UID; "
            "system audio: no tap");
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
}

TEST_F(RecorderTest, OnlyMicrophoneThatDoesNotAnswerFails) {
  fake::script(fake::Path::kAvmic, {.hang = true});
  Options o = options();
  o.record_system = false;
  o.mic_wait = 150ms;
  auto began = std::chrono::steady_clock::now();
  auto r = Recorder::start_with(dir_, o);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nothing is recording: ");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  release_late_microphone();
  // The microphone thread left behind ends and is joined.
  EXPECT_TRUE(wait_until([] { return util::abandoned_threads() == 0; }));
}

TEST_F(RecorderTest, HangingMicrophoneWithFailedTapShowsGraceThenFailure) {
  fake::script(fake::Path::kAvmic, {.hang = true});
  fake::script(fake::Path::kTap, {.fail = "no tap"});
  Options o = options();
  o.mic_wait = 100ms;
  o.mic_grace = 300ms;
  auto r = Recorder::start_with(dir_, o);
  ASSERT_TRUE(r) << r.error();  // the microphone may still come
  EXPECT_EQ(r->errors(), std::vector<std::string>{"system audio: no tap"});
  EXPECT_EQ(r->notes().mic_state(), MicState::starting());
  Notes copy = r->notes();  // copies share the state
  EXPECT_EQ(copy.warnings(), std::vector<std::string>{kConnecting});
  // Once the grace time has passed, the warning says it failed.
  EXPECT_TRUE(wait_until([&] {
    return copy.warnings() == std::vector<std::string>{kFailedNoSystem};
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - copy.started, 300ms);
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->mic);
  EXPECT_FALSE(report->system);
  EXPECT_EQ(report->warnings, std::vector<std::string>{kFailedNoSystem});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mic.wav"));
  // The microphone answers after the stop: it sees the stop and ends at once.
  release_late_microphone();
  EXPECT_EQ(fake::counters(fake::Path::kAvmic).stops, 1);
  EXPECT_FALSE(fake::counters(fake::Path::kAvmic).running);
}

// A tap without its sound server: a warning of its own while it lasts, and
// the microphone's warning does not claim that system audio is recorded.
TEST_F(RecorderTest, TapWithoutItsServerIsAWarningWhileItLasts) {
  fake::script(fake::Path::kAvmic, {.hang = true});
  Options o = options();
  o.mic_wait = 100ms;
  o.mic_grace = 0ms;
  fake::set_tap_lost("cannot connect to the sound server: Timeout");
  auto r = Recorder::start_with(dir_, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->errors().empty());
  Notes copy = r->notes();
  EXPECT_EQ(copy.warnings(),
            (std::vector<std::string>{kFailedNoSystem,
                                      std::string(kSystemNoServer)}));
  fake::set_tap_lost(std::nullopt);  // the server answers
  EXPECT_EQ(copy.warnings(),
            std::vector<std::string>{
                "Микрофон не запустился — записывается только звук системы. "
                "Выберите другой микрофон в настройках"});
  fake::set_tap_lost("Connection terminated");
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->warnings,
            (std::vector<std::string>{kFailedNoSystem,
                                      std::string(kSystemNoServer)}));
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_EQ(report->errors[0],
            "system audio: the sound server went away and did not come back "
            "before the stop (Connection terminated); the track is silent from "
            "then on");
  // Once stopped, the tap is no recording's any more.
  EXPECT_EQ(copy.warnings(),
            std::vector<std::string>{
                "Микрофон не запустился — записывается только звук системы. "
                "Выберите другой микрофон в настройках"});
  release_late_microphone();
}

TEST_F(RecorderTest, UndeterminedPermissionIsRequestedOnce) {
  fake::set_auth_status(0);
  fake::set_request_result(-1);  // no answer: the device is tried anyway
  auto r = Recorder::start_with(dir_, options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->notes().mic_state(), MicState::running());
  auto c = fake::counters(fake::Path::kAvmic);
  EXPECT_EQ(c.requests, 1);
  EXPECT_EQ(c.last_request_seconds, 120);
  ASSERT_TRUE(std::move(*r).stop());
}

TEST_F(RecorderTest, SoundServerMicrophoneFailureIsRecorded) {
  // No sound server is reachable in this test (see CMakeLists), so the
  // default backend fails with the server's text; the tap still records.
  Options o = options();
  o.mic_backend = MicBackend::CoreAudio;
  auto r = Recorder::start_with(dir_, o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->errors().size(), 1u);
  EXPECT_TRUE(r->errors()[0].starts_with("microphone: ")) << r->errors()[0];
  EXPECT_EQ(r->notes().mic_state().kind, MicState::Kind::Failed);
  ASSERT_TRUE(std::move(*r).stop());
}

TEST_F(RecorderTest, SilentTracksAtStop) {
  // Both paths run but deliver nothing: the empty microphone track is
  // dropped with its file, the empty system track stays in the report.
  fake::script(fake::Path::kAvmic, {.feed = std::nullopt});
  fake::script(fake::Path::kTap, {.feed = std::nullopt});
  auto r = Recorder::start_with(dir_, options());
  ASSERT_TRUE(r) << r.error();
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->mic);
  ASSERT_TRUE(report->system);
  EXPECT_EQ(report->system->samples, 0u);
  EXPECT_EQ(report->system->input_rate, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mic.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "system.wav"));
}

TEST_F(RecorderTest, SessionJsonFailureKeepsReportTracksAndRemovesLock) {
  auto r = Recorder::start_with(dir_, options());
  ASSERT_TRUE(r) << r.error();
  // A directory in the way: the report file cannot be written.
  std::filesystem::create_directories(dir_ / "session.json" / "x");
  ASSERT_TRUE(delivered(fake::Path::kAvmic, 100));
  ASSERT_TRUE(delivered(fake::Path::kTap, 100));
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_TRUE(report->errors[0].starts_with("cannot write session.json: "))
      << report->errors[0];
  EXPECT_TRUE(report->mic);
  EXPECT_TRUE(report->system);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "mic.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "system.wav"));
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
}

TEST_F(RecorderTest, FailedMicrophoneWriterKeepsTheAudioItWrote) {
  // Files may grow to 400,000 bytes only: the microphone writer fails with
  // "File too large" after it refreshed its header once (80,001 samples).
  struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      old_handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit small = old;
      small.rlim_cur = 400000;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_handler);
    }
  };
  // Blocks of one second each (16,000 samples in the file), pushed one by
  // one: the sixth makes the writer refresh its header, the seventh goes
  // over the limit.
  fake::script(fake::Path::kAvmic, {.feed = std::nullopt});
  Options o = options();
  o.record_system = false;
  std::optional<std::expected<capture::SessionReport, std::string>> report;
  {
    FileSizeLimit limit;
    auto r = Recorder::start_with(dir_, o);
    ASSERT_TRUE(r) << r.error();
    std::vector<float> second(48000, 0.25f);
    auto file_size = [&] {
      std::error_code ec;
      auto n = std::filesystem::file_size(dir_ / "mic.wav", ec);
      return ec ? 0 : n;
    };
    for (int i = 1; i <= 7; ++i) {
      ASSERT_TRUE(
          fake::push(fake::Path::kAvmic, second.data(), 48000, 1, 48000.0));
      if (i == 6) {
        // The writer has refreshed its header.
        EXPECT_TRUE(wait_until(
            [&] { return header_data_bytes(dir_ / "mic.wav") > 80000u * 4; }));
      }
    }
    // The file has reached the limit: the writer's last write failed, and
    // the recording hears of it before any stop.
    EXPECT_TRUE(wait_until([&] { return file_size() >= 400000; }));
    EXPECT_TRUE(wait_until([&] { return r->track_failure().has_value(); }));
    EXPECT_EQ(r->track_failure(), "File too large");
    report = std::move(*r).stop();
  }
  ASSERT_TRUE(*report);
  EXPECT_FALSE((*report)->mic);
  EXPECT_EQ((*report)->errors,
            std::vector<std::string>{"mic writer: File too large"});
  EXPECT_GT(header_data_bytes(dir_ / "mic.wav"), 80000u * 4);
  // The failed writer answered before the microphone thread ended its
  // capture: that follows on its own, before the next test starts one.
  EXPECT_TRUE(wait_until([] {
    return !fake::counters(fake::Path::kAvmic).running && !avmic::running();
  }));
}

// On a small disk of its own (a tmpfs that full_disk_test.sh mounts in a
// private mount namespace and names in TESS_SMALL_DISK): the microphone
// writer runs out of space during the recording, the recording hears of it
// at once, and the audio written before stays readable.
TEST_F(RecorderTest, FullDiskIsNoticedAndWhatWasWrittenStays) {
  const char* disk = std::getenv("TESS_SMALL_DISK");
  if (disk == nullptr) GTEST_SKIP() << "runs from full_disk_test.sh";
  dir_ = std::filesystem::path(disk) / "rec" / "one";
  fake::script(fake::Path::kAvmic, {.feed = std::nullopt});
  Options o = options();
  o.record_system = false;
  auto r = Recorder::start_with(dir_, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->track_failure(), std::nullopt);
  // One second of audio at a time until the writer gives up (the disk holds
  // a few seconds).
  std::vector<float> second(48000, 0.25f);
  bool failed = false;
  for (int i = 0; i < 60 && !failed; ++i) {
    ASSERT_TRUE(
        fake::push(fake::Path::kAvmic, second.data(), 48000, 1, 48000.0));
    failed = wait_until([&] { return r->track_failure().has_value(); }, 200ms);
  }
  ASSERT_TRUE(failed) << "the disk never filled";
  EXPECT_EQ(r->track_failure(), "No space left on device");
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->mic);
  ASSERT_FALSE(report->errors.empty());
  EXPECT_EQ(report->errors[0], "mic writer: No space left on device");
  // The file keeps what reached the disk, and a finish on the full disk
  // makes all of it readable.
  auto finished = wav::finish_file(dir_ / "mic.wav", 16000);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_GT(finished->samples, 16000u);
  EXPECT_NEAR(finished->peak, 0.25f, 0.05f);  // the resampler's ripple
  EXPECT_TRUE(wait_until([] {
    return !fake::counters(fake::Path::kAvmic).running && !avmic::running();
  }));
}

TEST_F(RecorderTest, SessionJsonKeysInOrder) {
  auto r = Recorder::start_with(dir_, options());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(delivered(fake::Path::kAvmic, 50));
  ASSERT_TRUE(delivered(fake::Path::kTap, 50));
  ASSERT_TRUE(std::move(*r).stop());
  std::string text = read_file(dir_ / "session.json");
  std::size_t last = 0;
  for (const char* key :
       {"\"started_unix_ms\": ", "\"mic\": {", "\"file\": \"mic.wav\"",
        "\"system\": {", "\"file\": \"system.wav\"", "\"errors\": []",
        "\"warnings\": []"}) {
    std::size_t at = text.find(key, last);
    ASSERT_NE(at, std::string::npos) << key << "\n" << text;
    last = at;
  }
  EXPECT_NE(text.back(), '\n');
}

TEST_F(RecorderTest, LateFirstBlockDoesNotShiftOneTrackAgainstTheOther) {
  // The microphone's first block arrives 400 ms after the start (an idle
  // sound server), the tap's at once: both tracks still end together.
  fake::script(
      fake::Path::kAvmic,
      {.feed = fake::Feed{.rate = 48000, .channels = 1, .first_delay = 400ms}});
  fake::script(
      fake::Path::kTap,
      {.feed = fake::Feed{.rate = 44100, .channels = 2, .frames = 441}});
  auto r = Recorder::start_with(dir_, options());
  ASSERT_TRUE(r) << r.error();
  const auto started = r->notes().started;
  auto ms_since_start = [&] {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now() - started)
        .count();
  };
  // The start itself takes a while on a busy machine; the paths begin
  // during it.
  const double start_ms = ms_since_start();
  // About 1.2 s of recording: 0.8 s of microphone after its late start.
  ASSERT_TRUE(delivered(fake::Path::kAvmic, 800));
  ASSERT_TRUE(delivered(fake::Path::kTap, 1200, 44100));
  const double stop_called_ms = ms_since_start();
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->mic);
  ASSERT_TRUE(report->system);
  EXPECT_GE(double(report->mic->offset_ms), 340.0);
  EXPECT_LE(double(report->mic->offset_ms), 450.0 + start_ms);
  EXPECT_LT(double(report->system->offset_ms), 60.0 + start_ms);
  double mic_end = report->mic->offset_ms + report->mic->duration_s * 1000;
  double sys_end =
      report->system->offset_ms + report->system->duration_s * 1000;
  EXPECT_NEAR(mic_end, sys_end, 60.0);
  // Both run until the stop: nothing lost, nothing added.
  EXPECT_GT(sys_end, stop_called_ms - 100.0);
}

// A recorder dropped without stop ends its capture and removes its lock
// file: the next recording gets the tap (and the microphone) again.
TEST_F(RecorderTest, DroppedRecorderEndsItsCapture) {
  {
    auto r = Recorder::start_with(dir_, options());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(recording_active());
    ASSERT_TRUE(delivered(fake::Path::kTap, 100));
    // A moved-from value does not end it: only the last owner does.
    Recorder moved = std::move(*r);
    EXPECT_TRUE(fake::counters(fake::Path::kTap).running);
    EXPECT_TRUE(recording_active());
  }
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
  EXPECT_FALSE(recording_active());
  EXPECT_FALSE(fake::counters(fake::Path::kTap).running);
  EXPECT_FALSE(tap::running());
  EXPECT_TRUE(wait_until([] {
    return !fake::counters(fake::Path::kAvmic).running && !avmic::running();
  }));
  // The writers finish their files on their own (the header states all the
  // data); no report is written.
  for (const char* file : {"system.wav", "mic.wav"}) {
    EXPECT_TRUE(wait_until([&] {
      std::error_code ec;
      auto size = std::filesystem::file_size(dir_ / file, ec);
      return !ec && size > 44 && header_data_bytes(dir_ / file) == size - 44;
    })) << file;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "session.json"));

  const std::uint64_t frames_before = fake::counters(fake::Path::kTap).frames;
  auto next = Recorder::start_with(root_ / "rec" / "two", options());
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->errors().empty()) << next->errors()[0];
  EXPECT_TRUE(next->notes().system);
  EXPECT_EQ(next->notes().mic_state(), MicState::running());
  ASSERT_TRUE(wait_until([&] {
    return fake::counters(fake::Path::kTap).frames >= frames_before + 4800;
  }));
  auto report = std::move(*next).stop();
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->system);
  EXPECT_GT(report->system->samples, 0u);
  EXPECT_TRUE(report->errors.empty());
}

// A live recorder assigned over ends the same way before it is replaced.
TEST_F(RecorderTest, AssigningOverALiveRecorderEndsIt) {
  Options tap_only = options();
  tap_only.record_mic = false;
  auto first = Recorder::start_with(dir_, tap_only);
  ASSERT_TRUE(first) << first.error();
  Options mic_only = options();
  mic_only.record_system = false;
  auto second = Recorder::start_with(root_ / "rec" / "two", mic_only);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(fake::counters(fake::Path::kTap).running);
  *first = std::move(*second);
  EXPECT_FALSE(fake::counters(fake::Path::kTap).running);
  EXPECT_FALSE(tap::running());
  EXPECT_TRUE(fake::counters(fake::Path::kAvmic).running);
  auto report = std::move(*first).stop();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->system);
  EXPECT_FALSE(fake::counters(fake::Path::kAvmic).running);
}

TEST(LockTest, ParsePid) {
  struct Case {
    const char* text;
    std::optional<pid_t> want;
  } cases[] = {
      {"123", 123},
      {" 123\n", 123},
      {"+123", 123},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"12 3", std::nullopt},
      {"++1", std::nullopt},
      {"4294967296", std::nullopt},
      {"2147483648", std::nullopt},  // kill() would take it as a group
      {"2147483647", 2147483647},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_lock_pid(c.text), c.want) << "'" << c.text << "'";
}

TEST_F(RecorderTest, LockPathFollowsTheEnvironment) {
  EXPECT_EQ(lock_path(), root_ / "tmp" / "ru.kvartsel.tessarine.recording");
  ::setenv("TMPDIR", "", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/x", 1);
  EXPECT_EQ(lock_path(), "/run/x/ru.kvartsel.tessarine.recording");
  ::unsetenv("TMPDIR");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(lock_path(), "/tmp/ru.kvartsel.tessarine.recording");
}

TEST_F(RecorderTest, LockFileContentModeAndLiveness) {
  ::umask(022);
  ASSERT_TRUE(write_lock());
  struct stat st;
  ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(lock_path()), std::to_string(::getpid()));
  EXPECT_TRUE(recording_active());

  auto put = [&](const std::string& text) {
    std::filesystem::remove(lock_path());
    std::ofstream(lock_path()) << text;
  };
  put(std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(recording_active());
  // White space makes no size limit short of the largest lock file read.
  for (std::size_t pad :
       {std::size_t(256), std::size_t(5000), kMaxLockFileBytes / 2 - 16}) {
    put(std::string(pad, ' ') + std::to_string(::getpid()) +
        std::string(pad, '\n'));
    EXPECT_TRUE(recording_active()) << pad;
  }
  put(std::string(kMaxLockFileBytes, ' ') + std::to_string(::getpid()));
  EXPECT_FALSE(recording_active());
  for (const char* text : {"0", "letters", "-1", ""}) {
    put(text);
    EXPECT_FALSE(recording_active()) << text;
  }
  // A process that has ended.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  put(std::to_string(child));
  EXPECT_FALSE(recording_active());
  remove_lock();
  EXPECT_FALSE(recording_active());
}

TEST_F(RecorderTest, LockFileIsNeverFollowedThroughALinkOrAFifo) {
  std::filesystem::path target = root_ / "target";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, lock_path());
  EXPECT_FALSE(write_lock());
  EXPECT_EQ(read_file(target), "keep");
  std::ofstream(target, std::ios::trunc) << ::getpid();
  EXPECT_FALSE(recording_active());  // the link is not read either
  std::filesystem::remove(lock_path());
  ASSERT_EQ(::mkfifo(lock_path().c_str(), 0600), 0);
  EXPECT_FALSE(recording_active());  // returns at once, no writer needed
  EXPECT_FALSE(write_lock());
}

}  // namespace
}  // namespace tessarine::recorder
