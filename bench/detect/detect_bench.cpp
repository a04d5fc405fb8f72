// What call detection costs while nothing happens.
//
// 1. CPU time of one detection poll (the sound server's process list and the
//    decision over it) against one bare process-list call, in the same run,
//    with a recording client (parec) on the server so the decision has a
//    call to look at, over alternating rounds of kCallsPerRound bare calls
//    and as many polls (bare, poll, poll, bare, ...), so that both see the
//    same machine; the median of the rounds' ratios. The process list is
//    read from the server only after the server reported a change, so with
//    nothing changing both calls give the list read last and cost a few
//    tenths of a microsecond: their ratio is noise, printed for reading,
//    not judged.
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
#include "bench/common/conditions.h"
#include "capture/inputs/inputs.h"

namespace {

using namespace tessarine;
using Clock = std::chrono::steady_clock;

int g_seconds = 60;
pid_t g_server = -1;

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

// The conditions line, the private server's CPU time since `server_at_start`
// counted as the benchmark's own.
std::string Finish(const bench::ConditionsMeter& conditions,
                   double server_at_start) {
  const double now = bench::pid_cpu_seconds(g_server);
  const double server =
      server_at_start < 0 || now < 0 ? 0.0 : now - server_at_start;
  return conditions.finish(server).line();
}

constexpr int kCallsPerRound = 100;
constexpr int kRounds = 40;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// A recording client on the quiet server, so the decision has a call to
// look at; stopped at destruction.
class Caller {
 public:
  Caller()
      : pid_(bench::spawn(
            {"parec", "-d", "fakemic", "--file-format=wav", "/dev/null"})) {
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      for (const auto& p : inputs::audio_processes())
        if (p.pid == pid_ && p.input) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Caller() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

 private:
  pid_t pid_;
};

void PollVsBareList(benchmark::State& state) {
  Caller caller;
  detect::Detector d(::getpid(), idle_env());
  // The same instant every time: the call never reaches its 4 s, so every
  // poll does the whole decision without a question.
  const Clock::time_point now = Clock::now();
  std::size_t rows = 0;
  auto bare = [&] {
    const double t0 = bench::process_cpu_seconds();
    for (int i = 0; i < kCallsPerRound; ++i)
      rows += inputs::audio_processes().size();
    return (bench::process_cpu_seconds() - t0) / kCallsPerRound;
  };
  auto poll = [&] {
    const double t0 = bench::process_cpu_seconds();
    for (int i = 0; i < kCallsPerRound; ++i) d.poll(now);
    return (bench::process_cpu_seconds() - t0) / kCallsPerRound;
  };
  bare();  // the connection and its buffers
  poll();
  for (auto _ : state) {
    bench::ConditionsMeter conditions;
    const double server_at_start = bench::pid_cpu_seconds(g_server);
    std::vector<double> bares, polls, ratios;
    for (int round = 0; round < kRounds; ++round) {
      double b = 0, p = 0;
      if (round % 2 == 0) {
        b = bare();
        p = poll();
      } else {
        p = poll();
        b = bare();
      }
      bares.push_back(b);
      polls.push_back(p);
      if (b > 0) ratios.push_back(p / b);
    }
    const double ratio = Median(ratios);
    state.counters["poll_vs_bare"] = ratio;
    std::printf(
        "detect: one poll %.1f us CPU, bare process list %.1f us (%.1f rows), "
        "ratio %.3f (median of %d alternating rounds of %d calls; rounds' "
        "ratios %.3f to %.3f); while the server reports no change both "
        "give the list read last, so this ratio is of two sub-microsecond "
        "costs and the idle loop below is the figure\n",
        Median(polls) * 1e6, Median(bares) * 1e6,
        double(rows) / double((kRounds + 1) * kCallsPerRound), ratio, kRounds,
        kCallsPerRound, *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
    std::printf("%s\n", Finish(conditions, server_at_start).c_str());
  }
}
BENCHMARK(PollVsBareList)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The loop as the program runs it, over g_seconds, after the server alone
// over as long (no client of ours connected yet: the baseline).
void IdleLoop(benchmark::State& state) {
  for (auto _ : state) {
    bench::ConditionsMeter conditions;
    const double server_at_start = bench::pid_cpu_seconds(g_server);
    double idle_server_share = -1;
    {
      double s0 = bench::pid_cpu_seconds(g_server);
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
      double s1 = bench::pid_cpu_seconds(g_server);
      double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      if (s0 >= 0 && s1 >= 0) idle_server_share = (s1 - s0) / wall;
    }
    double loop_thread_cpu = 0;
    auto began = Clock::now();
    auto until = began + std::chrono::seconds(g_seconds);
    double process_before = bench::process_cpu_seconds();
    double server_before = bench::pid_cpu_seconds(g_server);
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
    double process_share =
        (bench::process_cpu_seconds() - process_before) / wall;
    double thread_share = loop_thread_cpu / wall;
    double server_after = bench::pid_cpu_seconds(g_server);
    double server_share = server_before < 0 || server_after < 0
                              ? -1
                              : (server_after - server_before) / wall;
    state.counters["loop_share"] = process_share;
    std::printf(
        "detect: %.0f s idle loop: loop thread %.4f%% of one core, whole "
        "process %.4f%% (target < 0.1%%)\n",
        wall, thread_share * 100, process_share * 100);
    if (server_share < 0 || idle_server_share < 0) {
      std::printf("detect: the sound server's CPU time is not readable\n");
    } else {
      std::printf(
          "detect: sound server %.4f%% of one core during the loop, %.4f%% "
          "alone before it (baseline): the loop costs it %.4f%%; loop "
          "process and server together %.4f%%\n",
          server_share * 100, idle_server_share * 100,
          (server_share - idle_server_share) * 100,
          (process_share + server_share - idle_server_share) * 100);
    }
    std::printf("%s\n", Finish(conditions, server_at_start).c_str());
  }
}
BENCHMARK(IdleLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = bench::take_seconds(argc, argv, 60, &g_seconds);
  bench::QuietServer server;
  if (!server.ready()) {
    std::fprintf(stderr,
                 "bench_detect: the private sound server did not start\n");
    return 1;
  }
  g_server = server.pid();
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
