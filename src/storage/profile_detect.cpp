/*
 * Works out the name, game version and loader of a folder being imported from the metadata files
 * found in it. Each reader turns one file into a ProfileHints: an absent file gives empty hints,
 * while an unreadable or malformed one gives an error that ends the import. resolve_import_request
 * runs the readers in order of priority and merges field by field, so an earlier file wins. What
 * is still unknown then comes from the mods folder, the loader build lister and the folder's own
 * name; only the game version has no fallback.
 */
#include "storage/profile_detect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <system_error>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

// Null in gives null out, so lookups can be chained without a check at each level, as with
// "minecraft" and then "modLoaders" in the manifest.json reader.
const json::Value* member(const json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->find(key);
}

// A value of another type counts as absent, not as an error: "game_version": 1.20 written as a
// number gives no hint.
std::optional<std::string> string_member(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || m->kind != json::Kind::String) return std::nullopt;
  return m->s;
}

std::string position_suffix(const json::Pos& pos) {
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// A key given twice makes the document ambiguous (readers disagree on which
// value counts), so it is refused rather than guessed.
std::optional<std::string> first_duplicate_key(const json::Value& v) {
  if (v.kind == json::Kind::Object) {
    // Each object has its own set, so the same key may appear again in a nested object or a
    // sibling. The views point into the keys of v, which outlives the set.
    std::set<std::string_view> seen;
    for (const auto& m : v.members) {
      if (!seen.insert(m.key).second)
        return "duplicate field `" + m.key + "`" + position_suffix(m.key_end);
      if (auto inner = first_duplicate_key(m.value)) return inner;
    }
  } else if (v.kind == json::Kind::Array) {
    for (const auto& item : v.items) {
      if (auto inner = first_duplicate_key(item)) return inner;
    }
  }
  return std::nullopt;
}

// A hint file of the chosen folder, none when nothing is there. Read without
// following a link (it could lead anywhere on the machine) and only up to
// kMaxHintFileBytes, so a huge file cannot take the launcher's memory.
std::expected<std::optional<std::string>, std::string> read_hint_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type is checked
  // afterwards. O_NOFOLLOW makes a link as the last component fail with ELOOP.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    if (err == ELOOP) {
      return std::unexpected("Could not read " + path.string() +
                             ": it is a link, and links are not followed.");
    }
    return std::unexpected(util::io_error_text(err));
  }
  // Owns the descriptor from here on, so every return below closes it.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks apply to the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(util::io_error_text(errno));
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(util::io_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected("Could not read " + path.string() + ": it is not a regular file.");
  }
  const std::string too_large = "Could not read " + path.string() + ": the file is larger than " +
                                std::to_string(kMaxHintFileBytes / (1024 * 1024)) + " MiB.";
  // Refuses an oversized file before any of it is read; the loop below enforces the same limit on
  // the bytes that really arrive.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxHintFileBytes) return std::unexpected(too_large);
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::io_error_text(errno));
    }
    if (n == 0) break;
    // The file may have grown since it was looked at.
    if (static_cast<std::size_t>(n) > kMaxHintFileBytes - text.size())
      return std::unexpected(too_large);
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// An empty optional means no file, while a file of zero bytes comes back as an empty string.
std::expected<std::optional<std::string>, std::string> read_utf8_hint_file(const fs::path& path) {
  auto text = read_hint_file(path);
  if (!text) return std::unexpected(text.error());
  if (*text && !util::is_valid_utf8(**text))
    return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

bool is_white_only(std::string_view text) { return util::trim_unicode(text).empty(); }

}  // namespace

// Only unset fields are filled, so the order of calls is the priority. An empty string counts as
// set and keeps a later source from replacing it.
void fill_missing_from(ProfileHints& hints, const ProfileHints& more) {
  if (!hints.display_name) hints.display_name = more.display_name;
  if (!hints.game_version) hints.game_version = more.game_version;
  if (!hints.loader_id) hints.loader_id = more.loader_id;
  if (!hints.loader_version) hints.loader_version = more.loader_version;
}

