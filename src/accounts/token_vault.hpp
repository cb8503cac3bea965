// Tokens at rest. accounts.json keeps its shape, but every token value is
// stored sealed with libsodium's secretbox as "enc:v1:" + base64(nonce |
// cipher text). The key (32 random bytes) lives in the file "token-key" in the
// data folder, readable by the user only. A store written with clear tokens is
// still read and is sealed at its next save.
//
// Every reader and writer of accounts.json that needs the tokens goes through
// the two store functions here; the plain storage functions see sealed values.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/accounts.hpp"

namespace velmora::accounts {

inline constexpr std::string_view kSealedTokenPrefix = "enc:v1:";

// The key file of a data folder.
std::filesystem::path token_key_file_path(const std::filesystem::path& data_dir);

// The stored form of a token; a key that cannot be read or made gives its
// error text.
std::expected<std::string, std::string> seal_token(const std::filesystem::path& data_dir,
                                                   std::string_view clear);
// The clear token of a stored value: sealed values are opened, clear values
// (older files) pass through. None when a sealed value cannot be opened (lost
// or other key, damaged text).
std::optional<std::string> open_token(const std::filesystem::path& data_dir,
                                      std::string_view stored);

// accounts.json with clear tokens. A token that cannot be opened reads as an
// empty access token / no refresh token, so the session counts as expired.
std::expected<storage::Accounts, std::string> load_account_store(
    const std::filesystem::path& data_dir);

// One locked load-change-save cycle of accounts.json (as
// storage::update_accounts) where `change` sees clear tokens and the saved
// file gets sealed ones. A token that cannot be opened is kept as it is
// stored (still sealed) rather than lost.
std::expected<void, std::string> update_account_store(
    const std::filesystem::path& data_dir,
    const std::function<std::expected<bool, std::string>(storage::Accounts&)>& change);

}  // namespace velmora::accounts
