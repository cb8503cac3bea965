// minisign public keys and signatures, verified with libsodium: Ed25519 over
// the file (or, for the prehashed form, over its BLAKE2b-512 hash) and a
// second Ed25519 signature over that signature and the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::online {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Accepts the key file's text or its base64 line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The .minisig file's text (four lines).
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Hashes a file as it streams by, for the prehashed form.
class MinisignHasher {
 public:
  MinisignHasher();
  void update(std::string_view bytes);
  std::array<unsigned char, 64> finish();

 private:
  alignas(64) unsigned char state_[384];
};

// Verifies a signature over a file given by its BLAKE2b-512 hash (prehashed
// signatures) or its whole content (legacy ones; `content` empty otherwise).
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const std::array<unsigned char, 64>& blake2b,
                                                 std::string_view content = {});

}  // namespace velmora::online
