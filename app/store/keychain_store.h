// The token store of the desktop application: the tokens' JSON text kept as
// one secret of the desktop's Secret Service (gnome-keyring, KWallet) through
// libsecret, with the attributes service = the application identifier and
// account = "oauth-tokens". There is never a plain-file fallback.
//
// Thread-safety: any number of threads may call one or several stores; the
// calls are serialised inside, and each waits at most the store's time-out
// (a keyring that shows an unlock prompt nobody answers cannot block the
// caller for ever).
#ifndef TESSARINE_APP_STORE_KEYCHAIN_STORE_H_
#define TESSARINE_APP_STORE_KEYCHAIN_STORE_H_

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "core/oauth/tokens.h"

namespace tessarine::store {

// The account attribute of the one item.
inline constexpr const char* kAccount = "oauth-tokens";

class KeychainStore : public oauth::TokenStore {
 public:
  // Opens nothing; every operation reaches the Secret Service anew.
  explicit KeychainStore(
      std::string service,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The stored tokens; none when nothing is stored, the keyring cannot be
  // reached or the text is not readable tokens. Logs nothing.
  std::optional<oauth::Tokens> load() override;

  // Like `load`, but never unlocks anything: a locked keyring, another call
  // of the store still running after `limit`, or no answer within `limit`
  // all read as none. For callers on the main thread.
  std::optional<oauth::Tokens> load_if_unlocked(
      std::chrono::milliseconds limit = std::chrono::seconds(2));

  // Stores (replacing) the tokens' JSON text. Errors: "Couldn't access
  // platform secure storage: {}" when no Secret Service answers, the
  // keyring is locked or missing, or the time-out passed; "Platform secure
  // storage failure: {}" otherwise.
  std::expected<void, std::string> save(const oauth::Tokens& tokens) override;

  // Deletes the item; nothing stored is success. Errors as for `save`.
  std::expected<void, std::string> clear() override;

 private:
  std::string service_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tessarine::store

#endif  // TESSARINE_APP_STORE_KEYCHAIN_STORE_H_
