// The uploader: delivers the closed sessions of the queue to the ERP system
// (open the meeting, put every unsent part, finish it), probes whether the
// system answers and publishes that in `link_state`, and backs off
// exponentially after failures.
//
// Thread-safety: `run_loop` is the body of the one uploader thread and owns
// its `Queue` and tool-call client; the free helpers are
// thread-safe. `link_state` is written only by the uploader.
#ifndef TESSARINE_CORE_SENDER_SENDER_H_
#define TESSARINE_CORE_SENDER_SENDER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/api.h"
#include "core/oauth/auth.h"
#include "core/queue/queue.h"
#include "core/util/clock.h"

namespace tessarine::sender {

// Values of `link_state`.
inline constexpr std::uint8_t kNotProbed = 0;
inline constexpr std::uint8_t kOnline = 1;
inline constexpr std::uint8_t kOffline = 2;

// An online link is probed again once this many seconds have passed.
inline constexpr std::int64_t kProbeEverySecs = 20;
// The longest back-off.
inline constexpr std::int64_t kMaxDelaySecs = 900;

// Returns the ERP address (possibly empty), or none.
using UrlSource = std::function<std::optional<std::string>()>;

// True when a HEAD request to `address` exactly as given (5 s limit) gets
// any HTTP answer. Logs nothing.
bool probe(const std::string& address);

// The payload to send: unchanged (byte for byte) when `names` is empty or the
// payload is not JSON; otherwise every segment whose "speaker" string is a key
// of `names` gets the name, and the whole value is written back compactly
// with sorted keys.
std::string apply_speaker_names(std::string_view payload,
                                const queue::SpeakerMap& names);

// `base_delay` shifted left by min(max(attempts, 0), 20) bits, at most 900
// (also when the shift overflows).
std::int64_t backoff_delay(std::int64_t attempts, std::int64_t base_delay);

// Puts the calling thread at background priority (nice 19); the result is
// ignored.
void lower_priority();

// One pass over the due sessions at `now` (Unix seconds): the number of
// successful steps, or the database's error, which ends the pass at once.
// Each session is read again before its meeting is opened and before it is
// finished; one that is no longer in the queue (or no longer to be sent)
// is left alone. Tool-call failures are recorded on their session with the
// back-off; a "login required" failure ends the pass after it is recorded.
// `address_current`, when given, is asked before every tool call: false (the
// ERP address was changed meanwhile) ends the pass at once, so no token of a
// later sign-in goes to the address the pass began with.
std::expected<std::int64_t, std::string> run_once(
    queue::Queue& queue, api::ApiClient& client, std::int64_t now,
    std::int64_t base_delay,
    const std::function<bool()>& address_current = nullptr);

// The seams of `run_loop` that tests replace.
struct LoopEnv {
  std::function<std::int64_t()> now = clock::unix_secs;
  std::function<bool(const std::string&)> probe = sender::probe;
  // Pauses `interval`; may return early once `stop` is set.
  std::function<void(std::chrono::milliseconds, const std::atomic<bool>&)>
      sleep;
};

// The uploader thread's body: lowers its priority, opens its own queue
// (failing that: Error "queue open failed: {}" and return), then cycles until
// `stop` is set: read the address (none or empty: only pause), probe when the
// link is not online or 20 s have passed (coming online wakes the waiting
// sessions), keep or rebuild the tool-call client for the address, run one
// pass while online that ends once the address reads otherwise (a database
// failure: Warn "sender round failed: {}"), pause `interval`.
void run_loop(const std::filesystem::path& queue_path, UrlSource url_source,
              std::shared_ptr<oauth::Auth> auth,
              std::shared_ptr<std::atomic<bool>> stop,
              std::shared_ptr<std::atomic<std::uint8_t>> link_state,
              std::chrono::milliseconds interval, LoopEnv env = {});

}  // namespace tessarine::sender

#endif  // TESSARINE_CORE_SENDER_SENDER_H_
