/*
 * Gives benchmark programs their run length, CPU-time readings and child processes, and can run a
 * private sound server for them. The rusage readings go through cpu_seconds, while pid_cpu_seconds
 * parses /proc and so can read a process that is still running. QuietServer starts its server and
 * its readiness probes with spawn, which leaves reaping to its caller. It works by changing this
 * process's environment, so it must exist before the clients meant to reach it start.
 */
#include "bench/common/bench_common.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tessarine::bench {

// The command line is read after the environment, so TESSARINE_BENCH_SECONDS=20 with --seconds=6
// gives 6, and the last of several --seconds wins. Text that atoi cannot read gives 0, which ends
// as fallback. The returned list has no closing null pointer; a caller that needs one appends it.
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
  // Whole seconds and microseconds are summed apart: 1.6 s user and 0.7 s system give 1 + 1300000
  // / 1e6 = 2.3.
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

double pid_cpu_seconds(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may hold blanks; the fields after it start past ')'.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so the first word read is field 3.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  if (!(rest >> utime >> stime)) return -1;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawnp takes non-const pointers; these point into args, which outlives the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  return pid;
}

QuietServer::QuietServer() {
  char tmpl[] = "/tmp/tessarine-bench-server.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  std::ofstream(dir_ + "/quiet.pa")
      << "load-module module-native-protocol-unix auth-anonymous=1 socket="
      << dir_ << "/native\n"
      << "load-module module-null-sink sink_name=speakers rate=48000 "
         "channels=2\n"
      << "load-module module-null-sink sink_name=micfeed rate=48000 "
         "channels=1\n"
      << "load-module module-remap-source source_name=fakemic "
         "master=micfeed.monitor channels=1\n"
      << "set-default-sink speakers\nset-default-source fakemic\n";
  if (const char* old = std::getenv("PULSE_SERVER")) {
    had_server_ = true;
    old_server_ = old;
  }
  ::setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
  ::setenv("PULSE_STATE_PATH", (dir_ + "/state").c_str(), 1);
  std::string server = "unix:" + dir_ + "/native";
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  // Staying in the foreground makes pid_ the server itself, which the destructor signals and waits
  // for.
  pid_ = spawn({"pulseaudio", "-n", "-F", dir_ + "/quiet.pa", "--daemonize=no",
                "--exit-idle-time=-1", "--log-target=file:" + dir_ + "/log"});
  for (int i = 0; i < 200 && pid_ > 0 && !ready_; ++i) {
    pid_t probe = spawn({"sh", "-c", "pactl info >/dev/null 2>&1"});
    int status = 0;
    ready_ = probe > 0 && ::waitpid(probe, &status, 0) == probe &&
             WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ready_) ::usleep(50 * 1000);
  }
}

QuietServer::~QuietServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // The wait reaps the child and lets the server end before its folder is removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (had_server_) {
    ::setenv("PULSE_SERVER", old_server_.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

}  // namespace tessarine::bench
