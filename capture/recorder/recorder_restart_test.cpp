// A recording whose sound server goes away: restarted mid-recording, the
// capture comes back on its own; gone for good, the report says so. Against
// a private server of the kind that PULSE_SERVER names (scripts/test runs it
// once on PulseAudio and once on PipeWire), which the test kills itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "capture/recorder/recorder.h"
#include "core/wav/wav_test_support.h"
#include "qztap/linux/pulse.h"
#include "testing/log_capture/log_capture.h"
#include "testing/require_service/require_service.h"
#include "testing/sound_server/sound_server.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::recorder {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::PrivateServer;

constexpr const char* kTapLost = "system audio: lost the sound server";
constexpr const char* kTapBack = "system audio: the sound server is back";
constexpr const char* kMicLost = "microphone stream error: ";
constexpr const char* kMicBack = "microphone: the sound server is back";

// Samples of 16 kHz float WAV data written so far.
std::uint64_t samples_on_disk(const std::filesystem::path& wav) {
  std::error_code ec;
  auto size = std::filesystem::file_size(wav, ec);
  return ec || size < 44 ? 0 : (size - 44) / 4;
}

// Thaws the server and puts the server time-out back when dropped, so that
// no test leaves the server frozen, whatever it asserts.
struct ThawAtTheEnd {
  PrivateServer& server;
  ~ThawAtTheEnd() {
    server.signal(SIGCONT);
    qztap::set_server_timeout(std::chrono::seconds(5));
  }
};

// Whether both tracks show their warning of a missing sound server.
bool warns_of_both(const Notes& notes) {
  const std::vector<std::string> w = notes.warnings();
  auto has = [&](std::string_view text) {
    return std::find(w.begin(), w.end(), text) != w.end();
  };
  return has(kMicNoServer) && has(kSystemNoServer);
}

class ServerRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESS_REQUIRE_SERVICE("PULSE_SERVER");
    auto kind = testing::server_kind();
    ASSERT_TRUE(kind) << kind.error();
    server_.emplace(*kind);
    ASSERT_EQ(server_->start(), "");
  }
  void TearDown() override { server_.reset(); }

  // Starts a recording of both tracks and waits until each holds audio.
  std::expected<Recorder, std::string> record() {
    auto r = Recorder::start_with(dir_, Options::defaults());
    if (!r) return r;
    for (const char* file : {"mic.wav", "system.wav"}) {
      if (!testing::wait_until(
              [&] { return samples_on_disk(dir_ / file) > 3200; }, 20s, 10ms))
        return std::unexpected(std::string(file) + " got no audio");
    }
    return r;
  }

  double since(Clock::time_point start) const {
    return std::chrono::duration<double, std::milli>(Clock::now() - start)
        .count();
  }

  test_files::TempDir root_{"recorder_restart"};
  // The recording's folder, made by the recording.
  const std::filesystem::path dir_ = root_ / "rec";
  std::optional<PrivateServer> server_;
};

