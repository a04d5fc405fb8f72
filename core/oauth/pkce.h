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

// A random version 4 UUID as 32 lowercase hexadecimal digits without hyphens,
// from the operating system's secure random source. Fails only when that
// source fails.
std::expected<std::string, std::string> uuid_v4_hex();

// Two such UUIDs one after the other: 64 lowercase hexadecimal characters,
// as used for the verifier and the state.
std::expected<std::string, std::string> random_secret();

}  // namespace tessarine::oauth

#endif  // TESSARINE_CORE_OAUTH_PKCE_H_
