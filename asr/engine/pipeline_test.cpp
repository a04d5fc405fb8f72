#include "asr/engine/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>

namespace tessarine::asr {
namespace {

using diarize::Turn;
using testing::ElementsAre;

// A backend whose detector answers from a script, one answer per call in
// order, and whose recogniser reports where each piece starts. The samples
// hold their own index, so a piece is known by its first sample.
class ScriptedBackend : public SpeechBackend {
 public:
  struct DetectCall {
    std::size_t samples;
    float min_silence;
  };

  std::expected<std::vector<Span>, std::string> detect(
      std::span<const float> samples, float min_silence) const override {
    calls.push_back({samples.size(), min_silence});
    if (answers.empty()) return std::vector<Span>{};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  bool has_diarizer() const override { return diarizer; }
  std::optional<std::vector<Turn>> diarize(
      std::span<const float>) const override {
    return turns;
  }
  std::string recognize(std::span<const float> samples) const override {
    pieces.push_back({samples.front() / kSampleRate,
                      (samples.front() + samples.size()) / kSampleRate});
    auto it = texts.find(static_cast<long>(std::lround(samples.front())));
    return it == texts.end() ? "слово" : it->second;
  }

  mutable std::deque<std::expected<std::vector<Span>, std::string>> answers;
  mutable std::vector<DetectCall> calls;
  mutable std::vector<Span> pieces;
  bool diarizer = false;
  std::optional<std::vector<Turn>> turns;
  std::map<long, std::string> texts;  // by the piece's first sample index
};

std::vector<float> Indexed(double secs) {
  std::vector<float> v(static_cast<std::size_t>(secs * kSampleRate));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return v;
}

struct Captured {
  std::string text;
  PipelineOptions options(bool debug = false) {
    PipelineOptions o;
    o.debug = debug;
    o.err = [this](std::string_view line) { text += line; };
    return o;
  }
};

TEST(PipelineTest, ShortestInputThatIsTranscribed) {
  ScriptedBackend b;
  Captured err;
  std::vector<float> samples(7999, 0.1f);
  auto got = transcribe_samples(b, samples, err.options(true));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(b.calls.empty());
  EXPECT_EQ(err.text, "");

  samples.push_back(0.1f);
  got = transcribe_samples(b, samples, err.options(true));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  ASSERT_EQ(b.calls.size(), 1u);
  EXPECT_EQ(b.calls[0].samples, 8000u);
  EXPECT_EQ(b.calls[0].min_silence, 0.5f);
  // No speech: only the detection timing line.
  EXPECT_THAT(err.text, testing::MatchesRegex("\\[asr\\] vad: [0-9]+ ms\n"));
}

TEST(PipelineTest, LongSpanSplitBySecondPass) {
  ScriptedBackend b;
  auto samples = Indexed(40);
  b.answers = {std::vector<Span>{{0.5, 12.5}, {13, 25}}};
  auto got = refine(b, samples, {10, 35});
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(Span{10.5, 22.5}, Span{23, 35}));
  ASSERT_EQ(b.calls.size(), 1u);
  EXPECT_EQ(b.calls[0].samples, 25u * kSampleRate);
  EXPECT_EQ(b.calls[0].min_silence, 0.25f);

  // Exactly 20 s is not examined again.
  b.calls.clear();
  got = refine(b, samples, {1, 21});
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(Span{1, 21}));
  EXPECT_TRUE(b.calls.empty());
}

TEST(PipelineTest, ThirdPassThenEvenlyAtTheQuietestPoint) {
  ScriptedBackend b;
  std::vector<float> samples(40 * kSampleRate, 0.5f);
  // A quiet 50 ms at 24.0 s (14 s into the span, within 3 s of 12.5 s).
  std::fill(samples.begin() + 24 * kSampleRate,
            samples.begin() + 24 * kSampleRate + 800, 0.0f);
  b.answers = {std::vector<Span>{{0, 25}}, std::vector<Span>{{0, 25}}};
  auto got = refine(b, samples, {10, 35});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_NEAR((*got)[0].end, 24.0, 1e-9);
  EXPECT_EQ((*got)[0].start, 10);
  EXPECT_EQ((*got)[1].start, (*got)[0].end);
  EXPECT_EQ((*got)[1].end, 35);
  ASSERT_EQ(b.calls.size(), 2u);
  EXPECT_EQ(b.calls[1].min_silence, 0.12f);

  // Third pass finds two: used as they are.
  b.calls.clear();
  b.answers = {std::vector<Span>{}, std::vector<Span>{{0, 5}, {6, 25}}};
  got = refine(b, samples, {10, 35});
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(Span{10, 15}, Span{16, 35}));
}

