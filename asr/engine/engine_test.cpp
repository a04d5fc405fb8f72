// The engine end to end on the real sherpa-onnx library, the real silero VAD
// model and the generated stand-in models (testing/models).
#include "asr/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "asr/audio/audio.h"
#include "core/util/white_space.h"
#include "testing/test_files/test_files.h"

namespace tessarine::asr {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

const fs::path kModels = TESS_STANDIN_MODELS;
const fs::path kStrictModels = TESS_STRICT_MODELS;
const fs::path kClips = TESS_CLIPS_DIR;

Config StandIn(const fs::path& dir = kModels) {
  Config c = Config::defaults();
  c.models_dir = dir;
  return c;
}

std::unique_ptr<Engine> MustCreate(const Config& c) {
  auto e = Engine::create(c);
  EXPECT_TRUE(e) << e.error();
  return e ? std::move(*e) : nullptr;
}

// A 16 kHz mono 16-bit WAV file of `samples` zero samples.
void WriteSilentWav(const fs::path& path, uint32_t samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) {
    out.write(reinterpret_cast<const char*>(&v), 4);
  };
  auto u16 = [&](uint16_t v) {
    out.write(reinterpret_cast<const char*>(&v), 2);
  };
  out << "RIFF";
  u32(36 + samples * 2);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(kSampleRate);
  u32(kSampleRate * 2);
  u16(2);
  u16(16);
  out << "data";
  u32(samples * 2);
  out << std::string(samples * 2, '\0');
}

// A scratch copy of the stand-in models directory.
class ModelsCopy {
 public:
  ModelsCopy() { fs::copy(kModels, dir_.path(), fs::copy_options::recursive); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  test_files::TempDir dir_{"engine"};
};

TEST(EngineCreateTest, DefaultsAndLayout) {
  Config c = Config::defaults();
  EXPECT_EQ(c.models_dir, fs::path("models"));
  EXPECT_EQ(c.min_speaker_secs, 3.0);
  EXPECT_EQ(c.min_speaker_share, 0.03);
  EXPECT_EQ(c.num_threads, 2);
  EXPECT_EQ(c.cluster_threshold, 0.9f);
  EXPECT_TRUE(c.diarize);
}

TEST(EngineCreateTest, PathStr) {
  ModelsCopy m;
  const fs::path odd = m.dir() / "caf\xE9.onnx";  // not UTF-8
  std::ofstream(odd) << "x";
  auto text = path_str(odd);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, m.dir().string() + "/caf\uFFFD.onnx");
  auto missing = path_str(m.dir() / "gone\xE9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "model file not found: " + m.dir().string() + "/gone\uFFFD");
  EXPECT_FALSE(path_str(m.dir()));  // a directory is no model file
}

TEST(EngineCreateTest, MissingFilesInOrder) {
  ModelsCopy m;
  const fs::path tdir = m.dir() / kTransducerDir;
  // Each file removed in turn is the one reported (earlier ones present).
  const fs::path order[] = {m.dir() / kSegmentationFile,
                            m.dir() / kEmbeddingFile};
  fs::remove(m.dir() / kVadFile);
  auto e = Engine::create(StandIn(m.dir()));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(),
            "model file not found: " + (m.dir() / kVadFile).string());
  fs::copy_file(kModels / kVadFile, m.dir() / kVadFile);

  fs::remove(order[1]);
  e = Engine::create(StandIn(m.dir()));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "model file not found: " + order[1].string());
  // Without diarization the two diarization files are not needed at all.
  fs::remove(order[0]);
  Config no_diar = StandIn(m.dir());
  no_diar.diarize = false;
  auto ok = MustCreate(no_diar);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->has_diarizer());

  // A directory where a model file should be counts as missing.
  fs::remove(tdir / kTokensFile);
  fs::create_directory(tdir / kTokensFile);
  e = Engine::create(StandIn(m.dir()));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(),
            "model file not found: " + (tdir / kTokensFile).string());

  // An empty models directory: the encoder is named first.
  fs::path empty = m.dir() / "empty";
  fs::create_directory(empty);
  e = Engine::create(StandIn(empty));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "model file not found: " +
                           (empty / kTransducerDir / kEncoderFile).string());
}

