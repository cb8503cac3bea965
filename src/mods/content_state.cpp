/*
 * Keeps a profile's content list in step with the files in its folders: the folders decide what
 * exists and whether it is enabled, the JSON record supplies titles, versions and origins.
 * list_profile_content runs sync_profile_content for each type, which lists the enabled and
 * disabled folders, loads the record, merges the two and saves. Changes to the record are load,
 * edit and save under the state file's lock, and entries of other types are carried over
 * unchanged. The other functions check or choose file names, filter entries for updates and look
 * up profiles.
 */
#include "mods/content_state.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "mods/content_sources.hpp"
#include "mods/cosmetics_mod.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::mods {

namespace fs = std::filesystem;

namespace {

// One lock per content_state.json, so that a read-modify-write cycle of one
// writer never interleaves with another's. Recursive: a rescan calls the
// helpers that also lock.
std::recursive_mutex& state_mutex(const fs::path& profile_dir) {
  return util::store_lock(content_state_path(profile_dir));
}

// Looks at a link itself, not its target, so a dangling symlink counts as found and still blocks
// its name in unique_content_file_name. The error_code overload keeps a failed status call from
// throwing.
bool path_found(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The names of the regular files (links followed) in a folder, byte order.
std::expected<std::set<std::string>, std::string> list_files(const fs::path& folder) {
  // A set yields the names sorted and without duplicates, so untracked files are added in the same
  // order whatever order the directory returns them in.
  std::set<std::string> names;
  // A folder that does not exist reads as an empty one, not as an error.
  if (!path_found(folder)) return names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(util::io_error_text(ec));
    // A code of its own, so that one entry with an unreadable status is skipped without ending the
    // listing; ec belongs to the iterator.
    std::error_code st_ec;
    if (!fs::is_regular_file(it->path(), st_ec) || st_ec) continue;
    std::string name = it->path().filename().string();
    // Names end up in the JSON record, and load_profile_mods_state rejects the whole file when it
    // is not valid UTF-8, so such a name must not get in.
    if (!util::is_valid_utf8(name)) continue;
    names.insert(std::move(name));
  }
  // A failed increment turns the iterator into the end, so the loop stops before its own check can
  // run. This test is what reports a listing cut short; without it a sync would take the unread
  // files as gone and drop their entries.
  if (ec) return std::unexpected(util::io_error_text(ec));
  return names;
}

// Cuts the four-character extension and turns separators into spaces: "better-leaves_v2.jar"
// becomes "better leaves v2". The extension match is case-sensitive, so "pack.ZIP" stays whole.
std::string title_from_file_name(const std::string& name) {
  std::string stem = name;
  if (name.size() > 3 && (name.ends_with(".jar") || name.ends_with(".zip"))) {
    stem = name.substr(0, name.size() - 4);
  }
  std::replace(stem.begin(), stem.end(), '_', ' ');
  std::replace(stem.begin(), stem.end(), '-', ' ');
  return stem;
}

}  // namespace

// The keys must stay the same as those write_json emits, or a saved record could not be loaded
// again. content_type starts as "mod" in the struct, so a record without that key counts as a mod.
json::Result decode(const json::Value& v, InstalledMod& out) {
  json::StructReader r("InstalledMod");
  r.required("id", out.id)
      .required("project_id", out.project_id)
      .required("version_id", out.version_id)
      .required("title", out.title)
      .required("description", out.description)
      .required("author", out.author)
      .optional("icon_url", out.icon_url)
      .required("version_number", out.version_number)
      .required("file_name", out.file_name)
      .required("source", out.source)
      .required("enabled", out.enabled)
      .required("installed_at", out.installed_at)
      .required("loaders", out.loaders)
      .required("game_versions", out.game_versions)
      .defaulted("content_type", out.content_type);
  return r.read(v);
}

json::Result decode(const json::Value& v, ProfileModsState& out) {
  json::StructReader r("ProfileModsState");
  r.defaulted("mods", out.mods);
  return r.read(v);
}

