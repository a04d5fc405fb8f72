// The live settings of a run: the record read from settings.json at start,
// every change written back to it, and what a change of the ERP address
// leaves behind (the tokens of the old address).
//
// A change of the address counts up `address_changes` and marks that old
// tokens may still be in the keyring; the keyring is cleared by the caller
// outside the lock (it may wait for an unlock prompt), which then reports it
// with `old_tokens_cleared`. While old tokens may remain, the uploader gets
// no address (`upload_address`). A sign-in compares the count before and
// after its own keyring call (`address_check`, `keep_client_id`), so a
// token of one server is never kept for another.
//
// Locking: one lock over the record, the count and the flag; each member is
// one critical section, and the settings file is written under it (so the
// file always follows the order of the changes). No member takes another
// lock of the state, calls the keyring or waits for anything else.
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
  Update update(const std::function<void(Settings&)>& edit);
  // The keyring has been cleared after the change `change`: unless the
  // address changed again since, no old tokens remain.
  void old_tokens_cleared(std::uint64_t change);

  // For a sign-in to `address`: the change count, when `address` is still
  // the saved one and no old tokens remain; else none.
  std::optional<std::uint64_t> address_check(const std::string& address) const;
  // Stores the client id and writes the file (its error ignored), only
  // while the address has not changed since `address_check` gave `change`.
  // False when it has.
  bool keep_client_id(std::uint64_t change, const std::string& client_id);

  // The address for the uploader: none while old tokens may remain.
  std::optional<std::string> upload_address() const;
  // True while the tokens of an earlier address may still be in the keyring.
  bool old_tokens() const;

 private:
  const std::filesystem::path path_;
  mutable std::mutex mu_;
  Settings settings_;
  std::uint64_t address_changes_ = 0;
  bool old_tokens_ = false;
};

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_SETTINGS_STORE_H_
