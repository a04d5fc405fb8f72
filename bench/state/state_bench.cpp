// Application-state benchmarks.
//
// ProcessingOverhead: a 60-minute two-track recording (the two-voice clip
//   repeated) processed by state::process_recording with the real
//   recognizer on the stand-in models, against transcribing the same two
//   files directly with Engine::transcribe_file, in the same run, each with
//   a freshly created engine. Prints both times (process CPU time and wall
//   time), the overhead in CPU time (target under 5 %) and the peak
//   resident memory of the process.
//
// StatusPoll: the window's poll, get_status with tokens stored (which reads
//   the session list) and the list_sessions command, each written as its
//   reply text, on four stores built in the same run: 200 sessions with
//   empty transcripts, 200 with 60 KB transcripts, 10,000 and 50,000 with
//   60 KB transcripts. Prints the median and the 99th percentile of each
//   call's CPU time, and the ratios of the medians: 60 KB against empty
//   (target at most 1.2) and 10,000 and 50,000 against 200 sessions (target
//   at most 1.5).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/recognizer/asr_recognizer.h"
#include "app/state/app_state.h"
#include "app/state/processing.h"
#include "app/state/session_commands.h"
#include "app/state/status.h"
#include "asr/audio/audio.h"
#include "asr/engine/engine.h"
#include "bench/common/bench_common.h"
#include "bench/common/conditions.h"
#include "core/oauth/memory_store.h"
#include "core/queue/queue.h"
#include "core/recognizer/recognizer.h"
#include "core/util/json.h"
#include "core/wav/wav_writer.h"
#include "testing/fake_handle/fake_handle.h"

