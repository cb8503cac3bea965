/*
 * Works out what a launch needs on disk and fetches the parts that resolution itself depends on.
 * resolve_launch_files goes through the client jar, the libraries, the asset index and the logging
 * configuration, and the first error ends it. The jar, the index and the configuration are fetched
 * on the spot, while libraries and asset objects are only listed and handed to the sink.
 * place_named_assets has to wait for those downloads, since it copies from the objects. Parsed
 * asset indexes are shared between calls through a small cache guarded by a mutex.
 */
#include "launch/launch_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/app_handle.hpp"
#include "core/settings.hpp"
#include "storage/paths.hpp"
#include "transfer/download.hpp"
#include "util/fs.hpp"

namespace velmora::launch {

namespace fs = std::filesystem;

namespace {

bool is_hex(std::string_view text) {
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

// A digest that is absent or not 40 hex digits becomes none: the file is then fetched without a
// SHA-1 to check, and the launch is not refused for it.
std::optional<std::string> sha1_text(const std::string* s) {
  if (s == nullptr || s->size() != 40 || !is_hex(*s)) return std::nullopt;
  return *s;
}

// Names that become one file or folder name under the assets folder.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length of 3 is given so that the NUL character is part of the set; a plain literal would
  // end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Object hashes name a folder (first two characters) and a file: only ASCII
// letters and digits, so neither can leave the objects folder.
bool is_plain_hash(std::string_view hash) {
  if (hash.size() < 2) return false;
  for (char c : hash) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

std::string trim_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// The client jar's place, and the download that fills it when it is not in
// place yet; only the metadata is checked here.
struct ClientJar {
  fs::path target;
  std::optional<LaunchDownloadItem> download;
};

std::expected<ClientJar, std::string> plan_client_jar(const LaunchFileRequest& request,
                                                      const json::Value& version_json) {
  ClientJar out{client_jar_path(request.profile_dir, request.game_version), std::nullopt};
  const auto* downloads = member(&version_json, "downloads");
  const auto* jar = member(downloads, "client");
  if (downloads == nullptr || downloads->kind != json::Kind::Object || jar == nullptr) {
    return std::unexpected(std::string("Missing client jar download metadata"));
  }
  const auto expected = size_member(jar);
  // Tested before the url is looked up, so a jar already in place needs no url in the metadata.
  if (file_in_place(out.target, expected)) return out;
  const auto* url = text_member(jar, "url");
  if (url == nullptr) return std::unexpected(std::string("Missing client jar download url"));
  out.download =
      LaunchDownloadItem{expected, *url, out.target, sha1_text(text_member(jar, "sha1"))};
  return out;
}

bool flag_member(const json::Value* v, std::string_view key) {
  const auto* flag = member(v, key);
  return flag != nullptr && flag->kind == json::Kind::Bool && flag->b;
}

// One asset index as the checks need it: parsed once and kept while its file
// is the same (device, inode, size and modification time unchanged), so a
// warm launch neither reads nor parses it again.
struct AssetIndex {
  struct Object {
    std::string name;      // the member's key, for the named copies
    std::string relative;  // "<xx>/<hash>" below the objects folder
    // Skips the two folder characters and the slash: "ab/ab12" gives "ab12". The view points into
    // relative and lives no longer than it.
    std::string_view hash() const { return std::string_view(relative).substr(3); }
    std::optional<std::uint64_t> size;
  };
  bool map_to_resources = false;
  bool is_virtual = false;
  std::vector<Object> objects;  // in the document's (ascending key) order
};

// Tells whether a file changed without reading it. A file renamed into place over the old one
// usually differs by inode even when size and time match.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

std::optional<FileIdentity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::expected<std::shared_ptr<const AssetIndex>, std::string> parse_asset_index(
    const fs::path& file) {
  auto document = load_version_json(file);
  if (!document) return std::unexpected(document.error());
  auto index = std::make_shared<AssetIndex>();
  index->map_to_resources = flag_member(&*document, "map_to_resources");
  index->is_virtual = flag_member(&*document, "virtual");
  const auto* objects = member(&*document, "objects");
  // A missing object list is not an error: the index counts as empty and the launch goes on
  // without asset objects.
  if (objects == nullptr || objects->kind != json::Kind::Object) return index;
  index->objects.reserve(objects->members.size());
  for (const auto& object : objects->members) {
    const auto* hash = text_member(&object.value, "hash");
    if (hash == nullptr || !is_plain_hash(*hash)) continue;
    // A hash of "ab12" is stored as "ab/ab12", which serves both as the path on disk and as the
    // tail of the download address.
    index->objects.push_back(AssetIndex::Object{object.key, hash->substr(0, 2) + "/" + *hash,
                                                size_member(&object.value)});
  }
  return index;
}

// The last few indexes read (a launcher runs a handful of versions).
std::expected<std::shared_ptr<const AssetIndex>, std::string> cached_asset_index(
    const fs::path& file) {
  constexpr std::size_t kKept = 4;
  struct Entry {
    fs::path file;
    FileIdentity identity;
    std::shared_ptr<const AssetIndex> index;
  };
  // Shared by all callers for the life of the process; the mutex guards kept. Entries hold shared
  // pointers, so an index pushed out of the list stays valid for a launch still using it.
  static std::mutex mutex;
  static std::deque<Entry> kept;
  // Taken before the file is read, to be compared with its identity afterwards. Parsing runs
  // outside the lock, so two callers may parse the same file at once; the erase below keeps one
  // entry for it.
  const auto identity = identity_of(file);
  if (identity) {
    std::lock_guard lock(mutex);
    for (const auto& e : kept) {
      if (e.file == file && e.identity == *identity) return e.index;
    }
  }
  auto parsed = parse_asset_index(file);
  if (!parsed || !identity) return parsed;
  // Written while it was read: its identity now may no longer be the parsed one.
  if (identity_of(file) != identity) return parsed;
  std::lock_guard lock(mutex);
  std::erase_if(kept, [&](const Entry& e) { return e.file == file; });
  // New entries go in front and the oldest falls off the back. A hit does not move its entry, so
  // age counts from parsing, not from last use.
  kept.push_front(Entry{file, *identity, *parsed});
  if (kept.size() > kKept) kept.pop_back();
  return parsed;
}

// file_in_place for a name below an open folder (-1: the folder is missing).
bool object_in_place(int dir_fd, const std::string& relative, std::optional<std::uint64_t> size) {
  if (dir_fd < 0) return false;
  struct stat st {};
  // Links are not followed and an empty file counts as missing. Without a known size, any
  // non-empty regular file is accepted.
  if (::fstatat(dir_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size <= 0) {
    return false;
  }
  return !size || static_cast<std::uint64_t>(st.st_size) == *size;
}

// Closes the folder on every way out of the scope. Copying it would close the descriptor twice, so
// keep it as a local.
struct FdClose {
  int fd = -1;
  ~FdClose() {
    if (fd >= 0) ::close(fd);
  }
};

// The index names the objects, so it has to be on disk before the walk can start and is fetched
// here, not through the sink. Objects are only listed, after the libraries already in
// out.downloads.
std::expected<void, std::string> add_asset_objects(const LaunchFileRequest& request,
                                                   const json::Value& version_json,
                                                   const util::HttpClient& client,
                                                   const LaunchDownloadSink& on_download,
                                                   LaunchFiles& out) {
  const auto* index = member(&version_json, "assetIndex");
  if (index == nullptr)
    return std::unexpected(std::string("Missing asset index in version metadata"));
  const auto* id = text_member(index, "id");
  if (id == nullptr) return std::unexpected(std::string("Missing asset index id"));
  const auto* url = text_member(index, "url");
  if (url == nullptr) return std::unexpected(std::string("Missing asset index url"));
  // The id becomes a file name and, for virtual indexes, a folder name, so it is checked before a
  // path is built from it.
  if (!is_plain_name(*id)) return std::unexpected("Asset index id is not safe: " + *id);

  const fs::path index_file = request.assets_dir / "indexes" / (*id + ".json");
  const auto expected = size_member(index);
  if (!file_in_place(index_file, expected)) {
    auto done = download_single_file(
        client,
        LaunchDownloadItem{expected, *url, index_file, sha1_text(text_member(index, "sha1"))},
        request.on_retry, request.control);
    if (!done) return std::unexpected(done.error());
  }
  auto document = cached_asset_index(index_file);
  if (!document) return std::unexpected(document.error());
  const AssetIndex& assets = **document;

  // Old versions read their assets by name: "virtual" indexes (legacy, up to
  // 1.7) from assets/virtual/<id>, "map_to_resources" ones (before 1.6) from
  // the game folder's resources/.
  out.game_assets = request.assets_dir;
  std::optional<fs::path> named_root;
  // With both flags set, map_to_resources wins.
  if (assets.map_to_resources) {
    named_root = request.profile_dir / "instance" / "resources";
  } else if (assets.is_virtual) {
    named_root = request.assets_dir / "virtual" / *id;
  }
  if (named_root) out.game_assets = *named_root;

  const fs::path objects_dir = request.assets_dir / "objects";
  // Checked relative to the open folder: no path is built for a file in place.
  const FdClose objects_fd{::open(objects_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  const std::string base = trim_trailing_slashes(request.resources_url);
  for (const auto& object : assets.objects) {
    // Noted before the check below, since the named copy can be missing while the object itself is
    // in place.
    if (named_root) {
      // The name comes from a downloaded document: it must stay below its folder.
      if (auto target = util::safe_join(*named_root, object.name)) {
        out.named_assets.push_back(
            NamedAsset{objects_dir / object.relative, std::move(*target), object.size});
      }
    }
    if (object_in_place(objects_fd.fd, object.relative, object.size)) continue;
    // The object's name is its SHA-1: checked while it downloads.
    const auto hash = object.hash();
    std::optional<std::string> sha1 = hash.size() == 40 && is_hex(hash)
                                          ? std::optional<std::string>(std::string(hash))
                                          : std::nullopt;
    out.downloads.push_back(LaunchDownloadItem{object.size, base + "/" + object.relative,
                                               objects_dir / object.relative, std::move(sha1)});
    // The reference points into out.downloads, and a later push_back may move the items, so the
    // sink must copy what it keeps.
    if (on_download) on_download(out.downloads.back());
  }
  return {};
}

// The log4j configuration the game's owner publishes for versions whose
// logger would otherwise act on lookups in logged (chat) text.
std::expected<void, std::string> add_logging_configuration(const LaunchFileRequest& request,
                                                           const json::Value& version_json,
                                                           const util::HttpClient& client,
                                                           LaunchFiles& out) {
  const auto* logging = member(&version_json, "logging");
  const auto* config = member(logging, "client");
  // A version without this block succeeds with logging_argument left unset.
  if (config == nullptr || config->kind != json::Kind::Object) return {};
  const auto* argument = text_member(config, "argument");
  const auto* file = member(config, "file");
  const auto* id = text_member(file, "id");
  const auto* url = text_member(file, "url");
  if (argument == nullptr || id == nullptr || url == nullptr) {
    return std::unexpected(std::string("Missing logging configuration download metadata"));
  }
  if (!is_plain_name(*id)) return std::unexpected("Logging configuration id is not safe: " + *id);
  const fs::path target = request.assets_dir / "log_configs" / *id;
  const auto size = size_member(file);
  if (!file_in_place(target, size)) {
    auto done = download_single_file(
        client, LaunchDownloadItem{size, *url, target, sha1_text(text_member(file, "sha1"))},
        request.on_retry, request.control);
    if (!done) return std::unexpected(done.error());
  }
  std::string filled = *argument;
  const std::string placeholder = "${path}";
  const std::string path_text = target.string();
  // Each search resumes after the inserted path, so a path that itself holds the placeholder
  // cannot loop. In "-Dx=${path}" with "/a/log.xml", the match is at 4 and the next search starts
  // at 14.
  for (auto at = filled.find(placeholder); at != std::string::npos;
       at = filled.find(placeholder, at + path_text.size())) {
    filled.replace(at, placeholder.size(), path_text);
  }
  out.logging_argument = std::move(filled);
  return {};
}

}  // namespace

LaunchFileRequest launch_file_request(const core::AppHandle& app, fs::path profile_dir,
                                      std::string game_version,
                                      std::vector<fs::path> library_roots) {
  LaunchFileRequest request;
  request.profile_dir = std::move(profile_dir);
  request.game_version = std::move(game_version);
  request.library_roots = std::move(library_roots);
  request.assets_dir = storage::assets_dir(app.data_dir());
  // The library base gets its slash here; the asset base is passed on as it is, because
  // add_asset_objects trims it. on_retry and control stay unset for the caller to fill in.
  request.libraries_url = core::libraries_url() + "/";
  request.resources_url = core::resources_url();
  request.os = host_os();
  return request;
}

std::expected<void, std::string> download_single_file(const util::HttpClient& client,
                                                      const LaunchDownloadItem& item,
                                                      const RetryListener& on_retry,
                                                      const transfer::TransferControl* control) {
  transfer::DownloadSpec spec;
  spec.url = item.url;
  spec.target = item.path;
  spec.expected_size = item.expected_size;
  spec.sha1 = item.sha1;
  return transfer::download_file(client, spec, control, [&](const transfer::DownloadEvent& e) {
    // Only retries are passed on; other events are dropped, so these files show no byte progress.
    if (e.kind == transfer::DownloadEvent::Kind::Retrying && on_retry) on_retry(e.retry_text);
  });
}

std::expected<LaunchFiles, std::string> resolve_launch_files(
    const LaunchFileRequest& request, const json::Value& version_json,
    const util::HttpClient& client, const LaunchDownloadSink& on_download) {
  LaunchFiles out;
  // Planned first: a version without client metadata fails before the sink has been given an item.
  auto jar = plan_client_jar(request, version_json);
  if (!jar) return std::unexpected(jar.error());

  auto libraries =
      resolve_libraries(version_json, request.library_roots, request.libraries_url, request.os);
  if (!libraries) return std::unexpected(libraries.error());
  out.class_path = std::move(libraries->class_path);
  out.native_jars = std::move(libraries->native_jars);
  out.downloads = std::move(libraries->downloads);
  // The libraries are on their way while the client jar and the asset index
  // are fetched here.
  if (on_download) {
    for (const auto& item : out.downloads) on_download(item);
  }
  // From here on an error can return after items have reached the sink, so the caller may already
  // have downloads running.
  if (jar->download) {
    if (auto done = download_single_file(client, *jar->download, request.on_retry, request.control);
        !done) {
      return std::unexpected(done.error());
    }
  }
  out.client_jar = std::move(jar->target);

  // Appends to out.downloads, so it must follow the move of the libraries' list above, which would
  // overwrite it.
  if (auto assets = add_asset_objects(request, version_json, client, on_download, out); !assets) {
    return std::unexpected(assets.error());
  }
  if (auto logging = add_logging_configuration(request, version_json, client, out); !logging) {
    return std::unexpected(logging.error());
  }
  return out;
}

// Stops at the first error. Copies already made stay, and a repeated call skips those of the right
// size.
std::expected<void, std::string> place_named_assets(const std::vector<NamedAsset>& assets) {
  for (const auto& asset : assets) {
    if (file_in_place(asset.target, asset.size)) continue;
    if (auto made = util::create_dir_all(asset.target.parent_path()); !made) return made;
    if (auto copied = util::copy_file_checked(asset.object, asset.target); !copied) return copied;
  }
  return {};
}

}  // namespace velmora::launch
