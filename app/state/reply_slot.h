// A one-shot reply slot between a requester that waits with a time-out and a
// server thread that answers once.
//
// The two ends share one mutex, so the requester's "I give up" and the
// server's "here is the answer" are decided in one order: either the reply
// is delivered (and the requester gets it, even when its time-out passes at
// that very moment) or the requester has given up first and `deliver`
// refuses the value and says so. The server can therefore always tell
// whether anybody will see its reply.
//
// Thread-safety: one ReplySender and one ReplyReceiver, each used by one
// thread at a time; they may live on different threads.
#ifndef TESSARINE_APP_STATE_REPLY_SLOT_H_
#define TESSARINE_APP_STATE_REPLY_SLOT_H_

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessarine::state {

enum class ReplyError {
  kTimeout,  // no reply in time; the receiver has now given up
  kClosed,   // the sender went away without replying
};

namespace detail {
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::Slot<T>> slot)
      : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      close();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Hands `value` to the receiver. False when the receiver has given up (or
  // this sender was used or moved from); the value is then dropped.
  bool deliver(T value) {
    if (!slot_) return false;
    bool taken = false;
    {
      std::lock_guard lock(slot_->mu);
      if (!slot_->receiver_gone) {
        slot_->value.emplace(std::move(value));
        taken = true;
      }
      slot_->sender_gone = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
    return taken;
  }

 private:
  void close() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mu);
      slot_->sender_gone = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::Slot<T>> slot)
      : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  // Gives up: a later `deliver` is refused.
  ~ReplyReceiver() { give_up(); }

  // Waits at most `timeout` for the reply. On kTimeout the receiver has
  // given up atomically with the test, so a reply that was not taken here
  // is refused to the sender.
  template <class Rep, class Period>
  std::expected<T, ReplyError> wait(
      std::chrono::duration<Rep, Period> timeout) {
    if (!slot_) return std::unexpected(ReplyError::kClosed);
    std::unique_lock lock(slot_->mu);
    slot_->cv.wait_for(lock, timeout,
                       [&] { return slot_->value || slot_->sender_gone; });
    if (slot_->value) {
      T v = std::move(*slot_->value);
      slot_->value.reset();
      slot_->receiver_gone = true;
      return v;
    }
    slot_->receiver_gone = true;
    return std::unexpected(slot_->sender_gone ? ReplyError::kClosed
                                              : ReplyError::kTimeout);
  }

 private:
  void give_up() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mu);
    slot_->receiver_gone = true;
  }
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_slot() {
  auto slot = std::make_shared<detail::Slot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_REPLY_SLOT_H_