TEST_F(ServerRestartTest, CaptureComesBackWhenTheServerDoes) {
  LogCapture log(LogCapture::Format::kMessage);
  auto r = record();
  ASSERT_TRUE(r) << r.error();
  server_->kill();
  ASSERT_TRUE(log.wait_for(kTapLost, 10s));
  ASSERT_TRUE(log.wait_for(kMicLost, 10s));
  ASSERT_EQ(server_->start(), "");
  ASSERT_TRUE(log.wait_for(kTapBack, 10s));
  ASSERT_TRUE(log.wait_for(kMicBack, 10s));
  // Audio flows again: both files grow past the time of the return (the
  // gap is written as silence once later audio shows it is no backlog).
  const double back_ms = since(r->notes().started);
  for (const char* file : {"mic.wav", "system.wav"}) {
    EXPECT_TRUE(testing::wait_until(
        [&] {
          return double(samples_on_disk(dir_ / file)) / 16.0 > back_ms + 200;
        },
        20s, 10ms))
        << file;
  }
  const auto started = r->notes().started;
  const double stop_called_ms = since(started);
  auto report = std::move(*r).stop();
  const double stopped_ms = since(started);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->errors.empty()) << report->errors[0];
  ASSERT_TRUE(report->mic);
  ASSERT_TRUE(report->system);
  // Each track covers the whole recording, the gap included.
  for (const capture::TrackReport* t : {&*report->mic, &*report->system}) {
    double end_ms = double(t->offset_ms) + t->duration_s * 1000.0;
    EXPECT_GT(end_ms, stop_called_ms - 400.0) << t->file;
    EXPECT_LT(end_ms, stopped_ms + 1000.0) << t->file;
  }
  // One line for the loss and one for the return, per track.
  int tap_lost = 0, tap_back = 0, mic_lost = 0, mic_back = 0;
  for (const auto& l : log.lines()) {
    tap_lost += l.starts_with(kTapLost);
    tap_back += l.starts_with(kTapBack);
    mic_lost += l.starts_with(kMicLost);
    mic_back += l.starts_with(kMicBack);
  }
  EXPECT_EQ(tap_lost, 1);
  EXPECT_EQ(tap_back, 1);
  EXPECT_EQ(mic_lost, 1) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(mic_back, 1);
}

TEST_F(ServerRestartTest, ServerThatStaysAwayIsAnErrorAtTheStop) {
  LogCapture log(LogCapture::Format::kMessage);
  auto r = record();
  ASSERT_TRUE(r) << r.error();
  server_->kill();
  ASSERT_TRUE(log.wait_for(kTapLost, 10s));
  ASSERT_TRUE(log.wait_for(kMicLost, 10s));
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->errors.size(), 2u);
  for (const auto& e : report->errors)
    EXPECT_NE(e.find("the sound server went away and did not come back"),
              std::string::npos)
        << e;
  EXPECT_TRUE(report->errors[0].starts_with("system audio: "))
      << report->errors[0];
  EXPECT_TRUE(report->errors[1].starts_with("microphone: "))
      << report->errors[1];
  // What was recorded before stays.
  ASSERT_TRUE(report->mic);
  ASSERT_TRUE(report->system);
  EXPECT_GT(report->mic->samples, 3200u);
  EXPECT_GT(report->system->samples, 3200u);
}

// No server at all from the start to the stop: the recording runs without
// it, and the report says that no audio came, not that it went away.
TEST_F(ServerRestartTest, ServerThatNeverCameIsAnErrorAtTheStop) {
  server_->kill();
  auto r = Recorder::start_with(dir_, Options::defaults());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->errors().empty()) << r->errors()[0];
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  const std::string why = "cannot connect to the sound server: ";
  ASSERT_EQ(report->errors.size(), 2u);
  EXPECT_TRUE(report->errors[0].starts_with(
      "system audio: no audio came from the sound server before the stop (" +
      why))
      << report->errors[0];
  EXPECT_TRUE(report->errors[1].starts_with(
      "microphone: no audio came from the sound server before the stop (" +
      why))
      << report->errors[1];
  EXPECT_FALSE(report->mic);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mic.wav"));
  ASSERT_TRUE(report->system);
  EXPECT_EQ(report->system->samples, 0u);
}

