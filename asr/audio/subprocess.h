// Runs a program without a shell and collects what it writes.
//
// Thread-safety: run_capture may be called from several threads at once.
#ifndef TESSARINE_ASR_AUDIO_SUBPROCESS_H_
#define TESSARINE_ASR_AUDIO_SUBPROCESS_H_

#include <expected>
#include <string>
#include <vector>

namespace tessarine::audio {

struct ProcessOutput {
  int exit_status = 0;     // the exit code, or 128 + signal when killed
  bool exited_ok = false;  // exited normally with code 0
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
};

// Starts argv[0] (found through PATH, as posix_spawnp does) with `argv`,
// standard input from /dev/null, and reads its standard output and standard
// error concurrently until both end, so a child that fills one pipe while we
// wait on the other can never block; then reaps it. No descriptor of ours
// leaks into the child. Fails (with the OS error text) only when the program
// cannot be started.
std::expected<ProcessOutput, std::string> run_capture(
    const std::vector<std::string>& argv);

}  // namespace tessarine::audio

#endif  // TESSARINE_ASR_AUDIO_SUBPROCESS_H_