void write_json(json::Writer& w, const InstalledMod& mod) {
  w.begin_object();
  w.field("id", mod.id);
  w.field("project_id", mod.project_id);
  w.field("version_id", mod.version_id);
  w.field("title", mod.title);
  w.field("description", mod.description);
  w.field("author", mod.author);
  w.field("icon_url", mod.icon_url);
  w.field("version_number", mod.version_number);
  w.field("file_name", mod.file_name);
  w.field("source", mod.source);
  w.field("enabled", mod.enabled);
  w.field("installed_at", mod.installed_at);
  w.key("loaders").begin_array();
  for (const auto& l : mod.loaders) w.value(l);
  w.end_array();
  w.key("game_versions").begin_array();
  for (const auto& g : mod.game_versions) w.value(g);
  w.end_array();
  w.field("content_type", mod.content_type);
  w.end_object();
}

std::string profile_mods_state_text(const ProfileModsState& state) {
  json::Writer w(true);
  w.begin_object();
  w.key("mods").begin_array();
  for (const auto& m : state.mods) write_json(w, m);
  w.end_array();
  w.end_object();
  return w.take();
}

fs::path instance_dir(const fs::path& profile_dir) { return profile_dir / "instance"; }

fs::path content_state_path(const fs::path& profile_dir) {
  return instance_dir(profile_dir) / "content_state.json";
}

std::optional<std::pair<fs::path, fs::path>> content_folders(const fs::path& profile_dir,
                                                             std::string_view content_type) {
  std::string_view folder;
  if (content_type == "mod")
    folder = "mods";
  else if (content_type == "shader")
    folder = "shaderpacks";
  else if (content_type == "resourcepack")
    folder = "resourcepacks";
  else if (content_type == "modpack")
    folder = "modpacks";
  else
    return std::nullopt;
  const fs::path instance = instance_dir(profile_dir);
  // The disabled folder lies beside the enabled one: "shader" gives instance/shaderpacks and
  // instance/shaderpacks-disabled.
  return std::make_pair(instance / folder, instance / (std::string(folder) + "-disabled"));
}

std::expected<void, std::string> ensure_content_folders(const fs::path& profile_dir) {
  const fs::path instance = instance_dir(profile_dir);
  if (auto r = util::create_dir_all(instance); !r) return r;
  for (std::string_view type : {"mod", "shader", "resourcepack", "modpack"}) {
    // Dereferenced below without a test because content_folders knows all four literals. A type
    // added to this list must be added there too, or the optional is empty.
    const auto pair = content_folders(profile_dir, type);
    if (auto r = util::create_dir_all(pair->first); !r) return r;
    if (auto r = util::create_dir_all(pair->second); !r) return r;
  }
  return {};
}

