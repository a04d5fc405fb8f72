// Waiting in tests: poll a condition until it holds or a deadline passes,
// instead of sleeping for a fixed time and hoping that enough has happened.
//
// Thread-safety: `wait_until` calls `done` on the calling thread only.
#ifndef TESSARINE_TESTING_WAIT_WAIT_H_
#define TESSARINE_TESTING_WAIT_WAIT_H_

#include <chrono>
#include <thread>

namespace tessarine::testing {

// Calls `done` every `step` until it returns true (then true) or `timeout`
// has passed since the call (then false, after one last try).
template <class Done>
bool wait_until(Done&& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace tessarine::testing

#endif  // TESSARINE_TESTING_WAIT_WAIT_H_
