// Speech-engine benchmarks on stand-in models and the real silero VAD. The
// decoding baselines use the large stand-in encoder (about 190 M parameters,
// 8-bit, generated when the benchmarks are built), so decode times are those
// of a real-size model.
//
// PipelineCost: a 2-minute track made of the two-voice clip, with
//   diarization. The pipeline's own cost (detection passes, splitting, turn
//   processing, piece handling, writing the part payload) against the time
//   the library spends decoding the pieces, in the same run.
//
// FullVsRawDecode: the same track without diarization. The whole
//   transcription (transcribe_samples, merge and payload) against decoding
//   the very same pieces straight through the library's C functions, with a
//   recogniser of the same settings. Target: under 1.5x.
//
// PeakMemory: transcribe_file on a 30-minute float WAV track, in a child
//   process: peak resident memory above what the loaded engine already uses,
//   against the size of the track's samples (1.0 = the samples alone). The
//   same for a 15-minute track, and for the 30-minute track without the
//   diarizer, separates what grows with the track from the pipeline's own
//   memory, which must not grow with the number of pieces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "asr/audio/audio.h"
#include "asr/engine/engine.h"
#include "asr/sherpa/c_api.h"
#include "core/recognizer/recognizer.h"

namespace {

namespace fs = std::filesystem;
using tessarine::asr::Config;
using tessarine::asr::Engine;
using tessarine::asr::kSampleRate;
using tessarine::asr::Span;
using tessarine::asr::SpeechBackend;
using Clock = std::chrono::steady_clock;

const fs::path kModels = TESS_STANDIN_MODELS;
const fs::path kLarge = TESS_LARGE_MODELS;
const fs::path kClip = fs::path(TESS_CLIPS_DIR) / "two_voices.wav";
constexpr std::size_t kTrackSecs = 120;

double Secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::unique_ptr<Engine> MakeEngine(bool diarize = true,
                                   const fs::path& models = kModels) {
  Config c = Config::defaults();
  c.models_dir = models;
  c.diarize = diarize;
  auto e = Engine::create(c);
  if (!e) {
    std::fprintf(stderr, "engine: %s\n", e.error().c_str());
    std::exit(1);
  }
  return std::move(*e);
}

std::vector<float> Clip() {
  auto clip = tessarine::audio::decode_file(kClip);
  if (!clip) {
    std::fprintf(stderr, "clip: %s\n", clip.error().c_str());
    std::exit(1);
  }
  return *clip;
}

// Times every library call of the pipeline and keeps the pieces given to
// the recogniser. Detection reuses its detectors as the engine does.
class TimedBackend : public SpeechBackend {
 public:
  explicit TimedBackend(const Engine& e) : e_(e), detectors_(e.vad_model()) {}
  std::expected<std::vector<Span>, std::string> detect(
      std::span<const float> s, float min_silence) const override {
    auto t = Clock::now();
    auto r = detectors_.detect(s, min_silence);
    vad += Clock::now() - t;
    return r;
  }
  bool has_diarizer() const override { return e_.has_diarizer(); }
  std::optional<std::vector<tessarine::diarize::Turn>> diarize(
      std::span<const float> s) const override {
    auto t = Clock::now();
    auto r = e_.diarize(s);
    diar += Clock::now() - t;
    return r;
  }
  std::string recognize(std::span<const float> s) const override {
    auto t = Clock::now();
    auto r = e_.recognize(s);
    decode += Clock::now() - t;
    pieces.push_back(s);
    return r;
  }
  mutable Clock::duration vad{}, diar{}, decode{};
  mutable std::vector<std::span<const float>> pieces;

