/*
 * Plays the native audio module inside the test process: the extern "C" functions work on one
 * shared State that tests set up and read from C++. A start stores the callback and may launch a
 * feeder thread, whose blocks go through deliver(), as those of push() do. A stop flags and joins
 * the feeder, then waits for any callback under way before it clears the path. The mutex mu guards
 * the state and deliver_mu spans a callback; where both are held, deliver_mu is taken first.
 */
#include "testing/fake_qztap/fake_qztap.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "qztap/qztap.h"

namespace tessarine::fake_qztap {
namespace {

struct PathState {
  StartScript script;
  bool running = false;
  qz_audio_callback callback = nullptr;
  void* ctx = nullptr;
  std::thread feeder;
  bool stop_feeder = false;
  // When the stop was called: the feeder's last block reaches up to it.
  std::chrono::steady_clock::time_point stop_at;
  // Counts releases. A hung start waits for this to differ from the value it saw, so an earlier
  // release does not let it through.
  std::uint64_t hang_generation = 0;
  Counters counters;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  // Held for the whole of every callback, so that a stop that takes it after
  // clearing `running` knows that no callback runs any more.
  std::mutex deliver_mu;
  PathState tap;
  PathState avmic;
  std::int32_t auth_status = 3;
  std::int32_t request_result = 3;
  int requests = 0;
  std::int32_t last_request_seconds = 0;
  std::string processes;
  std::optional<std::string> tap_lost;
  std::int32_t notify_code = 0;
  std::string notify_text;
  std::vector<std::pair<std::string, std::string>> notifications;
  qz_click_handler click_handler = nullptr;
};

State& state() {
  static State* s = new State();  // never destroyed: feeders may outlive main
  return *s;
}

PathState& path_state(Path p) {
  return p == Path::kTap ? state().tap : state().avmic;
}

// Copies at most len - 1 bytes and zeroes the rest, so the text is terminated: with len 8,
// "already running" becomes "already" and one zero byte. A null buffer or a length below 1 is left
// alone.
void write_err(char* err, std::int32_t len, const std::string& text) {
  if (err == nullptr || len <= 0) return;
  std::size_t n = std::min<std::size_t>(text.size(), std::size_t(len) - 1);
  std::memcpy(err, text.data(), n);
  std::memset(err + n, 0, std::size_t(len) - n);
}

// `last`: the feeder's final block, delivered while the stop waits for it.
void deliver(PathState& ps, const float* samples, std::uint32_t frames,
             std::uint32_t channels, double rate, bool last = false) {
  // Callbacks of both paths run one at a time under this lock. A callback must not push to or stop
  // a running path, since both need the lock again.
  std::lock_guard d(state().deliver_mu);
  qz_audio_callback cb;
  void* ctx;
  {
    std::lock_guard lock(state().mu);
    // Once a stop has begun, a push is dropped here, while the feeder's final block passes because
    // running is still true.
    if (!ps.running || (ps.stop_feeder && !last)) return;
    // Copied so that the callback runs without mu and may itself call counters() or the setters.
    cb = ps.callback;
    ctx = ps.ctx;
    ++ps.counters.blocks;
    ps.counters.frames += frames;
  }
  cb(ctx, samples, frames, channels, rate);
}

void feed_loop(PathState* ps, Feed feed,
               std::chrono::steady_clock::time_point started) {
  std::vector<float> block;
  // Scheduled from the start: a feeder thread that begins late still
  // delivers the periods since then, as one block.
  auto next = started + feed.first_delay;
  for (;;) {
    bool last = false;
    std::chrono::steady_clock::time_point now;
    {
      std::unique_lock lock(state().mu);
      // The result is the predicate's value: false means a block is due, true means a stop, even
      // if the due time has passed too.
      if (state().cv.wait_until(lock, next, [&] { return ps->stop_feeder; })) {
        // Stopped: the periods that fell due before the stop call and were
        // not delivered yet (this thread was held up) still come.
        if (feed.period.count() <= 0 || ps->stop_at < next) return;
        // With a 10 ms period and a stop 25 ms after next, the final block holds 1 + 2 = 3
        // periods.
        now = ps->stop_at;
        last = true;
      } else {
        now = std::chrono::steady_clock::now();
      }
    }
    // Periods missed while this thread was held up come as one block.
    std::uint64_t periods = 1;
    // With the default feed, waking 35 ms late gives 1 + 3 = 4 periods: 1920 frames, 3840 samples,
    // and next moves on by 40 ms. A zero period skips the division and sends one period per pass.
    if (feed.period.count() > 0 && now >= next + feed.period) {
      periods += std::uint64_t((now - next) / feed.period);
    }
    std::uint64_t frames = periods * feed.frames;
    block.assign(std::size_t(frames) * feed.channels, feed.value);
    deliver(*ps, block.data(), std::uint32_t(frames), feed.channels, feed.rate,
            last);
    if (last) return;
    // Counted from the schedule, not from the current time, so that small delays do not add up.
    next += feed.period * periods;
  }
}

std::int32_t start(Path p, const char* uid, qz_audio_callback callback,
                   void* ctx, char* err, std::int32_t err_len) {
  PathState& ps = path_state(p);
  std::unique_lock lock(state().mu);
  ++ps.counters.starts;
  if (p == Path::kAvmic)
    ps.counters.last_uid = uid ? std::optional<std::string>(uid) : std::nullopt;
  // A copy taken before the wait: a script() call during the hang changes later starts, not this
  // one.
  StartScript script = ps.script;
  if (script.hang) {
    ++ps.counters.blocked;
    std::uint64_t gen = ps.hang_generation;
    state().cv.wait(lock, [&] { return ps.hang_generation != gen; });
    --ps.counters.blocked;
    state().cv.notify_all();  // reset() waits for blocked starts to end
  }
  // Checked after the hang, because the wait gives up mu and another start may have succeeded
  // meanwhile.
  if (ps.running) {
    write_err(err, err_len, "already running");
    return -1;
  }
  if (script.fail) {
    write_err(err, err_len, *script.fail);
    return -1;
  }
  ps.running = true;
  ps.callback = callback;
  ps.ctx = ctx;
  ps.stop_feeder = false;
  if (script.feed) {
    // The feeder needs mu for its first wait, so no block is delivered before this start lets go
    // of the lock.
    ps.feeder = std::thread(feed_loop, &ps, *script.feed,
                            std::chrono::steady_clock::now());
  }
  return 0;
}

void stop(Path p) {
  PathState& ps = path_state(p);
  std::thread feeder;
  {
    std::lock_guard lock(state().mu);
    ++ps.counters.stops;
    if (!ps.running) return;
    ps.stop_feeder = true;
    ps.stop_at = std::chrono::steady_clock::now();
    // Moved out so that the join happens without mu, which the feeder needs to see the flag and
    // deliver its last block.
    feeder = std::move(ps.feeder);
  }
  state().cv.notify_all();
  if (feeder.joinable()) feeder.join();
  // Waits for a push() callback still under way; after this block a late deliver() finds running
  // false and returns without calling.
  std::lock_guard d(state().deliver_mu);
  std::lock_guard lock(state().mu);
  ps.running = false;
  ps.callback = nullptr;
  ps.ctx = nullptr;
}

}  // namespace

void reset() {
  for (Path p : {Path::kTap, Path::kAvmic}) release_start(p);
  // Let released starts finish before the paths are stopped.
  {
    std::unique_lock lock(state().mu);
    bool done = state().cv.wait_for(lock, std::chrono::seconds(10), [] {
      return state().tap.counters.blocked == 0 &&
             state().avmic.counters.blocked == 0;
    });
    if (!done) {
      std::fprintf(stderr, "fake_qztap: a released start did not finish\n");
      std::abort();
    }
  }
  stop(Path::kTap);
  stop(Path::kAvmic);
  // The counters are cleared after the stops because stop() raises one. hang_generation keeps its
  // value, as just a change in it matters.
  std::lock_guard lock(state().mu);
  State& s = state();
  for (PathState* ps : {&s.tap, &s.avmic}) {
    ps->script = StartScript{};
    ps->counters = Counters{};
  }
  s.auth_status = 3;
  s.request_result = 3;
  s.requests = 0;
  s.last_request_seconds = 0;
  s.processes.clear();
  s.tap_lost.reset();
  s.notify_code = 0;
  s.notify_text.clear();
  s.notifications.clear();
  s.click_handler = nullptr;
}

void script(Path path, StartScript s) {
  std::lock_guard lock(state().mu);
  path_state(path).script = std::move(s);
}

void release_start(Path path) {
  {
    std::lock_guard lock(state().mu);
    ++path_state(path).hang_generation;
  }
  state().cv.notify_all();
}

void set_auth_status(std::int32_t status) {
  std::lock_guard lock(state().mu);
  state().auth_status = status;
}

void set_request_result(std::int32_t result) {
  std::lock_guard lock(state().mu);
  state().request_result = result;
}

bool push(Path path, const float* samples, std::uint32_t frames,
          std::uint32_t channels, double rate) {
  PathState& ps = path_state(path);
  {
    std::lock_guard lock(state().mu);
    if (!ps.running) return false;
  }
  deliver(ps, samples, frames, channels, rate);
  return true;
}

// The running flag and the request values are stored outside the path's own counters and filled in
// here; both paths report the same request values.
Counters counters(Path path) {
  std::lock_guard lock(state().mu);
  Counters c = path_state(path).counters;
  c.running = path_state(path).running;
  c.requests = state().requests;
  c.last_request_seconds = state().last_request_seconds;
  return c;
}

void set_tap_lost(std::optional<std::string> why) {
  std::lock_guard lock(state().mu);
  state().tap_lost = std::move(why);
}

void set_processes(std::string text) {
  std::lock_guard lock(state().mu);
  state().processes = std::move(text);
}

void set_notify_result(std::int32_t code, std::string text) {
  std::lock_guard lock(state().mu);
  state().notify_code = code;
  state().notify_text = std::move(text);
}

std::vector<std::pair<std::string, std::string>> notifications() {
  std::lock_guard lock(state().mu);
  return state().notifications;
}

bool click() {
  qz_click_handler h;
  {
    std::lock_guard lock(state().mu);
    // Copied out so that the handler runs without mu and can call back into the fake.
    h = state().click_handler;
  }
  if (h == nullptr) return false;
  h();
  return true;
}

}  // namespace tessarine::fake_qztap

