// A recorder for tests of the platform module's audio callbacks: it keeps
// every delivered sample with the last block's layout and the length of every
// block, and measures the peak of what arrived since the last reset.
//
// Thread-safety: all members may be used from any thread; `on_audio` is the
// qz_audio_callback with the CaptureSink as its context.
#ifndef TESSARINE_TESTING_CAPTURE_SINK_CAPTURE_SINK_H_
#define TESSARINE_TESTING_CAPTURE_SINK_CAPTURE_SINK_H_

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qztap/qztap.h"

namespace tessarine::testing {

class CaptureSink {
 public:
  static void on_audio(void* ctx, const float* samples, uint32_t frames,
                       uint32_t channels, double rate) {
    auto* self = static_cast<CaptureSink*>(ctx);
    std::lock_guard lock(self->mu_);
    self->samples_.insert(
        self->samples_.end(), samples,
        samples + static_cast<std::size_t>(frames) * channels);
    self->blocks_.push_back(frames);
    self->frames_ = frames;
    self->channels_ = channels;
    self->rate_ = rate;
    ++self->calls_;
  }

  // Forgets the samples and block lengths so far.
  void reset() {
    std::lock_guard lock(mu_);
    samples_.clear();
    blocks_.clear();
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  uint32_t frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The frames of each block since the last reset, in order.
  std::vector<uint32_t> blocks() const {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  uint32_t channels() const {
    std::lock_guard lock(mu_);
    return channels_;
  }
  double rate() const {
    std::lock_guard lock(mu_);
    return rate_;
  }
  std::size_t sample_count() const {
    std::lock_guard lock(mu_);
    return samples_.size();
  }
  // The largest absolute sample since the last reset.
  float peak() const {
    std::lock_guard lock(mu_);
    float p = 0;
    for (float s : samples_) p = std::max(p, std::fabs(s));
    return p;
  }
  // Waits at most `timeout` for at least `n` callbacks in total.
  bool wait_calls(int n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (calls() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<float> samples_;
  std::vector<uint32_t> blocks_;
  uint32_t frames_ = 0;
  uint32_t channels_ = 0;
  double rate_ = 0;
  int calls_ = 0;
};

// Stops both capture paths when it goes out of scope. Declared after the
// sinks it guards, it runs first, so no callback outlives its context.
struct StopPathsAtExit {
  StopPathsAtExit() = default;
  StopPathsAtExit(const StopPathsAtExit&) = delete;
  StopPathsAtExit& operator=(const StopPathsAtExit&) = delete;
  ~StopPathsAtExit() {
    qz_tap_stop();
    qz_avmic_stop();
  }
};

// Starts the tap into `tap` and the second microphone path on `uid` (null:
// the default input) into `mic`, and waits for the first block of each.
// Empty on success, else what failed.
inline std::string start_tap_and_mic(CaptureSink& tap, CaptureSink& mic,
                                     const char* uid,
                                     std::chrono::milliseconds wait) {
  char err[256] = {};
  if (qz_tap_start(CaptureSink::on_audio, &tap, err, 256) != 0) {
    return std::string("tap: ") + err;
  }
  if (qz_avmic_start(uid, CaptureSink::on_audio, &mic, err, 256) != 0) {
    return std::string("microphone: ") + err;
  }
  if (!tap.wait_calls(1, wait)) return "no tap block";
  if (!mic.wait_calls(1, wait)) return "no microphone block";
  return {};
}

}  // namespace tessarine::testing

#endif  // TESSARINE_TESTING_CAPTURE_SINK_CAPTURE_SINK_H_
