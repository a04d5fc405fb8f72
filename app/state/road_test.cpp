// The whole road of a recording without speech models at first: start,
// stop, report.json kept and the session failed; the models arrive, the
// real recognizer (stand-in models) transcribes the kept tracks, the failure
// is cleared, and the uploader delivers the session to the fake ERP server
// without a retry by the user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stop_token>

#include "app/recognizer/asr_recognizer.h"
#include "app/state/recovery.h"
#include "app/state/shutdown.h"
#include "testing/state_fixture/state_fixture.h"
#include "app/state/jobs.h"
#include "app/state/status.h"
#include "app/state/models_thread.h"
#include "asr/audio/audio.h"
#include "asr/audio/wav_reader.h"
#include "core/wav/wav_writer.h"
#include "core/sender/sender.h"
#include "testing/erp_server/erp_server.h"

namespace tessarine::state::testing {
namespace {

const fs::path kModels = TESS_STANDIN_MODELS;
const fs::path kClip = fs::path(TESS_CLIPS_DIR) / "two_voices.wav";

class RoadTest : public StateTest {
 protected:
  RoadTest() { defer_create_ = true; }
};

TEST_F(RoadTest, WaitingRecordingIsTranscribedAndDelivered) {
  // Real recognizer selection and model check; the download copies the
  // stand-in models.
  options_.select_recognizer = [](const fs::path& dir) {
    return recognizer::select(dir, TESS_MODEL_CHECK);
  };
  options_.models_present = nullptr;
  options_.models_env = root_ / "models";
  options_.download_models = [](const fs::path& dir, const models::Progress& p)
      -> std::expected<void, std::string> {
    fs::copy(kModels, dir, fs::copy_options::recursive);
    p(100, "Модели готовы");
    return {};
  };
  recorder_.set_files({{"mic.wav", kClip}, {"system.wav", kClip}});
  capture::SessionReport report = report_with(0.1f, 0.1f);
  report.mic->samples = report.system->samples = 1000;
  report.system->offset_ms = 100'000;  // keeps the two tracks apart in time
  recorder_.set_report(report);
  create();
  state_->settings().replace({"", "", {}, "auto", "ask"});
  EXPECT_EQ(state_->models().snapshot().phase, models::Phase::kMissing);

  start_recording(handle_, "Планёрка");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(state_->recording().current()) << last_error();
  const std::string id = state_->recording().current()->id;
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  const fs::path dir = data_ / "recordings" / id;
  ASSERT_TRUE(fs::exists(dir / "report.json"));
  EXPECT_EQ(sessions()[0].last_error,
            "модели распознавания ещё не загружены; запись сохранена на диске");

  start_models_download(handle_);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(dir); },
                         std::chrono::seconds(120)))
      << sessions()[0].last_error.value_or("");
  ASSERT_TRUE(settle());
  EXPECT_EQ(get_status(*state_)["asr_ready"], true);
  auto transcript = queue().transcript(id);
  ASSERT_TRUE(transcript);
  ASSERT_FALSE(transcript->empty());
  int me = 0, remote = 0;
  for (const auto& seg : *transcript) {
    const std::string speaker = seg["speaker"];
    if (speaker == "me") {
      ++me;
      EXPECT_LT(seg["start"].get<double>(), 100.0);
    } else {
      ++remote;
      EXPECT_THAT(speaker, ::testing::StartsWith("remote-"));
      EXPECT_GE(seg["start"].get<double>(), 100.0);
    }
  }
  EXPECT_GT(me, 0);
  EXPECT_GT(remote, 0);
  auto list = sessions();
  EXPECT_EQ(list[0].state, "queued");
  EXPECT_EQ(list[0].last_error, std::nullopt);

  // The uploader delivers it as it is.
  ::tessarine::testing::FakeErpServer server;
  server.accept_access_token("road-token");
  oauth::Tokens tokens{.access_token = "road-token",
                       .expires_at = 4'000'000'000,
                       .token_endpoint = server.base_url() + "/token",
                       .client_id = "cid"};
  ASSERT_TRUE(tokens_->save(tokens));
  state_->settings().replace({server.base_url(), "", {}, "auto", "ask"});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  sender::LoopEnv env;
  env.sleep = [&](std::chrono::milliseconds, const std::atomic<bool>&) {
    auto l = queue().list_sessions();
    if (l && !l->empty() && (*l)[0].state == "done") stop->store(true);
  };
  std::thread uploader([&] {
    sender::run_loop(
        state_->queue_path,
        [s = state_] { return std::optional(s->settings().get().base_url); },
        state_->auth, stop, state_->sign_in().link_state_cell(),
        std::chrono::milliseconds(0), env);
  });
  EXPECT_TRUE(wait_until([&] { return stop->load(); }, std::chrono::seconds(60)));
  stop->store(true);
  uploader.join();
  EXPECT_EQ(sessions()[0].state, "done");
  std::vector<std::string> tools;
  for (const auto& r : server.requests_to("/mcp/desktop")) {
    tools.push_back(json::Json::parse(r.body)["params"]["name"]);
  }
  EXPECT_THAT(tools, ::testing::ElementsAre("meeting_open", "meeting_put_part",
                                            "meeting_finish"));
}

