// CPU cost of a two-track recording (48 kHz stereo system audio from the
// speakers' monitor, the mono microphone) against `parec` recording the same
// two sources for the same time, in the same run, both as a fraction of one
// core. Needs the sound server of scripts/bench (PULSE_SERVER).
//
// Each side records for 60 s in all, in three rounds that take turns with
// the other side's (so that a slower stretch of the machine falls on both);
// `--seconds=N` (or TESSARINE_BENCH_SECONDS) shortens it for a quick run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "bench/common/conditions.h"
#include "capture/recorder/recorder.h"

namespace {

using namespace tessarine;
using namespace std::chrono_literals;
using bench::cpu_seconds;
using bench::spawn;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
int g_seconds = 60;  // in all, over the rounds
// CPU and wall seconds summed over the rounds of each side.
struct Spent {
  double cpu = 0, wall = 0;
  int rounds = 0;
  double fraction() const { return rounds > 0 ? cpu / wall : -1; }
};
Spent g_recorder, g_parec;

std::chrono::milliseconds round_length() {
  return std::chrono::milliseconds(g_seconds * 1000 / kRounds);
}

std::filesystem::path scratch(const char* name) {
  auto p = std::filesystem::temp_directory_path() /
           (std::string("capture_bench.") + std::to_string(::getpid())) / name;
  std::filesystem::create_directories(p);
  return p;
}

void BM_RecorderTwoTracks(benchmark::State& state) {
  auto dir = scratch("recording");
  // The lock file goes to the scratch folder, not to the user's.
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", dir.parent_path().c_str(), 1);
  for (auto _ : state) {
    rusage before, after;
    ::getrusage(RUSAGE_SELF, &before);
    auto began = Clock::now();
    auto r = recorder::Recorder::start_with(dir, recorder::Options::defaults());
    if (!r || !r->errors().empty()) {
      state.SkipWithError(r ? r->errors()[0].c_str() : r.error().c_str());
      return;
    }
    std::this_thread::sleep_for(round_length());
    auto report = std::move(*r).stop();
    double wall = std::chrono::duration<double>(Clock::now() - began).count();
    ::getrusage(RUSAGE_SELF, &after);
    if (!report || !report->mic || !report->system) {
      state.SkipWithError("a track is missing from the report");
      return;
    }
    state.SetIterationTime(wall);
    const double cpu = cpu_seconds(after) - cpu_seconds(before);
    g_recorder.cpu += cpu;
    g_recorder.wall += wall;
    ++g_recorder.rounds;
    state.counters["core_fraction"] = cpu / wall;
  }
  if (old_tmpdir)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::filesystem::remove_all(dir.parent_path());
}

void BM_ParecTwoSources(benchmark::State& state) {
  auto dir = scratch("parec");
  for (auto _ : state) {
    auto began = Clock::now();
    pid_t system =
        spawn({"parec", "-d", "speakers.monitor", "--format=float32le",
               "--rate=48000", "--channels=2", "--latency-msec=20",
               "--file-format=wav", (dir / "system.wav").string()});
    pid_t mic = spawn({"parec", "-d", "fakemic", "--format=float32le",
                       "--rate=48000", "--channels=1", "--latency-msec=20",
                       "--file-format=wav", (dir / "mic.wav").string()});
    if (system < 0 || mic < 0) {
      state.SkipWithError("parec could not be started");
      return;
    }
    std::this_thread::sleep_for(round_length());
    double cpu = 0;
    bool ok = true;
    for (pid_t pid : {system, mic}) {
      ::kill(pid, SIGINT);
      int status = 0;
      rusage ru{};
      ::wait4(pid, &status, 0, &ru);
      cpu += cpu_seconds(ru);
      ok = ok && WIFEXITED(status);
    }
    double wall = std::chrono::duration<double>(Clock::now() - began).count();
    if (!ok) {
      state.SkipWithError("parec failed");
      return;
    }
    state.SetIterationTime(wall);
    g_parec.cpu += cpu;
    g_parec.wall += wall;
    ++g_parec.rounds;
    state.counters["core_fraction"] = cpu / wall;
  }
  std::filesystem::remove_all(dir.parent_path());
}

BENCHMARK(BM_RecorderTwoTracks)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ParecTwoSources)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = bench::take_seconds(argc, argv, 60, &g_seconds);
  if (!bench::pulse_server_set("bench_capture")) return 1;
  // The rounds take turns in random order; arguments given later override.
  char rounds[] = "--benchmark_repetitions=3";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  rest.insert(rest.begin() + 1, {rounds, interleave});
  static_assert(kRounds == 3);
  int n = int(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&n, rest.data());
  bench::ConditionsMeter conditions;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ours = g_recorder.fraction(), parec = g_parec.fraction();
  if (ours < 0 || parec < 0) return 1;
  double diff = (ours - parec) * 100;
  std::printf(
      "capture: %d s two-track recording in %d rounds taking turns: recorder "
      "%.3f%% of one core, parec %.3f%%; ratio %.2f, difference %+.3f points "
      "(target <= +1)\n",
      g_seconds, g_recorder.rounds, ours * 100, parec * 100,
      parec > 0 ? ours / parec : 0.0, diff);
  std::printf("%s\n", conditions.finish().line().c_str());
  return 0;
}
