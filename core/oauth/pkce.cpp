#include "core/oauth/pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace tessarine::oauth {

std::string pkce_challenge(std::string_view verifier) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(),
             nullptr);
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (unsigned int i = 0; i < len; ++i) {
    bits = (bits << 8) | digest[i];
    have += 8;
    while (have >= 6) {
      have -= 6;
      out.push_back(kAlphabet[(bits >> have) & 63]);
    }
  }
  if (have > 0) out.push_back(kAlphabet[(bits << (6 - have)) & 63]);
  return out;
}

std::expected<std::string, std::string> uuid_v4_hex() {
  std::array<unsigned char, 16> b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return std::unexpected(std::string("secure random source failed"));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::expected<std::string, std::string> random_secret() {
  auto a = uuid_v4_hex();
  if (!a) return a;
  auto b = uuid_v4_hex();
  if (!b) return b;
  return *a + *b;
}

}  // namespace tessarine::oauth
