/*
 * Passes start and stop commands from the jobs to the recorder thread and keeps the shared record
 * of what is under way. A command carries the sending half of a reply slot made for that call; the
 * caller waits on the other half with a time limit. Nothing can be sent until open has stored the
 * channel's sender, and close drops it again to end the loop. The remaining state sits in
 * separately locked values, and a check and the change that depends on it are made under one lock.
 */
#include "app/state/recording.h"

#include <utility>

#include "app/logging/owned_thread.h"

namespace tessarine::state {
namespace {

// The recorder thread's answer within `timeout`; `timed_out` is the failure
// when none comes in time.
template <class T>
std::expected<T, std::string> await_reply(ReplyReceiver<T>& rx,
                                          std::chrono::milliseconds timeout,
                                          std::string_view timed_out) {
  auto reply = rx.wait(timeout);
  // Only a failed wait is turned into an error here; a failure sent by the recorder thread is a
  // value of T and passes through.
  if (!reply) {
    return std::unexpected(std::string(
        reply.error() == ReplyError::kTimeout ? timed_out : kReplyClosed));
  }
  return std::move(*reply);
}

}  // namespace

Recording::~Recording() { close(); }

std::expected<void, std::string> Recording::open(CaptureFactory start_capture) {
  auto [tx, rx] = util::make_channel<Cmd>();
  // Through the shared_ptr the lambda can move the receiver out although its captures are const.
  auto rx_holder = std::make_shared<util::Receiver<Cmd>>(std::move(rx));
  auto spawned = logging::spawn_owned(
      thread_, "recorder",
      [rx_holder, factory = std::move(start_capture)](std::stop_token) {
        // Ends when `close` drops the channel's sender.
        run_recorder(std::move(*rx_holder), factory);
      });
  if (!spawned) return spawned;
  tx_.set(std::move(tx));
  return {};
}

bool Recording::send(Cmd cmd) {
  return tx_.with([&](std::optional<util::Sender<Cmd>>& tx) {
    return tx && tx->send(std::move(cmd));
  });
}

std::expected<recorder::Notes, std::string> Recording::start_capture(
    const std::string& id, const std::filesystem::path& dir,
    const std::string& mic_device, std::chrono::milliseconds timeout,
    TrackFailed track_failed) {
  auto [tx, rx] = make_reply_slot<StartReply>();
  if (!send(StartCmd{id, dir, mic_device, std::move(tx),
                     std::move(track_failed)})) {
    return std::unexpected(std::string(kSendClosed));
  }
  // On a timeout rx dies with this call, so the recorder thread's later delivery fails and it
  // discards the capture.
  auto reply = await_reply(rx, timeout, kStartTimedOut);
  if (!reply) return std::unexpected(reply.error());
  return std::move(*reply);
}

std::expected<StopReply, std::string> Recording::stop_capture(
    std::chrono::milliseconds timeout, LateStop late) {
  auto [tx, rx] = make_reply_slot<StopReply>();
  if (!send(StopCmd{std::move(tx), false, std::move(late)})) {
    return std::unexpected(std::string(kSendClosed));
  }
  return await_reply(rx, timeout, kStopTimedOut);
}

// The answer is awaited but not read: it is sent after the capture has stopped and the removal of
// its directory was tried.
void Recording::discard_capture(std::chrono::milliseconds timeout) {
  auto [tx, rx] = make_reply_slot<StopReply>();
  if (!send(StopCmd{std::move(tx), true})) return;
  (void)rx.wait(timeout);
}

void Recording::close(std::chrono::milliseconds limit) {
  // The sender goes first: the loop does not look at the stop token and returns only on a closed
  // channel, so a join before this would wait in vain.
  tx_.set(std::nullopt);
  thread_.stop_and_join(limit);
}

bool Recording::recording() const {
  return current_.with([](const auto& c) { return c.has_value(); });
}

bool Recording::is_current(std::string_view id) const {
  return current_.with([&](const auto& c) { return c && c->id == id; });
}

std::optional<Current> Recording::current() const { return current_.get(); }

void Recording::set_current(Current current) {
  current_.set(std::move(current));
}

std::optional<Current> Recording::take_current() {
  return current_.with([](auto& c) { return std::exchange(c, std::nullopt); });
}

std::expected<void, std::string> Recording::retitle(
    const std::string& title,
    const std::function<std::expected<void, std::string>(const std::string&)>&
        store,
    const std::function<void()>& changed) {
  return current_.with(
      [&](std::optional<Current>& c) -> std::expected<void, std::string> {
        if (!c) return {};
        // The store comes first so that its failure leaves the old title; the lock held meanwhile
        // makes take_current wait.
        if (auto stored = store(c->id); !stored) return stored;
        c->title = title;
        changed();
        return {};
      });
}

std::optional<Busy> Recording::busy() const { return busy_.get(); }

bool Recording::take_busy(Busy job) {
  return busy_.with([&](std::optional<Busy>& b) {
    // Test and set share the lock: of two jobs arriving together, the second gets false until
    // clear_busy.
    if (b) return false;
    b = job;
    return true;
  });
}

void Recording::clear_busy() { busy_.set(std::nullopt); }

std::set<std::string> Recording::transcribing() const {
  return transcribing_.get();
}

bool Recording::is_transcribing(const std::string& id) const {
  return transcribing_.with([&](const auto& set) { return set.contains(id); });
}

bool Recording::add_transcribing(const std::string& id) {
  return transcribing_.with([&](auto& set) { return set.insert(id).second; });
}

void Recording::remove_transcribing(const std::string& id) {
  transcribing_.with([&](auto& set) { set.erase(id); });
}

std::map<std::string, std::string> Recording::left() const {
  return left_.get();
}

void Recording::set_left(const std::string& id, std::string text) {
  // A later failure for the same id replaces the text, where insert would keep the old one.
  left_.with([&](auto& map) { map.insert_or_assign(id, std::move(text)); });
}

void Recording::clear_left(const std::string& id) {
  left_.with([&](auto& map) { map.erase(id); });
}

}  // namespace tessarine::state