std::expected<ProfileModsState, std::string> load_profile_mods_state(const fs::path& profile_dir) {
  const fs::path path = content_state_path(profile_dir);
  if (!path_found(path)) return ProfileModsState{};
  auto text = util::read_file(path);
  if (!text) return std::unexpected(text.error());
  if (!util::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return json::from_text<ProfileModsState>(*text);
}

// Stores `mods` as the complete record, so a caller that changes one type has to pass the entries
// of the other types as well. Callers in this file already hold the lock taken here, which works
// only because the mutex is recursive.
std::expected<void, std::string> save_profile_mods_state(const fs::path& profile_dir,
                                                         const std::vector<InstalledMod>& mods) {
  std::lock_guard lock(state_mutex(profile_dir));
  const fs::path path = content_state_path(profile_dir);
  if (auto r = util::create_dir_all(path.parent_path()); !r) return r;
  return util::write_file_atomic(path, profile_mods_state_text(ProfileModsState{mods}));
}

std::expected<void, std::string> replace_profile_content(const fs::path& profile_dir,
                                                         std::string_view content_type,
                                                         const std::vector<InstalledMod>& entries) {
  // Held from load to save. If it were released in between, another writer's change could be
  // overwritten by the older copy loaded here.
  std::lock_guard lock(state_mutex(profile_dir));
  auto state = load_profile_mods_state(profile_dir);
  if (!state) return std::unexpected(state.error());
  // The new entries go to the end, so the replaced type moves behind the others in the file.
  std::erase_if(state->mods, [&](const InstalledMod& m) { return m.content_type == content_type; });
  state->mods.insert(state->mods.end(), entries.begin(), entries.end());
  return save_profile_mods_state(profile_dir, state->mods);
}

std::expected<std::vector<InstalledMod>, std::string> sync_profile_content(
    const fs::path& profile_dir, std::string_view content_type) {
  if (auto r = ensure_content_folders(profile_dir); !r) return std::unexpected(r.error());
  const auto folders = content_folders(profile_dir, content_type);
  if (!folders) return std::vector<InstalledMod>{};

  // Taken before the folders are listed, so that the listing, the load and the save are one step
  // to other writers of the record.
  std::lock_guard lock(state_mutex(profile_dir));
  auto enabled_names = list_files(folders->first);
  if (!enabled_names) return std::unexpected(enabled_names.error());
  auto disabled_names = list_files(folders->second);
  if (!disabled_names) return std::unexpected(disabled_names.error());
  // A record that cannot be read ends the sync before anything is written, so its file stays as it
  // is instead of being replaced by bare scan results.
  auto state = load_profile_mods_state(profile_dir);
  if (!state) return std::unexpected(state.error());

  std::vector<InstalledMod> entries;
  std::set<std::string> known;
  for (const auto& m : state->mods) {
    if (m.content_type != content_type) continue;
    // A planted entry naming a path elsewhere binds to no file here.
    if (!is_plain_file_name(m.file_name)) continue;
    // The folder overrides the recorded flag. A name found in both folders counts as enabled, and
    // as it is then known, the disabled copy gets no entry of its own.
    if (enabled_names->contains(m.file_name)) {
      entries.push_back(m);
      entries.back().enabled = true;
    } else if (disabled_names->contains(m.file_name)) {
      entries.push_back(m);
      entries.back().enabled = false;
    } else {
      continue;
    }
    known.insert(m.file_name);
  }
  for (const auto& name : *enabled_names) {
    // insert reports true only for a name not seen before, so one call both tests and marks it.
    if (known.insert(name).second)
      entries.push_back(untracked_content_entry(name, true, content_type));
  }
  for (const auto& name : *disabled_names) {
    if (known.insert(name).second)
      entries.push_back(untracked_content_entry(name, false, content_type));
  }
  sort_installed_mods(entries);

  // `entries` is now the type's full list, so its old entries go and those of other types stay.
  // The record is saved even when the scan changed nothing.
  std::erase_if(state->mods, [&](const InstalledMod& m) { return m.content_type == content_type; });
  state->mods.insert(state->mods.end(), entries.begin(), entries.end());
  if (auto r = save_profile_mods_state(profile_dir, state->mods); !r)
    return std::unexpected(r.error());
  return entries;
}

void sort_installed_mods(std::vector<InstalledMod>& mods) {
  // Lower-case each title once rather than on every comparison.
  std::vector<std::pair<std::string, InstalledMod>> keyed;
  keyed.reserve(mods.size());
  // std::move is only a cast, so the title is intact when lower_unicode reads it; the entry is
  // moved later, inside emplace_back.
  for (auto& m : mods) keyed.emplace_back(util::lower_unicode(m.title), std::move(m));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // An enabled "Zoom" comes before a disabled "Atlas", but after an enabled "atlas". The file
    // name settles equal titles.
    if (a.second.enabled != b.second.enabled) return a.second.enabled;
    if (a.first != b.first) return a.first < b.first;
    return a.second.file_name < b.second.file_name;
  });
  mods.clear();
  for (auto& [key, m] : keyed) mods.push_back(std::move(m));
}

// A bare file tells nothing about its origin, so its name serves as project id, version id and
// version number: "foo.jar" among the mods gets the id "local:mod:foo.jar". The source "local"
// keeps it out of updatable_installed_mods, and the loader and game version lists stay empty.
InstalledMod untracked_content_entry(const std::string& file_name, bool enabled,
                                     std::string_view content_type) {
  InstalledMod m;
  m.id = "local:" + std::string(content_type) + ":" + file_name;
  m.project_id = file_name;
  m.version_id = file_name;
  m.title = title_from_file_name(file_name);
  m.description = "Imported by launcher scan";
  m.author = "Unknown";
  m.icon_url = std::nullopt;
  m.version_number = file_name;
  m.file_name = file_name;
  m.source = "local";
  m.enabled = enabled;
  // The time of the scan, not of the file. It is stored with the entry, so later scans keep it as
  // long as the file stays.
  m.installed_at = util::unix_seconds_string();
  m.content_type = std::string(content_type);
  return m;
}