TEST(EngineCreateTest, ModelsTheLibraryRefuses) {
  ModelsCopy m;
  std::ofstream(m.dir() / kSegmentationFile, std::ios::trunc) << "not a model";
  auto e = Engine::create(StandIn(m.dir()));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "cannot create the diarizer");
  std::ofstream(m.dir() / kTransducerDir / kEncoderFile, std::ios::trunc)
      << "not a model";
  e = Engine::create(StandIn(m.dir()));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "cannot create the recognizer");
}

TEST(EngineCreateTest, DebugIsReadOnceAtCreation) {
  unsetenv("TESSARINE_ASR_DEBUG");
  auto quiet = MustCreate(StandIn());
  setenv("TESSARINE_ASR_DEBUG", "", 1);
  auto loud = MustCreate(StandIn());
  unsetenv("TESSARINE_ASR_DEBUG");
  ASSERT_TRUE(quiet && loud);
  EXPECT_FALSE(quiet->debug());
  EXPECT_TRUE(loud->debug());

  // Silence: only the decode and detection lines.
  std::string err;
  loud->set_err_sink([&](std::string_view l) { err += l; });
  const test_files::TempDir dir("engine");
  const fs::path silent = dir / "silence.wav";
  WriteSilentWav(silent, 3 * kSampleRate);
  auto got = loud->transcribe_file(silent);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
  EXPECT_THAT(err, testing::MatchesRegex("\\[asr\\] decode: [0-9]+ ms\n"
                                         "\\[asr\\] vad: [0-9]+ ms\n"));
}

// Starts, in seconds, of the stretches of sound in `samples`: 10 ms frames
// louder than 40 dB below the loudest frame, stretches parted by at least
// 0.7 s of quieter frames (the clips have 1.5 s between utterances and
// shorter pauses inside them).
std::vector<double> Onsets(std::span<const float> samples) {
  constexpr std::size_t kFrame = kSampleRate / 100;
  std::vector<double> power;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    double sum = 0;
    for (std::size_t i = at; i < at + kFrame; ++i)
      sum += samples[i] * samples[i];
    power.push_back(sum / kFrame);
  }
  const double loudest = *std::max_element(power.begin(), power.end());
  std::vector<double> onsets;
  std::size_t quiet = 1000;  // frames since the last loud one
  for (std::size_t f = 0; f < power.size(); ++f) {
    if (power[f] > loudest * 1e-4) {
      if (quiet >= 70) onsets.push_back(f * 0.01);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return onsets;
}

TEST(EngineDetectTest, FirstPassGivesOneSpanPerUtteranceOnTime) {
  auto clip = audio::decode_file(kClips / "two_voices.wav");
  ASSERT_TRUE(clip) << clip.error();
  const auto onsets = Onsets(*clip);
  ASSERT_EQ(onsets.size(), 3u);  // the three utterances of the clip
  auto spans = Engine::detect_speech(kModels, *clip, kFirstPassSilence);
  ASSERT_TRUE(spans) << spans.error();
  ASSERT_EQ(spans->size(), onsets.size());
  for (std::size_t i = 0; i < onsets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR((*spans)[i].start, onsets[i], 0.1);
    EXPECT_LT((*spans)[i].start, (*spans)[i].end);
    if (i + 1 < onsets.size()) {
      EXPECT_LT((*spans)[i].end, onsets[i + 1]);
    }
  }
}

TEST(EngineDetectTest, ReusedDetectorsGiveTheSpansOfFreshOnes) {
  auto clip = audio::decode_file(kClips / "two_voices.wav");
  auto unbroken = audio::decode_file(kClips / "unbroken.wav");
  ASSERT_TRUE(clip && unbroken);
  std::span<const float> c(*clip), u(*unbroken);
  const std::size_t s = kSampleRate;
  struct Case {
    const char* what;
    std::span<const float> samples;
    float min_silence;
  } cases[] = {
      {"whole clip", c, kFirstPassSilence},
      {"cut in the first utterance", c.first(3 * s), kFirstPassSilence},
      {"from the second utterance on", c.subspan(7 * s), kFirstPassSilence},
      {"unbroken, 0 to 45 s", u.first(45 * s), kSecondPassSilence},
      {"unbroken, 45 to 90 s", u.subspan(45 * s, 45 * s), kSecondPassSilence},
      {"unbroken, 0 to 45 s", u.first(45 * s), kThirdPassSilence},
      {"whole clip again", c, kFirstPassSilence},
      {"unbroken, 45 to 90 s", u.subspan(45 * s, 45 * s), kThirdPassSilence},
  };
  Detectors reused(kModels / kVadFile);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto fresh = Engine::detect_speech(kModels, k.samples, k.min_silence);
    auto again = reused.detect(k.samples, k.min_silence);
    ASSERT_TRUE(fresh && again);
    EXPECT_FALSE(fresh->empty());
    EXPECT_EQ(*again, *fresh);
  }
  EXPECT_EQ(reused.created(), 3);  // one per minimum silence

  Detectors missing(kModels / "no-such-vad.onnx");
  auto got = missing.detect(c, kFirstPassSilence);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "model file not found: " + (kModels / "no-such-vad.onnx").string());
}