// Three outcomes: an error for a file that can't be read or parsed or that repeats a key, an empty
// optional for no file, otherwise the parsed value.
std::expected<std::optional<json::Value>, std::string> read_json_file_if_present(
    const fs::path& path) {
  auto text = read_utf8_hint_file(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<json::Value>{};
  auto value = json::parse(**text);
  if (!value) return std::unexpected("Could not read " + path.string() + ": " + value.error());
  if (auto dup = first_duplicate_key(*value)) {
    return std::unexpected("Could not read " + path.string() + ": " + *dup);
  }
  return std::optional<json::Value>(std::move(*value));
}

std::expected<ProfileHints, std::string> read_portable_manifest_hints(const fs::path& folder) {
  auto read = read_json_file_if_present(folder / "velmora-profile.json");
  if (!read) return std::unexpected(read.error());
  ProfileHints hints;
  if (!*read) return hints;
  // Points into read, which lives until the return; string_member hands out copies, so the hints
  // don't depend on it. A top level that isn't an object leaves every field unset.
  const json::Value* v = &**read;
  hints.display_name = string_member(v, "display_name");
  hints.game_version = string_member(v, "game_version");
  hints.loader_id = string_member(v, "loader_id");
  hints.loader_version = string_member(v, "loader_version");
  return hints;
}

std::expected<ProfileHints, std::string> read_curseforge_manifest_hints(const fs::path& folder) {
  auto read = read_json_file_if_present(folder / "manifest.json");
  if (!read) return std::unexpected(read.error());
  ProfileHints hints;
  if (!*read) return hints;
  const json::Value* v = &**read;
  const json::Value* minecraft = member(v, "minecraft");
  const json::Value* loaders = member(minecraft, "modLoaders");
  if (loaders != nullptr && loaders->kind == json::Kind::Array && !loaders->items.empty()) {
    // The first entry is the default, replaced by the first one whose "primary" is the boolean
    // true. With forge-47.2.0 first and fabric-0.15.7 marked primary, the result is fabric and
    // 0.15.7.
    const json::Value* chosen = &loaders->items.front();
    for (const auto& item : loaders->items) {
      const json::Value* primary = member(&item, "primary");
      if (primary != nullptr && primary->kind == json::Kind::Bool && primary->b) {
        chosen = &item;
        break;
      }
    }
    if (auto id = string_member(chosen, "id")) {
      // An id that doesn't split leaves both loader fields unset, so later sources or the fallback
      // can supply them.
      if (auto split = split_loader_id(*id)) {
        hints.loader_id = split->first;
        hints.loader_version = split->second;
      }
    }
  }
  hints.display_name = string_member(v, "name");
  hints.game_version = string_member(minecraft, "version");
  return hints;
}

std::expected<ProfileHints, std::string> read_mmc_pack_hints(const fs::path& root) {
  auto read = read_json_file_if_present(root / "mmc-pack.json");
  if (!read) return std::unexpected(read.error());
  ProfileHints hints;
  if (!*read) return hints;
  const json::Value* components = member(&**read, "components");
  if (components == nullptr || components->kind != json::Kind::Array) return hints;
  for (const auto& c : components->items) {
    // A component without a uid gets the empty string, which matches none of the names below and
    // is passed over.
    const std::string uid = string_member(&c, "uid").value_or("");
    const std::optional<std::string> version = string_member(&c, "version");
    const char* loader = nullptr;
    if (uid == "net.minecraft") {
      hints.game_version = version;
      continue;
    }
    if (uid == "net.minecraftforge" || uid == "net.minecraftforge.forge")
      loader = "forge";
    else if (uid == "net.neoforged" || uid == "net.neoforged.neoforge")
      loader = "neoforge";
    else if (uid == "net.fabricmc.fabric-loader")
      loader = "fabric";
    else if (uid == "org.quiltmc.quilt-loader")
      loader = "quilt";
    if (loader != nullptr) {
      // The loader is kept even when its component has no version; the version may then come from
      // a later source or the lister. If several components match, the last one decides both
      // fields.
      hints.loader_id = loader;
      hints.loader_version = version;
    }
  }
  return hints;
}

// Reads key=value lines. Lines without '=' such as section headings are skipped, keys must match
// exactly with no space around them, and the last occurrence of a key wins.
std::expected<ProfileHints, std::string> read_instance_cfg_hints(const fs::path& root) {
  const fs::path path = root / "instance.cfg";
  ProfileHints hints;
  auto text = read_utf8_hint_file(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return hints;
  std::string_view rest = **text;
  bool more = true;
  while (more) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; substr with npos has already taken all that remains, so
    // this pass is the final one.
    if (nl == std::string_view::npos) {
      more = false;
    } else {
      rest.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // Splits at the first '=' only, so "name=A=B" gives the value "A=B".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string value = util::trim_unicode(line.substr(eq + 1));
    if (key == "name")
      hints.display_name = std::move(value);
    else if (key == "IntendedVersion")
      hints.game_version = std::move(value);
  }
  return hints;
}

// Splits "neoforge-20.4.237" into "neoforge" and "20.4.237". A bare loader name or an unknown
// prefix gives none. The dash must follow the name directly, so "forgery-1" isn't taken for forge.
std::optional<std::pair<std::string, std::string>> split_loader_id(std::string_view text) {
  const std::string lower = util::lower_ascii(text);
  for (const std::string_view name : {"neoforge", "forge", "fabric", "quilt"}) {
    if (lower == name) return std::nullopt;
    if (lower.size() > name.size() && lower.starts_with(name) && lower[name.size()] == '-') {
      // The version keeps its own letter case.
      return std::make_pair(std::string(name), std::string(text.substr(name.size() + 1)));
    }
  }
  return std::nullopt;
}

// Looks at the names directly inside the folder, not in subfolders. A folder that can't be opened
// counts as having no jar.
bool folder_has_jar(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // Skips names without an extension and those whose only dot comes first, such as ".jar".
    // "Mod.JAR" counts, "mod.jar.disabled" doesn't.
    if (dot == std::string::npos || dot == 0) continue;
    if (util::lower_ascii(std::string_view(name).substr(dot + 1)) == "jar") return true;
  }
  return false;
}

std::string fallback_loader_id(bool has_jar) { return has_jar ? "fabric" : "vanilla"; }

// Takes the first stable build in the lister's order, or the first build when none is stable, so
// that order matters. From 0.16.0 (unstable), 0.15.7 and 0.15.6 (both stable) it picks 0.15.7.
std::expected<std::string, std::string> choose_loader_build(const LoaderBuildLister& lister,
                                                            const std::string& loader_id,
                                                            const std::string& game_version) {
  auto builds = lister(loader_id, game_version);
  if (!builds) return std::unexpected(builds.error());
  for (const auto& b : *builds) {
    if (b.stable) return b.version;
  }
  if (!builds->empty()) return builds->front().version;
  return std::unexpected("Could not find a " + loader_id + " loader for Minecraft " + game_version +
                         ".");
}

std::string folder_display_name(const fs::path& root) {
  // The root comes resolved, without a trailing separator; "/" has no name.
  const std::string name = root.filename().string();
  // File names on Linux can be arbitrary bytes, so one that isn't valid UTF-8 is replaced by the
  // fixed name.
  if (!name.empty() && util::is_valid_utf8(name)) return name;
  return "Imported Profile";
}

std::expected<ResolvedImport, std::string> resolve_import_request(const fs::path& game_folder,
                                                                  const fs::path& root,
                                                                  const LoaderBuildLister& lister) {
  using Reader = std::function<std::expected<ProfileHints, std::string>()>;
  // Highest priority first: for the two manifest kinds the game folder goes before the root. The
  // lambdas capture by reference and are called only within this function.
  const Reader sources[] = {
      [&] { return read_portable_manifest_hints(game_folder); },
      [&] { return read_portable_manifest_hints(root); },
      [&] { return read_curseforge_manifest_hints(game_folder); },
      [&] { return read_curseforge_manifest_hints(root); },
      [&] { return read_mmc_pack_hints(root); },
      [&] { return read_instance_cfg_hints(root); },
  };
  ProfileHints hints;
  // Every source is read even once all fields are known, so a damaged file late in the list still
  // fails the import.
  for (const auto& source : sources) {
    auto read = source();
    if (!read) return std::unexpected(read.error());
    fill_missing_from(hints, *read);
  }
  // Tests only that some source gave a version; an empty one, as from "IntendedVersion=", passes
  // and is handled below.
  if (!hints.game_version) return std::unexpected(kVersionUndetectedText);

  std::error_code ec;
  const fs::path mods = game_folder / "mods";
  // A missing or unreadable mods folder counts as having no jar, which makes the fallback loader
  // vanilla.
  const bool has_jar = fs::is_directory(mods, ec) && folder_has_jar(mods);

  ResolvedImport out;
  out.request.game_version = *hints.game_version;
  out.request.loader_id = hints.loader_id ? *hints.loader_id : fallback_loader_id(has_jar);
  if (hints.loader_version) {
    out.request.loader_version = *hints.loader_version;
  } else if (out.request.loader_id == "vanilla" || out.request.game_version.empty()) {
    // No loader has builds for an empty version (which no manifest lists
    // either): nothing to ask the loader's service.
    out.request.loader_version = out.request.game_version;
  } else {
    // Reached only for a real loader with a known game version but no loader version; a lister
    // failure or an empty list ends the import.
    auto build = choose_loader_build(lister, out.request.loader_id, out.request.game_version);
    if (!build) return std::unexpected(build.error());
    out.request.loader_version = *build;
  }
  // A blank name from the hints gives way to the folder's name; any other is kept as it was read.
  out.display_name = hints.display_name && !is_white_only(*hints.display_name)
                         ? *hints.display_name
                         : folder_display_name(root);
  return out;
}

}  // namespace velmora::storage
