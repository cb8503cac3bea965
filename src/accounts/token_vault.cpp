/*
 * Encrypts account tokens on their way into accounts.json and decrypts them on the way out, using
 * one key file per data folder. Loading opens the tokens in the loaded store. Updating opens a
 * copy, lets the caller change it, puts the old sealed text back for unchanged tokens, seals the
 * rest and only then replaces the raw store. Sealing may create the key, while opening only reads
 * it. The sealed prefix alone tells the two forms apart, so stores with clear, sealed or mixed
 * values pass through the same code.
 */
#include "accounts/token_vault.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "storage/paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::accounts {

namespace fs = std::filesystem;

namespace {

// Guards key file access among the threads of this process; the exclusive create in create_key
// covers other processes. Being a function-local static, it is constructed on first use.
std::mutex& key_mutex() {
  static std::mutex m;
  return m;
}

std::expected<std::string, std::string> read_key(const fs::path& file) {
  auto bytes = util::read_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  // A key of the wrong length is an error and is not replaced, because a new key could not open
  // the tokens sealed with the old one.
  if (bytes->size() != crypto_secretbox_KEYBYTES) {
    return std::unexpected("The token key file " + file.string() + " is damaged.");
  }
  return std::move(*bytes);
}

// Creates the key file exclusively, so two writers never end up with two keys.
std::expected<std::string, std::string> create_key(const fs::path& file) {
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  // Mode 0600 limits the file to its owner from the moment it exists, and O_EXCL makes the open
  // fail if another writer was first.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Losing the race is no failure: the winner's key is read and used, so both writers seal with
    // the same one.
    if (errno == EEXIST) return read_key(file);
    return std::unexpected(util::write_error_text(file, errno));
  }
  std::size_t off = 0;
  while (off < key.size()) {
    const ssize_t n = ::write(fd, key.data() + off, key.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close and unlink may overwrite it. The partial file is
      // removed, since read_key would reject its length on every later call.
      const int err = errno;
      ::close(fd);
      ::unlink(file.c_str());
      return std::unexpected(util::write_error_text(file, err));
    }
    off += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return key;
}

std::expected<std::string, std::string> key_for_sealing(const fs::path& data_dir) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return std::unexpected("The token cipher is unavailable.");
  std::lock_guard lock(key_mutex());
  const fs::path file = token_key_file_path(data_dir);
  std::error_code ec;
  // If the existence check itself fails it yields false, and create_key then falls back to reading
  // should the file be there after all.
  if (fs::exists(file, ec)) return read_key(file);
  return create_key(file);
}

// Unlike key_for_sealing this never creates a key: a fresh one could not open anything already
// sealed. Every failure becomes nullopt.
std::optional<std::string> key_for_opening(const fs::path& data_dir) {
  if (sodium_init() < 0) return std::nullopt;
  std::lock_guard lock(key_mutex());
  auto key = read_key(token_key_file_path(data_dir));
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::string seal_with(const std::string& key, std::string_view clear) {
  // Laid out as nonce (24 bytes), then MAC (16) and cipher text, so a 100-byte token gives a
  // 140-byte box before base64.
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  // A fresh random nonce per call is required under a reused key. It also means that sealing the
  // same token twice gives different text.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key.data()));
  return std::string(kSealedTokenPrefix) + util::base64_encode(box);
}

std::optional<std::string> open_with(const std::string& key, std::string_view stored) {
  // The caller must have checked is_sealed, as substr throws when the value is shorter than the
  // prefix.
  auto box = util::base64_decode(stored.substr(kSealedTokenPrefix.size()));
  // Without this check the unsigned subtractions below would wrap around. Exactly 40 bytes is
  // valid and opens to an empty token.
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::nullopt;
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(box->data());
  const std::size_t cipher_len = box->size() - crypto_secretbox_NONCEBYTES;
  std::string clear(cipher_len - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                 nonce + crypto_secretbox_NONCEBYTES, cipher_len, nonce,
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return std::nullopt;
  }
  return clear;
}

bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedTokenPrefix); }

bool store_has_sealed_tokens(const storage::Accounts& store) {
  for (const auto& a : store.accounts) {
    if (is_sealed(a.access_token) || (a.refresh_token && is_sealed(*a.refresh_token))) return true;
  }
  return false;
}