TEST(EngineDetectTest, AStopEndsTheDetectionAtItsNextWindow) {
  auto clip = audio::decode_file(kClips / "two_voices.wav");
  ASSERT_TRUE(clip);
  std::vector<float> track;
  for (int i = 0; i < 4; ++i)
    track.insert(track.end(), clip->begin(), clip->end());
  // Asked while the first span is handed out: the pass ends there, though
  // `found` wants more.
  std::stop_source stop;
  Detectors detectors(kModels / kVadFile, stop.get_token());
  int found = 0;
  auto got = detectors.detect_each(track, kFirstPassSilence, [&](const Span&) {
    ++found;
    stop.request_stop();
    return true;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kStopped);
  EXPECT_EQ(found, 1);
  // Asked before: a minute of silence, where no span would ever come, is
  // not fed at all.
  std::vector<float> silence(60 * kSampleRate, 0.0f);
  auto spans = detectors.detect(silence, kFirstPassSilence);
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error(), kStopped);
}

class EngineTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv("TESSARINE_ASR_DEBUG");
    engine_ = MustCreate(StandIn()).release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(engine_, nullptr); }

  static Engine* engine_;
};
Engine* EngineTest::engine_ = nullptr;

TEST_F(EngineTest, TwoVoicesEndToEnd) {
  auto got = engine_->transcribe_file(kClips / "two_voices.wav");
  ASSERT_TRUE(got) << got.error();
  ASSERT_FALSE(got->empty());
  std::set<uint32_t> seen;
  uint32_t next_new = 1;
  double last_start = -1;
  for (const auto& s : *got) {
    SCOPED_TRACE(s.text);
    EXPECT_FALSE(s.text.empty());
    EXPECT_EQ(s.text, std::string(text::trim_white_space(s.text)));
    EXPECT_EQ(std::round(s.start * 100) / 100, s.start);
    EXPECT_EQ(std::round(s.end * 100) / 100, s.end);
    EXPECT_LT(s.start, s.end);
    EXPECT_GE(s.start, last_start);
    last_start = s.start;
    // Speakers are numbered by first appearance.
    ASSERT_TRUE(s.speaker);
    if (!seen.count(*s.speaker)) {
      EXPECT_EQ(*s.speaker, next_new++);
      seen.insert(*s.speaker);
    }
  }
  // The clip: the low voice at about 1.5-6.5 s, the high one at 8.4-13 s, the
  // low one again at 14.8-19.5 s.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].speaker, 1u);
  EXPECT_EQ((*got)[1].speaker, 2u);
  EXPECT_EQ((*got)[2].speaker, 1u);
  EXPECT_LT(got->front().start, 2.5);
  EXPECT_GT((*got)[1].start, 6.0);
  EXPECT_LT((*got)[1].start, 8.5);
  EXPECT_GT((*got)[2].start, 12.5);
  EXPECT_LT((*got)[2].start, 15.0);
  EXPECT_GT(got->back().end, 18.0);

  // Both tracks merge into one payload.
  auto merged = recognizer::merge_tracks(*got, 250, *got, 1000);
  ASSERT_EQ(merged.size(), 2 * got->size());
  EXPECT_EQ(merged.front().speaker, "me");
  EXPECT_EQ(merged.front().start, got->front().start + 0.25);
  std::set<std::string> ids;
  for (const auto& w : merged) ids.insert(w.speaker);
  EXPECT_TRUE(ids.count("remote-1"));
  EXPECT_TRUE(ids.count("remote-2"));
  EXPECT_THAT(recognizer::part_payload(merged),
              HasSubstr("\"speaker\":\"remote-1\""));
}

