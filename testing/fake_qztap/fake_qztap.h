// A scriptable stand-in for the native platform module. Linking the
// `tess_fake_qztap` object library instead of the real module gives a test the
// nine qz_* entry points with behaviour it controls from C++: refused
// microphone permission, failing or hanging starts of the tap and of the
// second microphone path, and audio blocks delivered at chosen rates, channel
// counts and intervals. It has no sound server: the input devices, default
// input and output and record streams of qztap/sound.h fail with
// "Connection refused".
//
// The fake keeps the native contracts: a failed start never calls back and
// leaves nothing running, a stop returns only when no callback can run any
// more, a second start while one runs fails, and every error text follows the
// error-buffer contract.
//
// Thread-safety: every function may be called from any thread. Callbacks run
// on a feeder thread of the fake (one per running path) or, for `push_*`, on
// the calling thread.
#ifndef TESSARINE_TESTING_FAKE_QZTAP_FAKE_QZTAP_H_
#define TESSARINE_TESTING_FAKE_QZTAP_FAKE_QZTAP_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::fake_qztap {

// Which native path a setting applies to.
enum class Path { kTap, kAvmic };

// Automatic delivery while a path runs: every `period` one block of `frames`
// frames of `channels` channels at `rate`, every sample `value`. The first
// block comes after `first_delay` (a late first block, as an idle sound server
// gives). `frames` 0 delivers empty blocks. A feeder that falls behind (a
// busy machine) delivers the periods it missed as one longer block, as the
// real module hands on a backlog, so the audio keeps wall-clock time; a stop
// that finds it behind first hands on the periods due until the stop call,
// so a track ends when its path was stopped.
struct Feed {
  double rate = 48000.0;
  std::uint32_t channels = 2;
  std::uint32_t frames = 480;
  std::chrono::milliseconds period{10};
  std::chrono::milliseconds first_delay{0};
  float value = 0.25f;
};

// How the next starts of a path behave.
struct StartScript {
  // When set, the start fails with -1 and this text.
  std::optional<std::string> fail;
  // When set, the start blocks until `release_start` or `reset` (which let it
  // finish as scripted by `fail`).
  bool hang = false;
  // Delivery after a successful start; none delivers nothing on its own.
  std::optional<Feed> feed = Feed{};
};

// Restores the initial behaviour: permission authorized, starts succeed with
// the default feed, no process list, notifications shown. Stops running paths
// and releases hung starts first.
void reset();

void script(Path path, StartScript s);
// Lets every start of `path` that is blocked in a hang go on.
void release_start(Path path);

// Status returned by qz_mic_auth_status and by qz_mic_request_access.
void set_auth_status(std::int32_t status);
void set_request_result(std::int32_t result);

// Delivers one block to the running path's callback on the calling thread.
// Returns false when the path is not running. A null `samples` is passed on
// as null.
bool push(Path path, const float* samples, std::uint32_t frames,
          std::uint32_t channels, double rate);

struct Counters {
  int starts = 0;            // calls of the start function
  int stops = 0;             // calls of the stop function
  int blocked = 0;           // starts blocked in a hang right now
  bool running = false;      // a start succeeded and no stop came yet
  std::uint64_t blocks = 0;  // callbacks delivered
  std::uint64_t frames = 0;  // frames in those callbacks
  std::optional<std::string> last_uid;  // uid of the last avmic start
  int requests = 0;                     // qz_mic_request_access calls
  std::int32_t last_request_seconds = 0;
};
Counters counters(Path path);

// While set, a running tap reports this loss of its server (qz_tap_lost).
void set_tap_lost(std::optional<std::string> why);

// Text returned by qz_input_processes.
void set_processes(std::string text);
// Result code and text of qz_notify; the last title and body it got.
void set_notify_result(std::int32_t code, std::string text);
std::vector<std::pair<std::string, std::string>> notifications();
// Calls the registered click handler, if any; false when there is none.
bool click();

}  // namespace tessarine::fake_qztap

#endif  // TESSARINE_TESTING_FAKE_QZTAP_FAKE_QZTAP_H_
