// Speech-engine benchmarks on stand-in models and the real silero VAD. The
// decoding baselines use the large stand-in encoder (about 190 M parameters,
// 8-bit, generated when the benchmarks are built), so decode times are those
// of a real-size model.
//
// Time is wall time, what a user waits for. Process CPU time (all threads,
// as these benchmarks once measured) does not say that: the recogniser
// decodes on an onnxruntime pool of `num_threads` (2) threads whose worker
// spin-waits between operators, so CPU time bills the decoding at up to
// twice its wall time, while the single-threaded detection passes are billed
// once; CPU ratios of the pipeline's own cost to decoding therefore came out
// at a third to a half of the wall ratios. CPU times are printed beside, for
// reading. Every timed step runs once untimed first (the library allocates
// its buffers and faults the model's weights in on the first decode), then
// kTimedRuns times; the median counts. Each figure is followed by the
// conditions it was measured in (bench/common/conditions.h): wall times are
// only comparable between runs on a quiet machine.
//
// The track is a meeting of realistic shape: the four-voice
// conversation of short sentences (talk.wav), a minute of speech without a
// pause (the start of unbroken.wav: its first-pass spans are re-examined by
// the second and third detection passes), and the two-voice clip.
//
// PipelineCost: the track with diarization. The pipeline's own cost (what
//   the whole transcription and the part payload take beyond the library's
//   decoding of the pieces and its diarization: the detection passes where
//   they are not hidden behind diarization and decoding, splitting, turn
//   processing, piece handling) against the wall time of decoding the
//   pieces, in the same run. The detection passes' own time, on their
//   thread, is printed beside.
//
// FullVsRawDecode: the track without diarization, as a WAV file. The whole
//   transcription (transcribe_file: reading the file, detection,
//   recognition, then merge and payload) against decoding the very same
//   pieces straight through the library's C functions, with a recogniser of
//   the same settings, in alternating rounds. Target: under 1.5x.
//
// PeakMemory: transcribe_file on a float WAV track (the recorder's format)
//   of 15, 30 and 60 minutes, each in a fresh process of this program that
//   does nothing else; its peak resident memory (the kernel's high-water
//   mark, VmHWM) above that of a process that only loads the engine, against
//   the size of the track's samples (1.0 = the samples alone). The 60-minute
//   track once more without the diarizer: the transcription holds the samples
//   once plus a fixed amount, and what grows faster than the track is the
//   diarizer's own working memory (its clustering compares every chunk's
//   speaker embedding with every other).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/audio/audio.h"
#include "asr/engine/engine.h"
#include "asr/sherpa/c_api.h"
#include "bench/common/bench_common.h"
#include "bench/common/conditions.h"
#include "core/recognizer/recognizer.h"
#include "core/wav/wav_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tessarine::asr::Config;
using tessarine::asr::Engine;
using tessarine::asr::kSampleRate;
using tessarine::asr::Span;
using tessarine::asr::SpeechBackend;
using tessarine::bench::ConditionsMeter;
using tessarine::bench::process_cpu_seconds;
using tessarine::bench::thread_cpu_seconds;
using Clock = std::chrono::steady_clock;

const fs::path kModels = TESS_STANDIN_MODELS;
const fs::path kLarge = TESS_LARGE_MODELS;
const fs::path kClips = TESS_CLIPS_DIR;
const fs::path kClip = kClips / "two_voices.wav";
constexpr std::size_t kMonologueSecs = 60;
constexpr int kTimedRuns = 5;
// The first argument that makes this program the measured child of
// PeakMemory: <flag> <WAV file or "-" for none> <diarize: 0 or 1>.
constexpr std::string_view kChildFlag = "--transcribe-in-child";

// Wall and CPU seconds of a stretch of work.
struct Cost {
  double wall = 0;
  double cpu = 0;
  Cost& operator+=(const Cost& o) {
    wall += o.wall;
    cpu += o.cpu;
    return *this;
  }
  Cost operator-(const Cost& o) const { return {wall - o.wall, cpu - o.cpu}; }
};

// Measures from its creation on: wall time, and the CPU time of the whole
// process or of the calling thread only.
class Meter {
 public:
  enum Scope { kProcess, kThread };
  explicit Meter(Scope scope = kProcess) : scope_(scope), cpu_(cpu()) {}
  Cost elapsed() const {
    return {std::chrono::duration<double>(Clock::now() - wall_).count(),
            cpu() - cpu_};
  }

 private:
  double cpu() const {
    return scope_ == kProcess ? process_cpu_seconds() : thread_cpu_seconds();
  }
  Scope scope_;
  double cpu_;
  Clock::time_point wall_ = Clock::now();
};

