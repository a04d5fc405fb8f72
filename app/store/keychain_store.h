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
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/oauth/tokens.h"

namespace tessarine::store {

// The account attribute of the one item.
inline constexpr const char* kAccount = "oauth-tokens";

// How long `peek` keeps an answer of the keyring.
inline constexpr std::chrono::seconds kPeekAge{60};

class KeychainStore : public oauth::TokenStore {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  // Opens nothing; every operation but `peek` reaches the Secret Service
  // anew. `now` is the clock of `peek`'s kept answer (default: the steady
  // clock).
  explicit KeychainStore(
      std::string service,
      std::chrono::milliseconds timeout = std::chrono::seconds(30),
      SteadyClock now = {});

  // The stored tokens; none when nothing is stored, the keyring cannot be
  // reached or the text is not readable tokens. Logs nothing.
  std::optional<oauth::Tokens> load() override;

  // Like `load`, but never unlocks anything: a locked keyring, another call
  // of the store still running after `limit`, or no answer within `limit`
  // all read as none. For callers on the main thread.
  std::optional<oauth::Tokens> load_if_unlocked(
      std::chrono::milliseconds limit = std::chrono::seconds(2));

  // What `load_if_unlocked` gives, asked of the keyring at most once per
  // `kPeekAge`, for a caller that asks every few seconds on the main thread
  // (the status): it never waits for the keyring. When the kept answer is
  // older than `kPeekAge`, or there is none yet, the keyring is read on the
  // store's own thread, and the kept answer (none before the first read) is
  // returned meanwhile. A `save`, `clear` or successful `load` through this
  // store replaces the kept answer at once; a change made past this store
  // (another program, the keyring locked or unlocked) shows within
  // `kPeekAge` and one read.
  std::optional<oauth::Tokens> peek();
  // True while a read that `peek` started runs.
  bool peek_reading();
  // Waits for a read that `peek` started (bounded by the read's own
  // time-out) and joins its thread; later `peek`s start reads again. For the
  // program's end, whose owner of this store may outlive it.
  void end_reads();

  // Stores (replacing) the tokens' JSON text. Errors: "Couldn't access
  // platform secure storage: {}" when no Secret Service answers, the
  // keyring is locked or missing, or the time-out passed; "Platform secure
  // storage failure: {}" otherwise.
  std::expected<void, std::string> save(const oauth::Tokens& tokens) override;

  // Deletes the item; nothing stored is success. Errors as for `save`.
  std::expected<void, std::string> clear() override;

 private:
  // Replaces the kept answer of `peek`, made now, unless `seen` is given
  // and another answer was kept since it was read (a write through this
  // store wins over a read that began before it).
  void keep(std::optional<oauth::Tokens> tokens,
            std::optional<std::uint64_t> seen = std::nullopt);
  // Drops the kept answer: the next `peek` asks the keyring.
  void forget();

  std::string service_;
  std::chrono::milliseconds timeout_;
  SteadyClock now_;
  std::mutex kept_mu_;
  std::optional<std::chrono::steady_clock::time_point> kept_at_;
  std::optional<oauth::Tokens> kept_;
  std::uint64_t kept_generation_ = 0;
  bool reading_ = false;
  // Last: joined (within `load_if_unlocked`'s limit) before the rest goes.
  std::jthread reader_;
};

}  // namespace tessarine::store

#endif  // TESSARINE_APP_STORE_KEYCHAIN_STORE_H_
