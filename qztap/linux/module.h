// Pieces shared by the Linux entry points of the platform module, and the
// test hooks that shorten its time-outs.
//
// Thread-safety: every function may be called from any thread.
#ifndef TESSARINE_QZTAP_LINUX_MODULE_H_
#define TESSARINE_QZTAP_LINUX_MODULE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tessarine::qztap {

// Test hooks: true while a start of the tap, or of the second microphone
// path, is under way.
bool tap_starting();
bool avmic_starting();

// The name our sound-server clients carry (application.name).
inline constexpr const char* kClientName = "tessarine";

// Copies `text` into `buf` by the module's error-buffer contract: at most
// len - 1 bytes, the rest of the first len - 1 bytes zeroed, byte len - 1 set
// to 0. A null buffer or len <= 0 gets nothing.
void write_error(char* buf, int32_t len, std::string_view text);

// Shortest text that reads back as the same double, with ".0" for whole
// numbers (48000.0).
std::string rate_text(double rate);

// True when QZ_TAP_DEBUG exists in the environment (any value).
bool tap_debug_enabled();
// Writes one line (a newline is added) to standard error in one piece.
void debug_line(std::string_view line);

// The one running instance of a capture path and the one being started. A
// start is done outside the lock, so a stop never waits for a hung start: it
// raises the start's `cancel` flag (T has a std::atomic<bool> `cancel`) and
// takes only a running instance.
template <class T>
class PathSlot {
 public:
  // Registers `t` as starting; false when one runs or starts already.
  bool begin(T* t) {
    std::lock_guard lock(mu_);
    if (running_ || starting_) return false;
    starting_ = t;
    return true;
  }
  // Ends the start of `t`. With `why` empty and no stop in between, `t`
  // becomes the running instance (moved out) and true returns. Otherwise
  // false, with `why` set (to `stopped_text` after a stop).
  bool finish(std::unique_ptr<T>& t, std::string& why,
              std::string_view stopped_text) {
    std::lock_guard lock(mu_);
    starting_ = nullptr;
    if (why.empty() && t->cancel.load()) why = stopped_text;
    if (!why.empty()) return false;
    running_ = std::move(t);
    return true;
  }
  // True while a start is under way.
  bool starting() {
    std::lock_guard lock(mu_);
    return starting_ != nullptr;
  }
  // f(running instance) with the slot locked, so that no stop takes it
  // meanwhile; 0 when none runs.
  template <class F>
  int32_t with_running(F f) {
    std::lock_guard lock(mu_);
    return running_ ? f(*running_) : 0;
  }
  // Tells a start under way to give up and takes the running instance.
  std::unique_ptr<T> take() {
    std::lock_guard lock(mu_);
    if (starting_) starting_->cancel.store(true);
    return std::move(running_);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<T> running_;
  T* starting_ = nullptr;
};

}  // namespace tessarine::qztap

#endif  // TESSARINE_QZTAP_LINUX_MODULE_H_
