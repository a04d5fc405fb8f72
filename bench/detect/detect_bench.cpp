// What call detection costs while nothing happens.
//
// 1. CPU time of one detection poll (the sound server's process list and the
//    decision over it) against one bare process-list call, in the same run,
//    with a recording client (parec) on the server so the decision has a
//    call to look at.
// 2. The CPU share of the detection loop (a poll every 2 s, no call on the
//    server) over 60 s, as a fraction of one core: the loop thread's own
//    time, and the whole process's time (the sound-server client threads
//    included), and the sound server's CPU share meanwhile against its share
//    over as long a time just before, with nobody connected (the baseline).
//    Target: under 0.1 %.
//
// Runs against a quiet private PulseAudio server of its own (nothing
// playing), so the server's time is the benchmark's doing.
//
// `--seconds=N` (or TESSARINE_BENCH_SECONDS) shortens the idle measurement.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/detect/detect.h"
#include "bench/common/bench_common.h"
#include "capture/inputs/inputs.h"

namespace {

using namespace tessarine;
using Clock = std::chrono::steady_clock;

int g_seconds = 60;
double g_bare_us = -1;
double g_poll_us = -1;

detect::Env idle_env() {
  detect::Env e;
  e.mode = [] { return std::string("ask"); };
  e.recording = [] { return false; };
  e.busy = [] { return false; };
  e.ask = [](const std::string&) { return false; };
  e.start = [](const std::string&) {};
  e.stop = [] {};
  return e;
}

void BM_BareProcessList(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state) rows += inputs::audio_processes().size();
  state.counters["rows"] = double(rows) / double(state.iterations());
}

void BM_DetectionPoll(benchmark::State& state) {
  detect::Detector d(::getpid(), idle_env());
  // The same instant every time: the call never reaches its 4 s, so every
  // poll does the whole decision without a question.
  Clock::time_point now = Clock::now();
  for (auto _ : state) d.poll(now);
}

BENCHMARK(BM_BareProcessList)->MeasureProcessCPUTime()->MinTime(2.0);
BENCHMARK(BM_DetectionPoll)->MeasureProcessCPUTime()->MinTime(2.0);

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      double us = r.GetAdjustedCPUTime();  // in the run's unit (ns)
      if (r.benchmark_name().starts_with("BM_BareProcessList"))
        g_bare_us = us / 1e3;
      if (r.benchmark_name().starts_with("BM_DetectionPoll"))
        g_poll_us = us / 1e3;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = bench::take_seconds(argc, argv, 60, &g_seconds);
  bench::QuietServer server;
  if (!server.ready()) {
    std::fprintf(stderr,
                 "bench_detect: the private sound server did not start\n");
    return 1;
  }
  // The server alone, before any client of ours has connected.
  double idle_server_share = -1;
  {
    double s0 = bench::pid_cpu_seconds(server.pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
    double s1 = bench::pid_cpu_seconds(server.pid());
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s0 >= 0 && s1 >= 0) idle_server_share = (s1 - s0) / wall;
  }
  // A program recording from the microphone: a call for the decision.
  pid_t caller = bench::spawn(
      {"parec", "-d", "fakemic", "--file-format=wav", "/dev/null"});
  for (int i = 0; i < 100 && caller > 0; ++i) {
    bool seen = false;
    for (const auto& p : inputs::audio_processes())
      seen = seen || (p.pid == caller && p.input);
    if (seen) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // No call while idle.
  if (caller > 0) {
    ::kill(caller, SIGINT);
    int status = 0;
    ::waitpid(caller, &status, 0);
  }

  // The loop as the program runs it, over g_seconds.
  double loop_thread_cpu = 0;
  auto began = Clock::now();
  auto until = began + std::chrono::seconds(g_seconds);
  double process_before = bench::process_cpu_seconds();
  double server_before = bench::pid_cpu_seconds(server.pid());
  std::thread loop([&] {
    detect::Detector d(::getpid(), idle_env());
    double t0 = bench::thread_cpu_seconds();
    detect::run(
        d, [] { return Clock::now(); },
        [&](std::chrono::milliseconds interval) {
          auto wake = Clock::now() + interval;
          std::this_thread::sleep_until(std::min(wake, until));
          return wake <= until;
        });
    loop_thread_cpu = bench::thread_cpu_seconds() - t0;
  });
  loop.join();
  double wall = std::chrono::duration<double>(Clock::now() - began).count();
  double process_share = (bench::process_cpu_seconds() - process_before) / wall;
  double thread_share = loop_thread_cpu / wall;
  double server_after = bench::pid_cpu_seconds(server.pid());
  double server_share = server_before < 0 || server_after < 0
                            ? -1
                            : (server_after - server_before) / wall;

  if (g_bare_us < 0 || g_poll_us < 0) return 1;
  std::printf(
      "detect: one poll %.1f us CPU, bare process list %.1f us, ratio %.2f\n",
      g_poll_us, g_bare_us, g_bare_us > 0 ? g_poll_us / g_bare_us : 0.0);
  std::printf(
      "detect: %.0f s idle loop: loop thread %.4f%% of one core, whole "
      "process %.4f%% (target < 0.1%%)\n",
      wall, thread_share * 100, process_share * 100);
  if (server_share < 0 || idle_server_share < 0) {
    std::printf("detect: the sound server's CPU time is not readable\n");
  } else {
    std::printf(
        "detect: sound server %.4f%% of one core during the loop, %.4f%% "
        "alone before it (baseline): the loop costs it %.4f%%; loop process "
        "and server together %.4f%%\n",
        server_share * 100, idle_server_share * 100,
        (server_share - idle_server_share) * 100,
        (process_share + server_share - idle_server_share) * 100);
  }
  return 0;
}
