#include "storage/profile_import.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "platform/folder_picker.hpp"
#include "storage/installed_version_commands.hpp"
#include "storage/paths.hpp"
#include "storage/profile_export.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kContentFolders[] = {
    "mods",        "config",     "resourcepacks",     "shaderpacks", "saves",
    "screenshots", "schematics", "replay_recordings", "datapacks"};
constexpr const char* kContentFiles[] = {"options.txt", "optionsof.txt",
                                         "servers.dat", "servers.dat_old",
                                         "hotbar.nbt",  "realms_persistence.json"};

std::mutex g_services_mutex;
ProfileImportServices g_services;

// Ids of imports running in this process. Two imports of one folder in one
// second get the same id; the second must not clear the first's folder.
std::mutex g_running_mutex;
std::set<std::string> g_running;

class RunningImport {
 public:
  explicit RunningImport(std::string id) : id_(std::move(id)) {
    std::lock_guard lock(g_running_mutex);
    claimed_ = g_running.insert(id_).second;
  }
  RunningImport(const RunningImport&) = delete;
  RunningImport& operator=(const RunningImport&) = delete;
  ~RunningImport() {
    if (!claimed_) return;
    std::lock_guard lock(g_running_mutex);
    g_running.erase(id_);
  }
  bool claimed() const { return claimed_; }

 private:
  std::string id_;
  bool claimed_ = false;
};

bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}
bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_marker_folder(const fs::path& folder) {
  if (!is_real_folder(folder)) return false;
  for (const char* name : kContentFolders) {
    if (exists_here(folder / name)) return true;
  }
  for (const char* name : kContentFiles) {
    if (exists_here(folder / name)) return true;
  }
  return exists_here(folder / kProfileManifestName);
}

// Texts from the detected files end up in file and folder names of the
// install: each must be one plain name.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return util::is_valid_utf8(name) && name.size() <= 160;
}

std::optional<std::string> unsafe_request_text(const ImportRequest& r) {
  if (!is_plain_name(r.game_version)) {
    return "Invalid game version: " + r.game_version;
  }
  if (!is_plain_name(r.loader_id)) return "Invalid loader id: " + r.loader_id;
  if (!is_plain_name(r.loader_version)) return "Invalid loader version: " + r.loader_version;
  return std::nullopt;
}

// Copies the content the new profile takes over into `staging`, in one walk
// that never follows a link (also one put in place of a file meanwhile).
std::expected<void, std::string> stage_content(const fs::path& game_folder,
                                               const fs::path& staging) {
  const auto is_content = [](std::string_view name, bool is_folder) {
    if (is_folder) {
      return std::find(std::begin(kContentFolders), std::end(kContentFolders), name) !=
             std::end(kContentFolders);
    }
    return std::find(std::begin(kContentFiles), std::end(kContentFiles), name) !=
           std::end(kContentFiles);
  };
  return copy_dir_recursive(game_folder, staging, is_content);
}

void remove_staging(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::remove(staging.parent_path(), ec);  // only when empty
}

}  // namespace

void set_profile_import_services(ProfileImportServices services) {
  std::lock_guard lock(g_services_mutex);
  g_services = std::move(services);
}

ProfileImportServices profile_import_services() {
  std::lock_guard lock(g_services_mutex);
  return g_services;
}

std::string trim_import_path(std::string_view text) {
  std::string out = util::trim_unicode(text);
  for (char quote : {'"', '\''}) {
    const auto first = out.find_first_not_of(quote);
    if (first == std::string::npos) {
      out.clear();
      continue;
    }
    out = out.substr(first, out.find_last_not_of(quote) - first + 1);
  }
  return out;
}

fs::path choose_game_folder(const fs::path& root) {
  for (const fs::path& candidate : {root / ".minecraft", root / "minecraft", root / "instance"}) {
    if (is_marker_folder(candidate)) return candidate;
  }
  return root;
}

std::expected<InstalledVersion, std::string> import_external_profile(
    const core::AppHandle& app, std::string_view source_path, const ProfileImportServices& services,
    const std::function<std::string()>& now) {
  const std::string path = trim_import_path(source_path);
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return std::unexpected(kChooseRealFolderText);
  const fs::path root = fs::canonical(path, ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  const fs::path game_folder = choose_game_folder(root);

  if (!services.install || !services.loader_builds) {
    return std::unexpected("Profile import is not available in this build.");
  }
  auto resolved = resolve_import_request(game_folder, root, services.loader_builds);
  if (!resolved) return std::unexpected(resolved.error());
  // "IntendedVersion=" with nothing after it: no manifest entry has an empty
  // id, so the install's own answer is given before anything else is checked.
  if (resolved->request.game_version.empty()) return std::unexpected(kVersionNotFoundText);
  if (auto unsafe = unsafe_request_text(resolved->request)) return std::unexpected(*unsafe);

  const std::string profile_id =
      "imported-" + profile_folder_slug(util::lower_ascii(resolved->display_name)) + "-" + now();
  RunningImport running(profile_id);
  if (!running.claimed()) return std::unexpected(kAlreadyInstalledText);

  const fs::path data_dir = app.data_dir();
  // Checked before the copy as well, so a clash does not wait for it.
  {
    const InstalledVersions store = load_installed_versions(installed_versions_file_path(data_dir));
    const auto found = find_installed_version(store, profile_id);
    if (found != store.versions.end() && exists_here(found->install_dir)) {
      return std::unexpected(kAlreadyInstalledText);
    }
  }

  // The content is copied before anything is installed or registered: a
  // source that cannot be read (or vanishes) fails the import with nothing
  // left behind, and after the install the content only needs renaming in.
  const fs::path staging = data_dir / "minecraft" / "import-staging" / profile_id;
  remove_staging(staging);
  if (auto staged = stage_content(game_folder, staging); !staged) {
    remove_staging(staging);
    return std::unexpected(staged.error());
  }

  auto installed = services.install(app, resolved->request, profile_id, resolved->display_name);
  if (!installed) {
    // A profile registered before the install failed is no use without its
    // content: it goes again.
    const InstalledVersions store = load_installed_versions(installed_versions_file_path(data_dir));
    if (find_installed_version(store, profile_id) != store.versions.end()) {
      (void)remove_installed_version(data_dir, profile_id);
    }
    remove_staging(staging);
    return std::unexpected(installed.error());
  }

  const fs::path instance = fs::path(installed->install_dir) / "instance";
  if (auto moved = move_tree_into(staging, instance); !moved) {
    (void)remove_installed_version(data_dir, profile_id);
    remove_staging(staging);
    return std::unexpected(moved.error());
  }
  remove_staging(staging);
  if (services.content_placed) services.content_placed(app, *installed);
  return *installed;
}

void cmd_import_external_profile(core::CommandCall& call) {
  auto source = core::required_arg<std::string>(call, "sourcePath");
  if (!source) return core::respond_error(call, source.error());
  // A restart for a launcher update waits for the import to end.
  auto work = core::begin_uncut_work();
  if (!work) return core::respond_error(call, work.error());
  respond_installed_version(call,
                            import_external_profile(*call.app, *source, profile_import_services(),
                                                    [] { return util::unix_seconds_string(); }));
}

void cmd_browse_external_profile_folder(core::CommandCall& call) {
  auto picked = platform::pick_folder(kPickerTitle);
  if (!picked) return core::respond_error(call, picked.error());
  if (!*picked) return core::respond_null(call);
  core::respond_json(call, json::quote(util::lossy_utf8(**picked)));
}

}  // namespace velmora::storage
