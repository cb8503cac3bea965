#include "storage/installed_versions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "storage/paths.hpp"
#include "util/fs.hpp"
#include "util/keep_aside.hpp"
#include "util/text.hpp"

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

// One lock per store file, held across a whole load-change-save cycle.
// Recursive so that a change may call save_installed_versions itself.
std::recursive_mutex& store_mutex(const fs::path& file) { return util::store_lock(file); }

// `root` with every link resolved; empty when it cannot be resolved.
fs::path resolved_root(const fs::path& root) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return {};
  return canon;
}

// Whether `dir` lies strictly inside the resolved root `canon_root`, after
// resolving symbolic links in every component but the last (deleting a link
// removes only the link); with LastLink::Followed the last one too (writing
// through a link writes where it points).
enum class LastLink { Kept, Followed };
bool lies_inside_resolved(const fs::path& canon_root, const fs::path& dir,
                          LastLink last = LastLink::Kept) {
  if (canon_root.empty()) return false;
  std::error_code ec;
  fs::path target = fs::absolute(dir, ec);
  if (ec) return false;
  fs::path candidate;
  if (last == LastLink::Followed) {
    // Resolved whole: its parents are already real folders.
    candidate = fs::weakly_canonical(target, ec).lexically_normal();
    if (ec) return false;
    if (!candidate.has_filename()) candidate = candidate.parent_path();
    if (!candidate.has_filename()) return false;
  } else {
    target = target.lexically_normal();
    if (!target.has_filename()) target = target.parent_path();  // trailing separator
    if (!target.has_filename()) return false;
    fs::path parent = fs::weakly_canonical(target.parent_path(), ec);
    if (ec) return false;
    candidate = parent / target.filename();
  }
  auto r = canon_root.begin();
  auto c = candidate.begin();
  for (; r != canon_root.end(); ++r, ++c) {
    if (r->empty()) continue;  // trailing separator of the root
    if (c == candidate.end() || *r != *c) return false;
  }
  return c != candidate.end();
}

bool lies_inside(const fs::path& root, const fs::path& dir, LastLink last = LastLink::Kept) {
  return lies_inside_resolved(resolved_root(root), dir, last);
}

// Whether `path` is `root` followed by at least two plain names, none of them
// a link: then it lies inside however the folders above resolve. False means
// "not shown this way" (a "..", a link, another place), and the full check
// decides; ".." is never taken lexically, since it climbs out of a link's
// target, not back to the folder holding the link.
bool plainly_two_below(const fs::path& root, const fs::path& path) {
  if (!root.is_absolute() || !path.is_absolute()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // trailing separator of the root
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  std::size_t depth = 0;
  fs::path current = root;
  for (; p != path.end(); ++p) {
    if (p->empty() || *p == "." || *p == "..") return false;
    ++depth;
    current /= *p;
    std::error_code ec;
    const auto status = fs::symlink_status(current, ec);
    if (status.type() == fs::file_type::not_found) continue;
    if (ec || fs::is_symlink(status)) return false;
  }
  return depth >= 2;
}

struct Reading {
  InstalledVersions store;
  // Why an existing file could only be read as empty; such a file must not be
  // overwritten.
  std::optional<std::string> damage;
  // The file could not be read at all (rather than read and found invalid).
  bool unreadable = false;
};

// A listed profile whose stored folder lies outside today's versions folder,
// while a folder of its id lies inside it, is that folder: the data folder
// was moved, restored or copied under another home and the list still names
// the old place. Every reader then uses, and the next save keeps, the folder
// of today; the old place is never touched. A folder another entry already
// names stays that entry's.
void follow_moved_profiles(const fs::path& file, InstalledVersions& store) {
  // The store lives in data/minecraft, beside the versions folder.
  const fs::path versions = versions_root_dir(file.parent_path().parent_path());
  std::set<fs::path> named;
  for (const auto& v : store.versions) named.insert(fs::path(v.install_dir).lexically_normal());
  for (auto& v : store.versions) {
    if (v.id == "." || v.id == ".." || safe_path_component(v.id) != v.id) continue;
    const fs::path here = versions / v.id;
    if (fs::path(v.install_dir) == here) continue;  // the usual entry: no disk access
    if (named.contains(here.lexically_normal())) continue;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(here, ec))) continue;
    if (!v.install_dir.empty() && lies_inside(versions, v.install_dir)) continue;
    v.install_dir = util::lossy_utf8(here.string());
  }
}

