// The live settings of a run: the record read from settings.json at start,
// every change written back to it, and what a change of the ERP address
// leaves behind (the tokens of the old address).
//
// A change of the address counts up `address_changes` and marks that old
// tokens may still be in the keyring; the keyring is cleared by the caller
// outside the lock (it may wait for an unlock prompt), which then reports a
// clear that succeeded with `old_tokens_cleared`; after a failed one the mark
// stays until a later clear succeeds. While old tokens may remain, the
// uploader gets no address (`upload_address`) and no sign-in stores tokens
// (`address_check`). A sign-in checks the address as it stores its tokens
// and again when it keeps its client id (`keep_client_id`), so neither a
// token nor a client id of one server is kept for another.
//
// Locking: one lock over the record, the count and the flag; each member is
// one critical section that waits for nothing else. The file is written
// outside it (the write waits for the disk), under a second lock that only
// the writes take: each write puts the record as it is then, so the file
// always ends at the newest change, and a reader never waits for the disk.
// No member takes another lock of the state or calls the keyring.
//
// Thread-safety: every member may be called from any thread.
#ifndef TESSARINE_APP_STATE_SETTINGS_STORE_H_
#define TESSARINE_APP_STATE_SETTINGS_STORE_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/state/settings.h"

namespace tessarine::state {

class SettingsStore {
 public:
  // Reads the settings file at `path` (`read_settings_file`: any failure
  // gives the empty settings); later changes are written there.
  explicit SettingsStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // A copy of the settings.
  Settings get() const;
  // Replaces the settings in memory; writes nothing, counts no change.
  void replace(Settings settings);

  // What `update` did.
  struct Update {
    // The file write's outcome; on failure the new values stay in memory.
    std::expected<void, std::string> written;
    // The change count when the address changed (the client id was then
    // cleared and old tokens may remain), else none.
    std::optional<std::uint64_t> address_change;
  };
  // Applies `edit` to the settings and writes the file. An address that
  // then differs byte for byte from the one before is a change of address.
  // Blocking (the file is flushed to disk); `get` meanwhile answers at once.
  Update update(const std::function<void(Settings&)>& edit);
  // The number of address changes so far.
  std::uint64_t address_changes() const;
  // The keyring has been cleared after the change `change` (a count read
  // before the clear began): unless the address changed again since, no
  // old tokens remain.
  void old_tokens_cleared(std::uint64_t change);

  // For a sign-in to `address`: the change count, when `address` is still
  // the saved one and no old tokens remain; else none.
  std::optional<std::uint64_t> address_check(const std::string& address) const;
  // What `keep_client_id` did.
  struct ClientIdKept {
    // False when the address changed since the check: nothing was stored.
    bool kept = false;
    // The file write's outcome; on failure the id stays in memory.
    std::expected<void, std::string> written;
  };
  // Stores the client id and writes the file, only while the address has
  // not changed since `address_check` gave `change`. Blocking, as `update`.
  ClientIdKept keep_client_id(std::uint64_t change,
                              const std::string& client_id);

  // The address for the uploader: none while old tokens may remain.
  std::optional<std::string> upload_address() const;
  // True while the tokens of an earlier address may still be in the keyring.
  bool old_tokens() const;

 private:
  // Writes the record as it is now; the writes run one at a time.
  std::expected<void, std::string> write_current();

  const std::filesystem::path path_;
  std::mutex write_mu_;  // taken before mu_, never the other way round
  mutable std::mutex mu_;
  Settings settings_;
  std::uint64_t address_changes_ = 0;
  bool old_tokens_ = false;
};

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_SETTINGS_STORE_H_