TEST_F(EngineTest, ConcurrentTranscriptionsShareTheEngine) {
  auto want = engine_->transcribe_file(kClips / "two_voices.wav");
  ASSERT_TRUE(want) << want.error();
  std::vector<std::expected<std::vector<Segment>, std::string>> results(3);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back(
        [&r] { r = engine_->transcribe_file(kClips / "two_voices.wav"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *want);
  }
}

TEST_F(EngineTest, ShortestInputAndSilence) {
  auto clip = audio::decode_file(kClips / "two_voices.wav");
  ASSERT_TRUE(clip) << clip.error();
  // 0.5 s of speech starting at 2 s.
  std::span<const float> speech(clip->data() + 2 * kSampleRate, 8000);
  std::string err;
  engine_->set_err_sink([&](std::string_view l) { err += l; });
  auto got = engine_->transcribe_samples(speech.first(7999));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
  got = engine_->transcribe_samples(speech);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 1u);
  std::vector<float> silence(5 * kSampleRate, 0.0f);
  got = engine_->transcribe_samples(silence);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
  engine_->set_err_sink(nullptr);
  EXPECT_EQ(err, "");  // debug is off
}

// Passes everything to the engine and records every piece given to the
// recogniser.
class RecordingBackend : public SpeechBackend {
 public:
  explicit RecordingBackend(const Engine& e) : e_(e) {}
  std::expected<std::vector<Span>, std::string> detect(
      std::span<const float> s, float min_silence) const override {
    return e_.detect(s, min_silence);
  }
  bool has_diarizer() const override { return e_.has_diarizer(); }
  std::optional<std::vector<diarize::Turn>> diarize(
      std::span<const float> s) const override {
    return e_.diarize(s);
  }
  std::string recognize(std::span<const float> s) const override {
    std::lock_guard lock(mu_);
    pieces.push_back(s);
    return e_.recognize(s);
  }
  mutable std::vector<std::span<const float>> pieces;

 private:
  const Engine& e_;
  mutable std::mutex mu_;
};

TEST_F(EngineTest, UnbrokenSpeechIsCutIntoPiecesOfAtMostThirtySeconds) {
  auto samples = audio::decode_file(kClips / "unbroken.wav");
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_GT(samples->size(), 200u * kSampleRate);
  RecordingBackend rec(*engine_);  // a fresh detector for every pass
  PipelineOptions options;
  auto got = transcribe_samples(rec, *samples, options);
  ASSERT_TRUE(got) << got.error();
  // The engine reuses its detectors within the transcription: same result.
  auto reused = engine_->transcribe_samples(*samples);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(*reused, *got);
  ASSERT_FALSE(rec.pieces.empty());
  double total = 0;
  for (auto piece : rec.pieces) {
    const double secs = static_cast<double>(piece.size()) / kSampleRate;
    EXPECT_LE(secs, 30.0 + kLeadInSecs);
    total += secs;
  }
  EXPECT_GT(total, 180.0);
}