Reading read_store(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {{}, util::io_error_text(errno), true};
  }
  auto text = util::read_file(file);
  if (!text) return {{}, text.error(), true};
  if (!util::is_valid_utf8(*text)) return {{}, "stream did not contain valid UTF-8"};
  if (util::trim_unicode(*text).empty()) return {};
  auto value = json::parse(*text);
  if (!value) return {{}, value.error()};
  InstalledVersions store;
  if (auto e = decode(*value, store)) return {{}, e->text()};
  follow_moved_profiles(file, store);
  return {std::move(store), std::nullopt};
}

std::string damaged_text(const fs::path& file, const std::string& reason) {
  return "Installed versions file " + file.string() +
         " cannot be read and was left unchanged: " + reason;
}

// Names an install writes beside instance/: the version and loader
// documents, the client jar and loader installer, their download
// temporaries ("x.part") and the store writer's (".x.tmp-..."), and the
// loader installer's log.
bool is_install_file_name(const std::string& name) {
  for (std::string_view ending : {".json", ".jar", ".part", ".log"}) {
    if (name.ends_with(ending)) return true;
  }
  return name.starts_with(".") && name.find(".tmp-") != std::string::npos;
}

// True at the first entry below `dir` that is not a plain folder; an
// unreadable folder counts as one.
bool holds_anything_but_folders(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) return true;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_directory(status)) return true;
  }
  return static_cast<bool>(ec);
}

std::string outside_versions_text(const std::string& dir) {
  return "Refusing to delete " + dir + ": it is not inside the launcher's versions folder";
}

std::optional<std::string> remove_active_fallback(InstalledVersions& store, const std::string& id) {
  if (store.active && *store.active == id) {
    if (store.versions.empty()) return std::nullopt;
    return store.versions.front().id;
  }
  return store.active;
}

}  // namespace

// ---- records -------------------------------------------------------------------------

json::Result decode(const json::Value& v, InstalledVersion& out) {
  json::StructReader r("InstalledVersion");
  r.required("id", out.id);
  r.required("game_version", out.game_version);
  r.required("loader_id", out.loader_id);
  r.required("loader_version", out.loader_version);
  r.required("display_name", out.display_name);
  r.required("installed_at", out.installed_at);
  r.required("install_dir", out.install_dir);
  return r.read(v);
}

json::Result decode(const json::Value& v, InstalledVersions& out) {
  json::StructReader r("InstalledVersions");
  r.required("versions", out.versions);
  r.optional("active", out.active);
  return r.read(v);
}

void write_json(json::Writer& w, const InstalledVersion& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("game_version", v.game_version);
  w.field("loader_id", v.loader_id);
  w.field("loader_version", v.loader_version);
  w.field("display_name", v.display_name);
  w.field("installed_at", v.installed_at);
  w.field("install_dir", v.install_dir);
  w.end_object();
}

std::string installed_versions_file_text(const InstalledVersions& store) {
  json::Writer w(true);
  w.begin_object();
  w.key("versions");
  w.begin_array();
  for (const auto& v : store.versions) write_json(w, v);
  w.end_array();
  w.field("active", store.active);
  w.end_object();
  return w.take();
}

void sort_installed_versions(std::vector<InstalledVersion>& versions) {
  // std::string compares bytes as unsigned char, and a prefix counts smaller.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const InstalledVersion& a, const InstalledVersion& b) {
                     return a.installed_at > b.installed_at;
                   });
}

