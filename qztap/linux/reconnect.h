// Brings a client of the sound server back after its server went away: the
// microphone stream (sound.cpp) and the system-audio tap (tap.cpp) each own
// one. Told of a loss, its watcher thread opens the client again on a new
// connection every half second until that works or the watch ends, then
// writes one Info log line "<label>: the sound server is back; recording
// <what the client records>". Until then `lost` tells why the client is
// without its server.
//
// Thread-safety: `lose` and `lost` may be called from any thread (`lose`
// typically on a connection's loop thread, from its failure hook, with the
// loop locked: it takes no lock but the watcher's own). `start` and `stop`
// are the owner's. The reopen function runs on the watcher thread only.
#ifndef TESSARINE_QZTAP_LINUX_RECONNECT_H_
#define TESSARINE_QZTAP_LINUX_RECONNECT_H_

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace tessarine::qztap {

class Reconnector {
 public:
  // Opens the client again on a new connection (closing what is left of the
  // old one first): on success the name of what it records now (for the log
  // line), else why not.
  using Reopen = std::function<std::expected<std::string, std::string>()>;

  // `label` names the client in the log line ("microphone").
  explicit Reconnector(std::string label) : label_(std::move(label)) {}
  // Stops the watcher.
  ~Reconnector() { stop(); }
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // Starts the watcher thread, which calls `reopen` after each loss; a loss
  // told before the start is acted on at once, and one told while a reopen
  // runs makes the watcher open again after it. Error: "failed to spawn
  // thread". Call it at most once.
  std::expected<void, std::string> start(Reopen reopen);

  // Ends the watcher and joins it: a reopen under way is finished first (the
  // owner makes it give up quickly, e.g. by cancelling its connect), and no
  // further one begins. Safe without a start and more than once.
  void stop();

  // The client is without its server since now (the server went away, or
  // was not reached at the start); `why` is what `lost` tells until a reopen
  // succeeds.
  void lose(std::string why);

  // Why the client is without its server at the moment; none while it has
  // it.
  std::optional<std::string> lost() const;

 private:
  void watch(std::stop_token stop);

  const std::string label_;
  Reopen reopen_;  // set before the watcher starts
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool lost_ = false;  // guarded by mu_, with why_ and losses_
  std::string why_;
  // Losses told so far: a loss told while a reopen ran (the new connection
  // failing at once) is not wiped by that reopen's success.
  std::uint64_t losses_ = 0;
  std::jthread watcher_;  // last: joined before the rest goes
};

}  // namespace tessarine::qztap

#endif  // TESSARINE_QZTAP_LINUX_RECONNECT_H_
