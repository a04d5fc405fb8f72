// Application-state benchmarks.
//
// ProcessingOverhead: a 60-minute two-track recording (the two-voice clip
//   repeated) processed by state::process_recording with the real
//   recognizer on the stand-in models, against transcribing the same two
//   files directly with Engine::transcribe_file, in the same run, each with
//   a freshly created engine. Prints both times, the overhead (target under
//   5 %) and the peak resident memory of the process.
//
// StatusPoll: get_status with tokens stored, on a queue of 10,000 sessions
//   against one of 200 sessions, in the same run. Prints the median and the
//   99th percentile of each and their ratio (target under 1.5).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/state/app_state.h"
#include "asr/audio/audio.h"
#include "asr/engine/engine.h"
#include "core/oauth/memory_store.h"
#include "core/wav/wav_writer.h"
#include "testing/fake_handle/fake_handle.h"

namespace {

namespace fs = std::filesystem;
namespace state = tessarine::state;
using Clock = std::chrono::steady_clock;

const fs::path kModels = TESS_STANDIN_MODELS;
const fs::path kClip = fs::path(TESS_CLIPS_DIR) / "two_voices.wav";
constexpr std::uint32_t kRate = 16000;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

fs::path temp_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / name).string() + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  return tmpl;
}

void write_track(const fs::path& path, const std::vector<float>& clip,
                 std::size_t samples) {
  auto w = tessarine::wav::WavWriter::create(path, kRate);
  if (!w) die(w.error());
  for (std::size_t left = samples; left > 0;) {
    std::size_t n = std::min(left, clip.size());
    if (auto r = w->write(std::span(clip.data(), n)); !r) die(r.error());
    left -= n;
  }
  if (auto r = std::move(*w).finish(); !r) die(r.error());
}

std::shared_ptr<state::AppState> make_state(
    const fs::path& data, const std::shared_ptr<tessarine::oauth::TokenStore>& tokens,
    std::shared_ptr<state::testing::FakeHandle>* handle_out) {
  auto handle = std::make_shared<state::testing::FakeHandle>(data);
  state::Options o;
  o.models_env = kModels;
  o.token_store = tokens;
  o.start_capture = [](const fs::path&, const std::string&)
      -> std::expected<std::unique_ptr<state::Capture>, std::string> {
    return std::unexpected(std::string("no capture in the benchmark"));
  };
  auto s = state::AppState::create(handle, o);
  if (!s) die(s.error());
  handle->register_state(*s);
  *handle_out = handle;
  return *s;
}

void ProcessingOverhead(benchmark::State& bs) {
  auto clip = tessarine::audio::decode_file(kClip);
  if (!clip) die(clip.error());
  const std::size_t samples = 60u * 60u * kRate;
  const fs::path root = temp_dir("tess_state_bench");
  for (auto _ : bs) {
    // Direct: one engine, both tracks.
    const fs::path direct = root / "direct";
    fs::create_directories(direct);
    write_track(direct / "mic.wav", *clip, samples);
    write_track(direct / "system.wav", *clip, samples);
    auto t = Clock::now();
    {
      auto c = tessarine::asr::Config::defaults();
      c.models_dir = kModels;
      auto engine = tessarine::asr::Engine::create(c);
      if (!engine) die(engine.error());
      for (const char* f : {"mic.wav", "system.wav"}) {
        auto r = (*engine)->transcribe_file(direct / f);
        if (!r) die(r.error());
        benchmark::DoNotOptimize(r);
      }
    }
    const double direct_s = secs(Clock::now() - t);

    // Through the application state: a fresh recognizer (engine built on
    // first use), both tracks, merge, part 0, close, directory removed.
    std::shared_ptr<state::testing::FakeHandle> handle;
    auto s = make_state(root / "data",
                        std::make_shared<tessarine::oauth::MemoryTokenStore>(),
                        &handle);
    const std::string id = "00000000-0000-4000-8000-000000000001";
    const fs::path dir = s->recordings_dir / id;
    fs::create_directories(dir);
    fs::rename(direct / "mic.wav", dir / "mic.wav");
    fs::rename(direct / "system.wav", dir / "system.wav");
    {
      auto q = s->queue();
      if (!q || !q->create_session(id, "T", "macos", 1)) die("queue");
    }
    tessarine::capture::SessionReport report;
    report.mic = tessarine::capture::TrackReport{"mic.wav", 0, samples,
                                                 samples / 16000.0, 0.1f, 0.5f,
                                                 16000, 0.0};
    report.system = report.mic;
    report.system->file = "system.wav";
    report.system->offset_ms = 120;
    t = Clock::now();
    auto done = state::process_recording(*s, id, report);
    const double state_s = secs(Clock::now() - t);
    if (!done) die(done.error());
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double overhead = (state_s - direct_s) / direct_s;
    bs.counters["overhead"] = overhead;
    std::printf(
        "processing, 60-min two-track recording: direct transcribe_file %.2f "
        "s, process_recording %.2f s -> overhead %.2f %% (target < 5 %%); "
        "peak RSS %.1f MB\n",
        direct_s, state_s, overhead * 100.0, ru.ru_maxrss / 1024.0);
  }
  fs::remove_all(root);
}
BENCHMARK(ProcessingOverhead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

struct Percentiles {
  double median_us, p99_us;
};

Percentiles poll(const state::AppState& s, int calls) {
  std::vector<double> us;
  us.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    auto t = Clock::now();
    auto status = state::get_status(s);
    benchmark::DoNotOptimize(status);
    us.push_back(secs(Clock::now() - t) * 1e6);
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void fill_queue(const state::AppState& s, int sessions) {
  auto q = s.queue();
  if (!q) die(q.error());
  for (int i = 0; i < sessions; ++i) {
    std::string id = "session-" + std::to_string(i);
    if (!q->create_session(id, "Встреча", "macos", 1'700'000'000'000 + i * 1000LL) ||
        !q->add_part(id, 0, R"({"segments":[]})") || !q->close_session(id)) {
      die("fill");
    }
    if (i % 7 == 0) (void)q->record_failure(id, "network: timeout", 0, false);
  }
}

void StatusPoll(benchmark::State& bs) {
  const fs::path root = temp_dir("tess_status_bench");
  auto tokens = std::make_shared<tessarine::oauth::MemoryTokenStore>();
  tessarine::oauth::Tokens t{.access_token = "a", .token_endpoint = "https://t",
                             .client_id = "c", .account = "user"};
  if (!tokens->save(t)) die("tokens");
  std::shared_ptr<state::testing::FakeHandle> h1, h2;
  auto small = make_state(root / "small", tokens, &h1);
  auto large = make_state(root / "large", tokens, &h2);
  fill_queue(*small, 200);
  fill_queue(*large, 10'000);
  for (auto _ : bs) {
    (void)poll(*small, 50);  // warm-up
    (void)poll(*large, 50);
    Percentiles a = poll(*small, 1000), b = poll(*large, 1000);
    bs.counters["median_ratio"] = b.median_us / a.median_us;
    std::printf(
        "get_status with tokens: 200 sessions median %.1f us p99 %.1f us; "
        "10,000 sessions median %.1f us p99 %.1f us -> median ratio %.2f, "
        "p99 ratio %.2f (target < 1.5)\n",
        a.median_us, a.p99_us, b.median_us, b.p99_us,
        b.median_us / a.median_us, b.p99_us / a.p99_us);
  }
  fs::remove_all(root);
}
BENCHMARK(StatusPoll)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