using tessarine::fake_qztap::Path;

extern "C" {

int32_t qz_tap_start(qz_audio_callback callback, void* ctx, char* err,
                     int32_t err_len) {
  return tessarine::fake_qztap::start(Path::kTap, nullptr, callback, ctx, err,
                                      err_len);
}

void qz_tap_stop(void) { tessarine::fake_qztap::stop(Path::kTap); }

int32_t qz_tap_lost(char* err, int32_t err_len) {
  auto& s = tessarine::fake_qztap::state();
  // Read before locking: counters() takes mu itself, and one thread cannot lock a std::mutex
  // twice.
  bool running = tessarine::fake_qztap::counters(Path::kTap).running;
  std::lock_guard lock(s.mu);
  if (!running || !s.tap_lost) return 0;
  tessarine::fake_qztap::write_err(err, err_len, *s.tap_lost);
  return 1;
}

int32_t qz_mic_auth_status(void) {
  std::lock_guard lock(tessarine::fake_qztap::state().mu);
  return tessarine::fake_qztap::state().auth_status;
}

int32_t qz_mic_request_access(int32_t seconds) {
  auto& s = tessarine::fake_qztap::state();
  std::lock_guard lock(s.mu);
  ++s.requests;
  s.last_request_seconds = seconds;
  return s.request_result;
}

int32_t qz_avmic_start(const char* uid, qz_audio_callback callback, void* ctx,
                       char* err, int32_t err_len) {
  return tessarine::fake_qztap::start(Path::kAvmic, uid, callback, ctx, err,
                                      err_len);
}

void qz_avmic_stop(void) { tessarine::fake_qztap::stop(Path::kAvmic); }

int32_t qz_input_processes(char* out, int32_t out_len) {
  auto& s = tessarine::fake_qztap::state();
  if (out == nullptr || out_len < 1) return 0;
  std::lock_guard lock(s.mu);
  // One byte is kept for the terminator, which the result does not count: out_len 4 with "abcdef"
  // gives "abc" and 3.
  std::size_t n =
      std::min<std::size_t>(s.processes.size(), std::size_t(out_len) - 1);
  std::memcpy(out, s.processes.data(), n);
  out[n] = 0;
  return int32_t(n);
}

int32_t qz_notify(const char* title, const char* body, char* err,
                  int32_t err_len) {
  auto& s = tessarine::fake_qztap::state();
  std::lock_guard lock(s.mu);
  // Recorded before the result code is looked at, so a scripted failure still shows up in
  // notifications(). Null strings become empty.
  s.notifications.emplace_back(title ? title : "", body ? body : "");
  if (s.notify_code != 0 && !s.notify_text.empty())
    tessarine::fake_qztap::write_err(err, err_len, s.notify_text);
  return s.notify_code;
}

void qz_notify_set_click_handler(qz_click_handler handler) {
  auto& s = tessarine::fake_qztap::state();
  std::lock_guard lock(s.mu);
  s.click_handler = handler;
}

}  // extern "C"
