// Owned threads: a group of named threads that share one stop request, and
// that whoever started them stops and joins, within a bound, before the
// program ends.
//
// Every thread of a group gets the group's `std::stop_token`, also a thread
// started after the stop was requested (it sees the request at once). A body
// that waits wakes on the request: `sleep_for` below, a
// `std::condition_variable_any` wait with the token, or a closed channel.
//
// `stop_and_join(limit)` requests the stop and waits at most `limit` for the
// group's threads. Each thread that ends in time is joined; each one still
// running afterwards is logged at Warn by name ("thread {name} did not stop
// within {ms} ms; left to end with the program") and handed to a
// process-wide list of abandoned threads: the caller goes on, and the thread
// ends with the process, or is joined by a later `abandoned_threads()` once
// it has ended. That call tells the program's end whether any still runs.
//
// The destructor is `stop_and_join(kDefaultStopLimit)`. Called from one of
// the group's own threads (the last owner dropped there), that thread is
// not waited for: it is ending anyway.
//
// Thread-safety: every member may be called from any thread. A body must not
// let an exception escape (wrap it; an escaped exception ends the program).
#ifndef TESSARINE_CORE_UTIL_WORKERS_H_
#define TESSARINE_CORE_UTIL_WORKERS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace tessarine::util {

inline constexpr std::chrono::milliseconds kDefaultStopLimit{5'000};

class WorkerGroup {
 public:
  WorkerGroup();
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts `body` on a new thread called `name` (also the system's thread
  // name, cut to 15 bytes). Threads that have ended are joined here first.
  // Error "failed to spawn thread" when the system refuses a thread.
  std::expected<void, std::string> spawn(
      std::string name, std::function<void(std::stop_token)> body);

  // Asks every thread of the group, present and future, to stop. Returns at
  // once.
  void request_stop();
  bool stop_requested() const;
  // The token every thread of the group gets, for work the group's threads
  // hand it to.
  std::stop_token token() const;

  // Waits until no thread of the group runs, at most `limit`, without
  // asking anything to stop. True when none runs.
  bool wait_idle(std::chrono::milliseconds limit);

  // Requests the stop, then waits at most `limit` (from this call) for the
  // threads; see the top of this file. Returns the names of the threads
  // that overran.
  std::vector<std::string> stop_and_join(std::chrono::milliseconds limit);

  // The number of threads started and not yet ended.
  std::size_t running() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// How many threads, over the whole process, were left running after their
// bound and still run. Those that have ended since are joined here.
std::size_t abandoned_threads();

// Sleeps `duration` unless `token` asks to stop first. False when the stop
// was requested (before or during the sleep).
bool sleep_for(std::stop_token token,
               std::chrono::steady_clock::duration duration);

}  // namespace tessarine::util

#endif  // TESSARINE_CORE_UTIL_WORKERS_H_
