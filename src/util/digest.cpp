/*
 * Hashes in-memory text with OpenSSL and compares secrets with libsodium.
 */
#include "util/digest.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <stdexcept>

namespace velmora::util {

std::string sha1_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 is not available");
  }
  // The high four bits come first, so the byte 0xAF becomes "af".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  // Sizes are compared first because sodium_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora::util