// A stop while the server is frozen (SIGSTOP) does not wait for it, though
// every wait on it would last seconds: neither while both tracks record from
// it (what they recorded before stays), nor while the tracks try to connect
// to it again.
TEST_F(ServerRestartTest, StopDoesNotWaitForAFrozenServer) {
  constexpr auto kServerWait = 8s;
  const ThawAtTheEnd thaw{*server_};
  qztap::set_server_timeout(kServerWait);
  // The stop, and the recording's threads joined.
  auto timed_stop = [](Recorder r) {
    const auto began = Clock::now();
    auto report = std::move(r).stop();
    { Recorder gone = std::move(r); }
    return std::pair(std::move(report), Clock::now() - began);
  };

  // Frozen while both tracks record from it.
  auto r = record();
  ASSERT_TRUE(r) << r.error();
  server_->signal(SIGSTOP);
  const std::uint64_t mic_before = samples_on_disk(dir_ / "mic.wav");
  const std::uint64_t system_before = samples_on_disk(dir_ / "system.wav");
  auto [report, took] = timed_stop(std::move(*r));
  EXPECT_LT(took, kServerWait / 2);
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->mic);
  ASSERT_TRUE(report->system);
  EXPECT_GE(report->mic->samples, mic_before);
  EXPECT_GE(report->system->samples, system_before);
  EXPECT_EQ(samples_on_disk(dir_ / "mic.wav"), report->mic->samples);
  EXPECT_EQ(samples_on_disk(dir_ / "system.wav"), report->system->samples);

  // Still frozen at the next start: each track starts without it and tries
  // to connect to it again (a try that gets in waits the full time for an
  // answer).
  Options o = Options::defaults();
  o.mic_wait = 500ms;
  auto again = Recorder::start_with(root_ / "again", o);
  ASSERT_TRUE(again) << again.error();
  const Notes notes = again->notes();
  ASSERT_TRUE(testing::wait_until([&] { return warns_of_both(notes); },
                                  6 * kServerWait, 10ms))
      << ::testing::PrintToString(notes.warnings());
  auto [second, second_took] = timed_stop(std::move(*again));
  EXPECT_LT(second_took, kServerWait / 2);
  ASSERT_TRUE(second);
}

// The server frozen (SIGSTOP) as the recording starts and thawed later:
// the start goes ahead without it, each track shows a warning while it has
// no server, and once the server answers both tracks record what is played.
TEST_F(ServerRestartTest, ServerFrozenThroughTheStartIsWaitedFor) {
  const auto tone = root_ / "tone.wav";
  auto rc = testing::run({"sox", "-n", "-r", "48000", "-c", "1", tone.string(),
                          "synth", "3", "sine", "440", "vol", "0.5"});
  ASSERT_TRUE(rc && *rc == 0) << "sox failed";
  const ThawAtTheEnd thaw{*server_};
  // Each wait on the frozen server ends after 1 s.
  qztap::set_server_timeout(1s);
  server_->signal(SIGSTOP);
  LogCapture log(LogCapture::Format::kMessage);
  Options o = Options::defaults();
  o.mic_wait = 500ms;
  auto r = Recorder::start_with(dir_, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->errors().empty()) << r->errors()[0];
  // A warning for each track while it has no server.
  const Notes notes = r->notes();
  EXPECT_TRUE(
      testing::wait_until([&] { return warns_of_both(notes); }, 20s, 10ms))
      << ::testing::PrintToString(notes.warnings());

  server_->signal(SIGCONT);
  ASSERT_TRUE(log.wait_for(kTapBack, 20s));
  ASSERT_TRUE(log.wait_for(kMicBack, 20s));
  EXPECT_TRUE(
      testing::wait_until([&] { return notes.warnings().empty(); }, 10s, 10ms))
      << ::testing::PrintToString(notes.warnings());
  for (const char* sink : {"speakers", "feed"}) {
    auto player = testing::Child::start({"paplay", "-d", sink, tone.string()},
                                        server_->env());
    ASSERT_TRUE(player);
    EXPECT_EQ(player->wait_for(20s), 0) << sink;
  }
  // The tone reaches both tracks.
  auto loud = [&](const char* file) {
    auto s = wav::testing::data_samples(dir_ / file);
    return std::count_if(s.begin(), s.end(),
                         [](float x) { return std::fabs(x) > 0.1f; });
  };
  for (const char* file : {"mic.wav", "system.wav"}) {
    EXPECT_TRUE(
        testing::wait_until([&] { return loud(file) > 16000; }, 20s, 10ms))
        << file;
  }
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->errors.empty()) << report->errors[0];
  EXPECT_TRUE(report->warnings.empty()) << report->warnings[0];
  ASSERT_TRUE(report->mic);
  ASSERT_TRUE(report->system);
  EXPECT_GT(report->mic->rms, 0.05f);
  EXPECT_GT(report->system->rms, 0.05f);
}

}  // namespace
}  // namespace tessarine::recorder
