// One queue file as the connections of this process share it. Private to the
// queue module.
//
// SQLite names a database's write-ahead log and its index by the database's
// path ("<path>-wal", "<path>-shm"), while a connection keeps the file it
// opened. When another file is renamed over the path (a backup restored, a
// sync tool) the connections still open on the old file keep writing the old
// file's pages into the log at the path, and the first connection opened on
// the new file adopts that log as its own: its reads mix the old pages in and
// its checkpoint copies them into the new file. When a file is copied over
// the path in place (same inode), the log still holds pages of the contents
// that were overwritten, and every open connection keeps reading them.
//
// `SharedFile` keeps that from happening within this process. Every use of a
// connection first checks that the file at the path is the file, unchanged,
// that the process's connections last left (device, inode, size, mtime, and
// the log's device and inode). When it is not, every connection on the path
// is closed at once, with no checkpoint on close, while none is in use:
// - another file at the path (or none): one of the old connections first
//   checkpoints the log into the old file through its own descriptors and
//   truncates it (so a file renamed away keeps all its rows and the log at
//   the path is emptied when it is still the old one);
// - the same file changed by someone else: no checkpoint (it would write old
//   pages into the new contents);
// and then the log at the path, when it is still the one the connections
// used, is truncated, so no connection ever applies it to the new contents.
// A closed connection is opened again on the next use. A file overwritten in
// place loses its old contents to the copy: the pages of them that only the
// log held are dropped with the rest.
//
// A change that happens while an operation runs is seen at the next use. The
// change of a file rewritten in place is seen by its size or modification
// time; a rewrite that keeps both within one clock tick is not seen. Only the
// connections made through `SharedFile` (all `Queue`s) are coordinated: other
// programs writing the file while this one runs are not.
//
// Thread-safety: every function may be called from any thread; `run` and
// `close` of different links run at the same time, a settling change waits
// until no link is in use. A `Link` is used by one thread at a time.
#ifndef TESSARINE_CORE_QUEUE_SHARED_FILE_H_
#define TESSARINE_CORE_QUEUE_SHARED_FILE_H_

#include <sys/types.h>

#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

struct sqlite3;

namespace tessarine::queue::detail {

// One connection of a `SharedFile`; `db` is null while it is closed.
struct Link {
  sqlite3* db = nullptr;
};

// Opens one connection on `path` (read-write, schema prepared) or returns the
// error text, with the connection closed.
using Connect = std::function<std::expected<sqlite3*, std::string>(
    const std::filesystem::path&)>;

class SharedFile {
 public:
  // The one `SharedFile` of this process for `path` (made absolute and
  // normal; other spellings of the same file are not recognised).
  static std::shared_ptr<SharedFile> of(const std::filesystem::path& path,
                                        Connect connect);

  explicit SharedFile(std::filesystem::path path, Connect connect)
      : path_(std::move(path)), connect_(std::move(connect)) {}
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // Runs `use` on `link`'s connection, opening it first when closed, once
  // the file is the one last left by this process's connections (settling a
  // change first). Error: the text of `Connect` (then `use` did not run).
  std::expected<void, std::string> run(
      Link& link, const std::function<void(sqlite3*)>& use);

  // Closes `link`'s connection: normally (SQLite checkpoints on the last
  // close) when the file is unchanged, else without a checkpoint.
  void close(Link& link);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool has_log = false;
    dev_t log_dev = 0;
    ino_t log_ino = 0;
    bool operator==(const Stamp& o) const;
  };

  std::optional<Stamp> stamp() const;
  // Whether the file is as last recorded (or nothing is recorded).
  bool unchanged();
  // Records the file as the links leave it, unless another file is at the
  // path by now.
  void record();
  void record_locked();
  // Under the exclusive lock: closes every link of a changed file.
  void settle();
  void close_links();

  const std::filesystem::path path_;
  const Connect connect_;
  std::shared_mutex use_mu_;  // shared: a link in use; exclusive: settle
  std::mutex mu_;             // guards the fields below
  std::optional<Stamp> recorded_;
  std::set<Link*> links_;
};

}  // namespace tessarine::queue::detail

#endif  // TESSARINE_CORE_QUEUE_SHARED_FILE_H_
