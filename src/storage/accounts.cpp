/*
 * Turns the account store into JSON text and back, and guards its file. Loading goes from the
 * file's bytes through a UTF-8 check and the JSON parser to the two decoders; saving goes from the
 * struct through the JSON writer to an atomic write. The load, save and update functions take the
 * file's lock first and then call the unlocked helpers, which rely on their caller holding it.
 * Failures come back as error text.
 */
#include "storage/accounts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

// One lock per accounts file, held across a whole load-change-save cycle.
// Recursive so that a change may call save_accounts itself.
std::recursive_mutex& store_mutex(const fs::path& file) { return util::store_lock(file); }

// The keys must stay the same as those in write_json, or a saved store would not load again.
json::Result decode_account(const json::Value& v, storage::Account& out) {
  json::StructReader r("Account");
  r.required("id", out.id);
  r.required("username", out.username);
  r.required("access_token", out.access_token);
  r.optional("refresh_token", out.refresh_token);
  return r.read(v);
}

// The first bad entry fails the whole list. With entries good, bad, good, `out` holds one account
// when the error is returned, and parse_accounts_json then discards it.
json::Result decode_account_list(const json::Value& v, std::vector<storage::Account>& out) {
  if (v.kind != json::Kind::Array) return json::invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    storage::Account a;
    if (auto e = decode_account(item, a)) return e;
    out.push_back(std::move(a));
  }
  return std::nullopt;
}

std::expected<Accounts, std::string> load_unlocked(const fs::path& file) {
  struct stat st {};
  // No metadata (as a rule: no file yet) is the empty store; nothing is created.
  if (::stat(file.c_str(), &st) != 0) return Accounts{};
  auto text = util::read_file(file);
  if (!text) return std::unexpected(text.error());
  if (!util::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return parse_accounts_json(*text);
}

std::expected<void, std::string> save_unlocked(const fs::path& file, const Accounts& store) {
  // The file holds tokens: readable by the user only, from its first byte.
  return util::write_file_atomic(file, accounts_file_text(store), 0600);
}

}  // namespace

std::expected<Accounts, std::string> parse_accounts_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  Accounts out;
  json::StructReader r("Accounts");
  r.custom("accounts", true,
           [&out](const json::Value& v) { return decode_account_list(v, out.accounts); });
  r.optional("active", out.active);
  if (auto e = r.read(*value)) return std::unexpected(e->text());
  return out;
}

std::string accounts_file_text(const Accounts& store) {
  json::Writer w(true);
  w.begin_object();
  w.key("accounts");
  w.begin_array();
  for (const auto& a : store.accounts) write_json(w, a);
  w.end_array();
  w.field("active", store.active);
  w.end_object();
  return w.take();
}

std::expected<Accounts, std::string> load_accounts(const fs::path& file) {
  std::lock_guard lock(store_mutex(file));
  return load_unlocked(file);
}

std::expected<void, std::string> save_accounts(const fs::path& file, const Accounts& store) {
  std::lock_guard lock(store_mutex(file));
  return save_unlocked(file, store);
}

std::expected<void, std::string> update_accounts(
    const fs::path& file,
    const std::function<std::expected<bool, std::string>(Accounts&)>& change) {
  std::lock_guard lock(store_mutex(file));
  auto store = load_unlocked(file);
  if (!store) return std::unexpected(store.error());
  // The change edits a copy in memory, so an error or false adds no write of its own. On true that
  // copy is written last and replaces whatever the change may have saved itself, so its edits must
  // be in the copy too.
  auto outcome = change(*store);
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return {};
  return save_unlocked(file, *store);
}

// An active id that matches no account gives the same answer as no active id: with accounts a and
// b and active c, the loop ends without a match.
std::optional<storage::Account> active_account(const Accounts& store) {
  if (!store.active) return std::nullopt;
  for (const auto& a : store.accounts) {
    if (a.id == *store.active) return a;
  }
  return std::nullopt;
}

void write_json(json::Writer& w, const Account& a) {
  w.begin_object();
  w.field("id", a.id);
  w.field("username", a.username);
  w.field("access_token", a.access_token);
  w.field("refresh_token", a.refresh_token);
  w.end_object();
}

}  // namespace velmora::storage