TEST(PipelineTest, LongSubSpansAreCutEvenly) {
  ScriptedBackend b;
  std::vector<float> samples(120 * kSampleRate, 0.25f);
  b.answers = {std::vector<Span>{{0, 70}, {71, 101}}};
  auto got = refine(b, samples, {0, 101});
  ASSERT_TRUE(got);
  // 70 s: four pieces (uniform signal: each cut is at the first candidate,
  // 3 s before its even position); 30 s: not cut.
  ASSERT_EQ(got->size(), 5u);
  EXPECT_NEAR((*got)[0].end, 17.5 - 3, 1e-9);
  EXPECT_NEAR((*got)[1].end, 35 - 3, 1e-9);
  EXPECT_NEAR((*got)[2].end, 52.5 - 3, 1e-9);
  EXPECT_EQ((*got)[3].end, 70);
  EXPECT_EQ((*got)[4], (Span{71, 101}));
}

TEST(PipelineTest, EvenlyCuts) {
  std::vector<float> samples(100 * kSampleRate, 1.0f);
  EXPECT_THAT(evenly(samples, 5, 25), ElementsAre(Span{5, 25}));
  EXPECT_THAT(evenly(samples, 5, 5), ElementsAre(Span{5, 5}));
  // A silent window late in the search range wins over the earlier loud ones;
  // past the end of the samples the energy is 0.
  std::fill(samples.begin() + 32 * kSampleRate,
            samples.begin() + 32 * kSampleRate + 800, 0.0f);
  auto got = evenly(samples, 10, 70);  // k = 3, even cuts at 30 and 50
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[0].end, 32.0, 1e-9);
  EXPECT_NEAR(got[1].end, 47.0, 1e-9);
  std::vector<float> short_track(10 * kSampleRate, 1.0f);
  got = evenly(short_track, 0, 25);  // cut near 12.5, past the track's end
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[0].end, 10.0, 0.05 + 1e-9);
  EXPECT_GE(got[0].end, 10.0 - 1.0 / kSampleRate * 800);
}

TEST(PipelineTest, NoPieceLongerThanThirtySeconds) {
  // 250 s of unbroken speech: every pass finds one span.
  ScriptedBackend b;
  auto samples = Indexed(250);
  b.answers = {std::vector<Span>{{0, 250}}, std::vector<Span>{{0, 250}},
               std::vector<Span>{{0, 250}}};
  auto got = transcribe_samples(b, samples, {});
  ASSERT_TRUE(got);
  ASSERT_EQ(b.pieces.size(), 13u);
  double covered = 0;
  for (const auto& p : b.pieces) {
    EXPECT_LE(p.end - p.start, 26.0 + 1e-6);
    covered += p.end - p.start;
  }
  EXPECT_NEAR(covered, 250.0, 0.01);
}

TEST(PipelineTest, TimesAreRoundedToHundredths) {
  EXPECT_EQ(round_centi(0.125), 0.13);
  EXPECT_EQ(round_centi(1.005), 1.0);
  EXPECT_EQ(round_centi(-0.125), -0.13);
  ScriptedBackend b;
  auto samples = Indexed(3);
  b.answers = {std::vector<Span>{{0.125, 1.005}, {1.5, 2.0}}};
  // Texts by where the recogniser's input starts: the lead-in reaches back
  // to the track's start for the first piece and to the end of the first
  // (ceil(1.005 × 16000)) for the second.
  b.texts[16080] = " \u00A0\t ";
  b.texts[0] = "  привет мир \n";
  auto got = transcribe_samples(b, samples, {});
  ASSERT_TRUE(got);
  // The white-space-only piece gives nothing.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (Segment{"привет мир", std::nullopt, 0.13, 1.0}));
}

