// What call detection costs while nothing happens.
//
// 1. CPU time of one detection poll (the sound server's process list and the
//    decision over it) against one bare process-list call, in the same run,
//    with a recording client (parec) on the server so the decision has a
//    call to look at.
// 2. The CPU share of the detection loop (a poll every 2 s, no call on the
//    server) over 60 s, as a fraction of one core: the loop thread's own
//    time, and the whole process's time (the sound-server client threads
//    included). Target: under 0.1 %.
//
// `--seconds=N` (or TESSARINE_BENCH_SECONDS) shortens the idle measurement.
// Needs the sound server of scripts/bench (PULSE_SERVER).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/detect/detect.h"
#include "capture/inputs/inputs.h"

extern char** environ;

namespace {

using namespace tessarine;
using Clock = std::chrono::steady_clock;

int g_seconds = 60;
double g_bare_us = -1;
double g_poll_us = -1;

double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double process_cpu() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

double thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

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

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* s = std::getenv("TESSARINE_BENCH_SECONDS"))
    g_seconds = std::atoi(s);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      g_seconds = std::atoi(argv[i] + 10);
    else
      rest.push_back(argv[i]);
  }
  if (g_seconds <= 0) g_seconds = 60;
  if (std::getenv("PULSE_SERVER") == nullptr) {
    std::fprintf(stderr,
                 "bench_detect: PULSE_SERVER is not set; run it through "
                 "scripts/bench\n");
    return 1;
  }
  // A program recording from the microphone: a call for the decision.
  pid_t caller = spawn({"parec", "-d", "fakemic", "--file-format=wav",
                        "/dev/null"});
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
  double process_before = process_cpu();
  std::thread loop([&] {
    detect::Detector d(::getpid(), idle_env());
    double t0 = thread_cpu();
    detect::run(
        d, [] { return Clock::now(); },
        [&](std::chrono::milliseconds interval) {
          auto wake = Clock::now() + interval;
          if (wake > until) return false;
          std::this_thread::sleep_until(wake);
          return true;
        });
    loop_thread_cpu = thread_cpu() - t0;
  });
  loop.join();
  double wall = std::chrono::duration<double>(Clock::now() - began).count();
  double process_share = (process_cpu() - process_before) / wall;
  double thread_share = loop_thread_cpu / wall;

  if (g_bare_us < 0 || g_poll_us < 0) return 1;
  std::printf(
      "detect: one poll %.1f us CPU, bare process list %.1f us, ratio %.2f\n",
      g_poll_us, g_bare_us, g_bare_us > 0 ? g_poll_us / g_bare_us : 0.0);
  std::printf(
      "detect: %.0f s idle loop: loop thread %.4f%% of one core, whole "
      "process %.4f%% (target < 0.1%%)\n",
      wall, thread_share * 100, process_share * 100);
  return 0;
}
