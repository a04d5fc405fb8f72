// Helpers shared by the benchmark binaries: the measured duration taken from
// the command line or the environment, CPU-time readings, and starting a
// helper program (parec) beside the benchmark.
//
// Single-threaded use from main() and the benchmark bodies; none throws.
#ifndef TESSARINE_BENCH_COMMON_BENCH_COMMON_H_
#define TESSARINE_BENCH_COMMON_BENCH_COMMON_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tessarine::bench {

// The measured duration in seconds: TESSARINE_BENCH_SECONDS, overridden by
// `--seconds=N` on the command line; `fallback` when neither gives a positive
// number. Returns the other arguments (argv[0] included) for
// benchmark::Initialize; the pointers are those of `argv`.
std::vector<char*> take_seconds(int argc, char** argv, int fallback,
                                int* seconds);

// False, after telling stderr that `name` must run through scripts/bench,
// when PULSE_SERVER is not set.
bool pulse_server_set(const char* name);

// User plus system CPU time of a rusage record, in seconds.
double cpu_seconds(const rusage& r);

// CPU time of the whole process so far, in seconds.
double process_cpu_seconds();

// CPU time of the calling thread so far, in seconds.
double thread_cpu_seconds();

// User plus system CPU time of process `pid` so far, from /proc, in seconds;
// -1 when it cannot be read.
double pid_cpu_seconds(pid_t pid);

// A quiet private PulseAudio server in a temporary folder (a null sink
// "speakers" as the default output, a null sink "micfeed" and the remap
// source "fakemic" over its monitor as the default input, nothing playing),
// so that what the server spends is caused by the benchmark alone. While it
// lives PULSE_SERVER names it; the old value comes back at destruction, when
// the server is stopped and its folder removed.
class QuietServer {
 public:
  QuietServer();
  ~QuietServer();
  QuietServer(const QuietServer&) = delete;
  QuietServer& operator=(const QuietServer&) = delete;
  // False when the server did not come up within 10 s.
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  std::string old_server_;
  bool had_server_ = false;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Starts `args` (searched on PATH) with this process's environment; its pid,
// or -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& args);

}  // namespace tessarine::bench

#endif  // TESSARINE_BENCH_COMMON_BENCH_COMMON_H_