TEST(PipelineTest, RecogniserHearsALeadInBeforeEachSpan) {
  ScriptedBackend b;
  auto samples = Indexed(30);
  b.answers = {std::vector<Span>{{0.1, 2}, {2.2, 5}, {10, 14}, {14, 16}}};
  b.diarizer = true;
  b.turns = std::vector<Turn>{{0, 5, 1}, {10, 12, 1}, {12, 14, 2}, {14, 16, 2}};
  auto got = transcribe_samples(b, samples, {});
  ASSERT_TRUE(got);
  // The lead-in before each span, cut at the track's start and at the end of
  // the piece before; none between pieces that touch (a speaker change inside
  // a span, or spans without a gap).
  std::vector<std::pair<long, long>> heard;  // in samples
  for (const auto& p : b.pieces) {
    heard.emplace_back(std::lround(p.start * kSampleRate),
                       std::lround(p.end * kSampleRate));
  }
  EXPECT_THAT(
      heard,
      ElementsAre(
          std::pair{0, 32000}, std::pair{32000, 80000},
          std::pair{std::lround((10 - kLeadInSecs) * kSampleRate), 192000L},
          std::pair{192000, 224000}, std::pair{224000, 256000}));
  // The segments keep the times of the pieces themselves.
  ASSERT_EQ(got->size(), 5u);
  const double starts[] = {0.1, 2.2, 10, 12, 14};
  for (std::size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].start, starts[i]) << i;
  }
}

TEST(PipelineTest, SingleVoiceOrFailedDiarizationHasNoSpeakers) {
  for (bool fail : {false, true}) {
    ScriptedBackend b;
    Captured err;
    auto samples = Indexed(30);
    b.answers = {std::vector<Span>{{1, 5}, {6, 9}}};
    b.diarizer = true;
    if (!fail) {
      b.turns = std::vector<Turn>{{1, 5, 3}, {6, 9, 3}};
    }
    auto got = transcribe_samples(b, samples, err.options(false));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_FALSE((*got)[0].speaker);
    EXPECT_FALSE((*got)[1].speaker);
    EXPECT_EQ(err.text, fail ? "diarization failed\n" : "");
  }
}

TEST(PipelineTest, SpeakersNumberedByFirstAppearance) {
  ScriptedBackend b;
  Captured err;
  auto samples = Indexed(60);
  // Spans: [2, 12] voice 7 then voice 4 from 8 s; [14, 18] no turn at all;
  // [20, 30] voice 7.
  b.answers = {std::vector<Span>{{2, 12}, {14, 18}, {20, 30}}};
  b.diarizer = true;
  b.turns = std::vector<Turn>{{2, 8, 7}, {8, 12, 4}, {20, 30, 7}};
  auto got = transcribe_samples(b, samples, err.options(true));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0], (Segment{"слово", 1u, 2, 8}));
  EXPECT_EQ((*got)[1], (Segment{"слово", 2u, 8, 12}));
  // The span no turn covers is a speaker of its own.
  EXPECT_EQ((*got)[2], (Segment{"слово", 3u, 14, 18}));
  EXPECT_EQ((*got)[3], (Segment{"слово", 1u, 20, 30}));
  EXPECT_THAT(err.text,
              testing::MatchesRegex("\\[asr\\] vad: [0-9]+ ms\n"
                                    "\\[asr\\] diarization: [0-9]+ ms\n"
                                    "\\[asr\\] asr: [0-9]+ ms\n"));
}

TEST(PipelineTest, DetectionErrorEndsTheCall) {
  // In the first pass, and in the refining of its second span (the first
  // span may have been recognised meanwhile: the result is still the error).
  using Answer = std::expected<std::vector<Span>, std::string>;
  const Answer failed = std::unexpected(std::string("cannot create the VAD"));
  const std::deque<Answer> scripts[] = {
      {failed},
      {std::vector<Span>{{0, 2}, {3, 50}}, failed},
  };
  for (const auto& script : scripts) {
    ScriptedBackend b;
    Captured err;
    auto samples = Indexed(60);
    b.answers = script;
    auto got = transcribe_samples(b, samples, err.options(true));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "cannot create the VAD");
    EXPECT_EQ(err.text, "");
  }
}