// Where the sound of an utterance begins, as a sample index: the first 10 ms
// frame in [from, to) louder than 40 dB below the loudest frame there.
std::size_t SoundStart(std::span<const float> samples, std::size_t from,
                       std::size_t to) {
  constexpr std::size_t kFrame = kSampleRate / 100;
  std::vector<double> power;
  for (std::size_t at = from; at + kFrame <= to; at += kFrame) {
    double sum = 0;
    for (std::size_t i = at; i < at + kFrame; ++i)
      sum += samples[i] * samples[i];
    power.push_back(sum);
  }
  const double loudest = *std::max_element(power.begin(), power.end());
  std::size_t f = 0;
  while (power[f] <= loudest * 1e-4) ++f;
  return from + f * kFrame;
}

TEST_F(EngineTest, EveryOnsetReachesTheRecogniser) {
  struct Clip {
    const char* name;
    std::vector<float> samples;
    std::vector<std::size_t> onsets;  // sample indices
  } clips[] = {{"two_voices.wav"}, {"talk.wav"}};
  for (auto& c : clips) {
    auto samples = audio::decode_file(kClips / c.name);
    ASSERT_TRUE(samples) << samples.error();
    c.samples = std::move(*samples);
  }
  for (double t : Onsets(clips[0].samples)) {
    clips[0].onsets.push_back(static_cast<std::size_t>(t * kSampleRate));
  }
  // The talk: one utterance begins at each listed sample (its silent lead
  // included), the last one ends with the track.
  std::ifstream list(kClips / "talk.txt");
  std::vector<std::size_t> starts;
  for (std::size_t at; list >> at;) starts.push_back(at);
  ASSERT_GT(starts.size(), 20u);
  starts.push_back(clips[1].samples.size());
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    clips[1].onsets.push_back(
        SoundStart(clips[1].samples, starts[i], starts[i + 1]));
  }

  for (const auto& c : clips) {
    SCOPED_TRACE(c.name);
    RecordingBackend rec(*engine_);
    auto got = transcribe_samples(rec, c.samples, {});
    ASSERT_TRUE(got) << got.error();
    // What the recogniser heard, as sample ranges of the track, in order and
    // never twice.
    std::vector<std::pair<std::size_t, std::size_t>> heard;
    for (auto piece : rec.pieces) {
      const auto first =
          static_cast<std::size_t>(piece.data() - c.samples.data());
      heard.emplace_back(first, first + piece.size());
    }
    for (std::size_t i = 1; i < heard.size(); ++i) {
      EXPECT_GE(heard[i].first, heard[i - 1].second) << i;
    }
    for (std::size_t onset : c.onsets) {
      auto it = std::find_if(heard.begin(), heard.end(), [&](const auto& h) {
        return h.first <= onset && onset < h.second;
      });
      auto after = std::find_if(heard.begin(), heard.end(), [&](const auto& h) {
        return h.second > onset;
      });
      EXPECT_NE(it, heard.end())
          << "speech from " << static_cast<double>(onset) / kSampleRate
          << " s is not heard; the next piece starts at "
          << (after == heard.end()
                  ? -1.0
                  : static_cast<double>(after->first) / kSampleRate)
          << " s";
    }
  }
}

TEST(EngineStrictTest, TooShortPieceDoesNotAbort) {
  // This encoder, like real ones, throws inside the library on input of a few
  // feature frames, which would end the process.
  Config c = StandIn(kStrictModels);
  c.diarize = false;
  auto engine = MustCreate(c);
  ASSERT_TRUE(engine);
  for (std::size_t n : {std::size_t{1}, std::size_t{160}, std::size_t{3999}}) {
    std::vector<float> piece(n, 0.1f);
    (void)engine->recognize(piece);  // returns, whatever the text
  }
  SUCCEED();
}

TEST_F(EngineTest, AStopRequestedEndsTheTranscription) {
  std::stop_source stop;
  stop.request_stop();
  auto got =
      engine_->transcribe_file(kClips / "two_voices.wav", stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kStopped);
  // The engine itself is untouched: the next transcription works.
  got = engine_->transcribe_file(kClips / "two_voices.wav");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->empty());
}

TEST_F(EngineTest, DecodeErrorsPassThrough) {
  auto got = engine_->transcribe_file(kClips / "no-such-file.wav");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), testing::StartsWith("ffmpeg failed: "));
}

}  // namespace
}  // namespace tessarine::asr
