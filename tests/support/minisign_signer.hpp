// A minisign key pair made by the test, and signatures in minisign's own
// file format (prehashed "ED": Ed25519 over BLAKE2b-512 of the file, then
// the global signature over that signature and the trusted comment).
#pragma once

#include <sodium.h>

#include <array>
#include <string>

#include "util/text.hpp"

namespace velmora::testing {

class MinisignKey {
 public:
  MinisignKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }

  // The base64 line of the public key file.
  std::string public_key() const {
    std::string raw = "Ed" + bytes(id_) + bytes(pk_);
    return util::base64_encode(raw);
  }
  // The whole public key file.
  std::string public_key_file() const {
    return "untrusted comment: minisign public key test\n" + public_key() + "\n";
  }

  std::string sign(const std::string& content,
                   const std::string& trusted = "timestamp:1700000000") const {
    std::array<unsigned char, 64> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                       nullptr, 0);
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk_.data());
    std::string global_msg = bytes(sig) + trusted;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk_.data());
    return "untrusted comment: signature from minisign secret key\n" +
           util::base64_encode("ED" + bytes(id_) + bytes(sig)) + "\ntrusted comment: " + trusted +
           "\n" + util::base64_encode(bytes(global)) + "\n";
  }

  // The same key id with another key: only the signature check can tell.
  MinisignKey impostor() const {
    MinisignKey other;
    other.id_ = id_;
    return other;
  }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<unsigned char, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::array<unsigned char, 8> id_{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
};

}  // namespace velmora::testing