// A recording whose program was killed: its microphone track on disk holds
// the whole clip, its header none of it. The next start finishes the file
// and the real recognizer transcribes all of it.
TEST_F(RoadTest, KilledRecordingIsTranscribedAtTheNextStart) {
  options_.select_recognizer = [](const fs::path& dir) {
    return recognizer::select(dir, TESS_MODEL_CHECK);
  };
  options_.models_present = nullptr;
  options_.models_env = kModels;
  const std::string id = "0f6c1f43-2a8e-4c57-9d2b-6f0c3a1e5b7d";
  const fs::path dir = data_ / "recordings" / id;
  fs::create_directories(dir);
  {
    auto clip = audio::WavReader::open(kClip);
    ASSERT_TRUE(clip) << clip.error();
    auto mic = wav::WavWriter::create(dir / "mic.wav", 16000);
    ASSERT_TRUE(mic);
    ASSERT_TRUE(clip->read_samples(
        [&](std::span<const float> s) { ASSERT_TRUE(mic->write(s)); }));
  }  // dropped without a finish: the header still counts no samples
  {
    auto q = queue::Queue::open(data_ / "queue.sqlite");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->create_session(id, "Планёрка", "macos", 1));
  }
  create();
  recover_interrupted(handle_);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(dir); },
                         std::chrono::seconds(120)))
      << sessions()[0].last_error.value_or("");
  ASSERT_TRUE(settle());
  EXPECT_EQ(sessions()[0].state, "queued");
  auto transcript = queue().transcript(id);
  ASSERT_TRUE(transcript);
  ASSERT_FALSE(transcript->empty());
  for (const auto& seg : *transcript) EXPECT_EQ(seg["speaker"], "me");
}

// The real recognizer (stand-in models) with a count of the transcriptions
// begun and the answer of the last one.
class WatchedRecognizer : public recognizer::Recognizer {
 public:
  explicit WatchedRecognizer(std::shared_ptr<recognizer::Recognizer> inner)
      : inner_(std::move(inner)) {}
  std::expected<std::vector<recognizer::Segment>, std::string> transcribe_file(
      const fs::path& path, std::stop_token stop) override {
    ++begun_;
    auto got = inner_->transcribe_file(path, std::move(stop));
    std::lock_guard lock(mu_);
    last_ = got ? std::string("segments") : got.error();
    return got;
  }
  int begun() const { return begun_.load(); }
  std::string last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::shared_ptr<recognizer::Recognizer> inner_;
  std::atomic<int> begun_{0};
  mutable std::mutex mu_;
  std::string last_;
};

// The program's end while the start-up recovery transcribes a long
// recording: the transcription stops at its next step, the way out ends
// with nothing left running, and the recording waits on disk with its
// session open; the next start transcribes it.
TEST_F(RoadTest, AQuitStopsTheRecoveryMidWayAndTheNextStartFinishesIt) {
  // Without diarization: the one step the speech library cannot cut short,
  // which would make the moment of the stop matter here.
  auto engine = std::make_shared<recognizer::AsrRecognizer>(
      kModels, [](const asr::Config& c, std::stop_token) {
        asr::Config config = c;
        config.diarize = false;
        return asr::Engine::create(config);
      });
  auto warm = engine->transcribe_file(kClip, {});  // the engine is made
  ASSERT_TRUE(warm) << warm.error();
  auto watched = std::make_shared<WatchedRecognizer>(engine);
  options_.select_recognizer = [watched](const fs::path&) { return watched; };
  options_.models_present = nullptr;
  options_.models_env = kModels;

  // Six minutes of talk, as a killed recording leaves it.
  const std::string id = "5b0c2d1e-7f3a-4e9b-8c6d-2a1f0e9d8c7b";
  const fs::path dir = data_ / "recordings" / id;
  fs::create_directories(dir);
  {
    auto clip = audio::decode_file(kClip);
    ASSERT_TRUE(clip) << clip.error();
    auto mic = wav::WavWriter::create(dir / "mic.wav", 16000);
    ASSERT_TRUE(mic);
    for (std::size_t n = 0; n < 6 * 60 * 16000; n += clip->size()) {
      ASSERT_TRUE(mic->write(*clip));
    }
  }
  {
    auto q = queue::Queue::open(data_ / "queue.sqlite");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->create_session(id, "Планёрка", "macos", 1));
  }
  create();
  recover_interrupted(handle_);
  ASSERT_TRUE(wait_until([&] { return watched->begun() == 1; },
                         std::chrono::seconds(60)));
  shutdown(handle_);

  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.find("did not stop within"), std::string::npos) << line;
  }
  EXPECT_EQ(util::abandoned_threads(), 0u);
  EXPECT_EQ(watched->last(), asr::kStopped);  // cut short, not finished
  EXPECT_TRUE(
      log_->contains("INFO interrupted recording " + id +
                     ": left for the next start"));
  auto rows = sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "recording");
  EXPECT_EQ(rows[0].last_error, std::nullopt);
  EXPECT_TRUE(fs::exists(dir / "mic.wav"));
  EXPECT_TRUE(fs::exists(dir / "report.json"));

  // The next start.
  create();
  recover_interrupted(handle_);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(dir); },
                         std::chrono::seconds(240)))
      << sessions()[0].last_error.value_or("");
  ASSERT_TRUE(settle());
  EXPECT_EQ(sessions()[0].state, "queued");
  auto transcript = queue().transcript(id);
  ASSERT_TRUE(transcript);
  EXPECT_FALSE(transcript->empty());
}

}  // namespace
}  // namespace tessarine::state::testing
