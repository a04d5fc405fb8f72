// A `TokenStore` held in memory, for tests of the code above the keyring.
// It keeps the stored text, not the record, so reads go through the same
// JSON form as the keyring's. Thread-safe.
#ifndef TESSARINE_CORE_OAUTH_MEMORY_STORE_H_
#define TESSARINE_CORE_OAUTH_MEMORY_STORE_H_

#include <mutex>
#include <optional>
#include <string>

#include "core/oauth/tokens.h"

namespace tessarine::oauth {

class MemoryTokenStore : public TokenStore {
 public:
  std::optional<Tokens> load() override {
    std::lock_guard lock(mu_);
    if (!text_) return std::nullopt;
    auto t = tokens_from_json(*text_);
    if (!t) return std::nullopt;
    return *t;
  }
  std::expected<void, std::string> save(const Tokens& tokens) override {
    std::lock_guard lock(mu_);
    if (save_error_) return std::unexpected(*save_error_);
    text_ = to_json(tokens);
    ++saves_;
    return {};
  }
  std::expected<void, std::string> clear() override {
    std::lock_guard lock(mu_);
    if (clear_error_) return std::unexpected(*clear_error_);
    text_.reset();
    return {};
  }

  // Test controls.
  void fail_saves(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    save_error_ = std::move(error);
  }
  void fail_clears(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    clear_error_ = std::move(error);
  }
  int saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::optional<std::string> save_error_;
  std::optional<std::string> clear_error_;
  int saves_ = 0;
};

}  // namespace tessarine::oauth

#endif  // TESSARINE_CORE_OAUTH_MEMORY_STORE_H_
