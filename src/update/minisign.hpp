// minisign public keys and signatures, verified with libsodium: Ed25519 over
// the file (or, for the prehashed form, over its BLAKE2b-512 hash) and a
// second Ed25519 signature over that signature and the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::update {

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

// Accepts the key file's text, its base64 key line alone, or the whole key
// file in base64 (the form a one-line setting carries).
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// A key setting: any form above, or the absolute path of the key file.
std::expected<MinisignPublicKey, std::string> load_minisign_public_key(std::string_view setting);
// The .minisig file's text (four lines).
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// The value of a "name:value" token of a trusted comment (tokens are
// separated by spaces), e.g. "version" in "version:1.7.0 platform:linux-x86_64".
std::optional<std::string_view> trusted_comment_value(std::string_view comment,
                                                      std::string_view name);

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

}  // namespace velmora::update
