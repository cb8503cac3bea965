// The account store (accounts/accounts.json): every signed-in account and the
// id of the active one.
//
// The file holds tokens, so it is written readable by the user only (0600).
// Changes should go through `update_accounts`, which runs one load-change-save
// cycle under a per-file lock so overlapping changes from the sign-in, the
// token refresh and the account commands are not lost.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::storage {

// One stored Microsoft account.
struct Account {
  std::string id;
  std::string username;
  std::string access_token;
  std::optional<std::string> refresh_token;
  bool operator==(const Account&) const = default;
};
void write_json(json::Writer& w, const Account& a);

struct Accounts {
  std::vector<storage::Account> accounts;  // stored order
  std::optional<std::string> active;       // id of the active account
  bool operator==(const Accounts&) const = default;
};

// The file's text; the JSON reader's error text when it is not a valid store.
std::expected<Accounts, std::string> parse_accounts_json(std::string_view text);
// The file's text: pretty, two-space indent, no final line feed.
std::string accounts_file_text(const Accounts& store);

// A missing file is the empty store; a file that cannot be read, is not UTF-8
// or is not a valid store gives the error text (and nothing should be written).
std::expected<Accounts, std::string> load_accounts(const std::filesystem::path& file);

// Writes the whole file atomically with mode 0600. The folder must exist.
std::expected<void, std::string> save_accounts(const std::filesystem::path& file,
                                               const Accounts& store);

// One locked load-change-save cycle. A load error is returned without calling
// `change`; `change` answers true to save, false to leave the file alone, or
// an error text (nothing written).
std::expected<void, std::string> update_accounts(
    const std::filesystem::path& file,
    const std::function<std::expected<bool, std::string>(Accounts&)>& change);

// A copy of the first account whose id equals `active`, or none.
std::optional<storage::Account> active_account(const Accounts& store);

}  // namespace velmora::storage
