/*
 * Answers requests to list the accounts, show the active one, switch it and log it out. The two
 * reading commands load the store file and reply with ids and usernames. The two changing commands
 * pass update_account_store a callback that edits the store, and keep a copy of the resulting
 * account in a local variable for the reply. An error from the argument, the load or the callback
 * becomes the reply, so each command answers once on every path.
 */
#include "accounts/account_commands.hpp"

#include <algorithm>

#include "accounts/token_vault.hpp"
#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "storage/accounts.hpp"
#include "storage/paths.hpp"
#include "util/text.hpp"

namespace velmora::accounts {

namespace {

// Writes these two fields alone, so whatever else an account record holds stays out of the
// replies.
void write_summary(json::Writer& w, const storage::Account& a) {
  w.begin_object();
  w.field("id", a.id);
  w.field("username", a.username);
  w.end_object();
}

// No account gives JSON null, a normal answer and not an error.
std::string summary_json(const std::optional<storage::Account>& a) {
  json::Writer w;
  if (a) {
    write_summary(w, *a);
  } else {
    w.null();
  }
  return w.take();
}

std::filesystem::path accounts_file(const core::CommandCall& call) {
  return storage::accounts_file_path(call.app->data_dir());
}

}  // namespace

// Puts the active account first and the rest by lower-cased username; equal names keep their
// stored order. With carol active, bob, Alice, carol become carol, Alice, bob. Order is by bytes,
// so "Zoe" comes before "émile". If active is empty or matches no id, only the names decide.
std::vector<storage::Account> accounts_in_display_order(std::vector<storage::Account> accounts,
                                                        const std::optional<std::string>& active) {
  struct Keyed {
    bool is_active;
    std::string key;
    storage::Account account;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(accounts.size());
  for (auto& a : accounts) {
    const bool is_active = active && a.id == *active;
    // Braces evaluate from left to right, so username is read before the account is moved. The key
    // is computed once here and not in each comparison.
    keyed.push_back({is_active, util::lower_unicode(a.username), std::move(a)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    if (x.is_active != y.is_active) return x.is_active;
    // std::string compares char_traits<char>, i.e. as unsigned bytes.
    return x.key < y.key;
  });
  std::vector<storage::Account> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.account));
  return out;
}

// Only ids and usernames are read here, so the plain store is enough: tokens
// stay sealed and untouched.
void cmd_get_accounts(core::CommandCall& call) {
  auto store = storage::load_accounts(accounts_file(call));
  if (!store) return core::respond_error(call, store.error());
  json::Writer w;
  w.begin_array();
  // Only the accounts member is moved from; active is a separate member and still intact.
  for (const auto& a : accounts_in_display_order(std::move(store->accounts), store->active)) {
    write_summary(w, a);
  }
  w.end_array();
  core::respond_json(call, w.take());
}

void cmd_get_active_account(core::CommandCall& call) {
  auto store = storage::load_accounts(accounts_file(call));
  if (!store) return core::respond_error(call, store.error());
  core::respond_json(call, summary_json(storage::active_account(*store)));
}

void cmd_set_active_account(core::CommandCall& call) {
  auto account_id = core::required_arg<std::string>(call, "accountId");
  if (!account_id) return core::respond_error(call, account_id.error());
  std::optional<storage::Account> found;
  // found both tells whether the id exists and supplies the reply. active is set only after a
  // match, so an unknown id is never made active.
  auto changed = update_account_store(
      call.app->data_dir(), [&](storage::Accounts& store) -> std::expected<bool, std::string> {
        for (const auto& a : store.accounts) {
          if (a.id == *account_id) {
            found = a;
            break;
          }
        }
        if (!found) return std::unexpected("Account not found");
        store.active = *account_id;
        return true;
      });
  if (!changed) return core::respond_error(call, changed.error());
  core::respond_json(call, summary_json(found));
}

void cmd_logout_active_account(core::CommandCall& call) {
  std::optional<storage::Account> now_active;
  auto changed = update_account_store(
      call.app->data_dir(), [&](storage::Accounts& store) -> std::expected<bool, std::string> {
        if (!store.active) return std::unexpected("No active account");
        auto it = std::find_if(store.accounts.begin(), store.accounts.end(),
                               [&](const storage::Account& a) { return a.id == *store.active; });
        if (it == store.accounts.end()) return std::unexpected("Active account not found");
        // The search above needs the old active id, so active changes only after the erase. The
        // last account left takes over: from a, b, c with b active, c becomes active. When none is
        // left, active is cleared and the reply is null.
        store.accounts.erase(it);
        store.active = store.accounts.empty()
                           ? std::nullopt
                           : std::optional<std::string>(store.accounts.back().id);
        now_active = storage::active_account(store);
        return true;
      });
  if (!changed) return core::respond_error(call, changed.error());
  core::respond_json(call, summary_json(now_active));
}

}  // namespace velmora::accounts
