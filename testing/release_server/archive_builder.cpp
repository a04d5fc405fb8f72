/*
 * Turns a list of entries into a tar archive in memory through libarchive: an entry's header goes
 * out first, then the bytes of a non-empty file, and closing the archive completes the string that
 * is returned.
 */
#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <stdexcept>

#include "testing/release_server/release_server.h"

namespace tessarine::release_server {

std::string make_tar_bz2(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  // Captures nothing, so it converts to the C callback that libarchive takes; the string arrives
  // as the client data pointer. Returning n reports the whole block as consumed.
  auto writer = [](archive*, void* data, const void* buf, size_t n) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, writer, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // A fixed time keeps the clock out of the archive.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case Entry::Type::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, e.mode.value_or(0644));
        // The size belongs to the header, so it must be set before any data is written.
        archive_entry_set_size(entry,
                               static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Type::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, e.mode.value_or(0755));
        break;
      case Entry::Type::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // Links carry no data of their own, and `mode` is not consulted for them.
      case Entry::Type::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    // libarchive's codes fall with severity (OK 0, WARN -20, FAILED -25, FATAL -30), so a warning
    // passes.
    if (archive_write_header(a, entry) < ARCHIVE_WARN) {
      throw std::runtime_error(archive_error_string(a));
    }
    if (e.type == Entry::Type::kFile && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Flushes the compressor's last block through the writer; `out` is incomplete before this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace tessarine::release_server
