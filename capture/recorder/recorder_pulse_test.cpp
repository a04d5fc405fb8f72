// Recordings against the private sound server of scripts/test, with the real
// platform module: one voice plays into the speakers (system audio), another
// into the fake microphone, and each track must hold its own voice. Also the
// self test on the same server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/diag/diag.h"
#include "capture/recorder/recorder.h"
#include "core/wav/wav_test_support.h"
#include "qztap/sound.h"
#include "testing/log_capture/log_capture.h"
#include "testing/process/process.h"
#include "testing/require_service/require_service.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::recorder {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Median fundamental frequency (Hz) over the voiced 40 ms frames of 16 kHz
// audio, by autocorrelation between 70 and 400 Hz; 0 when nothing is voiced.
// Frames below a tenth of the loudest frame's energy do not count, so the
// comparison does not depend on absolute levels.
double median_f0(const std::vector<float>& x) {
  constexpr std::size_t kFrame = 640;
  std::vector<double> energy;
  for (std::size_t i = 0; i + kFrame <= x.size(); i += kFrame) {
    double e = 0;
    for (std::size_t j = 0; j < kFrame; ++j) e += double(x[i + j]) * x[i + j];
    energy.push_back(e);
  }
  if (energy.empty()) return 0;
  double loudest = *std::max_element(energy.begin(), energy.end());
  if (loudest <= 0) return 0;
  std::vector<double> f0;
  for (std::size_t f = 0; f < energy.size(); ++f) {
    if (energy[f] < loudest / 10) continue;
    const float* s = x.data() + f * kFrame;
    double best = 0;
    std::size_t best_lag = 0;
    for (std::size_t lag = 16000 / 400; lag <= 16000 / 70; ++lag) {
      double c = 0;
      for (std::size_t j = 0; j + lag < kFrame; ++j)
        c += double(s[j]) * s[j + lag];
      c /= double(kFrame - lag);
      if (c > best) {
        best = c;
        best_lag = lag;
      }
    }
    if (best_lag > 0 && best > 0.3 * energy[f] / kFrame)
      f0.push_back(16000.0 / double(best_lag));
  }
  if (f0.empty()) return 0;
  std::nth_element(f0.begin(), f0.begin() + f0.size() / 2, f0.end());
  return f0[f0.size() / 2];
}

// Samples of 16 kHz float WAV data written so far (the header may still say
// less).
std::uint64_t samples_on_disk(const std::filesystem::path& wav) {
  std::error_code ec;
  auto size = std::filesystem::file_size(wav, ec);
  return ec || size < 44 ? 0 : (size - 44) / 4;
}

// A recording stopped, with the times at which the stop was called and
// returned, in milliseconds since the recording started.
struct TimedStop {
  std::expected<capture::SessionReport, std::string> report;
  double called_ms;
  double returned_ms;
};
TimedStop stop_timed(Recorder r) {
  const auto started = r.notes().started;
  auto since_start = [&] {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now() - started)
        .count();
  };
  const double called_ms = since_start();
  auto report = std::move(r).stop();
  return {std::move(report), called_ms, since_start()};
}