// Hands out its first span, then holds the pass until the recogniser has
// been given a piece (or 10 s have passed).
class HeldBackend : public ScriptedBackend {
 public:
  std::expected<void, std::string> detect_each(
      std::span<const float>, float,
      const std::function<bool(const Span&)>& found) const override {
    if (!found({1, 3})) return {};
    std::unique_lock lock(mu_);
    overlapped_ = cv_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return recognised_; });
    found({5, 7});
    return {};
  }
  std::string recognize(std::span<const float> samples) const override {
    std::string text = ScriptedBackend::recognize(samples);
    std::lock_guard lock(mu_);
    recognised_ = true;
    cv_.notify_all();
    return text;
  }
  bool overlapped() const {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool recognised_ = false;
  mutable bool overlapped_ = false;
};

TEST(PipelineTest, RecognitionStartsWhileDetectionGoesOn) {
  for (bool diarizer : {false, true}) {
    HeldBackend b;
    b.diarizer = diarizer;
    b.turns = std::vector<Turn>{{0, 10, 1}};
    auto samples = Indexed(10);
    auto got = transcribe_samples(b, samples, {});
    ASSERT_TRUE(got);
    EXPECT_TRUE(b.overlapped()) << diarizer;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].start, 1);
    EXPECT_EQ((*got)[1].start, 5);
  }
}

// Asks to stop inside one step of the transcription, as the program's end
// does from another thread.
class StoppingBackend : public ScriptedBackend {
 public:
  enum class Step { kDetect, kDiarize, kRecognize };
  StoppingBackend(Step step, std::stop_source& stop)
      : step_(step), stop_(stop) {}
  std::expected<std::vector<Span>, std::string> detect(
      std::span<const float> samples, float min_silence) const override {
    if (step_ == Step::kDetect) stop_.request_stop();
    return ScriptedBackend::detect(samples, min_silence);
  }
  std::optional<std::vector<Turn>> diarize(
      std::span<const float> samples) const override {
    ++diarized;
    if (step_ == Step::kDiarize) stop_.request_stop();
    return ScriptedBackend::diarize(samples);
  }
  std::string recognize(std::span<const float> samples) const override {
    if (step_ == Step::kRecognize) stop_.request_stop();
    return ScriptedBackend::recognize(samples);
  }
  mutable int diarized = 0;

 private:
  Step step_;
  std::stop_source& stop_;
};

TEST(PipelineTest, AStopEndsTheTranscriptionAtItsNextStep) {
  using Step = StoppingBackend::Step;
  struct Case {
    Step step;
    int diarized;
    std::size_t recognised;
  } cases[] = {
      {Step::kDetect, 0, 0},     // the first span is not taken
      {Step::kDiarize, 1, 0},    // the diarization under way is finished
      {Step::kRecognize, 1, 1},  // so is the piece under way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    std::stop_source stop;
    StoppingBackend b(c.step, stop);
    b.diarizer = true;
    b.turns = std::vector<Turn>{{0, 30, 1}};
    b.answers = {std::vector<Span>{{1, 3}, {5, 7}, {9, 11}}};
    auto samples = Indexed(30);
    auto got = transcribe_samples(b, samples, {}, stop.get_token());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kStopped);
    EXPECT_EQ(b.diarized, c.diarized);
    EXPECT_EQ(b.pieces.size(), c.recognised);
  }
}

TEST(PipelineTest, AnExceptionInTheDetectionIsAnError) {
  class Throwing : public ScriptedBackend {
    std::expected<std::vector<Span>, std::string> detect(std::span<const float>,
                                                         float) const override {
      throw std::runtime_error("the model cannot run");
    }
  } b;
  auto samples = Indexed(10);
  auto got = transcribe_samples(b, samples, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "speech detection failed: the model cannot run");
  EXPECT_TRUE(b.pieces.empty());
}

}  // namespace
}  // namespace tessarine::asr
