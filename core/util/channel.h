// An unbounded multi-producer, single-consumer channel.
//
// `make_channel<T>()` gives a Sender (copyable: every copy is one more
// producer) and a Receiver (move-only). The receiver sees the end of the
// stream once the queue is empty and the last Sender is gone. A send after the
// Receiver was destroyed drops the value and reports false; nothing else
// happens. Sends never block beyond a short internal lock, so they are safe on
// audio threads that only move an already allocated value.
//
// Thread-safety: Sender and Receiver may live on different threads; one
// Sender object is not to be used from two threads at once (copy it instead).
#ifndef TESSARINE_CORE_UTIL_CHANNEL_H_
#define TESSARINE_CORE_UTIL_CHANNEL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessarine::util {

enum class RecvError {
  kTimeout,       // nothing arrived in time; senders still exist
  kDisconnected,  // the queue is empty and every sender is gone
};

namespace detail {

// A FIFO on a growable ring: once it has grown to the largest backlog seen,
// pushing and popping allocate nothing, which keeps sends from audio threads
// free of allocations beyond the value itself.
template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  void push_back(T v) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(v));
    ++size_;
  }
  T pop_front() {
    T v = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return v;
  }
  void clear() {
    while (!empty()) pop_front();
  }

 private:
  void grow() {
    std::vector<std::optional<T>> next(slots_.empty() ? 16 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) {
      next[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_ = std::move(next);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  Ring<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s)
      : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`. Returns false (and drops the value) when the receiver is
  // gone or this sender was moved from.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(value));
    }
    state_->cv.notify_one();
    return true;
  }

  // True while the receiver exists.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s)
      : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives; nullopt once every sender is gone and the
  // queue is drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] {
      return !state_->items.empty() || state_->senders == 0;
    });
    return pop_locked();
  }

  // Waits at most `timeout` for a value.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(
      std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mu);
    bool ready = state_->cv.wait_for(lock, timeout, [&] {
      return !state_->items.empty() || state_->senders == 0;
    });
    if (!ready) return std::unexpected(RecvError::kTimeout);
    auto v = pop_locked();
    if (!v) return std::unexpected(RecvError::kDisconnected);
    return std::move(*v);
  }

  // Returns a queued value without waiting.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mu);
    auto v = pop_locked();
    if (v) return std::move(*v);
    return std::unexpected(state_->senders == 0 ? RecvError::kDisconnected
                                                : RecvError::kTimeout);
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    return state_->items.pop_front();
  }
  void close() {
    if (!state_) return;
    detail::Ring<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      std::swap(dropped, state_->items);
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tessarine::util

#endif  // TESSARINE_CORE_UTIL_CHANNEL_H_
