// What both modpack installs share: modpack-meta.json, the lookup of the
// modpacks installed as profiles, the pack slug, the archive copy and the
// guarded unpacking of a pack archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "util/json.hpp"

namespace velmora::mods {

struct InstalledModpackMeta {
  std::string project_id;
  std::string version_id;
  std::string title;
  std::string version_number;
  std::string game_version;
  std::string loader_id;
  std::string installed_at;
};
json::Result decode(const json::Value& v, InstalledModpackMeta& out);
void write_json(json::Writer& w, const InstalledModpackMeta& m);

std::filesystem::path modpack_meta_path(const std::filesystem::path& profile_dir);
std::expected<void, std::string> write_modpack_meta(const std::filesystem::path& profile_dir,
                                                    const InstalledModpackMeta& meta);
std::expected<InstalledModpackMeta, std::string> read_modpack_meta(
    const std::filesystem::path& profile_dir);

// Project ids of every profile with a readable modpack-meta.json.
std::set<std::string> installed_modpacks_by_project(const core::AppHandle& app);
std::set<std::string> installed_modpacks_by_project(const std::filesystem::path& data_dir);

// ASCII letters lower-cased, digits kept, anything else one "-"; outer "-"
// removed; "profile" when nothing is left.
std::string pack_id_slug(std::string_view text);

// Copies the downloaded archive to instance/modpacks/<file name>.
std::expected<void, std::string> store_modpack_archive(const std::filesystem::path& profile_dir,
                                                       const std::string& file_name,
                                                       const std::filesystem::path& archive);

// A pack install's private work folder: <data>/tmp/velmora-pack-<pid>-XXXXXX,
// named after the process that writes it. It holds the file
// kPackWorkProfileFile with the id of the profile being built.
inline constexpr const char* kPackWorkProfileFile = "building-profile";
std::expected<std::filesystem::path, std::string> make_pack_work_folder(
    const std::filesystem::path& data_dir);

// At start: the work folders whose writing process is gone, and the profile
// folder each was building when that profile is not registered (a crash or
// kill during the install); a profile set aside for a rebuild comes back
// (take_back_rebuild). Player folders kept aside are never touched.
// Returns how many work folders were removed.
std::size_t remove_stale_pack_work(const std::filesystem::path& data_dir);

// Bounds of one unpacking: a zip bomb or an archive of countless entries
// ends with a clear error instead of filling the disk.
struct ExtractLimits {
  std::size_t max_entries = 20000;
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  // The free space of the extraction folder's disk; none: asked of the disk.
  std::optional<std::uint64_t> free_bytes;
  // The disk's block size; none: asked of the disk.
  std::optional<std::uint64_t> block_size;
  // The folder a full or read-only disk is named by (one the player knows,
  // the data folder); none: the extraction folder.
  std::optional<std::filesystem::path> disk_folder;
};

// Unpacks a pack archive into a fresh extraction folder. Every entry name
// must be a plain relative path; links, duplicate names and archives over
// the limits are refused with "invalid Zip archive: ..." texts. Each entry
// is read up to its declared size and must hold exactly that many bytes, so
// the declared total bounds what is written; that total must fit the cap,
// and the blocks it takes (each file and folder rounded up to whole blocks)
// the disk's free space. Every write is checked; a full or read-only disk
// is named in the launcher's words. A failure removes the folder.
std::expected<void, std::string> extract_pack_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& folder,
                                                      const ExtractLimits& limits = {});

// The texts of the named entries of an archive, each at most `max_bytes`
// (larger, unreadable or absent entries are left out; so is every entry of
// an archive that cannot be opened).
std::map<std::string, std::string> read_zip_entry_texts(const std::filesystem::path& archive,
                                                        const std::vector<std::string>& names,
                                                        std::size_t max_bytes);

}  // namespace velmora::mods