// Opens every token in place; the key is read only when a sealed value exists.
// A value that cannot be opened becomes empty (keep_unopenable false) or stays
// sealed (true), so a save never destroys tokens it could not read.
void open_store(const fs::path& data_dir, storage::Accounts& store, bool keep_unopenable) {
  if (!store_has_sealed_tokens(store)) return;
  const auto key = key_for_opening(data_dir);
  auto open = [&](const std::string& stored) -> std::optional<std::string> {
    if (!is_sealed(stored)) return stored;
    std::optional<std::string> clear = key ? open_with(*key, stored) : std::nullopt;
    if (!clear && keep_unopenable) return stored;
    return clear;
  };
  for (auto& a : store.accounts) {
    // The access token is not optional, so an unopenable one becomes an empty string, whereas the
    // refresh token below becomes absent.
    a.access_token = open(a.access_token).value_or(std::string());
    if (a.refresh_token) a.refresh_token = open(*a.refresh_token);
  }
}

// Seals every clear value; values that are still sealed stay as they are.
std::expected<void, std::string> seal_store(const fs::path& data_dir, storage::Accounts& store) {
  bool any_clear = false;
  for (const auto& a : store.accounts) {
    any_clear = any_clear || !is_sealed(a.access_token) ||
                (a.refresh_token && !is_sealed(*a.refresh_token));
  }
  // With nothing to seal, the key is neither read nor created, so a store holding only sealed
  // values can be saved even when its key is lost.
  if (!any_clear) return {};
  auto key = key_for_sealing(data_dir);
  if (!key) return std::unexpected(key.error());
  for (auto& a : store.accounts) {
    if (!is_sealed(a.access_token)) a.access_token = seal_with(*key, a.access_token);
    if (a.refresh_token && !is_sealed(*a.refresh_token)) {
      a.refresh_token = seal_with(*key, *a.refresh_token);
    }
  }
  return {};
}

}  // namespace

fs::path token_key_file_path(const fs::path& data_dir) { return data_dir / "token-key"; }

std::expected<std::string, std::string> seal_token(const fs::path& data_dir,
                                                   std::string_view clear) {
  auto key = key_for_sealing(data_dir);
  if (!key) return std::unexpected(key.error());
  return seal_with(*key, clear);
}

std::optional<std::string> open_token(const fs::path& data_dir, std::string_view stored) {
  if (!is_sealed(stored)) return std::string(stored);
  const auto key = key_for_opening(data_dir);
  if (!key) return std::nullopt;
  return open_with(*key, stored);
}

std::expected<storage::Accounts, std::string> load_account_store(const fs::path& data_dir) {
  auto store = storage::load_accounts(storage::accounts_file_path(data_dir));
  if (!store) return std::unexpected(store.error());
  open_store(data_dir, *store, false);
  return std::move(*store);
}

std::expected<void, std::string> update_account_store(
    const fs::path& data_dir,
    const std::function<std::expected<bool, std::string>(storage::Accounts&)>& change) {
  return storage::update_accounts(
      storage::accounts_file_path(data_dir),
      [&](storage::Accounts& raw) -> std::expected<bool, std::string> {
        // The change works on a copy, so an error at any later step leaves the raw store
        // untouched.
        storage::Accounts clear = raw;
        open_store(data_dir, clear, true);
        // A token the change left alone keeps the sealed form it was stored
        // in, so a save without change gives the same bytes.
        std::map<std::string, std::string> stored_form;
        // The indexes match only because this runs before the change, which may add, remove or
        // reorder accounts. The map is therefore keyed by token value.
        for (std::size_t i = 0; i < raw.accounts.size(); ++i) {
          const auto& r = raw.accounts[i];
          const auto& c = clear.accounts[i];
          if (is_sealed(r.access_token)) stored_form.emplace(c.access_token, r.access_token);
          if (r.refresh_token && c.refresh_token && is_sealed(*r.refresh_token)) {
            stored_form.emplace(*c.refresh_token, *r.refresh_token);
          }
        }
        auto outcome = change(clear);
        // An error or a false result is passed on before anything is sealed or assigned.
        if (!outcome || !*outcome) return outcome;
        // If the change renews only the access token, the refresh token is found here and regains
        // its old sealed text, while the new access token stays clear for seal_store.
        const auto reuse = [&](std::string& token) {
          if (auto it = stored_form.find(token); it != stored_form.end()) token = it->second;
        };
        for (auto& a : clear.accounts) {
          reuse(a.access_token);
          if (a.refresh_token) reuse(*a.refresh_token);
        }
        if (auto sealed = seal_store(data_dir, clear); !sealed) {
          return std::unexpected(sealed.error());
        }
        raw = std::move(clear);
        return true;
      });
}

}  // namespace velmora::accounts
