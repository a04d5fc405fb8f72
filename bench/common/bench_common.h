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

// Starts `args` (searched on PATH) with this process's environment; its pid,
// or -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& args);

}  // namespace tessarine::bench

#endif  // TESSARINE_BENCH_COMMON_BENCH_COMMON_H_
