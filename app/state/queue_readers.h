// Kept read connections to the session queue. The window asks for the status
// (which reads the session list) and for the list itself every few seconds;
// opening the SQLite file for each call costs more than the read and throws
// away the connection's page cache, so these reads reuse one open connection
// per calling thread instead.
//
// A kept connection is used only while the file at the path is still the
// file it was opened on: a queue file that was deleted or replaced is opened
// again (and created again, as every open does), never read through a stale
// connection, and the stale one is closed without a checkpoint (see
// queue.h: a `Queue` notices the change itself as well). A read that fails on a
// kept connection is run once more on a new connection, so a kept connection
// never gives an error that a fresh open would not. Every connection is a plain
// `queue::Queue` (WAL, 5 s busy time-out); between calls it holds no lock on
// the file.
//
// Thread-safety: `run` may be called from any thread at once; each thread
// has its own connection, which is used by that thread alone while the call
// runs. Connections are closed when the object is destroyed.
#ifndef TESSARINE_APP_STATE_QUEUE_READERS_H_
#define TESSARINE_APP_STATE_QUEUE_READERS_H_

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/queue/queue.h"

namespace tessarine::state {

class QueueReaders {
 public:
  // At most this many connections are kept, for the first threads that read;
  // any other thread opens and closes its own for each call.
  static constexpr std::size_t kMaxKept = 4;

  using Opener = std::function<std::expected<queue::Queue, std::string>(
      const std::filesystem::path&)>;

  // `open` makes every new connection (tests count them).
  explicit QueueReaders(Opener open = queue::Queue::open)
      : open_(std::move(open)) {}
  QueueReaders(const QueueReaders&) = delete;
  QueueReaders& operator=(const QueueReaders&) = delete;

  // Runs `read` on the calling thread's connection to the queue at `path`,
  // opening one when none is kept for that file. `read` must only read; it
  // returns false when its queue operation failed, and may then run a second
  // time on a new connection. Error: the text of `queue::Queue::open` when
  // no connection could be opened (`read` did not run, or its first run
  // failed and the new open failed).
  std::expected<void, std::string> run(
      const std::filesystem::path& path,
      const std::function<bool(queue::Queue&)>& read);

 private:
  struct Kept {
    queue::Queue queue;
    std::filesystem::path path;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  Opener open_;
  std::mutex mu_;
  std::map<std::thread::id, Kept> kept_;  // connections not in use
};

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_QUEUE_READERS_H_