// Whether a benchmark failed; the program then exits with 1.
bool failed = false;

void Fail(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
  failed = true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

std::vector<float> Decode(const fs::path& path) {
  auto clip = tessarine::audio::decode_file(path);
  if (!clip) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), clip.error().c_str());
    std::exit(1);
  }
  return *clip;
}

std::vector<float> Clip() { return Decode(kClip); }

// The meeting track (see the file comment).
std::vector<float> Meeting() {
  std::vector<float> track = Decode(kClips / "talk.wav");
  auto monologue = Decode(kClips / "unbroken.wav");
  monologue.resize(std::min(monologue.size(), kMonologueSecs * kSampleRate));
  track.insert(track.end(), monologue.begin(), monologue.end());
  auto clip = Clip();
  track.insert(track.end(), clip.begin(), clip.end());
  return track;
}

double Secs(const std::vector<float>& track) {
  return static_cast<double>(track.size()) / kSampleRate;
}

// Measures the library calls of the pipeline and keeps the pieces given to
// the recogniser. Detection reuses its detectors as the engine does, and
// runs on the pipeline's detection thread: its time is that of the outermost
// pass (the first pass, with the refining passes it calls), on that thread.
// Diarization and recognition run on the calling thread.
class TimedBackend : public SpeechBackend {
 public:
  explicit TimedBackend(const Engine& e) : e_(e), detectors_(e.vad_model()) {}
  std::expected<std::vector<Span>, std::string> detect(
      std::span<const float> s, float min_silence) const override {
    return detectors_.detect(s, min_silence);
  }
  std::expected<void, std::string> detect_each(
      std::span<const float> s, float min_silence,
      const std::function<bool(const Span&)>& found) const override {
    if (depth_++ > 0) {
      auto r = detectors_.detect_each(s, min_silence, found);
      --depth_;
      return r;
    }
    Meter m(Meter::kThread);
    auto r = detectors_.detect_each(s, min_silence, found);
    vad += m.elapsed();
    --depth_;
    return r;
  }
  bool has_diarizer() const override { return e_.has_diarizer(); }
  std::optional<std::vector<tessarine::diarize::Turn>> diarize(
      std::span<const float> s) const override {
    Meter m(Meter::kThread);
    auto r = e_.diarize(s);
    diar += m.elapsed();
    return r;
  }
  std::string recognize(std::span<const float> s) const override {
    Meter m(Meter::kThread);
    auto r = e_.recognize(s);
    decode += m.elapsed();
    pieces.push_back(s);
    return r;
  }
  // Read after the transcription has returned (its threads have ended).
  mutable Cost vad, diar, decode;
  mutable std::vector<std::span<const float>> pieces;

 private:
  const Engine& e_;
  mutable tessarine::asr::Detectors detectors_;
  mutable int depth_ = 0;
};

// The part payload of a track's segments (both tracks of a recording).
std::size_t WritePayload(const std::vector<tessarine::asr::Segment>& segs) {
  auto merged = tessarine::recognizer::merge_tracks(segs, 0, segs, 0);
  auto payload = tessarine::recognizer::part_payload(merged);
  benchmark::DoNotOptimize(payload);
  return payload.size();
}

void PrintConditions(const ConditionsMeter& meter) {
  std::printf("%s\n", meter.finish().line().c_str());
}

