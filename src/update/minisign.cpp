/*
 * Turns minisign key and signature texts into fixed-size byte arrays and checks Ed25519 signatures
 * with libsodium. A key comes in through load_minisign_public_key(), a signature through
 * parse_minisign_signature() and the hash of a streamed file from MinisignHasher;
 * verify_minisign() brings the three together. The parsers answer a readable error instead of a
 * half-filled struct. trusted_comment_value() reads fields out of a comment, whose text proves
 * nothing until verify_minisign() has accepted it.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::update {
namespace {

// The header gives the hasher raw storage of 384 bytes and does not include sodium.h, so a
// libsodium state that outgrew it must stop the build here.
static_assert(sizeof(crypto_generichash_state) <= 384);

// Moves only the ends of the view, so the result still points into the caller's text. A line of
// blanks becomes empty, which key_line() skips.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void ensure_sodium() {
  // A function-local static is initialised once even when threads meet here, so every entry point
  // may call this freely.
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

namespace {

// The key line of a public key file's text (the last line that is neither
// blank nor the untrusted comment).
std::string_view key_line(std::string_view text) {
  // Stays empty when the text has no key line; an empty line can never give the 42 bytes the
  // parser asks for.
  std::string_view line;
  for (auto l : util::split_lines(text)) {
    l = trim_ascii(l);
    if (l.empty() || l.starts_with("untrusted comment:")) continue;
    line = l;
  }
  return line;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto raw = util::base64_decode(key_line(text));
  if (!raw) return std::unexpected(std::string("The updater public key is not valid base64."));
  // The whole key file in base64 (one line): its key line is inside.
  if (raw->starts_with("untrusted comment:")) {
    // key_line() answers a view into *raw itself; the decoding is complete before the assignment
    // replaces that string.
    raw = util::base64_decode(key_line(*raw));
    if (!raw) return std::unexpected(std::string("The updater public key is not valid base64."));
  }
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  // The size is tested first, so that the indexing and the copies stay in bounds.
  if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected(std::string("The updater public key is not a minisign Ed25519 key."));
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<MinisignPublicKey, std::string> load_minisign_public_key(std::string_view setting) {
  // An absolute path names the key file.
  if (setting.starts_with('/')) {
    auto text = util::read_file(std::filesystem::path(std::string(setting)));
    if (!text)
      return std::unexpected("Could not read the updater public key file: " + text.error());
    return parse_minisign_public_key(*text);
  }
  return parse_minisign_public_key(setting);
}

// The first matching token wins, and the answer is a view into `comment`. For "platform" in
// "version:1.7.0 platform:linux-x86_64" the first token ends at 13, the next starts at 14, has its
// colon at index 8 and yields "linux-x86_64". A bare "version:" yields an empty value, not
// nullopt.
std::optional<std::string_view> trusted_comment_value(std::string_view comment,
                                                      std::string_view name) {
  std::size_t start = 0;
  while (start < comment.size()) {
    std::size_t end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view token = comment.substr(start, end - start);
    if (token.size() > name.size() && token.starts_with(name) && token[name.size()] == ':') {
      return token.substr(name.size() + 1);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = util::split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(std::string("The update signature is not a minisign signature file."));
  }
  auto sig = util::base64_decode(trim_ascii(lines[1]));
  if (!sig) return std::unexpected(std::string("The update signature is not valid base64."));
  // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature.
  if (sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return std::unexpected(std::string("The update signature uses an unknown algorithm."));
  }
  auto global = util::base64_decode(trim_ascii(lines[3]));
  if (!global || global->size() != 64) {
    return std::unexpected(
        std::string("The update signature's trusted comment signature is invalid."));
  }
  MinisignSignature out;
  out.prehashed = (*sig)[1] == 'D';
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Taken without trimming: the global signature covers these exact bytes, so a dropped blank
  // would make it fail.
  out.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

MinisignHasher::MinisignHasher() {
  ensure_sodium();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void MinisignHasher::update(std::string_view bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Call it once, after the last update(): libsodium's state takes no more input once it is
// finalised.
std::array<unsigned char, 64> MinisignHasher::finish() {
  std::array<unsigned char, 64> out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(),
                           out.size());
  return out;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const std::array<unsigned char, 64>& blake2b,
                                                 std::string_view content) {
  ensure_sodium();
  // Gives a clearer message for a changed key; the id alone proves nothing, the signature checks
  // below do.
  if (key.key_id != signature.key_id) {
    return std::unexpected(
        std::string("The update was signed with a different key than the updater public key."));
  }
  int rc;
  if (signature.prehashed) {
    rc = crypto_sign_verify_detached(signature.signature.data(), blake2b.data(), blake2b.size(),
                                     key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(),
                                     reinterpret_cast<const unsigned char*>(content.data()),
                                     content.size(), key.key.data());
  }
  if (rc != 0) return std::unexpected(std::string("The update package signature is invalid."));
  // The second signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one file: a comment taken from another release fails here.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), 64);
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("The update signature's trusted comment is invalid."));
  }
  return {};
}

}  // namespace velmora::update
