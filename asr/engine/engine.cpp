/*
 * Wraps the sherpa-onnx C library as an engine that turns audio into text segments. Creation loads
 * the recognizer and, if configured, the diarizer, which the engine keeps until it is destroyed;
 * voice activity detectors carry state from call to call, so they live in a separate `Detectors`
 * object instead. A transcription decodes the file, wraps the engine and its own detectors in a
 * `PassBackend` and passes that to the free `transcribe_samples`, which reaches the models through
 * the backend interface. Exceptions from the library's model calls are caught here and become
 * error values, empty options or empty text.
 */
#include "asr/engine/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>

#include "asr/audio/audio.h"
#include "asr/sherpa/c_api.h"
#include "core/util/json.h"
#include "core/util/log.h"

namespace tessarine::asr {
namespace {

constexpr int32_t kFeatureDim = 80;
constexpr float kWindowShiftRatio = 0.1f;
// The diarizer drops speech shorter than the first value and bridges pauses shorter than the
// second, both in seconds.
constexpr float kMinDurationOn = 0.2f;
constexpr float kMinDurationOff = 0.5f;
constexpr float kVadThreshold = 0.5f;
constexpr float kVadMinSpeech = 0.25f;
constexpr float kVadMaxSpeech = 20.0f;
// In samples: 512 is 32 ms at 16 kHz.
constexpr int32_t kVadWindow = 512;
// Size of the detector's internal buffer, three times kVadMaxSpeech.
constexpr float kVadBufferSecs = 60.0f;

// Owns a library object and frees it with the library's own function.
template <auto Destroy>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Destroy(p);
  }
};
// The freeing function is part of the type, so no function pointer is stored, and unique_ptr skips
// it for null. T is const because the C API hands out pointers to const.
template <class T, auto Destroy>
using Owned = std::unique_ptr<const T, Deleter<Destroy>>;

// Hands every segment the detector holds to `found`, in order; false as soon
// as `found` answers false.
bool drain(const SherpaOnnxVoiceActivityDetector* vad,
           const std::function<bool(const Span&)>& found) {
  while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
    const SherpaOnnxSpeechSegment* seg =
        SherpaOnnxVoiceActivityDetectorFront(vad);
    // Computed before the segment is freed. Doubles keep the sum of start and length from
    // overflowing 32 bits; at 16 kHz, start 32000 with 8000 samples gives 2.0 to 2.5 s.
    const Span span{seg->start / static_cast<double>(kSampleRate),
                    (static_cast<double>(seg->start) + seg->n) / kSampleRate};
    SherpaOnnxDestroySpeechSegment(seg);
    // Front does not remove the segment; without Pop the loop would meet the same one forever.
    // Popping before the callback also means that a refused segment is already consumed.
    SherpaOnnxVoiceActivityDetectorPop(vad);
    if (!found(span)) return false;
  }
  return true;
}

// Inside a catch block: `what`, followed by the text of the exception being
// handled when it has one. The library lets some failures of its models
// escape as C++ exceptions; they end here as error values.
std::string caught(std::string_view what) {
  try {
    // Rethrows the current exception to learn its type. Outside a catch block this would terminate
    // the program.
    throw;
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", what, e.what());
  } catch (...) {
    return std::string(what);
  }
}

}  // namespace

// Checks a model path up front, so that a missing file gives an error naming it. The error_code
// overload makes a file system failure count as "not found" instead of throwing.
std::expected<std::string, std::string> path_str(
    const std::filesystem::path& path) {
  std::string text = json::utf8_lossy(path.native());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected("model file not found: " + text);
  }
  return text;
}

std::expected<std::unique_ptr<Engine>, std::string> Engine::create(
    const Config& config) {
  return create_from(ModelFiles::in(config.models_dir), config);
}