void PipelineCost(benchmark::State& state) {
  auto engine = MakeEngine(true, kLarge);
  const auto track = Meeting();
  for (auto _ : state) {
    ConditionsMeter conditions;
    struct Run {
      Cost total, vad, diar, decode;
      std::size_t pieces = 0;
    };
    std::vector<Run> runs;
    for (int i = 0; i <= kTimedRuns; ++i) {  // the first one warms up
      TimedBackend backend(*engine);
      Meter whole;
      auto segments = tessarine::asr::transcribe_samples(backend, track, {});
      if (!segments) {
        Fail(state, segments.error());
        return;
      }
      WritePayload(*segments);
      runs.push_back({.total = whole.elapsed(),
                      .vad = backend.vad,
                      .diar = backend.diar,
                      .decode = backend.decode,
                      .pieces = backend.pieces.size()});
    }
    const Run cold = runs.front();
    runs.erase(runs.begin());
    auto median = [&](auto part) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(part(r));
      return Median(v);
    };
    // Own cost: what the user waits for beyond decoding and diarization.
    auto own = [](const Run& r) { return r.total - r.diar - r.decode; };
    const double own_ratio =
        median([&](const Run& r) { return own(r).wall / r.decode.wall; });
    const double vad_ratio =
        median([](const Run& r) { return r.vad.wall / r.decode.wall; });
    const double diar_ratio =
        median([](const Run& r) { return r.diar.wall / r.decode.wall; });
    state.counters["own_vs_decode"] = own_ratio;
    state.counters["vad_vs_decode"] = vad_ratio;
    std::printf(
        "asr pipeline cost, %.0f-s meeting track with diarization, %zu "
        "pieces, large encoder, wall time, median of %d runs: decoding %.2f "
        "s, whole transcription %.2f s; own cost / decoding %.4f (what the "
        "user waits for beyond decoding and diarization); detection passes "
        "on their own thread, beside the diarization and the decoding: %.4f "
        "of decoding (%.2f s); diarization (stand-in models) / decoding "
        "%.4f; the first run on the fresh engine, not counted: own / "
        "decoding %.4f\n",
        Secs(track), runs.front().pieces, kTimedRuns,
        median([](const Run& r) { return r.decode.wall; }),
        median([](const Run& r) { return r.total.wall; }), own_ratio, vad_ratio,
        median([](const Run& r) { return r.vad.wall; }), diar_ratio,
        own(cold).wall / cold.decode.wall);
    std::printf(
        "asr pipeline cost, CPU time for reading: whole transcription %.2f s "
        "(all threads), detection thread %.2f s = %.4f of the decoding's wall "
        "time\n",
        median([](const Run& r) { return r.total.cpu; }),
        median([](const Run& r) { return r.vad.cpu; }),
        median([](const Run& r) { return r.vad.cpu / r.decode.wall; }));
    PrintConditions(conditions);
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

// Decodes every piece in a stream of its own and reads its result.
Cost RawDecode(const SherpaOnnxOfflineRecognizer* rec,
               const std::vector<std::span<const float>>& pieces) {
  Meter m;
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
  return m.elapsed();
}

bool WriteTrack(const fs::path& path, const std::vector<float>& clip,
                std::size_t samples);

void FullVsRawDecode(benchmark::State& state) {
  auto engine = MakeEngine(false, kLarge);
  auto raw_rec = RawRecognizer(kLarge);
  if (!raw_rec) {
    Fail(state, "cannot create the baseline recogniser");
    return;
  }
  const auto track = Meeting();
  const fs::path wav = fs::temp_directory_path() /
                       ("tess_bench_asr_" + std::to_string(getpid()) + ".wav");
  if (!WriteTrack(wav, track, track.size())) {
    fs::remove(wav);
    Fail(state, "cannot write the track");
    return;
  }
  // The pieces the transcription decodes (the same in every run: the file
  // holds the track's float samples exactly); this run also warms the
  // engine's recogniser up.
  TimedBackend probe(*engine);
  if (!tessarine::asr::transcribe_samples(probe, track, {})) {
    fs::remove(wav);
    Fail(state, "transcription failed");
    return;
  }
  RawDecode(raw_rec.get(), probe.pieces);  // warms the baseline up
  for (auto _ : state) {
    ConditionsMeter conditions;
    std::vector<double> wall_ratios, cpu_ratios, full_walls, raw_walls;
    std::size_t segments = 0;
    for (int round = 0; round < kTimedRuns; ++round) {
      const Cost raw = RawDecode(raw_rec.get(), probe.pieces);
      Meter m;
      auto got = engine->transcribe_file(wav);
      if (!got) {
        fs::remove(wav);
        Fail(state, got.error());
        return;
      }
      WritePayload(*got);
      const Cost full = m.elapsed();
      segments = got->size();
      wall_ratios.push_back(full.wall / raw.wall);
      cpu_ratios.push_back(full.cpu / raw.cpu);
      full_walls.push_back(full.wall);
      raw_walls.push_back(raw.wall);
    }
    const double ratio = Median(wall_ratios);
    state.counters["full_vs_raw"] = ratio;
    std::printf(
        "asr full transcription vs raw decoding, %.0f-s meeting track "
        "without diarization, large encoder, %zu pieces, %zu segments, wall "
        "time, median of %d alternating rounds: full / raw decoding of the "
        "same pieces %.4f (target < 1.5; medians %.2f s / %.2f s); CPU time "
        "for reading: %.4f\n",
        Secs(track), probe.pieces.size(), segments, kTimedRuns, ratio,
        Median(full_walls), Median(raw_walls), Median(cpu_ratios));
    PrintConditions(conditions);
  }
  fs::remove(wav);
}
BENCHMARK(FullVsRawDecode)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Peak resident memory of this process so far, in bytes (-1 when unknown).
long PeakResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

// The measured child: loads the engine (stand-in models) and, unless `wav`
// is "-", transcribes the file; prints the number of segments and its peak
// resident memory. The peak is the kernel's high-water mark of this
// program's own memory, which starts anew at exec (the rusage of a child
// would also count the memory of the process that spawned it).
int TranscribeInChild(const char* wav, const char* diarize) {
  auto engine = MakeEngine(std::string_view(diarize) == "1");
  std::size_t segments = 0;
  if (std::string_view(wav) != "-") {
    auto got = engine->transcribe_file(wav);
    if (!got) {
      std::fprintf(stderr, "transcription: %s\n", got.error().c_str());
      return 1;
    }
    segments = got->size();
  }
  std::printf("%zu %ld\n", segments, PeakResidentBytes());
  return 0;
}

struct ChildPeak {
  long bytes = -1;  // peak resident memory; -1 when the child failed
  long segments = 0;
};

// Runs this program as the measured child and reads what it reports.
ChildPeak MeasureChild(const std::string& wav, bool diarize) {
  ChildPeak out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string flag(kChildFlag), d = diarize ? "1" : "0";
  char* argv[] = {self.data(), flag.data(), const_cast<char*>(wav.c_str()),
                  d.data(), nullptr};
  pid_t pid = -1;
  const int err =
      posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return out;
  }
  std::string text;
  char buf[64];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%ld %ld", &out.segments, &out.bytes) != 2) {
    out.bytes = -1;
  }
  return out;
}

