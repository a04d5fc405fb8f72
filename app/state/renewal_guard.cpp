#include "app/state/renewal_guard.h"

#include <utility>

namespace tessarine::state {

RenewalGuard::RenewalGuard(std::shared_ptr<oauth::TokenStore> store)
    : store_(std::move(store)) {}

std::optional<oauth::Tokens> RenewalGuard::load() { return store_->load(); }

std::expected<void, std::string> RenewalGuard::save(
    const oauth::Tokens& tokens) {
  std::lock_guard lock(mu_);
  auto stored = store_->load();
  if (!stored || stored->token_endpoint != tokens.token_endpoint ||
      stored->client_id != tokens.client_id)
    return std::unexpected(std::string(kTokensChanged));
  return store_->save(tokens);
}

std::expected<void, std::string> RenewalGuard::clear() {
  std::lock_guard lock(mu_);
  return store_->clear();
}

std::expected<void, std::string> RenewalGuard::store_new(
    const oauth::Tokens& tokens) {
  // Not under the lock: a clear that follows a change of address must not
  // wait behind a sign-in's save (the keyring may hold it for an unlock
  // prompt), and the sign-in takes its tokens back out itself then.
  return store_->save(tokens);
}

}  // namespace tessarine::state