std::expected<std::unique_ptr<Engine>, std::string> Engine::create_from(
    const ModelFiles& model_files, const Config& config,
    const std::function<void(CreateStep)>& on_step) {
  // The configuration below stores bare pointers into these strings, so they must stay alive and
  // unchanged until the recognizer has been created. The order matches `paths`: encoder, decoder,
  // joiner, tokens.
  std::string files[4];
  const std::filesystem::path* paths[4] = {
      &model_files.encoder, &model_files.decoder, &model_files.joiner,
      &model_files.tokens};
  for (int i = 0; i < 4; ++i) {
    auto p = path_str(*paths[i]);
    if (!p) return std::unexpected(p.error());
    files[i] = *p;
  }
  // Value-initialised, so that fields not set here reach the library as zero or null rather than
  // as garbage.
  SherpaOnnxOfflineRecognizerConfig rc{};
  rc.feat_config.sample_rate = kSampleRate;
  rc.feat_config.feature_dim = kFeatureDim;
  rc.model_config.transducer.encoder = files[0].c_str();
  rc.model_config.transducer.decoder = files[1].c_str();
  rc.model_config.transducer.joiner = files[2].c_str();
  rc.model_config.tokens = files[3].c_str();
  rc.model_config.num_threads = config.num_threads;
  rc.model_config.debug = 0;
  rc.model_config.provider = "cpu";
  rc.model_config.model_type = "nemo_transducer";
  if (on_step) on_step(CreateStep::kRecognizer);
  // Holds the recognizer until nothing more can fail, so that each early return below frees it.
  Owned<SherpaOnnxOfflineRecognizer, SherpaOnnxDestroyOfflineRecognizer> rec;
  try {
    rec.reset(SherpaOnnxCreateOfflineRecognizer(&rc));
  } catch (...) {
    return std::unexpected(caught("cannot create the recognizer"));
  }
  if (!rec) return std::unexpected("cannot create the recognizer");

  // Only checked here, not loaded: `Detectors` loads it later, but a missing file should already
  // fail the creation.
  auto vad = path_str(model_files.vad);
  if (!vad) return std::unexpected(vad.error());

  std::unique_ptr<Engine> engine(new Engine());
  if (config.diarize) {
    auto seg = path_str(model_files.segmentation);
    if (!seg) return std::unexpected(seg.error());
    auto emb = path_str(model_files.embedding);
    if (!emb) return std::unexpected(emb.error());
    SherpaOnnxOfflineSpeakerDiarizationConfig dc{};
    dc.segmentation.pyannote.model = seg->c_str();
    dc.segmentation.pyannote.window_shift_ratio = kWindowShiftRatio;
    dc.segmentation.num_threads = config.num_threads;
    dc.segmentation.provider = "cpu";
    dc.segmentation.debug = 0;
    dc.embedding.model = emb->c_str();
    dc.embedding.num_threads = config.num_threads;
    dc.embedding.provider = "cpu";
    dc.embedding.debug = 0;
    // -1 means that the number of speakers is unknown; the clustering threshold then decides how
    // many there are.
    dc.clustering.num_clusters = -1;
    dc.clustering.threshold = config.cluster_threshold;
    dc.min_duration_on = kMinDurationOn;
    dc.min_duration_off = kMinDurationOff;
    if (on_step) on_step(CreateStep::kDiarizer);
    try {
      engine->diarizer_ = SherpaOnnxCreateOfflineSpeakerDiarization(&dc);
    } catch (...) {
      return std::unexpected(caught("cannot create the diarizer"));
    }
    if (engine->diarizer_ == nullptr) {
      return std::unexpected("cannot create the diarizer");
    }
  }
  // Ownership passes to the engine only after the last failure point; from here on its destructor
  // frees the recognizer.
  engine->recognizer_ = rec.release();
  engine->vad_model_ = model_files.vad;
  engine->config_ = config;
  engine->options_.min_speaker_secs = config.min_speaker_secs;
  engine->options_.min_speaker_share = config.min_speaker_share;
  // Only the presence of the variable counts: an empty value turns debugging on too.
  engine->options_.debug = std::getenv("TESSARINE_ASR_DEBUG") != nullptr;
  return engine;
}

// The diarizer is null when the configuration did not ask for one, and both pointers are null when
// creation gave up early.
Engine::~Engine() {
  if (diarizer_ != nullptr)
    SherpaOnnxDestroyOfflineSpeakerDiarization(diarizer_);
  if (recognizer_ != nullptr) SherpaOnnxDestroyOfflineRecognizer(recognizer_);
}

std::expected<std::vector<Segment>, std::string> Engine::transcribe_file(
    const std::filesystem::path& path, std::stop_token stop) const {
  auto started = std::chrono::steady_clock::now();
  auto samples = audio::decode_file(path);
  if (!samples) return std::unexpected(samples.error());
  // Decoding does not receive the token, so a stop requested meanwhile takes effect here, before
  // any model runs.
  if (stop.stop_requested()) return std::unexpected(std::string(kStopped));
  if (options_.debug) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    write_err(options_, fmt::format("[asr] decode: {} ms\n", ms));
  }
  return transcribe_samples(*samples, std::move(stop));
}

