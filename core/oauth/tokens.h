// The OAuth tokens held for the ERP system, their stored JSON form, and the
// interface of the store that keeps them.
#ifndef TESSARINE_CORE_OAUTH_TOKENS_H_
#define TESSARINE_CORE_OAUTH_TOKENS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::oauth {

struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;  // Unix seconds
  std::string token_endpoint;
  std::optional<std::string> revocation_endpoint;
  std::string client_id;
  std::optional<std::string> account;

  bool operator==(const Tokens&) const = default;
};

// The stored text: one compact JSON object with all seven keys in
// declaration order, absent values as null. Pure; never fails.
std::string to_json(const Tokens& tokens);

// Reads the stored text strictly: the three required keys must be strings,
// the optional ones absent, null or strings ("expires_at": absent, null or a
// signed 64-bit integer); other keys are ignored; a key given twice, a wrong
// type or trailing text fails. The error text never repeats the input.
std::expected<Tokens, std::string> tokens_from_json(std::string_view text);

// Where the tokens are kept. Implementations are safe to call from several
// threads at once.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored tokens, or none (also for anything unreadable). Never fails.
  virtual std::optional<Tokens> load() = 0;
  // Replaces what is stored.
  virtual std::expected<void, std::string> save(const Tokens& tokens) = 0;
  // Deletes what is stored; nothing stored is success.
  virtual std::expected<void, std::string> clear() = 0;
};

}  // namespace tessarine::oauth

#endif  // TESSARINE_CORE_OAUTH_TOKENS_H_
