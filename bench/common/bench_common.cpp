#include "bench/common/bench_common.h"

#include <spawn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tessarine::bench {

std::vector<char*> take_seconds(int argc, char** argv, int fallback,
                                int* seconds) {
  int n = fallback;
  if (const char* s = std::getenv("TESSARINE_BENCH_SECONDS")) n = std::atoi(s);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      n = std::atoi(argv[i] + 10);
    else
      rest.push_back(argv[i]);
  }
  *seconds = n > 0 ? n : fallback;
  return rest;
}

bool pulse_server_set(const char* name) {
  if (std::getenv("PULSE_SERVER") != nullptr) return true;
  std::fprintf(stderr,
               "%s: PULSE_SERVER is not set; run it through scripts/bench\n",
               name);
  return false;
}

double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  return pid;
}

}  // namespace tessarine::bench