namespace {

// The engine for one transcription, with that transcription's detectors.
class PassBackend final : public SpeechBackend {
 public:
  // The engine is held by reference and must outlive the backend. The token goes to the detectors,
  // which poll it while they are fed.
  PassBackend(const Engine& engine, std::stop_token stop)
      : engine_(engine), detectors_(engine.vad_model(), std::move(stop)) {}
  std::expected<std::vector<Span>, std::string> detect(
      std::span<const float> samples, float min_silence) const override {
    return detectors_.detect(samples, min_silence);
  }
  std::expected<void, std::string> detect_each(
      std::span<const float> samples, float min_silence,
      const std::function<bool(const Span&)>& found) const override {
    return detectors_.detect_each(samples, min_silence, found);
  }
  bool has_diarizer() const override { return engine_.has_diarizer(); }
  std::optional<std::vector<diarize::Turn>> diarize(
      std::span<const float> samples) const override {
    return engine_.diarize(samples);
  }
  std::string recognize(std::span<const float> samples) const override {
    return engine_.recognize(samples);
  }

 private:
  const Engine& engine_;
  // Mutable because the interface is const while detection creates, resets and feeds detectors.
  // Keeping them here rather than in the engine gives each transcription its own state.
  mutable Detectors detectors_;
};

}  // namespace

std::expected<std::vector<Segment>, std::string> Engine::transcribe_samples(
    std::span<const float> samples, std::stop_token stop) const {
  // The token is copied for the detectors and moved into the call below; both copies watch the
  // same stop state. The `asr::` prefix selects the free function, not this member.
  PassBackend backend(*this, stop);
  return asr::transcribe_samples(backend, samples, options_, std::move(stop));
}

// Pairs a detector with the silence length it was created with, since that setting is fixed when
// the library builds it.
struct Detectors::Slot {
  float min_silence;
  Owned<SherpaOnnxVoiceActivityDetector, SherpaOnnxDestroyVoiceActivityDetector>
      vad;
};

Detectors::Detectors(std::filesystem::path vad_model, std::stop_token stop)
    : model_(std::move(vad_model)), stop_(std::move(stop)) {}

// Defined here, where Slot is complete, because destroying the slots needs its definition.
Detectors::~Detectors() = default;