bool WriteTrack(const fs::path& path, const std::vector<float>& clip,
                std::size_t samples) {
  auto writer = tessarine::wav::WavWriter::create(path, kSampleRate);
  if (!writer) return false;
  for (std::size_t left = samples; left > 0;) {
    std::size_t n = std::min(left, clip.size());
    if (!writer->write(std::span(clip).first(n))) return false;
    left -= n;
  }
  return static_cast<bool>(std::move(*writer).finish());
}

void PeakMemory(benchmark::State& state) {
  auto clip = Clip();
  const fs::path dir = fs::temp_directory_path();
  for (auto _ : state) {
    ConditionsMeter conditions;
    const ChildPeak engine_only[2] = {MeasureChild("-", false),
                                      MeasureChild("-", true)};
    if (engine_only[0].bytes < 0 || engine_only[1].bytes < 0) {
      Fail(state, "the measuring child failed");
      return;
    }
    std::printf(
        "asr memory: a process that only loads the engine peaks at %.1f MB "
        "(%.1f MB without the diarizer)\n",
        engine_only[1].bytes / 1e6, engine_only[0].bytes / 1e6);
    struct Run {
      int minutes;
      bool diarize;
      double ratio = 0;
    } runs[] = {{15, true}, {30, true}, {60, true}, {60, false}};
    for (auto& run : runs) {
      const std::size_t n =
          static_cast<std::size_t>(run.minutes) * 60 * kSampleRate;
      const fs::path wav = dir / ("tess_bench_asr_" + std::to_string(getpid()) +
                                  "_" + std::to_string(run.minutes) + ".wav");
      if (!WriteTrack(wav, clip, n)) {
        fs::remove(wav);
        Fail(state, "cannot write the track");
        return;
      }
      const ChildPeak peak = MeasureChild(wav.string(), run.diarize);
      fs::remove(wav);
      if (peak.bytes < 0) {
        Fail(state, "the measuring child failed");
        return;
      }
      const double track_bytes = static_cast<double>(n) * sizeof(float);
      const double above =
          static_cast<double>(peak.bytes - engine_only[run.diarize].bytes);
      run.ratio = above / track_bytes;
      std::printf(
          "asr memory, %d-min track%s (%ld segments): peak %.1f MB, %.1f MB "
          "above the loaded engine; track samples %.1f MB -> ratio %.3f\n",
          run.minutes, run.diarize ? "" : " without diarization", peak.segments,
          peak.bytes / 1e6, above / 1e6, track_bytes / 1e6, run.ratio);
    }
    state.counters["peak_vs_samples_60min"] = runs[2].ratio;
    state.counters["peak_vs_samples_60min_nodiar"] = runs[3].ratio;
    std::printf(
        "asr memory: ratio at 30 min / at 15 min %.3f, at 60 min / at 30 min "
        "%.3f (1.0 = nothing grows faster than the track; without the "
        "diarizer the ratio tends to 1.0 from above, so what grows faster is "
        "the diarizer's working memory)\n",
        runs[1].ratio / runs[0].ratio, runs[2].ratio / runs[1].ratio);
    PrintConditions(conditions);
  }
}
BENCHMARK(PeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == kChildFlag) {
    return TranscribeInChild(argv[2], argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return failed ? 1 : 0;
}
