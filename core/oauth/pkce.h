// PKCE (S256) and the random values of a sign-in.
//
// Pure or self-contained; thread-safe.
#ifndef TESSARINE_CORE_OAUTH_PKCE_H_
#define TESSARINE_CORE_OAUTH_PKCE_H_

#include <expected>
#include <string>
#include <string_view>

namespace tessarine::oauth {

// The S256 code challenge of `verifier`: SHA-256 of its bytes in URL-safe
// Base64 without "=" padding (43 characters).
std::string pkce_challenge(std::string_view verifier);

// Two random version 4 UUIDs (util::uuid_v4) one after the other without
// hyphens: 64 lowercase hexadecimal characters, as used for the verifier and
// the state. Fails only when the secure random source fails.
std::expected<std::string, std::string> random_secret();

}  // namespace tessarine::oauth

#endif  // TESSARINE_CORE_OAUTH_PKCE_H_
