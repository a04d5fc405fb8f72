/*
 * Keeps one settings record in memory and mirrors it to a file. Edits are made under mu_;
 * write_current then copies the record and writes the copy with mu_ released. The change count
 * links calls made at different times: a caller hands back the count it got earlier, and a stale
 * one changes nothing.
 */
#include "app/state/settings_store.h"

#include <utility>

namespace tessarine::state {

SettingsStore::SettingsStore(std::filesystem::path path)
    : path_(std::move(path)), settings_(read_settings_file(path_)) {}

Settings SettingsStore::get() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void SettingsStore::replace(Settings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

std::expected<void, std::string> SettingsStore::write_current() {
  std::lock_guard write(write_mu_);
  Settings now;
  {
    // Copied only once write_mu_ is held: a copy taken before the wait could overwrite a newer
    // record.
    std::lock_guard lock(mu_);
    now = settings_;
  }
  return write_settings_file(path_, now);
}

SettingsStore::Update SettingsStore::update(
    const std::function<void(Settings&)>& edit) {
  Update out;
  {
    std::lock_guard lock(mu_);
    const std::string before = settings_.base_url;
    // Runs with mu_ held, so an edit that calls back into this store would deadlock.
    edit(settings_);
    if (settings_.base_url != before) {
      out.address_change = ++address_changes_;
      old_tokens_ = true;
      // Comes after the edit, so an id set together with a new address is dropped too.
      settings_.client_id.reset();
    }
  }
  out.written = write_current();
  return out;
}

std::uint64_t SettingsStore::address_changes() const {
  std::lock_guard lock(mu_);
  return address_changes_;
}

void SettingsStore::old_tokens_cleared(std::uint64_t change) {
  std::lock_guard lock(mu_);
  // After changes 1 and 2, a report for 1 leaves the mark set.
  if (address_changes_ == change) old_tokens_ = false;
}

std::optional<std::uint64_t> SettingsStore::address_check(
    const std::string& address) const {
  std::lock_guard lock(mu_);
  if (settings_.base_url != address || old_tokens_) return std::nullopt;
  return address_changes_;
}

SettingsStore::ClientIdKept SettingsStore::keep_client_id(
    std::uint64_t change, const std::string& client_id) {
  {
    std::lock_guard lock(mu_);
    if (address_changes_ != change) return {};
    settings_.client_id = client_id;
  }
  return {true, write_current()};
}

std::optional<std::string> SettingsStore::upload_address() const {
  std::lock_guard lock(mu_);
  // Tokens of an earlier address never go to the new one.
  if (old_tokens_) return std::nullopt;
  return settings_.base_url;
}

bool SettingsStore::old_tokens() const {
  std::lock_guard lock(mu_);
  return old_tokens_;
}

}  // namespace tessarine::state