std::vector<InstalledVersion>::iterator find_installed_version(InstalledVersions& store,
                                                               std::string_view id) {
  return std::find_if(store.versions.begin(), store.versions.end(),
                      [id](const InstalledVersion& v) { return v.id == id; });
}

std::vector<InstalledVersion>::const_iterator find_installed_version(const InstalledVersions& store,
                                                                     std::string_view id) {
  return std::find_if(store.versions.begin(), store.versions.end(),
                      [id](const InstalledVersion& v) { return v.id == id; });
}

// ---- file ------------------------------------------------------------------------------

InstalledVersions load_installed_versions(const fs::path& file) {
  std::lock_guard lock(store_mutex(file));
  return read_store(file).store;
}

std::expected<void, std::string> save_installed_versions(const fs::path& file,
                                                         const InstalledVersions& store) {
  std::lock_guard lock(store_mutex(file));
  // A failure here shows up as the write's error below.
  if (file.has_parent_path()) (void)util::create_dir_all(file.parent_path());
  // Whoever built `store` may have started from the empty reading of a
  // damaged file; replacing it would drop the profiles it still holds.
  const Reading current = read_store(file);
  if (!current.damage) return util::write_file_atomic(file, installed_versions_file_text(store));
  if (current.unreadable) return std::unexpected(damaged_text(file, *current.damage));
  // Read, but not a store: kept aside for the user under a name of its own,
  // never over an earlier backup, so that installs can go on.
  auto backup = util::keep_aside(file, "bak");
  if (!backup) {
    return std::unexpected("Could not keep the invalid installed versions file aside: " +
                           backup.error());
  }
  auto written = util::write_file_atomic(file, installed_versions_file_text(store));
  std::error_code ec;
  if (!written) fs::rename(*backup, file, ec);
  return written;
}

std::expected<void, std::string> update_installed_versions(
    const fs::path& data_dir,
    const std::function<std::expected<UpdateOutcome, std::string>(InstalledVersions&)>& change) {
  const fs::path file = installed_versions_file_path(data_dir);
  std::lock_guard lock(store_mutex(file));
  InstalledVersions store = read_store(file).store;
  auto outcome = change(store);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == UpdateOutcome::Skip) return {};
  return save_installed_versions(file, store);
}

// ---- library -----------------------------------------------------------------------------

std::vector<InstalledVersion> list_installed_versions(const fs::path& data_dir) {
  auto versions = load_installed_versions(installed_versions_file_path(data_dir)).versions;
  sort_installed_versions(versions);
  return versions;
}

std::optional<InstalledVersion> active_installed_version(const fs::path& data_dir) {
  const auto store = load_installed_versions(installed_versions_file_path(data_dir));
  if (!store.active) return std::nullopt;
  const auto found = find_installed_version(store, *store.active);
  if (found == store.versions.end()) return std::nullopt;
  return *found;
}

std::expected<InstalledVersion, std::string> activate_installed_version(const fs::path& data_dir,
                                                                        const std::string& id) {
  InstalledVersion found;
  auto done = update_installed_versions(
      data_dir, [&](InstalledVersions& store) -> std::expected<UpdateOutcome, std::string> {
        auto it = find_installed_version(store, id);
        if (it == store.versions.end()) return std::unexpected(kInstalledVersionNotFound);
        found = *it;
        store.active = id;
        return UpdateOutcome::Save;
      });
  if (!done) return std::unexpected(done.error());
  return found;
}

