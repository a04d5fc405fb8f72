#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <system_error>

#include "app/models/models.h"

namespace tessarine::models {
namespace {

namespace fs = std::filesystem;

constexpr size_t kReadBlock = 8192;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive error";
}

// The entry path as a path relative to the extraction folder: leading "/"
// dropped, "." and empty components left out. None for a path that names the
// folder itself or has a ".." component.
std::optional<std::string> inside_path(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  std::string_view rest(raw);
  std::string out;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view()
                                           : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A symbolic link may stay only when it leads downwards from its own folder:
// a relative target without any ".." component. (A ".." that looks harmless
// on paper can still climb out through another link.)
bool link_stays_inside(const char* target) {
  if (target == nullptr || target[0] == '\0' || target[0] == '/') return false;
  std::string_view rest(target);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// Gives the owner full access to `path` and every folder below it (links are
// not followed), so that the tree can be moved and removed: an archive may
// hold a folder without write permission (mode 0500), which would otherwise
// stay in the way of every later unpack.
void make_owner_writable(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec)) {
    make_owner_writable(it->path());
  }
}

// Removes `path` with everything below it, restoring the owner's access
// first. A missing path is no error.
std::expected<void, std::string> remove_tree(const fs::path& path) {
  make_owner_writable(path);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot remove {}: {}", path.string(), ec.message()));
  }
  return {};
}

// Writes every acceptable entry of the open archive `in` under `extract`.
std::expected<void, std::string> extract_all(archive* in,
                                             const fs::path& extract) {
  std::unique_ptr<archive, decltype(&archive_write_free)> out(
      archive_write_disk_new(), archive_write_free);
  // Entry and hard-link paths are checked for ".." by `inside_path` before
  // they are joined to `extract`; the writer's own ".." check would look at
  // the whole joined path and refuse a models directory named through "..".
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME);
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(archive_text(in));

    auto rel = inside_path(archive_entry_pathname(entry));
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    std::optional<std::string> link_rel;
    bool keep = rel.has_value();
    if (keep && hardlink != nullptr) {
      link_rel = inside_path(hardlink);
      keep = link_rel.has_value();
    } else if (keep && type == AE_IFLNK) {
      keep = link_stays_inside(archive_entry_symlink(entry));
    } else if (keep) {
      // Device nodes, FIFOs and sockets have no place among model files.
      keep = type == AE_IFREG || type == AE_IFDIR;
    }
    if (!keep) {
      if (archive_read_data_skip(in) < ARCHIVE_WARN) {
        return std::unexpected(archive_text(in));
      }
      continue;
    }
    archive_entry_set_pathname(entry, (extract / *rel).c_str());
    if (link_rel)
      archive_entry_set_hardlink(entry, (extract / *link_rel).c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(archive_text(out.get()));
    }
    if (archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while ((r = archive_read_data_block(in, &buf, &size, &offset)) ==
                 ARCHIVE_OK ||
             r == ARCHIVE_WARN) {
        if (archive_write_data_block(out.get(), buf, size, offset) <
            ARCHIVE_WARN) {
          return std::unexpected(archive_text(out.get()));
        }
      }
      if (r != ARCHIVE_EOF) return std::unexpected(archive_text(in));
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return std::unexpected(archive_text(out.get()));
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return std::unexpected(archive_text(out.get()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> unpack(const fs::path& dir,
                                        const fs::path& archive_path) {
  const fs::path extract = dir / ".extract";
  // What an earlier unpack left; a folder without write permission in it
  // must not make every later unpack fail, and a removal that fails anyway
  // is reported instead of extracting over the old tree.
  if (auto removed = remove_tree(extract); !removed) return removed;
  std::error_code ec;
  fs::create_directories(extract, ec);
  if (ec) return std::unexpected(ec.message());

  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(),
                                                            archive_read_free);
  archive_read_support_filter_bzip2(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), kReadBlock) !=
      ARCHIVE_OK) {
    return std::unexpected(archive_text(in.get()));
  }
  if (auto done = extract_all(in.get(), extract); !done) return done;
  // Folders the archive made read-only could be neither moved into place
  // nor replaced later.
  make_owner_writable(extract);

  // Every top-level entry replaces its namesake in the models directory.
  fs::directory_iterator it(extract, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path dest = dir / it->path().filename();
    std::error_code ignored;
    if (fs::is_directory(dest, ignored)) {
      if (auto removed = remove_tree(dest); !removed) return removed;
    }
    fs::rename(it->path(), dest, ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (ec) return std::unexpected(ec.message());
  (void)remove_tree(extract);
  fs::remove(archive_path, ec);
  return {};
}

}  // namespace tessarine::models