namespace {

namespace fs = std::filesystem;
namespace state = tessarine::state;
using Clock = std::chrono::steady_clock;

const fs::path kModels = TESS_STANDIN_MODELS;
const fs::path kClip = fs::path(TESS_CLIPS_DIR) / "two_voices.wav";
constexpr std::uint32_t kRate = 16000;

double secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of the whole process (every thread), in seconds: on a shared,
// busy machine the fairer measure of work than wall time.
double cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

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
    const fs::path& data,
    const std::shared_ptr<tessarine::oauth::TokenStore>& tokens,
    std::shared_ptr<state::testing::FakeHandle>* handle_out) {
  auto handle = std::make_shared<state::testing::FakeHandle>(data);
  state::Options o;
  o.models_env = kModels;
  o.token_store = tokens;
  // The model-check helper of this build; the program looks for it beside
  // its own binary, which a benchmark is not.
  o.select_recognizer = [](const fs::path& dir) {
    return tessarine::recognizer::select(dir, TESS_MODEL_CHECK);
  };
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
    tessarine::bench::ConditionsMeter conditions;
    auto t = Clock::now();
    double cpu = cpu_secs();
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
    const double direct_cpu = cpu_secs() - cpu;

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
    report.mic = tessarine::capture::TrackReport{
        "mic.wav", 0, samples, samples / 16000.0, 0.1f, 0.5f, 16000, 0.0};
    report.system = report.mic;
    report.system->file = "system.wav";
    report.system->offset_ms = 120;
    t = Clock::now();
    cpu = cpu_secs();
    auto done = state::process_recording(*s, id, report);
    const double state_s = secs(Clock::now() - t);
    const double state_cpu = cpu_secs() - cpu;
    if (!done) die(done.error().text);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double overhead = (state_cpu - direct_cpu) / direct_cpu;
    bs.counters["overhead_cpu"] = overhead;
    std::printf(
        "processing, 60-min two-track recording: direct transcribe_file %.2f "
        "s CPU (%.2f s wall), process_recording %.2f s CPU (%.2f s wall) -> "
        "overhead %.2f %% of CPU time (target < 5 %%), wall ratio %.3f; peak "
        "RSS %.1f MB\n",
        direct_cpu, direct_s, state_cpu, state_s, overhead * 100.0,
        state_s / direct_s, ru.ru_maxrss / 1024.0);
    std::printf("%s\n", conditions.finish().line().c_str());
  }
  fs::remove_all(root);
}
BENCHMARK(ProcessingOverhead)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A part payload as the recognizer writes it, of about `bytes` bytes: a
// conversation of two speakers in segments of a few seconds.
std::string transcript_payload(std::size_t bytes) {
  std::vector<tessarine::recognizer::WireSegment> segments;
  std::string payload = tessarine::recognizer::part_payload(segments);
  for (int i = 0; payload.size() < bytes; ++i) {
    double start = i * 4.5;
    segments.push_back({start, start + 4.0,
                        i % 3 == 0 ? "me" : "remote-" + std::to_string(i % 2),
                        "Коллеги, по пункту " + std::to_string(i) +
                            " предлагаю перенести срок на следующую неделю"});
    if (segments.size() % 64 == 0 || bytes - payload.size() < 4096) {
      payload = tessarine::recognizer::part_payload(segments);
    }
  }
  return payload;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    die(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// Fills the state's queue with `sessions` recordings whose one part holds
// `payload`, as a user's history looks: most delivered, some waiting, some
// offline, one waiting for a sign-in, the newest still recording. The rows
// go in through one transaction (the queue commits every statement, which
// would take minutes for a large history); the program's queue opens the
// file afterwards as it finds it.
void fill_queue(const state::AppState& s, int sessions,
                const std::string& payload) {
  if (auto q = s.queue(); !q) die(q.error());  // the schema
  sqlite3* db = nullptr;
  check(sqlite3_open(s.queue_path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr,
                     nullptr),
        db, "begin");
  sqlite3_stmt* session = nullptr;
  sqlite3_stmt* part = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO sessions (client_uuid, title, source, "
                           "started_at_ms, closed, finished, attempts, "
                           "last_error) VALUES (?1, ?2, 'macos', ?3, ?4, ?5, "
                           "?6, ?7)",
                           -1, &session, nullptr),
        db, "prepare");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO parts (client_uuid, n, payload, sent) "
                           "VALUES (?1, 0, ?2, ?3)",
                           -1, &part, nullptr),
        db, "prepare");
  for (int i = 0; i < sessions; ++i) {
    const bool newest = i == sessions - 1;
    const bool delivered = i < sessions - 20;
    std::string id =
        "00000000-0000-4000-8000-" + std::to_string(100'000'000'000 + i);
    std::string title = "Встреча " + std::to_string(i);
    const char* error = nullptr;
    if (!delivered && i % 5 == 0) error = "network: timeout";
    if (i == sessions - 7) error = "login required";
    sqlite3_bind_text(session, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(session, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(session, 3, 1'700'000'000'000 + i * 3'600'000LL);
    sqlite3_bind_int(session, 4, newest ? 0 : 1);
    sqlite3_bind_int(session, 5, delivered ? 1 : 0);
    sqlite3_bind_int(session, 6, error != nullptr ? 1 : 0);
    if (error != nullptr) {
      sqlite3_bind_text(session, 7, error, -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(session, 7);
    }
    check(sqlite3_step(session), db, "insert session");
    sqlite3_reset(session);
    if (newest) continue;  // still recording: no transcript yet
    sqlite3_bind_text(part, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(part, 2, payload.data(), static_cast<int>(payload.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int(part, 3, delivered ? 1 : 0);
    check(sqlite3_step(part), db, "insert part");
    sqlite3_reset(part);
  }
  sqlite3_finalize(session);
  sqlite3_finalize(part);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// One store the window polls: its state and the per-call times.
struct Store {
  const char* label;
  std::shared_ptr<state::testing::FakeHandle> handle;
  std::shared_ptr<state::AppState> state;
  std::vector<double> status_us, list_us, fresh_us;
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

// One round of calls as the window makes them: the status object and the
// session list, each written as the reply text. Each call's cost is the CPU
// time of the calling thread (the call does all its work there), which a
// busy machine distorts far less than wall time.
void poll(Store& store, int calls) {
  using tessarine::bench::thread_cpu_seconds;
  for (int i = 0; i < calls; ++i) {
    double t = thread_cpu_seconds();
    std::string status = tessarine::json::dump(state::get_status(*store.state));
    store.status_us.push_back((thread_cpu_seconds() - t) * 1e6);
    benchmark::DoNotOptimize(status);
    t = thread_cpu_seconds();
    auto list = state::list_sessions(*store.state);
    if (!list) die(list.error());
    std::string text = tessarine::json::dump(tessarine::queue::to_json(*list));
    store.list_us.push_back((thread_cpu_seconds() - t) * 1e6);
    benchmark::DoNotOptimize(text);
  }
}

// For comparison, in rounds of their own (their file reads would disturb the
// polls above): the queue's list read on a connection opened for the call.
void fresh_lists(Store& store, int calls) {
  using tessarine::bench::thread_cpu_seconds;
  for (int i = 0; i < calls; ++i) {
    double t = thread_cpu_seconds();
    auto q = store.state->queue();
    if (!q) die(q.error());
    auto fresh = q->list_sessions();
    if (!fresh) die(fresh.error());
    store.fresh_us.push_back((thread_cpu_seconds() - t) * 1e6);
  }
}

void StatusPoll(benchmark::State& bs) {
  const fs::path root = temp_dir("tess_status_bench");
  auto tokens = std::make_shared<tessarine::oauth::MemoryTokenStore>();
  tessarine::oauth::Tokens t{.access_token = "a",
                             .token_endpoint = "https://t",
                             .client_id = "c",
                             .account = "user"};
  if (!tokens->save(t)) die("tokens");
  const std::string empty = tessarine::recognizer::part_payload({});
  const std::string full = transcript_payload(60 * 1024);
  Store stores[] = {{"200 sessions, empty transcripts", {}, {}, {}, {}, {}},
                    {"200 sessions, 60 KB transcripts", {}, {}, {}, {}, {}},
                    {"10,000 sessions, 60 KB transcripts", {}, {}, {}, {}, {}},
                    {"50,000 sessions, 60 KB transcripts", {}, {}, {}, {}, {}}};
  const int sizes[] = {200, 200, 10'000, 50'000};
  const std::string* payloads[] = {&empty, &full, &full, &full};
  for (int i = 0; i < 4; ++i) {
    auto started = Clock::now();
    stores[i].state =
        make_state(root / std::to_string(i), tokens, &stores[i].handle);
    fill_queue(*stores[i].state, sizes[i], *payloads[i]);
    std::printf("store %s: built in %.1f s, %.0f MB\n", stores[i].label,
                secs(Clock::now() - started),
                fs::file_size(stores[i].state->queue_path) / 1e6);
  }
  for (auto _ : bs) {
    tessarine::bench::ConditionsMeter conditions;
    for (Store& s : stores) poll(s, 20);  // warm-up
    for (Store& s : stores) {
      s.status_us.clear(), s.list_us.clear(), s.fresh_us.clear();
    }
    // Interleaved rounds, so a busy moment of the machine falls on every
    // store alike.
    for (int round = 0; round < 20; ++round) {
      for (Store& s : stores) poll(s, 25);
    }
    for (int round = 0; round < 4; ++round) {
      for (Store& s : stores) fresh_lists(s, 25);
    }
    for (const Store& s : stores) {
      std::printf(
          "%s: get_status median %.1f us p99 %.1f us; list_sessions median "
          "%.1f us p99 %.1f us; the queue's list on a connection opened for "
          "the call: median %.1f us (CPU time per call)\n",
          s.label, percentile(s.status_us, 0.5), percentile(s.status_us, 0.99),
          percentile(s.list_us, 0.5), percentile(s.list_us, 0.99),
          percentile(s.fresh_us, 0.5));
    }
    const auto ratio = [&](int a, int b, bool status) {
      const auto& x = status ? stores[a].status_us : stores[a].list_us;
      const auto& y = status ? stores[b].status_us : stores[b].list_us;
      return percentile(x, 0.5) / percentile(y, 0.5);
    };
    const double bodies = ratio(1, 0, true), history = ratio(2, 1, true),
                 long_history = ratio(3, 1, true);
    bs.counters["status_bodies_ratio"] = bodies;
    bs.counters["status_history_ratio"] = history;
    bs.counters["status_long_history_ratio"] = long_history;
    std::printf(
        "get_status with tokens (the window's 5 s poll), medians: 60 KB "
        "against empty transcripts %.2fx (target at most 1.2x); 10,000 "
        "against 200 sessions %.2fx, 50,000 against 200 sessions %.2fx "
        "(target at most 1.5x)\n",
        bodies, history, long_history);
    std::printf(
        "list_sessions command, medians: 60 KB against empty transcripts "
        "%.2fx; 10,000 against 200 sessions %.2fx; 50,000 against 200 "
        "sessions %.2fx\n",
        ratio(1, 0, false), ratio(2, 1, false), ratio(3, 1, false));
    std::printf("%s\n", conditions.finish().line().c_str());
  }
  fs::remove_all(root);
}
BENCHMARK(StatusPoll)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