std::expected<void, std::string> remove_installed_version(const fs::path& data_dir,
                                                          const std::string& id) {
  InstalledVersion removed;
  auto done = update_installed_versions(
      data_dir, [&](InstalledVersions& store) -> std::expected<UpdateOutcome, std::string> {
        auto it = find_installed_version(store, id);
        if (it == store.versions.end()) return std::unexpected(kInstalledVersionNotFound);
        // The stored path decides what gets deleted recursively: only a folder
        // under minecraft/versions may go.
        std::error_code ec;
        const bool exists = fs::exists(fs::symlink_status(it->install_dir, ec));
        if (exists && !lies_inside(versions_root_dir(data_dir), it->install_dir)) {
          return std::unexpected(outside_versions_text(it->install_dir));
        }
        removed = *it;
        store.versions.erase(it);
        store.active = remove_active_fallback(store, id);
        return UpdateOutcome::Save;
      });
  if (!done) return done;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(removed.install_dir, ec))) return {};
  // Checked again: the folder may have appeared since the entry was checked.
  if (!lies_inside(versions_root_dir(data_dir), removed.install_dir)) {
    return std::unexpected(outside_versions_text(removed.install_dir));
  }
  fs::remove_all(removed.install_dir, ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  return {};
}

std::expected<void, std::string> check_profile_dir_for_writing(const fs::path& data_dir,
                                                               const InstalledVersion& profile) {
  const fs::path versions = versions_root_dir(data_dir);
  const fs::path dir(profile.install_dir);
  // The usual profile is checked with a few status calls; anything else
  // (links, "..", other places) by resolving it whole.
  if (!profile.install_dir.empty() && plainly_two_below(versions, dir / "instance")) return {};
  const fs::path root = resolved_root(versions);
  if (profile.install_dir.empty() || !lies_inside_resolved(root, dir, LastLink::Followed) ||
      !lies_inside_resolved(root, dir / "instance", LastLink::Followed)) {
    return std::unexpected("Refusing to write into " + profile.install_dir +
                           ": it is not inside the launcher's versions folder");
  }
  return {};
}

bool profile_folder_holds_player_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return true;
  fs::directory_iterator it(dir, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    const auto status = it->symlink_status(ec);
    if (ec) return true;
    const std::string name = it->path().filename().string();
    if (fs::is_directory(status)) {
      if (name == "instance") {
        if (holds_anything_but_folders(it->path())) return true;
      } else if (name != "versions" && name != "libraries") {
        return true;
      }
    } else if (!fs::is_regular_file(status) || !is_install_file_name(name)) {
      return true;
    }
  }
  return static_cast<bool>(ec);
}

std::expected<std::optional<fs::path>, std::string> clear_unlisted_profile_folder(
    const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return std::nullopt;
  if (profile_folder_holds_player_files(dir)) {
    auto kept = util::keep_aside(dir, "kept");
    if (!kept) {
      return std::unexpected("Could not move the files already in " + dir.string() +
                             " aside: " + kept.error());
    }
    return std::optional<fs::path>(std::move(*kept));
  }
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  return std::nullopt;
}

std::expected<void, std::string> upsert_installed_version(const fs::path& data_dir,
                                                          const InstalledVersion& entry) {
  return update_installed_versions(
      data_dir, [&](InstalledVersions& store) -> std::expected<UpdateOutcome, std::string> {
        std::erase_if(store.versions, [&](const InstalledVersion& v) { return v.id == entry.id; });
        store.versions.push_back(entry);
        sort_installed_versions(store.versions);
        store.active = entry.id;
        return UpdateOutcome::Save;
      });
}

std::expected<std::optional<InstalledVersion>, std::string> forget_installed_version(
    const fs::path& data_dir, const std::string& id) {
  std::optional<InstalledVersion> removed;
  auto done = update_installed_versions(
      data_dir, [&](InstalledVersions& store) -> std::expected<UpdateOutcome, std::string> {
        auto it = find_installed_version(store, id);
        if (it == store.versions.end()) return UpdateOutcome::Skip;
        removed = *it;
        store.versions.erase(it);
        store.active = remove_active_fallback(store, id);
        return UpdateOutcome::Save;
      });
  if (!done) return std::unexpected(done.error());
  return removed;
}

}  // namespace velmora::storage
