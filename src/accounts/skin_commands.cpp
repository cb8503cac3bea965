/*
 * Answers the front end's commands for the active account's skin and capes, and saves skin files
 * and reveals them in the file manager. A command that changes the profile reads any arguments,
 * refuses when offline, refreshes the session, validates and then sends its request. The helpers
 * that reject have already answered the call, so the command must return without responding again.
 * Skin and Minecraft cape changes take the new profile from the response, while launcher cape
 * changes fetch it afterwards. Downloads pass size and PNG checks into a temporary file renamed
 * over the target, and the saved path enters a process-wide set that the reveal command consults.
 */
#include "accounts/skin_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "accounts/minecraft_services.hpp"
#include "accounts/session.hpp"
#include "accounts/skins.hpp"
#include "accounts/token_vault.hpp"
#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/network.hpp"
#include "platform/platform.hpp"
#include "storage/accounts.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::accounts {

namespace fs = std::filesystem;

namespace {

// Uploads and downloads are compared with these eight leading bytes and no further; the image
// itself is not parsed here.
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kDefaultSkinFileName = "velmora-avatar-skin.png";
// Counts the whole name, including the ".png" ending.
constexpr std::size_t kMaxSkinFileNameBytes = 120;

// Reads one text argument, or rejects the call and answers none.
std::optional<std::string> text_arg(core::CommandCall& call, std::string_view key) {
  auto value = core::required_arg<std::string>(call, key);
  if (!value) {
    core::respond_error(call, value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

// Rejects the call with the offline message when there is no connection.
bool refuse_offline(core::CommandCall& call, std::string_view action) {
  if (core::probe_network_online()) return false;
  core::respond_error(call, core::offline_action_message(action));
  return true;
}

// The commands that change a skin or cape get their account here, so the token they put into the
// request comes from a refreshed session.
std::optional<storage::Account> refreshed_account_or_reject(core::CommandCall& call) {
  auto account = active_account_refreshed(*call.app);
  if (!account) {
    core::respond_error(call, account.error());
    return std::nullopt;
  }
  return std::move(*account);
}

// Setting and hiding the launcher cape use the same URL and differ in the method; the caller adds
// a body and its content type where needed.
util::HttpRequest capes_request(std::string method, const storage::Account& account) {
  util::HttpRequest request;
  request.method = std::move(method);
  request.url = capes_api_base() + "/account/capes/active";
  request.headers.emplace_back("Authorization", "Bearer " + account.access_token);
  return request;
}

// Built with the JSON writer, so quotes or backslashes in an id are escaped. Both the launcher
// cape and the Minecraft cape command send this shape.
std::string cape_id_body(std::string_view cape_id) {
  json::Writer w;
  w.begin_object().field("capeId", cape_id).end_object();
  return w.take();
}

// ---- saved skin downloads --------------------------------------------------------------

// The files this process saved; only these may be revealed.
std::mutex g_saved_mutex;
// Kept in memory for the life of the process: after a restart, files saved earlier can no longer
// be revealed.
std::set<std::string> g_saved_paths;

// One spelling per file, used for both saving and looking up, so "/d/./a.png" and "/d/a.png"
// match. Links are resolved as far as the path exists; if that fails, the absolute path is used
// instead.
std::string path_key(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  return (ec ? fs::absolute(path, ec) : canonical).lexically_normal().string();
}

void remember_saved(const fs::path& path) {
  std::lock_guard lock(g_saved_mutex);
  g_saved_paths.insert(path_key(path));
}

bool was_saved(const fs::path& path) {
  std::lock_guard lock(g_saved_mutex);
  return g_saved_paths.contains(path_key(path));
}

bool is_http_url(std::string_view url) {
  const std::string lower = util::lower_ascii(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// The download folder: Downloads, else "exports" in the data folder.
std::expected<fs::path, std::string> skin_download_folder() {
  if (auto downloads = platform::downloads_dir()) return *downloads;
  if (auto data = platform::try_data_dir()) return *data / "exports";
  return std::unexpected("unknown path");
}

// An open temporary file next to the target, removed unless committed.
class PartFile {
 public:
  // Only picks the name; nothing exists on disk until open. Process id and counter keep parallel
  // downloads apart: "skin.png" may become ".skin.png.part-4242-0". It sits in the target's folder
  // because rename cannot cross file systems.
  explicit PartFile(fs::path target) : target_(std::move(target)) {
    static std::atomic<unsigned> counter{0};
    temp_ = target_.parent_path() /
            ("." + target_.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter.fetch_add(1)));
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    // Removes the temporary file after any failure, a failed rename included. opened_ keeps it
    // from deleting a file this object never opened, and after a commit the temporary name is gone
    // already.
    if (opened_ && !committed_) ::unlink(temp_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  std::optional<std::string> open() {
    // O_TRUNC empties a leftover of the same name, which an earlier process with the same id could
    // have left behind.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return util::io_error_text(errno);
    opened_ = true;
    return std::nullopt;
  }
  std::optional<std::string> write(std::string_view data) {
    while (!data.empty()) {
      // A write may take only part of the data. If 600 of 1000 bytes are taken, the loop goes on
      // with the other 400; an interrupted call is repeated unchanged.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::io_error_text(errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }
  // Closes the file and moves it over the target.
  std::optional<std::string> commit() {
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close the descriptor a second time, even
    // when close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return util::io_error_text(errno);
    // Replaces an existing target in one step: other programs see the old file or the complete new
    // one, never a half-written one.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return util::io_error_text(errno);
    committed_ = true;
    return std::nullopt;
  }
  // download_skin also uses this as its sign that the PNG signature has been seen, since it opens
  // the file only then.
  bool is_open() const { return fd_ >= 0; }

 private:
  fs::path target_;
  fs::path temp_;
  int fd_ = -1;
  bool opened_ = false;
  bool committed_ = false;
};

// Streams the URL to the target and returns the target. A handler that returns false ends the
// transfer and records why in stop, which is turned into the user's text afterwards. Until the
// commit at the end, each return leaves the target as it was.
std::expected<fs::path, std::string> download_skin(const std::string& url, const fs::path& target) {
  const std::string fail_prefix = "Could not download the skin file: ";
  if (!is_http_url(url)) return std::unexpected(fail_prefix + "URL scheme is not allowed");

  enum class Stop { None, Scheme, Status, TooLarge, NotPng, Io };
  Stop stop = Stop::None;
  long status = 0;
  bool head_seen = false;
  std::string io_error;
  std::string prefix;  // the first bytes until the signature is checked
  std::size_t total = 0;
  PartFile part(target);

  util::StreamHandlers handlers;
  // Lets on_head see an unsuccessful status and report it with its number, instead of a general
  // client error.
  handlers.error_for_status = false;
  handlers.on_head = [&](const util::HttpResponse& head, std::optional<std::uint64_t> length) {
    head_seen = true;
    // A redirect must not lead the download away from http and https.
    if (!is_http_url(head.url)) {
      stop = Stop::Scheme;
      return false;
    }
    if (!head.ok()) {
      status = head.status;
      stop = Stop::Status;
      return false;
    }
    // Turns down an oversized file before its body is transferred. The length is optional, so
    // on_chunk counts the bytes as well.
    if (length && *length > kSkinDownloadLimit) {
      stop = Stop::TooLarge;
      return false;
    }
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // Counted before anything is written, so the file on disk never grows past the limit. A file
    // of exactly the limit is accepted.
    total += chunk.size();
    if (total > kSkinDownloadLimit) {
      stop = Stop::TooLarge;
      return false;
    }
    if (!part.is_open()) {
      // The signature can be split over chunks. With chunks of 3 and 10 bytes the first is only
      // kept; the second brings prefix to 13, which is checked and then written as a whole.
      prefix.append(chunk);
      if (prefix.size() < kPngSignature.size()) return true;
      if (!prefix.starts_with(kPngSignature)) {
        stop = Stop::NotPng;
        return false;
      }
      // Opened only after the signature matched, so a web page or other non-PNG reply creates no
      // file.
      if (auto err = part.open()) {
        io_error = *err;
        stop = Stop::Io;
        return false;
      }
      // From here chunk views prefix, which already includes the current piece, so the bytes held
      // back are written too. Later chunks skip this block and are written directly.
      chunk = prefix;
    }
    if (auto err = part.write(chunk)) {
      io_error = *err;
      stop = Stop::Io;
      return false;
    }
    return true;
  };

  util::HttpRequest request;
  request.method = "GET";
  request.url = url;
  auto response = core::shared_http_client()->stream(request, handlers);
  // Looked at before the response, because ending the stream from a handler may also show up there
  // as a failure with a less exact text.
  switch (stop) {
    case Stop::Scheme: return std::unexpected(fail_prefix + "URL scheme is not allowed");
    case Stop::Status:
      return std::unexpected("Could not download the skin file. HTTP " + std::to_string(status));
    case Stop::TooLarge: return std::unexpected("The downloaded skin file was too large.");
    case Stop::NotPng: return std::unexpected("The downloaded skin file was not a PNG.");
    case Stop::Io: return std::unexpected(io_error);
    case Stop::None: break;
  }
  if (!response) {
    // The text depends on how far the transfer got: no response head, a head but no file opened
    // yet, or a break in the middle of the body.
    if (!head_seen) return std::unexpected(fail_prefix + response.error());
    if (!part.is_open())
      return std::unexpected("The downloaded skin file was empty or incomplete.");
    return std::unexpected(response.error());
  }
  // A transfer can succeed with fewer than eight bytes, in which case the signature was never
  // checked and no file was opened.
  if (!part.is_open()) return std::unexpected("The downloaded skin file was empty or incomplete.");
  if (auto err = part.commit()) return std::unexpected(*err);
  return target;
}

}  // namespace

// ---- skin and launcher cape commands ------------------------------------------------------

void cmd_get_active_account_skin_profile(core::CommandCall& call) {
  auto store = load_account_store(call.app->data_dir());
  if (!store) {
    core::respond_error(call, store.error());
    return;
  }
  // Having no active account is a normal state, answered with null. It is tested before the
  // network probe, so a signed-out user sees no offline message.
  const auto active = storage::active_account(*store);
  if (!active) {
    core::respond_null(call);
    return;
  }
  if (refuse_offline(call, "load the current skin")) return;
  auto account = refresh_account_session(*call.app, *active);
  if (!account) {
    core::respond_error(call, refresh_failure_text(account.error()));
    return;
  }
  core::respond_json(call, to_json(fetch_skin_profile(*sign_in_http_client(), *account)));
}

void cmd_set_active_account_skin_from_url(core::CommandCall& call) {
  auto url = text_arg(call, "url");
  if (!url) return;
  auto variant_arg = text_arg(call, "variant");
  if (!variant_arg) return;
  if (refuse_offline(call, "change your Minecraft skin model")) return;
  auto account = refreshed_account_or_reject(call);
  if (!account) return;
  // Checked after the connection and the session, so when several things are wrong the user hears
  // of those first.
  auto variant = normalize_skin_variant(*variant_arg);
  if (!variant) {
    core::respond_error(call, variant.error());
    return;
  }
  // The page may have no texture to send; an empty or blank URL is refused here rather than passed
  // on to the service.
  const std::string trimmed_url = util::trim_unicode(*url);
  if (trimmed_url.empty()) {
    core::respond_error(call, "No active skin texture is available to update.");
    return;
  }
  json::Writer w;
  w.begin_object().field("url", trimmed_url).field("variant", *variant).end_object();
  const auto request = minecraft_services_json_request("POST", "/minecraft/profile/skins",
                                                       account->access_token, w.take());
  respond_skin_profile(call, skin_profile_from_response(*sign_in_http_client(), request, *account,
                                                        "update the active skin model"));
}

void cmd_upload_active_account_skin(core::CommandCall& call) {
  auto file_name = text_arg(call, "fileName");
  if (!file_name) return;
  auto variant_arg = text_arg(call, "variant");
  if (!variant_arg) return;
  auto data = text_arg(call, "skinDataBase64");
  if (!data) return;
  if (refuse_offline(call, "change your Minecraft skin")) return;
  auto account = refreshed_account_or_reject(call);
  if (!account) return;
  auto variant = normalize_skin_variant(*variant_arg);
  if (!variant) {
    core::respond_error(call, variant.error());
    return;
  }
  // Surrounding whitespace is cut off first, so a trailing line break does not reach the decoder.
  auto bytes = util::base64_decode(util::trim_unicode(*data));
  if (!bytes) {
    core::respond_error(call, "Could not read the uploaded skin file.");
    return;
  }
  // Looks at the decoded bytes, not the file name: a JPEG named "skin.png" is refused.
  if (!bytes->starts_with(kPngSignature)) {
    core::respond_error(call, "Skin uploads must be PNG files.");
    return;
  }
  std::string upload_name = util::trim_unicode(*file_name);
  // The file part needs a name, so a blank one gets a default.
  if (upload_name.empty()) upload_name = "skin.png";

  auto request =
      minecraft_services_request("POST", "/minecraft/profile/skins", account->access_token);
  // A plain text field, hence neither file name nor content type. The next part carries both and
  // takes over the decoded bytes, which must not be used after that.
  request.multipart.push_back({"variant", *variant, std::nullopt, std::nullopt});
  request.multipart.push_back({"file", std::move(*bytes), std::move(upload_name), "image/png"});
  respond_skin_profile(call, skin_profile_from_response(*sign_in_http_client(), request, *account,
                                                        "upload the new skin"));
}

void cmd_reset_active_account_skin(core::CommandCall& call) {
  if (refuse_offline(call, "reset your Minecraft skin")) return;
  auto account = refreshed_account_or_reject(call);
  if (!account) return;
  const auto request = minecraft_services_request("DELETE", "/minecraft/profile/skins/active",
                                                  account->access_token);
  respond_skin_profile(call, skin_profile_from_response(*sign_in_http_client(), request, *account,
                                                        "reset the active skin"));
}

void cmd_set_active_account_velmora_cape(core::CommandCall& call) {
  auto cape_id = text_arg(call, "capeId");
  if (!cape_id) return;
  if (refuse_offline(call, "change your Velmora Client cape")) return;
  auto account = refreshed_account_or_reject(call);
  if (!account) return;
  // A blank id is refused with a hint to choose a cape. Removing a cape has its own command and is
  // not done by sending an empty id.
  const std::string trimmed = util::trim_unicode(*cape_id);
  if (trimmed.empty()) {
    core::respond_error(call, "Choose one of your Velmora Client capes before applying it.");
    return;
  }
  auto request = capes_request("PUT", *account);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = cape_id_body(trimmed);
  // The owning handle is kept in a local, so the reference taken from it is valid for both the
  // change and the profile fetch.
  const auto client_ref = sign_in_http_client();
  const auto& client = *client_ref;
  // Only failure matters here; the content is not used, because the new profile is fetched below.
  auto answer = read_api_response(client, request, "set your active Velmora Client cape");
  if (!answer) {
    core::respond_error(call, answer.error());
    return;
  }
  respond_skin_profile(call, fetch_skin_profile(client, *account));
}

void cmd_hide_active_account_velmora_cape(core::CommandCall& call) {
  if (refuse_offline(call, "hide your Velmora Client cape")) return;
  auto account = refreshed_account_or_reject(call);
  if (!account) return;
  const auto client_ref = sign_in_http_client();
  const auto& client = *client_ref;
  // The profile is fetched only once the removal has succeeded, so a failed one answers with its
  // error alone.
  auto answer =
      read_api_response(client, capes_request("DELETE", *account), "hide your Velmora Client cape");
  if (!answer) {
    core::respond_error(call, answer.error());
    return;
  }
  respond_skin_profile(call, fetch_skin_profile(client, *account));
}

// ---- Minecraft cape commands ----------------------------------------------------------------

void cmd_set_active_account_cape(core::CommandCall& call) {
  auto cape_id = text_arg(call, "capeId");
  if (!cape_id) return;
  if (refuse_offline(call, "change your Minecraft cape")) return;
  auto account = refreshed_account_or_reject(call);
  if (!account) return;
  const std::string trimmed = util::trim_unicode(*cape_id);
  if (trimmed.empty()) {
    core::respond_error(call, "Choose one of the owned capes before applying it.");
    return;
  }
  // Sends the same body as the launcher cape command, but to the Minecraft services, whose
  // response already provides the profile.
  const auto request = minecraft_services_json_request(
      "PUT", "/minecraft/profile/capes/active", account->access_token, cape_id_body(trimmed));
  respond_skin_profile(call, skin_profile_from_response(*sign_in_http_client(), request, *account,
                                                        "set the active cape"));
}

void cmd_hide_active_account_cape(core::CommandCall& call) {
  if (refuse_offline(call, "hide your Minecraft cape")) return;
  auto account = refreshed_account_or_reject(call);
  if (!account) return;
  // No cape id is needed, since the request addresses whichever cape is active.
  const auto request = minecraft_services_request("DELETE", "/minecraft/profile/capes/active",
                                                  account->access_token);
  respond_skin_profile(call, skin_profile_from_response(*sign_in_http_client(), request, *account,
                                                        "hide the active cape"));
}

// ---- skin downloads -------------------------------------------------------------------------

std::string skin_download_file_name(std::string_view file_name) {
  // Turns any text into one plain ASCII file name ending in ".png", at most 120 bytes long.
  const std::string trimmed = util::trim_unicode(file_name);
  if (trimmed.empty()) return std::string(kDefaultSkinFileName);
  std::string name;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    // The lead byte tells how many bytes the UTF-8 character has, so each character becomes one
    // dash: "é.png" gives "-.png", not "--.png".
    std::size_t len = 1;
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    // Path separators are not in the kept set, so the result stays a single name within the
    // download folder: "../a" becomes "..-a.png".
    const bool keep = c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    name.push_back(keep ? static_cast<char>(c) : '-');
    // May step past the end if the last character is cut short; the loop condition then ends the
    // walk.
    i += len;
  }
  // The test ignores case, so "A.PNG" stays as it is while "skin" becomes "skin.png".
  if (!util::lower_ascii(name).ends_with(".png")) name += ".png";
  // A name of 200 letters plus ".png" is stripped to 200, cut to 116 and given its ending back,
  // which makes 120. Only ASCII is left by now, so the cut cannot split a character.
  if (name.size() > kMaxSkinFileNameBytes) {
    while (name.ends_with(".png")) name.resize(name.size() - 4);
    name.resize(std::min<std::size_t>(name.size(), kMaxSkinFileNameBytes - 4));
    name += ".png";
  }
  return name;
}

void cmd_export_skin_download_from_url(core::CommandCall& call) {
  auto file_name = text_arg(call, "fileName");
  if (!file_name) return;
  auto url = text_arg(call, "url");
  if (!url) return;
  if (refuse_offline(call, "download your skin")) return;
  auto folder = skin_download_folder();
  if (!folder) {
    core::respond_error(call, folder.error());
    return;
  }
  // The folder may not exist yet, above all the "exports" fallback.
  if (auto r = util::create_dir_all(*folder); !r) {
    core::respond_error(call, r.error());
    return;
  }
  // A second download under the same name replaces the first, as the name carries no number or
  // date.
  const fs::path target = *folder / skin_download_file_name(*file_name);
  auto saved = download_skin(util::trim_unicode(*url), target);
  if (!saved) {
    core::respond_error(call, saved.error());
    return;
  }
  // Done only after the rename, when the file exists and its links can be resolved in full. A
  // failed download is never remembered.
  remember_saved(*saved);
  // The page gets the path back as a JSON string, which must be valid UTF-8, and can pass it to
  // the reveal command.
  core::respond_json(call, json::quote(util::lossy_utf8(saved->string())));
}

void cmd_reveal_skin_download(core::CommandCall& call) {
  auto path_arg = text_arg(call, "path");
  if (!path_arg) return;
  const fs::path path = util::trim_unicode(*path_arg);
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined gets the same answer as a
  // missing one.
  const auto status = fs::status(path, ec);
  // Only a file this launcher saved is shown; anything else reads as missing.
  if (ec || !fs::exists(status) || !was_saved(path)) {
    core::respond_error(call, "The downloaded skin file could not be found.");
    return;
  }
  if (auto r = platform::reveal_path(path); !r) {
    core::respond_error(call, r.error());
    return;
  }
  core::respond_null(call);
}

}  // namespace velmora::accounts