 private:
  const Engine& e_;
  mutable tessarine::asr::Detectors detectors_;
};

std::vector<float> Track(std::size_t secs) {
  auto clip = Clip();
  std::vector<float> track;
  while (track.size() < secs * kSampleRate) {
    track.insert(track.end(), clip.begin(), clip.end());
  }
  track.resize(secs * kSampleRate);
  return track;
}

// The part payload of a track's segments (both tracks of a recording).
std::size_t WritePayload(const std::vector<tessarine::asr::Segment>& segs) {
  auto merged = tessarine::recognizer::merge_tracks(segs, 0, segs, 0);
  auto payload = tessarine::recognizer::part_payload(merged);
  benchmark::DoNotOptimize(payload);
  return payload.size();
}

void PipelineCost(benchmark::State& state) {
  auto engine = MakeEngine(true, kLarge);
  const auto track = Track(kTrackSecs);
  for (auto _ : state) {
    TimedBackend backend(*engine);
    auto t = Clock::now();
    auto segments = tessarine::asr::transcribe_samples(backend, track, {});
    if (!segments) {
      state.SkipWithError(segments.error().c_str());
      return;
    }
    auto p = Clock::now();
    WritePayload(*segments);
    const double payload = Secs(Clock::now() - p);
    const double total = Secs(Clock::now() - t);
    const double vad = Secs(backend.vad), diar = Secs(backend.diar),
                 decode = Secs(backend.decode);
    const double own = total - diar - decode;
    const double rest = own - vad - payload;
    state.counters["own_vs_decode"] = own / decode;
    state.counters["vad_vs_decode"] = vad / decode;
    state.counters["diar_vs_decode"] = diar / decode;
    std::printf(
        "asr pipeline cost, %zu-s track with diarization, %zu pieces, large "
        "encoder: decode %.3f s; own cost %.3f s -> own/decode %.4f "
        "(detection passes %.3f s = %.4f, splitting, turns and pieces %.4f s "
        "= %.5f, payload %.4f s = %.5f); diarization (library, stand-in "
        "models) %.3f s = %.4f; whole run %.3f s\n",
        kTrackSecs, backend.pieces.size(), decode, own, own / decode, vad,
        vad / decode, rest, rest / decode, payload, payload / decode, diar,
        diar / decode, total);
  }
}
BENCHMARK(PipelineCost)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

template <auto Destroy>
struct Free {
  template <class T>
  void operator()(T* p) const {
    Destroy(p);
  }
};

// A recogniser with the engine's settings, straight from the C functions.
std::unique_ptr<const SherpaOnnxOfflineRecognizer,
                Free<SherpaOnnxDestroyOfflineRecognizer>>
RawRecognizer(const fs::path& models) {
  const auto files = tessarine::asr::ModelFiles::in(models);
  const std::string enc = files.encoder, dec = files.decoder,
                    join = files.joiner, tokens = files.tokens;
  SherpaOnnxOfflineRecognizerConfig rc{};
  rc.feat_config.sample_rate = kSampleRate;
  rc.feat_config.feature_dim = 80;
  rc.model_config.transducer.encoder = enc.c_str();
  rc.model_config.transducer.decoder = dec.c_str();
  rc.model_config.transducer.joiner = join.c_str();
  rc.model_config.tokens = tokens.c_str();
  rc.model_config.num_threads = Config::defaults().num_threads;
  rc.model_config.provider = "cpu";
  rc.model_config.model_type = "nemo_transducer";
  return {SherpaOnnxCreateOfflineRecognizer(&rc), {}};
}

// Decodes every piece in a stream of its own and reads its result; returns
// the seconds it took.
double RawDecode(const SherpaOnnxOfflineRecognizer* rec,
                 const std::vector<std::span<const float>>& pieces) {
  auto t = Clock::now();
  for (auto piece : pieces) {
    const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(rec);
    SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, piece.data(),
                                    static_cast<int32_t>(piece.size()));
    SherpaOnnxDecodeOfflineStream(rec, stream);
    const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream);
    benchmark::DoNotOptimize(json);
    SherpaOnnxDestroyOfflineStreamResultJson(json);
    SherpaOnnxDestroyOfflineStream(stream);
  }
  return Secs(Clock::now() - t);
}