// Each type is locked, scanned and saved separately, so when one fails, the types before it are
// already stored. The last sort mixes the types: enabled items of every type come before disabled
// ones.
std::expected<std::vector<InstalledMod>, std::string> list_profile_content(
    const fs::path& profile_dir) {
  std::vector<InstalledMod> all;
  for (std::string_view type : {"mod", "shader", "resourcepack", "modpack"}) {
    auto entries = sync_profile_content(profile_dir, type);
    if (!entries) return std::unexpected(entries.error());
    all.insert(all.end(), entries->begin(), entries->end());
  }
  sort_installed_mods(all);
  return all;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  // "C:x.jar" holds no separator, yet on Windows joining it to a folder can lead out of that
  // folder.
  if (name.size() >= 2 && name[1] == ':') return false;
  return true;
}

std::expected<std::string, std::string> unique_content_file_name(const fs::path& profile_dir,
                                                                 std::string_view file_name,
                                                                 std::string_view prefix,
                                                                 std::string_view content_type) {
  // Runs before the type is looked up, so a type without folders also gets only a checked name
  // back.
  if (!is_plain_file_name(file_name) || !util::is_valid_utf8(file_name)) {
    return std::unexpected("Refusing unsafe content file name: " + util::lossy_utf8(file_name));
  }
  const auto folders = content_folders(profile_dir, content_type);
  if (!folders) return std::string(file_name);
  // Both folders count because a sync treats the same name in the two as one item. Nothing is
  // created here, so the name is not reserved for the caller.
  auto free = [&](const std::string& name) {
    return !path_found(folders->first / name) && !path_found(folders->second / name);
  };
  std::string candidate(file_name);
  if (free(candidate)) return candidate;
  candidate = std::string(prefix) + "-" + std::string(file_name);
  if (is_plain_file_name(candidate) && free(candidate)) return candidate;
  // With "map.zip" and prefix "abc", when "map.zip" and "abc-map.zip" are taken, this tries
  // "abc-2-map.zip", then "abc-3-map.zip" and so on.
  for (std::uint64_t n = 2;; ++n) {
    candidate = std::string(prefix) + "-" + std::to_string(n) + "-" + std::string(file_name);
    // The prefix can hold a separator itself. Then no candidate passes, and this return is what
    // ends the loop.
    if (!is_plain_file_name(candidate)) {
      return std::unexpected("Refusing unsafe content file name: " + util::lossy_utf8(candidate));
    }
    if (free(candidate)) return candidate;
  }
}

std::vector<InstalledMod> updatable_installed_mods(const std::vector<InstalledMod>& entries) {
  std::vector<InstalledMod> out;
  for (const auto& e : entries) {
    // Tested before the source, so an entry recognised as the launcher's own mod stays out even if
    // its source names a store; ensure_cosmetics_mod manages that file.
    if (is_cosmetics_mod(e)) continue;
    if (util::equals_ascii_ignore_case(e.source, "curseforge") ||
        util::equals_ascii_ignore_case(e.source, "modrinth")) {
      out.push_back(e);
    }
  }
  return out;
}

std::expected<storage::InstalledVersion, std::string> find_installed_version(
    const fs::path& data_dir, std::string_view profile_id) {
  for (auto& v : storage::list_installed_versions(data_dir)) {
    // Ids are compared byte for byte, and the first match is returned.
    if (v.id == profile_id) return v;
  }
  return std::unexpected(std::string(kInstalledVersionMissing));
}

std::expected<void, std::string> check_mod_manager_support(
    const storage::InstalledVersion& profile) {
  if (is_modded_loader(profile.loader_id)) return {};
  return std::unexpected(profile.loader_id + " profiles do not support the built-in mod manager.");
}

}  // namespace velmora::mods
