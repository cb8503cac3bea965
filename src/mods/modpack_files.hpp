// What both modpack installs share: modpack-meta.json, the lookup of the
// modpacks installed as profiles, the pack slug, the archive copy, the
// overrides copy and the guarded unpacking of a pack archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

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

// Copies a folder tree over another, replacing files of the same name.
// Links in the source are skipped and a link at a target name is replaced by
// the file, so a pack's overrides can never write outside the target.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

// Bounds of one unpacking: a zip bomb or an archive of countless entries
// ends with a clear error instead of filling the disk.
struct ExtractLimits {
  std::size_t max_entries = 20000;
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
};

// Unpacks a pack archive into a fresh extraction folder. Every entry name
// must be a plain relative path; links, duplicate names and archives over
// the limits are refused with "invalid Zip archive: ..." texts.
std::expected<void, std::string> extract_pack_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& folder,
                                                      const ExtractLimits& limits = {});

}  // namespace velmora::mods
