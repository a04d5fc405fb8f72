#include "core/queue/shared_file.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>

namespace tessarine::queue::detail {
namespace {

// A link is opened again at most this often in one call before the call
// gives up on a file that keeps changing under it.
constexpr int kRounds = 4;

constexpr const char* kKeepsChanging =
    "the queue file keeps being replaced while it is opened";

// Closes a connection without the checkpoint SQLite makes on the last close.
void close_without_checkpoint(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db);
}

}  // namespace

bool SharedFile::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         has_log == o.has_log && log_dev == o.log_dev && log_ino == o.log_ino;
}

std::shared_ptr<SharedFile> SharedFile::of(const std::filesystem::path& path,
                                           Connect connect) {
  static std::mutex mu;
  static std::map<std::filesystem::path, std::weak_ptr<SharedFile>> files;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  key = ec ? path.lexically_normal() : key.lexically_normal();
  std::lock_guard lock(mu);
  std::erase_if(files, [](const auto& kv) { return kv.second.expired(); });
  if (auto it = files.find(key); it != files.end()) {
    if (auto file = it->second.lock()) return file;
  }
  auto file = std::make_shared<SharedFile>(path, std::move(connect));
  files[key] = file;
  return file;
}

std::optional<SharedFile::Stamp> SharedFile::stamp() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  Stamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  struct stat log {};
  if (::stat((path_.native() + "-wal").c_str(), &log) == 0) {
    s.has_log = true;
    s.log_dev = log.st_dev;
    s.log_ino = log.st_ino;
  }
  return s;
}

bool SharedFile::unchanged() {
  std::lock_guard lock(mu_);
  return !recorded_ || stamp() == recorded_;
}

void SharedFile::record() {
  std::lock_guard lock(mu_);
  record_locked();
}

void SharedFile::record_locked() {
  auto now = stamp();
  // Another file at the path by now: the links still have the recorded one
  // open, so it stays recorded and the next use settles the change.
  if (recorded_ &&
      (!now || now->dev != recorded_->dev || now->ino != recorded_->ino)) {
    return;
  }
  recorded_ = now;
}

std::expected<void, std::string> SharedFile::run(
    Link& link, const std::function<void(sqlite3*)>& use) {
  for (int round = 0; round < kRounds; ++round) {
    {
      std::shared_lock in_use(use_mu_);
      if (unchanged()) {
        if (link.db == nullptr) {
          auto before = stamp();
          auto opened = connect_(path_);
          if (!opened) return std::unexpected(std::move(opened.error()));
          auto after = stamp();
          // Kept only when the path named one file all along, so that the
          // file recorded is the one the connection has open.
          if (!after || (before && (before->dev != after->dev ||
                                    before->ino != after->ino))) {
            close_without_checkpoint(*opened);
            continue;
          }
          std::lock_guard lock(mu_);
          link.db = *opened;
          links_.insert(&link);
          record_locked();
        }
        use(link.db);
        record();
        return {};
      }
    }
    settle();
  }
  return std::unexpected(kKeepsChanging);
}

void SharedFile::close(Link& link) {
  for (int round = 0; round < kRounds; ++round) {
    {
      std::shared_lock in_use(use_mu_);
      if (link.db == nullptr || unchanged()) {
        if (link.db != nullptr) sqlite3_close_v2(link.db);
        link.db = nullptr;
        std::lock_guard lock(mu_);
        links_.erase(&link);
        record_locked();
        return;
      }
    }
    settle();
  }
  std::unique_lock in_use(use_mu_);
  std::lock_guard lock(mu_);
  if (link.db != nullptr) close_without_checkpoint(link.db);
  link.db = nullptr;
  links_.erase(&link);
}

void SharedFile::settle() {
  std::unique_lock in_use(use_mu_);
  std::lock_guard lock(mu_);
  const auto now = stamp();
  if (!recorded_ || now == recorded_) return;  // settled by another thread
  const bool replaced =
      !now || now->dev != recorded_->dev || now->ino != recorded_->ino;
  if (replaced) {
    // The old file is still open through the links: its log goes into it,
    // through the descriptors of that file and of its own log, and the log
    // is emptied.
    for (Link* link : links_) {
      if (link->db == nullptr) continue;
      sqlite3_wal_checkpoint_v2(link->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                nullptr, nullptr);
      break;
    }
  }
  close_links();
  if (recorded_->has_log) {
    const std::string log = path_.native() + "-wal";
    struct stat st {};
    if (::stat(log.c_str(), &st) == 0 && st.st_dev == recorded_->log_dev &&
        st.st_ino == recorded_->log_ino) {
      // Still the log the links wrote: its pages are not the new file's.
      (void)::truncate(log.c_str(), 0);
    }
  }
  recorded_ = stamp();
}

void SharedFile::close_links() {
  for (Link* link : links_) {
    if (link->db == nullptr) continue;
    close_without_checkpoint(link->db);
    link->db = nullptr;
  }
}

}  // namespace tessarine::queue::detail