std::expected<std::vector<Span>, std::string> Detectors::detect(
    std::span<const float> samples, float min_silence) {
  std::vector<Span> spans;
  // The callback always answers true, so the whole input is searched. On an error the spans
  // gathered so far are dropped.
  auto done = detect_each(samples, min_silence, [&](const Span& s) {
    spans.push_back(s);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return spans;
}

std::expected<void, std::string> Detectors::detect_each(
    std::span<const float> samples, float min_silence,
    const std::function<bool(const Span&)>& found) {
  const SherpaOnnxVoiceActivityDetector* vad = nullptr;
  for (auto& slot : slots_) {
    // Exact comparison is enough: a repeated call with the same value finds its detector, and any
    // other value gets its own. The reset clears what the previous input left behind, including
    // segments nobody fetched.
    if (slot.min_silence == min_silence) {
      vad = slot.vad.get();
      SherpaOnnxVoiceActivityDetectorReset(vad);
      break;
    }
  }
  if (vad == nullptr) {
    auto model = path_str(model_);
    if (!model) return std::unexpected(model.error());
    SherpaOnnxVadModelConfig vc{};
    vc.silero_vad.model = model->c_str();
    vc.silero_vad.threshold = kVadThreshold;
    vc.silero_vad.min_silence_duration = min_silence;
    vc.silero_vad.min_speech_duration = kVadMinSpeech;
    vc.silero_vad.max_speech_duration = kVadMaxSpeech;
    vc.silero_vad.window_size = kVadWindow;
    vc.sample_rate = kSampleRate;
    vc.num_threads = 1;
    vc.provider = "cpu";
    vc.debug = 0;
    decltype(Slot::vad) made;
    try {
      made.reset(SherpaOnnxCreateVoiceActivityDetector(&vc, kVadBufferSecs));
    } catch (...) {
      return std::unexpected(caught("cannot create the VAD"));
    }
    if (!made) return std::unexpected("cannot create the VAD");
    // `vad` stays valid when the vector grows, because a slot moves its owning pointer and not the
    // detector itself.
    slots_.push_back({min_silence, std::move(made)});
    ++created_;
    vad = slots_.back().vad.get();
  }
  try {
    for (std::size_t at = 0; at < samples.size(); at += kVadFeedSamples) {
      // Checked for every window: a long track is fed for seconds.
      if (stop_.stop_requested()) return std::unexpected(std::string(kStopped));
      // The last step feeds only what remains, so the pointer never runs past the end of the
      // samples.
      const std::size_t n = std::min(kVadFeedSamples, samples.size() - at);
      SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, samples.data() + at,
                                                    static_cast<int32_t>(n));
      // Draining after each step delivers spans while the track is still being fed. A callback
      // that answers false ends the search early, which counts as success.
      if (!drain(vad, found)) return {};
    }
    // Closes speech that still runs when the samples end; without it the last segment would be
    // lost. The answer of the final drain is irrelevant, as nothing follows it.
    SherpaOnnxVoiceActivityDetectorFlush(vad);
    drain(vad, found);
  } catch (...) {
    // Exceptions thrown by `found` end up here as well, since it runs inside this block.
    return std::unexpected(caught("the VAD failed"));
  }
  return {};
}

// Needs only the detector model, so speech can be found without loading a recognizer.
std::expected<std::vector<Span>, std::string> Engine::detect_speech(
    const std::filesystem::path& models_dir, std::span<const float> samples,
    float min_silence) {
  Detectors detectors(models_dir / kVadFile);
  return detectors.detect(samples, min_silence);
}

std::expected<std::vector<Span>, std::string> Engine::detect(
    std::span<const float> samples, float min_silence) const {
  // A fresh detector for each call: concurrent calls share no detector state, at the price of
  // loading the model every time. `PassBackend` avoids that cost by reusing its own.
  Detectors detectors(vad_model_);
  return detectors.detect(samples, min_silence);
}

std::expected<void, std::string> Engine::detect_each(
    std::span<const float> samples, float min_silence,
    const std::function<bool(const Span&)>& found) const {
  Detectors detectors(vad_model_);
  return detectors.detect_each(samples, min_silence, found);
}

// No value means that there is no diarizer, the input is too long or the run failed; an empty list
// means that it ran and found no speaker.
std::optional<std::vector<diarize::Turn>> Engine::diarize(
    std::span<const float> samples) const {
  // The library counts samples in 32 bits (about 37 hours at 16 kHz).
  if (diarizer_ == nullptr ||
      samples.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::nullopt;
  }
  Owned<SherpaOnnxOfflineSpeakerDiarizationResult,
        SherpaOnnxOfflineSpeakerDiarizationDestroyResult>
      result;
  try {  // inference errors escape the library as C++ exceptions
    result.reset(SherpaOnnxOfflineSpeakerDiarizationProcess(
        diarizer_, samples.data(), static_cast<int32_t>(samples.size())));
  } catch (...) {
    return std::nullopt;
  }
  if (!result) return std::nullopt;
  const int32_t n =
      SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result.get());
  std::vector<diarize::Turn> turns;
  if (n <= 0) return turns;
  Owned<SherpaOnnxOfflineSpeakerDiarizationSegment,
        SherpaOnnxOfflineSpeakerDiarizationDestroySegment>
      segs(SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(
          result.get()));
  if (!segs) return std::nullopt;
  turns.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const auto& s = segs.get()[i];
    // Casting a negative speaker number directly would wrap to a huge one.
    turns.push_back({static_cast<double>(s.start), static_cast<double>(s.end),
                     s.speaker < 0 ? 0u : static_cast<uint32_t>(s.speaker)});
  }
  return turns;
}

// Returns the text of one piece, or an empty string on any failure, so a caller cannot tell a
// failed piece from one without words.
std::string Engine::recognize(std::span<const float> samples) const {
  std::vector<float> padded;
  if (samples.size() < kMinPieceSamples) {
    padded.assign(samples.begin(), samples.end());
    padded.resize(kMinPieceSamples, 0.0f);
    // Points the span at the zero-padded copy, which is declared outside the block because the
    // library reads it further down.
    samples = padded;
  }
  // Both are declared before the try block so that the JSON text outlives it; being declared last,
  // the text is also freed before the stream.
  Owned<SherpaOnnxOfflineStream, SherpaOnnxDestroyOfflineStream> stream;
  Owned<char, SherpaOnnxDestroyOfflineStreamResultJson> text;
  // The library lets inference errors of the model escape as C++ exceptions;
  // one piece that the model cannot take must not end the program.
  try {
    stream.reset(SherpaOnnxCreateOfflineStream(recognizer_));
    if (!stream) return {};
    SherpaOnnxAcceptWaveformOffline(stream.get(), kSampleRate, samples.data(),
                                    static_cast<int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(recognizer_, stream.get());
    text.reset(SherpaOnnxGetOfflineStreamResultAsJson(stream.get()));
  } catch (...) {
    log::warn("asr", "{}",
              caught(fmt::format("decoding a piece of {} samples failed",
                                 samples.size())));
    return {};
  }
  if (!text) return {};
  auto parsed = json::parse(text.get());
  // Malformed JSON, a result that is no object and a missing or non-string "text" all count as no
  // text.
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("text");
  if (it == parsed->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace tessarine::asr