class PulseRecordingTest : public ::testing::TestWithParam<MicBackend> {
 protected:
  // One folder for the whole suite: the spoken clips are made once.
  static void SetUpTestSuite() {
    dir_ = new test_files::TempDir("recorder_pulse");
    dir_->make_dir("tmp");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    TESS_REQUIRE_SERVICE("PULSE_SERVER");
    ::setenv("TMPDIR", (*dir_ / "tmp").c_str(), 1);
    for (auto [name, voice, text] :
         {std::tuple{"male", "ru+m3",
                     "Добрый день, меня слышно? Давайте "
                     "начнём совещание."},
          std::tuple{"female", "ru+f3",
                     "Да, слышно хорошо. Сегодня обсудим "
                     "план на неделю."}}) {
      auto path = *dir_ / (std::string(name) + ".wav");
      if (std::filesystem::exists(path)) continue;
      std::vector<std::string> argv = {"espeak-ng", "-v", voice,        "-s",
                                       "160",       "-w", path.string()};
      if (std::string(name) == "female") {
        argv.insert(argv.begin() + 3, {"-p", "70"});
      }
      argv.push_back(text);
      auto rc = testing::run(argv);
      ASSERT_TRUE(rc && *rc == 0) << "espeak-ng failed";
    }
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  static test_files::TempDir* dir_;
};
test_files::TempDir* PulseRecordingTest::dir_ = nullptr;

TEST_P(PulseRecordingTest, EachTrackHoldsItsOwnVoice) {
  Options o = Options::defaults();
  o.mic_backend = GetParam();
  std::filesystem::path rec =
      *dir_ / (GetParam() == MicBackend::AvEngine ? "av" : "pulse");
  auto r = Recorder::start_with(rec, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->errors().empty()) << r->errors()[0];
  EXPECT_EQ(r->notes().mic_state(), MicState::running());
  EXPECT_TRUE(recording_active());
  {
    auto male = testing::Child::start(
        {"paplay", "-d", "speakers", (*dir_ / "male.wav").string()});
    auto female = testing::Child::start(
        {"paplay", "-d", "micfeed", (*dir_ / "female.wav").string()});
    ASSERT_TRUE(male && female);
    EXPECT_EQ(male->wait_for(30s), 0);
    EXPECT_EQ(female->wait_for(30s), 0);
  }
  // The tails of both voices reach their tracks.
  for (const char* file : {"mic.wav", "system.wav"}) {
    std::uint64_t played = samples_on_disk(rec / file);
    EXPECT_TRUE(testing::wait_until(
        [&] { return samples_on_disk(rec / file) > played + 16000 * 3 / 10; },
        20s, 10ms))
        << file;
  }
  // The tracks end during the stop, which takes longer on a busy machine.
  auto [report, stop_called_ms, stopped_ms] = stop_timed(std::move(*r));
  ASSERT_TRUE(report);
  EXPECT_FALSE(recording_active());
  EXPECT_TRUE(report->errors.empty());
  EXPECT_TRUE(report->warnings.empty());
  ASSERT_TRUE(report->mic);
  ASSERT_TRUE(report->system);

  double f0[2];
  int i = 0;
  for (const capture::TrackReport* t : {&*report->mic, &*report->system}) {
    std::filesystem::path file = rec / t->file;
    // As sox's own reader sees the file: 16 kHz mono 32-bit float.
    EXPECT_EQ(wav::testing::soxi("-r", file), "16000");
    EXPECT_EQ(wav::testing::soxi("-c", file), "1");
    EXPECT_EQ(wav::testing::soxi("-e", file), "Floating Point PCM");
    EXPECT_EQ(wav::testing::soxi("-s", file), std::to_string(t->samples));
    std::vector<float> samples = wav::testing::data_samples(file);
    EXPECT_EQ(samples.size(), t->samples);
    // The track covers the recording, from its offset to the stop.
    // A track never ends early (no audio lost); it may end late by the
    // delivery delay of the first block or of a burst after a stall, which
    // grows on a busy machine.
    double end_ms = double(t->offset_ms) + t->duration_s * 1000.0;
    EXPECT_GT(end_ms, stop_called_ms - 400.0) << t->file;
    EXPECT_LT(end_ms, stopped_ms + 1000.0) << t->file;
    // Opening the devices takes a few server round trips, longer on a busy
    // machine.
    EXPECT_LT(t->offset_ms, 2000u) << t->file;
    EXPECT_GT(t->rms, 0.0f) << t->file;
    f0[i++] = median_f0(samples);
  }
  // The female voice (about 240 Hz) on the microphone, the male (about
  // 100 Hz) on the system track.
  RecordProperty("f0_mic", std::to_string(f0[0]));
  RecordProperty("f0_system", std::to_string(f0[1]));
  EXPECT_GT(f0[0], 170.0);
  EXPECT_LT(f0[1], 150.0);
  EXPECT_GT(f0[1], 70.0);

  auto back = capture::read_report(rec / "session.json");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *report);
  std::ifstream in(rec / "session.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::size_t last = 0;
  for (const char* key : {"\"started_unix_ms\"", "\"mic\"", "\"system\"",
                          "\"errors\"", "\"warnings\""}) {
    std::size_t at = text.find(key, last);
    ASSERT_NE(at, std::string::npos) << key;
    last = at;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PulseRecordingTest,
                         ::testing::Values(MicBackend::CoreAudio,
                                           MicBackend::AvEngine),
                         [](const auto& info) {
                           return std::string(mic::debug_name(info.param));
                         });

TEST_F(PulseRecordingTest, NamedDeviceThatVanishesFailsInsteadOfMoving) {
  // A microphone chosen by name records from that device only: with the
  // stream fixed to it, unloading the device ends the track rather than
  // moving it to another source.
  auto index_file = *dir_ / "module.txt";
  auto load = testing::Child::start(
      {"pactl", "load-module", "module-remap-source",
       "source_name=vanishing_mic", "master=micfeed.monitor", "channels=1",
       "source_properties=device.description=CI-Vanishing-Mic"},
      {}, index_file.string());
  ASSERT_TRUE(load);
  ASSERT_EQ(load->wait_for(10s), 0);
  std::string index;
  std::ifstream(index_file) >> index;  // pactl prints the module's index
  ASSERT_FALSE(index.empty());
  Options o = Options::defaults();
  o.mic_backend = MicBackend::CoreAudio;
  o.mic_device = "CI-Vanishing-Mic";
  o.record_system = false;
  testing::LogCapture log(testing::LogCapture::Format::kMessage);
  auto r = Recorder::start_with(*dir_ / "vanish", o);
  ASSERT_TRUE(r) << r.error();
  // The microphone records.
  ASSERT_TRUE(testing::wait_until(
      [&] { return samples_on_disk(*dir_ / "vanish" / "mic.wav") > 3200; }, 20s,
      10ms));
  auto unload = testing::run({"pactl", "unload-module", index});
  ASSERT_TRUE(unload && *unload == 0);
  // Measured from the recording start: pactl itself may take a while on a
  // busy machine.
  const double unloaded_ms =
      std::chrono::duration<double, std::milli>(
          std::chrono::steady_clock::now() - r->notes().started)
          .count();
  // The stream fails (it is not moved to another input).
  ASSERT_TRUE(testing::wait_until([&] {
    return !log.lines_starting("microphone stream error: ").empty();
  }));
  auto report = std::move(*r).stop();
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->mic);
  // The track ended when the device went away, not later at the stop.
  EXPECT_LT(report->mic->offset_ms + report->mic->duration_s * 1000,
            unloaded_ms + 150.0);
  EXPECT_EQ(report->mic->input_rate, 48000u);
}

// A data callback held up for 300 ms (a busy machine): the audio that piled
// up meanwhile comes as one block, whose length says how far back it
// reaches, not as many small blocks that all look as if just recorded. (On a
// loaded machine the server itself may hand the backlog over in two parts;
// the first still reaches back at least half the stall.)
TEST_F(PulseRecordingTest, MicrophoneBacklogAfterAStallComesAsOneBlock) {
  auto device = qztap::default_input();
  ASSERT_TRUE(device && *device);
  qztap::StreamConfig config = (*device)->default_config;
  std::mutex mu;
  int calls = 0;
  std::size_t bytes_after = 0;  // of the first block after the stall
  auto stream = qztap::InputStream::build(
      **device, config,
      [&](const void*, std::size_t bytes) {
        std::lock_guard lock(mu);
        if (++calls == 5) {
          std::this_thread::sleep_for(300ms);
        } else if (calls == 6) {
          bytes_after = bytes;
        }
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  testing::wait_until(
      [&] {
        std::lock_guard lock(mu);
        return calls >= 6;
      },
      5s, 10ms);
  stream->reset();
  ASSERT_GE(calls, 6);
  const std::size_t sample_bytes =
      config.format == qztap::SampleFormat::F32 ? 4 : 2;
  EXPECT_GE(bytes_after / (sample_bytes * config.channels),
            config.rate * 150 / 1000);
}

// The longest run of exact zeros between the first and the last sample that
// is not zero, in samples.
std::size_t longest_inner_zero_run(const std::vector<float>& x) {
  std::size_t first = 0, last = x.size();
  while (first < last && x[first] == 0.0f) ++first;
  while (last > first && x[last - 1] == 0.0f) --last;
  std::size_t longest = 0, run = 0;
  for (std::size_t i = first; i < last; ++i) {
    run = x[i] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Plays `tone` into `sink` with half a second of buffer at the server, so
// that a player held up on a busy machine leaves no hole in the tone (the
// stall tests look for holes that the capture makes).
std::expected<testing::Child, std::string> tone_player(
    const char* sink, const std::filesystem::path& tone) {
  return testing::Child::start(
      {"paplay", "--latency-msec=500", "-d", sink, tone.string()}, {},
      (tone.parent_path() / (std::string("paplay_") + sink + ".log")).string());
}

// What the server and a player say, for a failure message: the player's
// state and output, the server's defaults and its playing and recording
// streams.
std::string sound_picture(testing::Child& player, const char* sink,
                          const std::filesystem::path& scratch_dir) {
  std::string out;
  std::optional<int> ended = player.wait_for(0ms);
  out += ended ? "player ended with " + std::to_string(*ended)
               : std::string("player runs");
  auto read_all = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  out += "; player said: " +
         read_all(scratch_dir / (std::string("paplay_") + sink + ".log"));
  const std::filesystem::path scratch = scratch_dir / "pactl.txt";
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"pactl", "info"},
        {"pactl", "list", "short", "sink-inputs"},
        {"pactl", "list", "short", "source-outputs"}}) {
    auto child = testing::Child::start(argv, {}, scratch.string());
    if (child && child->wait_for(10s) == 0) out += "\n" + read_all(scratch);
  }
  return out;
}

// A recording started at `rec` with `o` while `tone` plays into both the
// speakers and the fake microphone, returned once the tone has reached
// both tracks. The players are stopped when the value is dropped.
struct TonedRecording {
  Recorder recorder;
  testing::Child to_speakers;
  testing::Child to_mic;
};
std::expected<TonedRecording, std::string> start_with_tone(
    const std::filesystem::path& rec, const Options& o,
    const std::filesystem::path& tone) {
  auto r = Recorder::start_with(rec, o);
  if (!r) return std::unexpected(r.error());
  auto to_speakers = tone_player("speakers", tone);
  if (!to_speakers) return std::unexpected(to_speakers.error());
  auto to_mic = tone_player("micfeed", tone);
  if (!to_mic) return std::unexpected(to_mic.error());
  struct Track {
    const char* file;
    testing::Child* player;
    const char* sink;
  };
  for (auto [file, player, sink] :
       {Track{"mic.wav", &*to_mic, "micfeed"},
        Track{"system.wav", &*to_speakers, "speakers"}}) {
    std::size_t samples = 0;
    if (!testing::wait_until(
            [&] {
              auto s = wav::testing::data_samples(rec / file);
              samples = s.size();
              return std::any_of(s.begin(), s.end(),
                                 [](float x) { return std::fabs(x) > 0.1f; });
            },
            20s, 10ms))
      return std::unexpected(std::string("no tone in ") + file + " (" +
                             std::to_string(samples) + " samples); " +
                             sound_picture(*player, sink, tone.parent_path()));
  }
  return TonedRecording{std::move(*r), std::move(*to_speakers),
                        std::move(*to_mic)};
}

// This process stopped for 1 s (SIGSTOP: a loaded or swapping machine) in
// the middle of a recording while a tone plays into both tracks: the audio
// of that second arrives late, in one block or many, and must not become
// silence followed by the same audio. Both tracks then stay with the wall
// clock and with each other.
TEST_F(PulseRecordingTest, StallOfTheProcessShiftsNoTrack) {
  auto tone = *dir_ / "tone.wav";
  auto rc = testing::run({"sox", "-n", "-r", "48000", "-c", "1", tone.string(),
                          "synth", "5", "sine", "440", "vol", "0.5"});
  ASSERT_TRUE(rc && *rc == 0) << "sox failed";
  Options o = Options::defaults();
  o.mic_backend = MicBackend::CoreAudio;
  std::filesystem::path rec = *dir_ / "stall";
  auto r = start_with_tone(rec, o, tone);
  ASSERT_TRUE(r) << r.error();
  auto stall =
      testing::run({"sh", "-c", "kill -STOP $0; sleep 1; kill -CONT $0",
                    std::to_string(::getpid())});
  ASSERT_TRUE(stall && *stall == 0);
  EXPECT_EQ(r->to_speakers.wait_for(30s), 0);
  EXPECT_EQ(r->to_mic.wait_for(30s), 0);
  auto [report, stop_called_ms, stopped_ms] =
      stop_timed(std::move(r->recorder));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->errors.empty()) << report->errors[0];
  ASSERT_TRUE(report->mic);
  ASSERT_TRUE(report->system);
  double end_ms[2];
  int i = 0;
  for (const capture::TrackReport* t : {&*report->mic, &*report->system}) {
    // The tone has no hole: the stalled second is in the track as audio.
    // Losing it would leave a hole of about a second; half of that is room
    // for the short ones a loaded machine makes when the player falls short.
    std::vector<float> samples = wav::testing::data_samples(rec / t->file);
    EXPECT_LT(longest_inner_zero_run(samples), 16u * 500) << t->file;
    // The track ends with the wall clock: its last block is at most a few
    // tens of milliseconds old at the stop.
    end_ms[i] = double(t->offset_ms) + t->duration_s * 1000.0;
    RecordProperty(std::string("end_after_stop_ms_") + t->file,
                   std::to_string(end_ms[i] - stop_called_ms));
    EXPECT_GT(end_ms[i], stop_called_ms - 50.0) << t->file;
    EXPECT_LT(end_ms[i], stopped_ms + 50.0) << t->file;
    ++i;
  }
  // The stop takes what the server still holds for one track after the
  // other, so the two tracks may end apart by as long as the stop ran.
  EXPECT_NEAR(end_ms[0], end_ms[1], 50.0 + (stopped_ms - stop_called_ms));
}

// This process stopped (SIGSTOP: swapping, a debugger, a suspended machine)
// while a tone plays into both tracks, and the stop requested meanwhile, so
// that it is the first thing done on resume: the stop still takes what the
// server recorded during the stall, and both tracks end at the stop with
// the stalled audio in them.
TEST_F(PulseRecordingTest, StopDuringAStallKeepsTheStalledAudio) {
  auto tone = *dir_ / "long_tone.wav";
  auto rc = testing::run({"sox", "-n", "-r", "48000", "-c", "1", tone.string(),
                          "synth", "10", "sine", "440", "vol", "0.5"});
  ASSERT_TRUE(rc && *rc == 0) << "sox failed";
  // Written by the freezing shell while this process is stopped, so the
  // read below returns as the process resumes.
  auto fifo = *dir_ / "resumed";
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } resumed{::open(fifo.c_str(), O_RDWR)};  // never sees an end of file
  ASSERT_GE(resumed.fd, 0);
  struct Case {
    MicBackend backend;
    const char* stall;  // seconds
  };
  for (auto [backend, stall] :
       {Case{MicBackend::CoreAudio, "0.2"}, Case{MicBackend::CoreAudio, "1"},
        Case{MicBackend::CoreAudio, "3"}, Case{MicBackend::AvEngine, "1"}}) {
    const std::string name =
        std::string(mic::debug_name(backend)) + "_" + stall;
    SCOPED_TRACE("stall of " + name + " s");
    Options o = Options::defaults();
    o.mic_backend = backend;
    std::filesystem::path rec = *dir_ / ("stop_stall_" + name);
    auto r = start_with_tone(rec, o, tone);
    ASSERT_TRUE(r) << r.error();
    auto freeze = testing::Child::start(
        {"sh", "-c", "kill -STOP $0; sleep $1; echo > $2; kill -CONT $0",
         std::to_string(::getpid()), stall, fifo.string()});
    ASSERT_TRUE(freeze);
    pollfd pfd{resumed.fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&pfd, 1, 30000)) < 0 && errno == EINTR) {
    }
    ASSERT_EQ(ready, 1);
    auto [report, stop_called_ms, stopped_ms] =
        stop_timed(std::move(r->recorder));
    char byte[8];
    (void)::read(resumed.fd, byte, sizeof byte);
    EXPECT_EQ(freeze->wait_for(10s), 0);
    r->to_speakers.signal(SIGKILL);
    r->to_mic.signal(SIGKILL);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->errors.empty()) << report->errors[0];
    ASSERT_TRUE(report->mic);
    ASSERT_TRUE(report->system);
    for (const capture::TrackReport* t : {&*report->mic, &*report->system}) {
      // The tone has no hole: the stalled time is in the track as audio.
      // Losing it would leave a hole as long as the stall. The players
      // feeding the server run on a machine that may be loaded and can fall
      // short for a moment, so the hole allowed is half the stall, and
      // 150 ms for the shortest (200 ms) stall.
      std::vector<float> samples = wav::testing::data_samples(rec / t->file);
      const std::size_t allowed_ms = std::max<std::size_t>(
          150, static_cast<std::size_t>(std::stod(stall) * 500));
      EXPECT_LT(longest_inner_zero_run(samples), 16u * allowed_ms) << t->file;
      // Its last audio is that of the stop, not of the stall's beginning.
      std::size_t tail = 0;
      while (tail < samples.size() &&
             std::fabs(samples[samples.size() - 1 - tail]) < 0.1f)
        ++tail;
      EXPECT_LT(tail, 16u * 50) << t->file;
      double end_ms = double(t->offset_ms) + t->duration_s * 1000.0;
      RecordProperty("end_after_stop_ms_" + name + "_" + t->file,
                     std::to_string(end_ms - stop_called_ms));
      EXPECT_GT(end_ms, stop_called_ms - 50.0) << t->file;
      EXPECT_LT(end_ms, stopped_ms + 50.0) << t->file;
    }
  }
}

