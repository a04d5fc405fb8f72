// A value behind its own mutex, for the parts of the application state that
// guard their data themselves.
//
// Thread-safety: every member may be called from any thread; each access is
// one short critical section. The function given to `with` runs under the
// lock and must not take another lock of the application state, wait, or
// call out to the keyring, the recognizer or the queue unless the owner's
// contract says so.
#ifndef TESSARINE_APP_STATE_GUARDED_H_
#define TESSARINE_APP_STATE_GUARDED_H_

#include <mutex>
#include <utility>

namespace tessarine::state {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Runs `f` with the value under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_GUARDED_H_
