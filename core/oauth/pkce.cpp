/*
 * Derives the challenge from an OpenSSL digest with a Base64 loop of its own, and builds secrets
 * from random UUIDs.
 */
#include "core/oauth/pkce.h"

#include <openssl/evp.h>

#include <string>

#include "core/util/uuid.h"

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
  // `have` counts the bits not yet written. The digest's 256 bits give 42 groups of six and leave
  // 4, which are filled with two zero bits for the 43rd character.
  if (have > 0) out.push_back(kAlphabet[(bits << (6 - have)) & 63]);
  return out;
}

std::expected<std::string, std::string> random_secret() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    auto id = util::uuid_v4();
    if (!id) return std::unexpected(id.error());
    std::erase(*id, '-');
    out += *id;
  }
  return out;
}

}  // namespace tessarine::oauth
