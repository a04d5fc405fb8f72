/*
 * Judges whether the machine was quiet enough during a benchmark for its figures to count. A
 * ConditionsMeter takes a MachineSample and a reading of its own CPU time when built; finish()
 * takes both again and returns a Conditions. That works on the differences between the two
 * samples, takes away what the benchmark and its services spent, and words the verdict in line().
 * Negative values stand for readings that could not be had, and the calculations test for them.
 * serialize() and parse() carry a sample as text.
 */
#include "bench/common/conditions.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/bench_common.h"

namespace tessarine::bench {
namespace {

double monotonic_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Mean of the cores' current clocks from cpufreq (kHz), in MHz; -1 when no
// core has the file.
double cpufreq_mhz() {
  double sum = 0;
  int n = 0;
  // The first missing core folder ends the walk; a core without a readable clock is left out of
  // the mean instead of counting as 0.
  for (int cpu = 0;; ++cpu) {
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) break;
    std::ifstream in(dir + "/cpufreq/scaling_cur_freq");
    double khz = 0;
    if (in >> khz && khz > 0) {
      sum += khz / 1000;
      ++n;
    }
  }
  return n > 0 ? sum / n : -1;
}

// Mean of the "cpu MHz" lines of /proc/cpuinfo; -1 when there are none.
double cpuinfo_mhz() {
  std::ifstream in("/proc/cpuinfo");
  double sum = 0;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("cpu MHz", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // stod throws when no number follows the colon; such a line stays out of the mean.
    try {
      sum += std::stod(line.substr(colon + 1));
      ++n;
    } catch (...) {
    }
  }
  return n > 0 ? sum / n : -1;
}

// The process ids of TESS_BENCH_SERVICES, read at the first call.
const std::vector<long>& service_pids() {
  // Parsed once and kept, so every sample asks for the same processes. Reading stops at the first
  // word that is not a number: "12 34 x 56" gives 12 and 34.
  static const std::vector<long> pids = [] {
    std::vector<long> out;
    if (const char* list = std::getenv("TESS_BENCH_SERVICES")) {
      std::istringstream in(list);
      for (long pid; in >> pid;) out.push_back(pid);
    }
    return out;
  }();
  return pids;
}

// CPU seconds (user and system) that the running process `pid` has spent,
// from /proc/PID/stat; 0 when it is gone.
double process_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return 0;
  // The name in parentheses may hold spaces: the fields follow its ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  if (!(fields >> utime >> stime)) return 0;
  // At 100 ticks per second, utime 200 and stime 50 give 2.5 s.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace

MachineSample MachineSample::now() {
  MachineSample s;
  s.wall = monotonic_seconds();
  s.cores = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  if (std::ifstream in("/proc/loadavg"); !(in >> s.load1)) s.load1 = -1;
  std::ifstream stat("/proc/stat");
  std::string cpu;
  // user nice system idle iowait irq softirq steal (guest time is inside
  // user and nice already).
  unsigned long long v[8] = {};
  if (stat >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >>
          v[7] &&
      cpu == "cpu") {
    const double tick = double(::sysconf(_SC_CLK_TCK));
    // Idle (v[3]) and iowait (v[4]) are left out, and steal is kept apart. The counters are sums
    // over all cores since boot, so only the difference between two samples tells about a run.
    s.busy = double(v[0] + v[1] + v[2] + v[5] + v[6]) / tick;
    s.steal = double(v[7]) / tick;
  }
  // Without listed services the field is left as initialised, which keeps "none to measure" apart
  // from "spent nothing".
  if (!service_pids().empty()) {
    s.services = 0;
    for (long pid : service_pids()) s.services += process_seconds(pid);
  }
  s.mhz = cpufreq_mhz();
  s.mhz_source = "cpufreq";
  if (s.mhz < 0) {
    s.mhz = cpuinfo_mhz();
    s.mhz_source = "/proc/cpuinfo";
  }
  if (s.mhz < 0) s.mhz_source.clear();
  return s;
}

std::string MachineSample::serialize() const {
  char buf[192];
  // An empty source is written as "-" so that the last field is not blank; parse() turns it back.
  std::snprintf(buf, sizeof buf, "%.3f,%.2f,%.2f,%.2f,%.2f,%.1f,%d,%s", wall,
                load1, busy, steal, services, mhz, cores,
                mhz_source.empty() ? "-" : mhz_source.c_str());
  return buf;
}

MachineSample MachineSample::parse(std::string_view text) {
  MachineSample s;
  std::istringstream in{std::string(text)};
  char c[7];
  // Each number must be followed by a comma; what comes after the seventh is the clock's source,
  // taken whole by getline. Anything else gives a sample whose wall is -1.
  if (!(in >> s.wall >> c[0] >> s.load1 >> c[1] >> s.busy >> c[2] >> s.steal >>
        c[3] >> s.services >> c[4] >> s.mhz >> c[5] >> s.cores >> c[6]) ||
      std::string_view(c, 7) != ",,,,,,,") {
    return MachineSample{.wall = -1};
  }
  std::getline(in, s.mhz_source);
  if (s.mhz_source == "-") s.mhz_source.clear();
  return s;
}

// Average number of cores kept busy by processes other than the benchmark and its services. Over
// 10 s, with busy up by 15 s, own_cpu 8 and services at 0.2 cores, (15 - 8 - 2) / 10 gives 0.5.
// The clamp absorbs tick rounding, which can push the difference below zero. A negative own_cpu
// means unknown and is not subtracted, so the benchmark is then counted in.
double Conditions::other_cores() const {
  const double wall = end.wall - start.wall;
  // /proc/stat counts in clock ticks: too coarse for less than a second.
  if (start.busy < 0 || end.busy < 0 || !(wall >= kShortestSecs)) return -1;
  double others = end.busy - start.busy - (own_cpu > 0 ? own_cpu : 0.0);
  if (const double services = service_cores(); services > 0)
    others -= services * wall;
  return std::clamp(others / wall, 0.0, double(std::max(end.cores, 1)));
}

// A service that exits between the samples adds 0 to the second sum, which can make the difference
// negative; it is then taken as 0.
double Conditions::service_cores() const {
  const double wall = end.wall - start.wall;
  if (start.services < 0 || end.services < 0 || !(wall >= kShortestSecs))
    return -1;
  return std::max(end.services - start.services, 0.0) / wall;
}

// Share of the whole machine's capacity: 4 s stolen in 10 s on 8 cores is 4 / 80 = 0.05.
double Conditions::steal_share() const {
  const double wall = end.wall - start.wall;
  if (start.steal < 0 || end.steal < 0 || !(wall > 0) || end.cores <= 0)
    return -1;
  return (end.steal - start.steal) / (wall * end.cores);
}

bool Conditions::quiet() const {
  const double others = other_cores();
  // The load at the start decides here, because the one at the end includes the benchmark's own
  // work.
  if (others < 0) return start.load1 >= 0 && start.load1 < kQuietLoad;
  return others < kBusyCores && steal_share() < kBusySteal;
}

std::string Conditions::line() const {
  std::string out =
      quiet() ? "conditions: quiet machine (" : "conditions: BUSY machine (";
  char buf[256];
  const double others = other_cores();
  if (others >= 0) {
    std::snprintf(buf, sizeof buf,
                  "other processes %.2f cores%s, steal %.1f %%", others,
                  own_cpu < 0 ? " with the benchmark's own" : "",
                  std::max(steal_share(), 0.0) * 100);
    out += buf;
    if (const double services = service_cores(); services >= 0) {
      std::snprintf(buf, sizeof buf, "; the run's own services %.2f cores",
                    services);
      out += buf;
    }
  } else {
    out += "other processes' CPU use not measurable, verdict by load average";
  }
  std::snprintf(buf, sizeof buf, "), load average %.2f -> %.2f, %d cores",
                start.load1, end.load1, end.cores);
  out += buf;
  if (end.mhz > 0) {
    if (start.mhz > 0 && std::abs(start.mhz - end.mhz) >= 1) {
      std::snprintf(buf, sizeof buf, ", CPU %.0f -> %.0f MHz (%s)", start.mhz,
                    end.mhz, end.mhz_source.c_str());
    } else {
      std::snprintf(buf, sizeof buf, ", CPU %.0f MHz (%s)", end.mhz,
                    end.mhz_source.c_str());
    }
    out += buf;
  } else {
    out += ", CPU clock not readable";
  }
  std::snprintf(buf, sizeof buf, ", over %.0f s", end.wall - start.wall);
  out += buf;
  if (!quiet()) out += "; not a quiet-machine figure";
  return out;
}

// RUSAGE_CHILDREN covers only children that have ended and been waited for. A helper still running
// is missing from the sum; its time can be handed to finish() as extra_own_cpu.
double process_tree_cpu_seconds() {
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  return process_cpu_seconds() + cpu_seconds(children);
}

ConditionsMeter::ConditionsMeter()
    : start_(MachineSample::now()), own_(process_tree_cpu_seconds()) {}

// The starting readings stay unchanged, so a further call again covers the whole time since
// construction.
Conditions ConditionsMeter::finish(double extra_own_cpu) const {
  const double own = process_tree_cpu_seconds() - own_ + extra_own_cpu;
  return Conditions{start_, MachineSample::now(), own};
}

}  // namespace tessarine::bench