// The index of the playing stream (sink input) of process `pid`, from
// `pactl list sink-inputs`; empty when there is none.
std::string sink_input_of(pid_t pid, const std::filesystem::path& scratch) {
  auto list = testing::Child::start({"pactl", "list", "sink-inputs"}, {},
                                    scratch.string());
  if (!list || list->wait_for(10s) != 0) return {};
  std::ifstream in(scratch);
  std::string line, index;
  const std::string wanted =
      "application.process.id = \"" + std::to_string(pid) + "\"";
  while (std::getline(in, line)) {
    if (line.starts_with("Sink Input #")) index = line.substr(12);
    if (line.find(wanted) != std::string::npos) return index;
  }
  return {};
}

// A headset plugged in during a call: the default output changes to it and
// the call's stream moves there. The system track follows, with the voice
// before and after the switch and one log line for it.
TEST_F(PulseRecordingTest, SystemTrackFollowsTheDefaultOutput) {
  // Two utterances, 2.5 s apart, in one playing stream: the male voice
  // before the switch, the female voice after it.
  auto gap = *dir_ / "male_gap.wav";
  auto both = *dir_ / "both.wav";
  auto rc = testing::run(
      {"sox", (*dir_ / "male.wav").string(), gap.string(), "pad", "0", "2.5"});
  ASSERT_TRUE(rc && *rc == 0) << "sox failed";
  rc = testing::run(
      {"sox", gap.string(), (*dir_ / "female.wav").string(), both.string()});
  ASSERT_TRUE(rc && *rc == 0) << "sox failed";
  auto male_s = std::stod(wav::testing::soxi("-D", *dir_ / "male.wav"));
  testing::LogCapture log(testing::LogCapture::Format::kMessage);
  struct Restore {
    ~Restore() {
      (void)testing::run({"pactl", "set-default-sink", "speakers"});
    }
  } restore;

  Options o = Options::defaults();
  o.record_mic = false;
  std::filesystem::path rec = *dir_ / "follow";
  auto r = Recorder::start_with(rec, o);
  ASSERT_TRUE(r) << r.error();
  auto track = rec / "system.wav";
  std::uint64_t before_play = samples_on_disk(track);
  auto player =
      testing::Child::start({"paplay", "-d", "speakers", both.string()});
  ASSERT_TRUE(player);
  // The male voice has been recorded: switch in the pause after it.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return samples_on_disk(track) >
               before_play + std::uint64_t((male_s + 0.5) * 16000);
      },
      20s, 10ms));
  std::string index = sink_input_of(player->pid(), *dir_ / "inputs.txt");
  ASSERT_FALSE(index.empty());
  ASSERT_EQ(testing::run({"pactl", "set-default-sink", "headset"}), 0);
  ASSERT_EQ(testing::run({"pactl", "move-sink-input", index, "headset"}), 0);
  const double switched_ms =
      std::chrono::duration<double, std::milli>(
          std::chrono::steady_clock::now() - r->notes().started)
          .count();
  EXPECT_EQ(player->wait_for(30s), 0);
  // The tail of the voice reaches the track.
  std::uint64_t played = samples_on_disk(track);
  ASSERT_TRUE(testing::wait_until(
      [&] { return samples_on_disk(track) > played + 16000 / 2; }, 20s, 10ms));
  const auto started = r->notes().started;
  const double stop_called_ms = std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
  auto report = std::move(*r).stop();
  const double stopped_ms = std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - started)
                                .count();
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->system);
  EXPECT_TRUE(report->errors.empty());
  // The last blocks came from the headset, at its 44.1 kHz.
  EXPECT_EQ(report->system->input_rate, 44100u);

  std::vector<float> samples = wav::testing::data_samples(track);
  auto at = [&](double ms) {
    double i = (ms - double(report->system->offset_ms)) * 16.0;
    return std::size_t(std::clamp(i, 0.0, double(samples.size())));
  };
  std::vector<float> first(samples.begin(), samples.begin() + at(switched_ms));
  std::vector<float> second(samples.begin() + at(switched_ms), samples.end());
  double f0_first = median_f0(first), f0_second = median_f0(second);
  RecordProperty("f0_before_switch", std::to_string(f0_first));
  RecordProperty("f0_after_switch", std::to_string(f0_second));
  EXPECT_GT(f0_first, 70.0);
  EXPECT_LT(f0_first, 150.0);
  EXPECT_GT(f0_second, 170.0);
  // The whole track keeps wall-clock time across the switch: it runs from
  // its offset to the stop.
  double end_ms =
      double(report->system->offset_ms) + report->system->duration_s * 1000.0;
  EXPECT_GT(end_ms, stop_called_ms - 400.0);
  EXPECT_LT(end_ms, stopped_ms + 1000.0);

  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "system audio: the default output is now headset (was "
                       "speakers); recording its monitor headset.monitor"),
            1);
}

