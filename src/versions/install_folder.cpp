/*
 * Builds the paths inside an install folder, writes JSON documents there in one canonical form,
 * and decides which outside texts may name a file. The two version path helpers only join names,
 * so a caller has to pass game versions through is_plain_path_name before using them.
 * write_json_file prints through sorted_json_text, which sorts a copy, so the caller's value keeps
 * its parsed order.
 */
#include "versions/install_folder.hpp"

#include <algorithm>
#include <vector>

#include "core/app_handle.hpp"
#include "storage/paths.hpp"
#include "util/fs.hpp"

namespace velmora::versions {

namespace fs = std::filesystem;

fs::path versions_dir(const core::AppHandle& app, std::string_view name) {
  return storage::versions_dir(app.data_dir(), name);
}

fs::path version_json_path(const fs::path& base, std::string_view game_version) {
  std::string gv(game_version);
  return base / "versions" / gv / (gv + ".json");
}

fs::path version_jar_path(const fs::path& base, std::string_view game_version) {
  std::string gv(game_version);
  return base / "versions" / gv / (gv + ".jar");
}

namespace {

// A copy with every object's members in ascending byte order of their keys;
// of duplicated keys only the last one stays, as a map-backed reader keeps it.
json::Value sorted_copy(const json::Value& v) {
  // Array order carries meaning, so the items keep their places and only the objects inside them
  // are sorted.
  if (v.kind == json::Kind::Array) {
    json::Value out = v;
    for (auto& item : out.items) item = sorted_copy(item);
    return out;
  }
  if (v.kind != json::Kind::Object) return v;
  std::vector<json::Member> members;
  members.reserve(v.members.size());
  for (const auto& m : v.members) {
    // A repeated key overwrites the slot of the earlier one: {"b":1,"a":2,"b":3} is collected as
    // b=3, a=2 and sorted to a=2, b=3.
    auto same = std::find_if(members.begin(), members.end(),
                             [&](const json::Member& x) { return x.key == m.key; });
    json::Member copy{m.key, m.key_end, sorted_copy(m.value)};
    if (same != members.end())
      *same = std::move(copy);
    else
      members.push_back(std::move(copy));
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  json::Value out = v;
  out.members = std::move(members);
  return out;
}

}  // namespace

std::string sorted_json_text(const json::Value& value) {
  json::Writer w(true);
  w.value(sorted_copy(value));
  return w.take();
}

std::expected<void, std::string> write_json_file(const fs::path& path, const json::Value& value) {
  // A bare file name has no parent, so there is no folder to create.
  if (path.has_parent_path()) {
    if (auto made = util::create_dir_all(path.parent_path()); !made) return made;
  }
  return util::write_file_atomic(path, sorted_json_text(value));
}

std::string loader_display_name(std::string_view loader_id) {
  if (loader_id == "vanilla") return "Vanilla";
  if (loader_id == "fabric") return "Fabric";
  if (loader_id == "quilt") return "Quilt";
  if (loader_id == "forge") return "Forge";
  if (loader_id == "neoforge") return "NeoForge";
  return std::string(loader_id);
}

std::string client_download_unavailable() {
  return "Client download is unavailable for this version";
}

// The checked component must equal the input, so a name that the storage check hands back changed
// is refused instead of silently naming another folder.
bool is_plain_path_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  auto checked = storage::safe_path_component(name);
  return checked && *checked == name;
}

}  // namespace velmora::versions
