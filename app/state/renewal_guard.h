// The token store under `AppState::auth`: the program's token store, with the
// renewal's write made safe against a sign-out or a change of the ERP address
// that happens while the renewal waits for the server.
//
// A renewal (`oauth::Auth::refresh`) reads the tokens, asks their server for
// new ones and writes those back. Had the tokens been cleared meanwhile (a
// sign-out, a changed address) or replaced by another server's, the write
// would bring the old server's tokens back, and the uploader would send them
// to the new address. So `save` replaces only stored tokens of the same
// server and client (token endpoint and client id); the check and the write
// run under one lock that `clear` takes too, so a clear lands either before
// the check (nothing is written) or after the write (it removes it).
//
// The sign-in stores its new tokens with `store_new`, past the check and the
// lock (the store may be empty then); it guards against a changed address
// itself (sign_in_commands.h). Renewed tokens never replace another
// server's: while a renewal holds the lock with the old server's tokens
// stored, the clear after a change of address waits, and until it is done no
// sign-in to the new address stores anything.
//
// Thread-safety: any thread. `save` and `clear` hold the lock across their
// calls of the wrapped store (which may wait for the keyring).
#ifndef TESSARINE_APP_STATE_RENEWAL_GUARD_H_
#define TESSARINE_APP_STATE_RENEWAL_GUARD_H_

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/oauth/tokens.h"

namespace tessarine::state {

// The failure of a renewal's write whose tokens were cleared or replaced.
inline constexpr std::string_view kTokensChanged =
    "the stored tokens changed while they were renewed";

class RenewalGuard : public oauth::TokenStore {
 public:
  explicit RenewalGuard(std::shared_ptr<oauth::TokenStore> store);

  std::optional<oauth::Tokens> load() override;
  // Replaces stored tokens of the same token endpoint and client id;
  // kTokensChanged (nothing written) when none are stored or others are.
  std::expected<void, std::string> save(const oauth::Tokens& tokens) override;
  std::expected<void, std::string> clear() override;
  // Stores the tokens of a new sign-in whatever is stored.
  std::expected<void, std::string> store_new(const oauth::Tokens& tokens);

 private:
  const std::shared_ptr<oauth::TokenStore> store_;
  std::mutex mu_;
};

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_RENEWAL_GUARD_H_