void FullVsRawDecode(benchmark::State& state) {
  auto engine = MakeEngine(false, kLarge);
  auto raw_rec = RawRecognizer(kLarge);
  if (!raw_rec) {
    state.SkipWithError("cannot create the baseline recogniser");
    return;
  }
  const auto track = Track(kTrackSecs);
  // The pieces the transcription decodes (the same in every run).
  TimedBackend probe(*engine);
  if (!tessarine::asr::transcribe_samples(probe, track, {})) {
    state.SkipWithError("transcription failed");
    return;
  }
  for (auto _ : state) {
    // Alternating rounds; the fastest of each side counts, so a moment of
    // load on the machine does not decide the ratio.
    double full = 1e9, raw = 1e9;
    std::size_t segments = 0;
    for (int round = 0; round < 2; ++round) {
      raw = std::min(raw, RawDecode(raw_rec.get(), probe.pieces));
      auto t = Clock::now();
      auto got = engine->transcribe_samples(track);
      if (!got) {
        state.SkipWithError(got.error().c_str());
        return;
      }
      WritePayload(*got);
      full = std::min(full, Secs(Clock::now() - t));
      segments = got->size();
    }
    state.counters["full_vs_raw"] = full / raw;
    std::printf(
        "asr full transcription vs raw decoding, %zu-s track without "
        "diarization, large encoder, %zu pieces, %zu segments: full %.3f s, "
        "raw decoding of the same pieces %.3f s -> ratio %.4f (target < "
        "1.5)\n",
        kTrackSecs, probe.pieces.size(), segments, full, raw, full / raw);
  }
}
BENCHMARK(FullVsRawDecode)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0)
      return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

void WriteFloatWav(const fs::path& path, const std::vector<float>& clip,
                   std::size_t samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<char*>(&v), 2); };
  out << "RIFF";
  u32(static_cast<uint32_t>(36 + samples * 4));
  out << "WAVEfmt ";
  u32(16);
  u16(3);
  u16(1);
  u32(kSampleRate);
  u32(kSampleRate * 4);
  u16(4);
  u16(32);
  out << "data";
  u32(static_cast<uint32_t>(samples * 4));
  for (std::size_t left = samples; left > 0;) {
    std::size_t n = std::min(left, clip.size());
    out.write(reinterpret_cast<const char*>(clip.data()), n * 4);
    left -= n;
  }
}

// Peak resident memory of transcribe_file above the loaded engine, in bytes,
// measured in a child so that nothing else of this process counts.
long PeakAboveEngine(const fs::path& wav, bool diarize, int* segments) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto engine = MakeEngine(diarize);
    long base = StatusKb("VmRSS:");
    // Resets the peak (VmHWM) to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto got = engine->transcribe_file(wav);
    long result[2] = {(StatusKb("VmHWM:") - base) * 1024,
                      got ? static_cast<long>(got->size()) : -1};
    if (write(fds[1], result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long result[2] = {-1, -1};
  if (read(fds[0], result, sizeof result) != sizeof result) result[0] = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *segments = static_cast<int>(result[1]);
  return result[0];
}

void PeakMemory(benchmark::State& state) {
  auto clip = Clip();
  const fs::path dir = fs::temp_directory_path();
  for (auto _ : state) {
    struct Run {
      int minutes;
      bool diarize;
      double ratio = 0;
    } runs[] = {{15, true}, {30, true}, {30, false}};
    for (auto& run : runs) {
      const std::size_t n =
          static_cast<std::size_t>(run.minutes) * 60 * kSampleRate;
      fs::path wav =
          dir / ("tess_bench_asr_" + std::to_string(run.minutes) + ".wav");
      WriteFloatWav(wav, clip, n);
      int segments = 0;
      long peak = PeakAboveEngine(wav, run.diarize, &segments);
      fs::remove(wav);
      if (peak < 0 || segments < 0) {
        state.SkipWithError("the measuring child failed");
        return;
      }
      const double track_bytes = static_cast<double>(n) * sizeof(float);
      run.ratio = peak / track_bytes;
      std::printf(
          "asr memory, %d-min track%s (%d segments): peak above the loaded "
          "engine %.1f MB, track samples %.1f MB -> ratio %.3f\n",
          run.minutes, run.diarize ? "" : " without diarization", segments,
          peak / 1e6, track_bytes / 1e6, run.ratio);
    }
    state.counters["peak_vs_samples_30min"] = runs[1].ratio;
    state.counters["peak_vs_samples_30min_nodiar"] = runs[2].ratio;
    state.counters["ratio_30_vs_15"] = runs[1].ratio / runs[0].ratio;
    std::printf(
        "asr memory: ratio at 30 min / ratio at 15 min = %.3f (1.0 = nothing "
        "grows faster than the track; what grows is the diarizer's own "
        "working memory, see the run without diarization)\n",
        runs[1].ratio / runs[0].ratio);
  }
}
BENCHMARK(PeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
