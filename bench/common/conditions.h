// The conditions a benchmark figure was measured in, stated beside it: the
// load average at the start and at the end, how much CPU the machine's other
// processes used meanwhile (all CPU time of /proc/stat less the benchmark's
// own), the hypervisor's steal time, the CPU clock where it can be read,
// the number of cores, and a verdict, "quiet" or "busy".
//
// A program that wakes up often costs several times more CPU on a quiet
// machine (a lower clock, colder caches) than on a busy one, so a figure is
// only comparable with one measured in the same verdict; the figures the
// benchmarks are judged by are those of a quiet machine.
//
// The services a benchmark run brings up for itself (scripts/bench starts a
// private sound server with four streams that keep its devices awake, a
// second sound server, a session bus, a keyring) are not "other
// processes": their process ids come in the TESS_BENCH_SERVICES environment
// variable (separated by spaces, read once per process), and their CPU use
// is stated apart and left out of the verdict.
//
// The verdict: busy when the other processes used at least kBusyCores cores
// on average over the measurement, or the hypervisor stole at least
// kBusySteal of the machine's time; quiet otherwise. Over less than
// kShortestSecs (or without /proc/stat) the other processes' use cannot be
// told, and a 1-minute load average at the start of kQuietLoad or more
// counts as busy.
//
// Shell and Python benchmarks use the same through the `tess_conditions`
// program (conditions_main.cpp). Single-threaded use; nothing here throws.
#ifndef TESSARINE_BENCH_COMMON_CONDITIONS_H_
#define TESSARINE_BENCH_COMMON_CONDITIONS_H_

#include <string>
#include <string_view>

namespace tessarine::bench {

inline constexpr double kBusyCores = 0.5;
inline constexpr double kBusySteal = 0.05;
inline constexpr double kShortestSecs = 1.0;
inline constexpr double kQuietLoad = 1.0;

// The machine at one moment. Fields that cannot be read are negative.
struct MachineSample {
  double wall = 0;    // CLOCK_MONOTONIC, seconds
  double load1 = -1;  // 1-minute load average
  double busy = -1;   // CPU seconds of all cores spent not idle (steal apart)
  double steal = -1;  // CPU seconds taken by the hypervisor
  // CPU seconds of the benchmark run's own services (TESS_BENCH_SERVICES);
  // -1 when none are named.
  double services = -1;
  double mhz = -1;         // mean clock of the cores, MHz
  std::string mhz_source;  // where `mhz` came from
  int cores = 0;

  // Reads /proc/loadavg, /proc/stat, the cpufreq files or /proc/cpuinfo.
  static MachineSample now();

  // A single-line text of the numbers (for the shell); `parse` reads it
  // back, or gives a sample with wall < 0 when the text is not one.
  std::string serialize() const;
  static MachineSample parse(std::string_view text);
};

// What happened between two samples.
struct Conditions {
  MachineSample start, end;
  // CPU seconds the benchmark itself spent meanwhile (its own process, its
  // children, the processes it measures); negative when unknown, in which
  // case all the machine's CPU counts as the others'.
  double own_cpu = -1;

  // Cores the other processes kept busy on average (0 when negative);
  // -1 when /proc/stat was not readable.
  double other_cores() const;
  // Cores the benchmark run's services kept busy; -1 when none are named.
  double service_cores() const;
  // Share of the machine's time the hypervisor stole; -1 when unknown.
  double steal_share() const;
  bool quiet() const;
  // "conditions: quiet machine (others 0.02 cores, steal 0.0 %), load
  // 0.31 -> 1.20, 8 cores, CPU 2096 MHz (/proc/cpuinfo), over 42 s"; a busy
  // machine adds that the figure is not a quiet-machine figure.
  std::string line() const;
};

// Measures the conditions of a stretch of a benchmark in this process: its
// own CPU time is that of the whole process and of its reaped children.
class ConditionsMeter {
 public:
  ConditionsMeter();
  // The conditions from creation up to now; `extra_own_cpu` adds CPU seconds
  // of processes the benchmark measures that are not (yet) reaped children,
  // such as a server it started.
  Conditions finish(double extra_own_cpu = 0) const;

 private:
  MachineSample start_;
  double own_ = 0;
};

// CPU seconds of this process and of its reaped children so far.
double process_tree_cpu_seconds();

}  // namespace tessarine::bench

#endif  // TESSARINE_BENCH_COMMON_CONDITIONS_H_
