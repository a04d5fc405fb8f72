// tess_conditions: the conditions line of conditions.h for benchmarks that
// are scripts, and around whole benchmark programs.
//
//   tess_conditions begin
//       prints the machine's state now as one word, to keep in a variable
//   tess_conditions end STATE [--own-cpu=SECONDS]
//       prints the conditions line from STATE up to now; SECONDS is the CPU
//       time the benchmark itself spent meanwhile (else it counts as the
//       other processes')
//   tess_conditions run PROGRAM [ARGS...]
//       runs PROGRAM, then prints "conditions of PROGRAM: ..." with the CPU
//       time of PROGRAM and of the children it waited for as its own, and
//       exits with PROGRAM's status (128 + the signal when it was killed)
//
// For example, in a shell benchmark:
//   state=$("$BUILD/bench/common/tess_conditions" begin)
//   ... measure, print the ratio ...
//   "$BUILD/bench/common/tess_conditions" end "$state" --own-cpu="$cpu"
// Exit status 2 on wrong arguments.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/common/bench_common.h"
#include "bench/common/conditions.h"

extern char** environ;

namespace {

using tessarine::bench::Conditions;
using tessarine::bench::MachineSample;

int usage() {
  std::fprintf(stderr,
               "usage: tess_conditions begin\n"
               "       tess_conditions end STATE [--own-cpu=SECONDS]\n"
               "       tess_conditions run PROGRAM [ARGS...]\n");
  return 2;
}

int run(char** argv) {
  const MachineSample start = MachineSample::now();
  pid_t pid = -1;
  if (int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
      err != 0) {
    std::fprintf(stderr, "tess_conditions: cannot start %s: %s\n", argv[0],
                 std::strerror(err));
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 1;
  }
  Conditions c{start, MachineSample::now(),
               tessarine::bench::cpu_seconds(usage)};
  std::fflush(stdout);
  std::printf("conditions of %s: %s\n",
              std::filesystem::path(argv[0]).filename().c_str(),
              c.line().c_str() + std::strlen("conditions: "));
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "begin" && argc == 2) {
    std::printf("%s\n", MachineSample::now().serialize().c_str());
    return 0;
  }
  if (cmd == "end" && (argc == 3 || argc == 4)) {
    Conditions c{MachineSample::parse(argv[2]), MachineSample::now()};
    if (c.start.wall < 0) return usage();
    if (argc == 4) {
      constexpr std::string_view kOwn = "--own-cpu=";
      if (std::string_view(argv[3]).substr(0, kOwn.size()) != kOwn)
        return usage();
      char* end = nullptr;
      c.own_cpu = std::strtod(argv[3] + kOwn.size(), &end);
      if (end == argv[3] + kOwn.size() || *end != '\0') return usage();
    }
    std::printf("%s\n", c.line().c_str());
    return 0;
  }
  if (cmd == "run" && argc >= 3) return run(argv + 2);
  return usage();
}