TEST_F(PulseRecordingTest, MonitorAsDefaultInputIsNoMicrophone) {
  // With the monitor of an output as the default source there is no
  // microphone: the automatic choice finds none and the default backend
  // reports it instead of recording the output.
  ASSERT_EQ(testing::run({"pactl", "set-default-source", "micfeed.monitor"}),
            0);
  std::optional<devices::InputInfo> row = mic::choose_input("auto");
  auto [tx, rx] = util::make_channel<capture::Chunk>();
  auto guard = mic::open_mic(MicBackend::CoreAudio, row, std::move(tx),
                             std::chrono::steady_clock::now());
  ASSERT_EQ(testing::run({"pactl", "set-default-source", "fakemic"}), 0);
  EXPECT_FALSE(row);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message, "no input device (microphone)");
  EXPECT_FALSE(guard.error().access_denied);
  EXPECT_FALSE(rx.recv());  // the sender went with the failed open
}

TEST_F(PulseRecordingTest, SelfTestRunsAndReturnsZero) {
  std::vector<std::string> lines;
  diag::Config c;
  c.listen_time = 300ms;
  c.print = [&lines](std::string_view l) { lines.emplace_back(l); };
  EXPECT_EQ(diag::run_with(c), 0);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("diag: ")) << l;
  EXPECT_EQ(lines.back(), "diag: done");
  auto has = [&](std::string_view s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(s) != std::string::npos;
    });
  };
  EXPECT_TRUE(
      has("diag: E: default input \"CI-Microphone\" uid=fakemic "
          "transport=Other"));
  EXPECT_TRUE(has("diag: E: default output \"CI-Speakers\" uid=speakers"));
  EXPECT_TRUE(
      has("diag: E: input \"CI-Internal-Mic\" uid=builtin_mic "
          "transport=BuiltIn"));
  for (std::string_view probe :
       {"diag: A: pulse tap=None device \"CI-Microphone\"",
        "diag: B: pulse tap=TapFirst device \"CI-Microphone\"",
        "diag: C: pulse tap=MicFirst device \"CI-Microphone\"",
        "diag: D: avengine tap=None device \"CI-Microphone\"",
        "diag: E: avengine tap=TapFirst device \"CI-Microphone\""}) {
    bool ok =
        std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
          return l.starts_with(probe) && l.find(": OK ") != std::string::npos;
        });
    EXPECT_TRUE(ok) << probe;
  }
}

TEST_F(PulseRecordingTest, SelfTestProgramRefusesWhileRecording) {
  auto out = *dir_ / "diag.log";
  ASSERT_TRUE(write_lock());  // this test process is alive
  auto child =
      testing::Child::start({TESS_PROGRAM_PATH, "--diagnose-audio"},
                            {"TMPDIR=" + (*dir_ / "tmp").string(),
                             "XDG_STATE_HOME=" + (*dir_ / "state").string()},
                            out.string());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_for(20s), 2);
  remove_lock();
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, HasSubstr("diag: refused: a recording is in progress\n"));
  // The file log starts first and carries the same line.
  std::ifstream log(*dir_ / "state" / "ru.kvartsel.tessarine" /
                    "tessarine.log");
  std::string logged((std::istreambuf_iterator<char>(log)), {});
  EXPECT_THAT(logged, HasSubstr("tessarine 0.1.0 started"));
  EXPECT_THAT(logged, HasSubstr("diag: refused: a recording is in progress"));
}

}  // namespace
}  // namespace tessarine::recorder
