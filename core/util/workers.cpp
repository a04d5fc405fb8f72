#include "core/util/workers.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include "core/util/log.h"

namespace tessarine::util {
namespace {

// Threads left running after their bound, each with its end flag. Reachable
// for the whole process and never destroyed; a thread is joined here only
// once it has ended.
struct Abandoned {
  std::mutex mu;
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>>
      threads;
};

Abandoned& abandoned() {
  static auto* list = new Abandoned;
  return *list;
}

void abandon(std::jthread thread, std::shared_ptr<std::atomic<bool>> done) {
  Abandoned& a = abandoned();
  std::lock_guard lock(a.mu);
  a.threads.emplace_back(std::move(thread), std::move(done));
}

}  // namespace

struct WorkerGroup::Shared {
  struct Entry {
    std::string name;
    std::jthread thread;
    // Shared with the thread, which may outlive its entry once abandoned.
    // Set under `mu` (for the waits), read anywhere.
    std::shared_ptr<std::atomic<bool>> done =
        std::make_shared<std::atomic<bool>>(false);
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::stop_source stop;
  std::list<Entry> entries;

  // Under `mu`: takes out the entries that have ended.
  std::list<Entry> take_done() {
    std::list<Entry> out;
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (*it->done) out.splice(out.end(), entries, it);
      it = next;
    }
    return out;
  }
};

WorkerGroup::WorkerGroup() : shared_(std::make_shared<Shared>()) {}

WorkerGroup::~WorkerGroup() { (void)stop_and_join(kDefaultStopLimit); }

std::expected<void, std::string> WorkerGroup::spawn(
    std::string name, std::function<void(std::stop_token)> body) {
  std::list<Shared::Entry> ended;
  std::unique_lock lock(shared_->mu);
  ended = shared_->take_done();
  auto entry = shared_->entries.emplace(shared_->entries.end());
  entry->name = name;
  try {
    entry->thread =
        std::jthread([shared = shared_, done = entry->done,
                      token = shared_->stop.get_token(), name = std::move(name),
                      body = std::move(body)]() mutable {
          ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
          {
            auto run = std::move(body);
            run(token);
          }  // what the body holds is released before the thread counts as
             // ended
          {
            std::lock_guard inner(shared->mu);
            *done = true;
          }
          shared->cv.notify_all();
        });
  } catch (const std::system_error&) {
    shared_->entries.erase(entry);
    return std::unexpected(std::string("failed to spawn thread"));
  }
  lock.unlock();
  return {};  // `ended` is joined here, outside the lock
}

void WorkerGroup::request_stop() { shared_->stop.request_stop(); }

std::stop_token WorkerGroup::token() const { return shared_->stop.get_token(); }

bool WorkerGroup::stop_requested() const {
  return shared_->stop.stop_requested();
}

bool WorkerGroup::wait_idle(std::chrono::milliseconds limit) {
  std::list<Shared::Entry> ended;
  std::unique_lock lock(shared_->mu);
  const auto self = std::this_thread::get_id();
  const bool idle = shared_->cv.wait_for(lock, limit, [&] {
    return std::all_of(shared_->entries.begin(), shared_->entries.end(),
                       [&](const Shared::Entry& e) {
                         return *e.done || e.thread.get_id() == self;
                       });
  });
  ended = shared_->take_done();
  lock.unlock();
  return idle;
}

std::vector<std::string> WorkerGroup::stop_and_join(
    std::chrono::milliseconds limit) {
  shared_->stop.request_stop();
  (void)wait_idle(limit);
  std::list<Shared::Entry> left;
  {
    std::lock_guard lock(shared_->mu);
    left.swap(shared_->entries);
  }
  std::vector<std::string> overran;
  const auto self = std::this_thread::get_id();
  for (auto& e : left) {
    if (e.thread.get_id() == self) {
      // The caller is this very thread, on its way out.
      abandon(std::move(e.thread), e.done);
      continue;
    }
    bool done;
    {
      std::lock_guard lock(shared_->mu);
      done = *e.done;
    }
    if (done) continue;  // joined when `left` goes
    log::warn("tessarine::threads",
              "thread {} did not stop within {} ms; left to end with the "
              "program",
              e.name, limit.count());
    overran.push_back(e.name);
    abandon(std::move(e.thread), e.done);
  }
  return overran;
}

std::size_t WorkerGroup::running() const {
  std::lock_guard lock(shared_->mu);
  return static_cast<std::size_t>(
      std::count_if(shared_->entries.begin(), shared_->entries.end(),
                    [](const Shared::Entry& e) { return !*e.done; }));
}

std::size_t abandoned_threads() {
  Abandoned& a = abandoned();
  std::lock_guard lock(a.mu);
  std::erase_if(a.threads, [](auto& t) {
    if (!t.second->load()) return false;
    t.first.join();  // it has ended: only its last return is left
    return true;
  });
  return a.threads.size();
}

bool sleep_for(std::stop_token token,
               std::chrono::steady_clock::duration duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace tessarine::util
