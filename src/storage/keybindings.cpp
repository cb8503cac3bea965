/*
 * Models Minecraft key bindings and moves them between three places: a built-in table of defaults,
 * the overrides in the launcher settings, and the options.txt of a profile. Writes run through one
 * chain that checks the profile folder, filters the bindings, then locks, reads, merges and
 * atomically replaces the file, keeping the options it does not own. Reads go the other way,
 * laying file values or global overrides over the defaults to build sorted rows for the editor.
 * Overrides from outside should pass through the sanitizer before they are used.
 */
#include "storage/keybindings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <system_error>

#include "storage/installed_versions.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

struct DefaultRow {
  const char* id;
  const char* label;
  const char* key;
  const char* category;
};

// The ids are the exact keys used in options.txt and decide which overrides count as known. The
// order of the rows here does not reach the editor, which gets them sorted by category, label and
// key.
constexpr DefaultRow kDefaults[] = {
    {"key_key.forward", "Move Forward", "key.keyboard.w", "Movement"},
    {"key_key.left", "Strafe Left", "key.keyboard.a", "Movement"},
    {"key_key.back", "Move Backward", "key.keyboard.s", "Movement"},
    {"key_key.right", "Strafe Right", "key.keyboard.d", "Movement"},
    {"key_key.jump", "Jump", "key.keyboard.space", "Movement"},
    {"key_key.sneak", "Sneak", "key.keyboard.left.shift", "Movement"},
    {"key_key.sprint", "Sprint", "key.keyboard.left.control", "Movement"},
    {"key_key.attack", "Attack / Destroy", "key.mouse.left", "Gameplay"},
    {"key_key.use", "Use Item / Place Block", "key.mouse.right", "Gameplay"},
    {"key_key.pickItem", "Pick Block", "key.mouse.middle", "Gameplay"},
    {"key_key.drop", "Drop Selected Item", "key.keyboard.q", "Gameplay"},
    {"key_key.swapOffhand", "Swap Item With Offhand", "key.keyboard.f", "Gameplay"},
    {"key_key.inventory", "Inventory", "key.keyboard.e", "Interface"},
    {"key_key.chat", "Open Chat", "key.keyboard.t", "Interface"},
    {"key_key.command", "Open Command", "key.keyboard.slash", "Interface"},
    {"key_key.playerlist", "Player List", "key.keyboard.tab", "Interface"},
    {"key_key.socialInteractions", "Social Interactions", "key.keyboard.p", "Interface"},
    {"key_key.advancements", "Advancements", "key.keyboard.l", "Interface"},
    {"key_key.screenshot", "Screenshot", "key.keyboard.f2", "System"},
    {"key_key.togglePerspective", "Toggle Perspective", "key.keyboard.f5", "System"},
    {"key_key.fullscreen", "Toggle Fullscreen", "key.keyboard.f11", "System"},
    {"key_key.smoothCamera", "Smooth Camera", "key.keyboard.unknown", "System"},
    {"key_key.spectatorOutlines", "Spectator Outlines", "key.keyboard.unknown", "System"},
    {"key_key.saveToolbarActivator", "Save Hotbar Activator", "key.keyboard.c", "Creative"},
    {"key_key.loadToolbarActivator", "Load Hotbar Activator", "key.keyboard.x", "Creative"},
    {"key_key.hotbar.1", "Hotbar Slot 1", "key.keyboard.1", "Hotbar"},
    {"key_key.hotbar.2", "Hotbar Slot 2", "key.keyboard.2", "Hotbar"},
    {"key_key.hotbar.3", "Hotbar Slot 3", "key.keyboard.3", "Hotbar"},
    {"key_key.hotbar.4", "Hotbar Slot 4", "key.keyboard.4", "Hotbar"},
    {"key_key.hotbar.5", "Hotbar Slot 5", "key.keyboard.5", "Hotbar"},
    {"key_key.hotbar.6", "Hotbar Slot 6", "key.keyboard.6", "Hotbar"},
    {"key_key.hotbar.7", "Hotbar Slot 7", "key.keyboard.7", "Hotbar"},
    {"key_key.hotbar.8", "Hotbar Slot 8", "key.keyboard.8", "Hotbar"},
    {"key_key.hotbar.9", "Hotbar Slot 9", "key.keyboard.9", "Hotbar"},
};

// Written when named keys go into a modern options.txt whose version line is missing, unreadable
// as a number, or equal to kOldDataVersion; another number is left alone.
constexpr std::string_view kVersionLine = "version:4790";
constexpr std::uint32_t kOldDataVersion = 1343;

bool is_option_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// ASCII controls, DEL and the C1 controls (U+0080..U+009F, which include the
// next-line character): none of them belongs in a one-line option value.
bool has_control_character(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 followed by the same byte, so U+0085 is C2 85. Testing for
    // the lead byte keeps continuation bytes of other characters from matching.
    if (c == 0xC2 && k + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[k + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The first `count` characters of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    // Counts only bytes that start a character, and cuts just before the one that would exceed the
    // count, so no sequence is split. With count 2, "aéb" is cut at byte 3 and gives "aé".
    if ((c & 0xC0) != 0x80) {
      if (chars == count) return text.substr(0, k);
      ++chars;
    }
  }
  return text;
}

// A decimal number of at most 32 bits with an optional leading '+'.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Digits are checked by hand so that a second sign or trailing text is refused. A value too
  // large for 32 bits, such as 4294967296, fails in from_chars and also gives none.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// The option key of a line: the text before its first ':', if any.
std::optional<std::string_view> line_key(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return line.substr(0, colon);
}

// Decides whether kVersionLine must go into the file. It is needed only when at least one binding
// uses a named key and the game is modern; then the first version line with a readable number
// decides. "version:1343" answers true, "version:3000" false, and "version:abc" is passed over as
// if it were absent.
bool needs_version_line(std::string_view game_version, const KeybindingMap& bindings,
                        const std::vector<std::string_view>& lines) {
  const bool has_named_keys = std::any_of(bindings.begin(), bindings.end(), [](const auto& kv) {
    return kv.second.starts_with("key.keyboard.") || kv.second.starts_with("key.mouse.");
  });
  if (!has_named_keys || !is_modern_game_version(game_version)) return false;
  for (std::string_view line : lines) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != "version") continue;
    if (auto number = parse_u32(util::trim_unicode(line.substr(colon + 1)))) {
      return *number == kOldDataVersion;
    }
  }
  return true;
}

// Code points of the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence at text[k] and its code point (a stray byte
// counts as one character that is not white space).
std::size_t next_char(std::string_view text, std::size_t k, char32_t& cp) {
  // The lead byte's high bits give the length: 110 starts two bytes, 1110 three, 11110 four.
  const auto c = static_cast<unsigned char>(text[k]);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 1;
  // A sequence cut off by the end of the text is taken as a single byte, so the loop below never
  // reads past it. The result is at least 1, which lets callers advance by it without stalling.
  if (k + len > text.size()) len = 1;
  if (len == 1) {
    cp = c;
    return 1;
  }
  // Drops the length bits of the lead byte, then each further byte adds six bits. For "é" (C3 A9),
  // C3 & 1F is 3, and 3 << 6 combined with 29 hex is E9.
  cp = c & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(text[k + i]) & 0x3F);
  return len;
}

}  // namespace

// ---- defaults and overrides ------------------------------------------------------------

std::vector<DefaultKeybinding> default_keybindings() {
  std::vector<DefaultKeybinding> rows;
  rows.reserve(std::size(kDefaults));
  for (const DefaultRow& r : kDefaults) rows.push_back({r.id, r.label, r.key, r.category});
  return rows;
}

bool is_known_keybinding_id(std::string_view option_key) {
  return std::any_of(std::begin(kDefaults), std::end(kDefaults),
                     [&](const DefaultRow& r) { return option_key == r.id; });
}

// The rank is the position in this list, lower first. A category that is not listed gets 8, one
// past the last index, and so sorts behind all the others.
int keybinding_category_rank(std::string_view category) {
  static constexpr std::string_view kOrder[] = {"Movement",      "Gameplay",    "Interface",
                                                "Hotbar",        "Creative",    "System",
                                                "Profile / Mod", "Custom / Mod"};
  for (std::size_t k = 0; k < std::size(kOrder); ++k) {
    if (kOrder[k] == category) return static_cast<int>(k);
  }
  return 8;
}

std::expected<std::vector<KeybindingOverride>, std::string> keybinding_override_from_value(
    const json::Value& v) {
  std::vector<KeybindingOverride> list;
  // decode gives back an error when it fails and nothing when it succeeds, so a set result is the
  // failure case.
  if (auto e = decode(v, list)) return std::unexpected(e->message);
  return list;
}

std::expected<std::vector<KeybindingOverride>, std::string> keybinding_override_from_text(
    std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  std::vector<KeybindingOverride> list;
  if (auto e = decode(*value, list)) return std::unexpected(e->text());
  return list;
}

// Bad entries are dropped silently rather than failing the whole list. Keys need not be known
// defaults, so bindings of mods pass. The result is ordered by key and holds each key once.
std::vector<KeybindingOverride> sanitize_keybinding_overrides(
    std::vector<KeybindingOverride> overrides) {
  std::map<std::string, KeybindingOverride> clean;
  for (KeybindingOverride& entry : overrides) {
    std::string key = util::trim_unicode(entry.option_key);
    // Lengths are in bytes and measured after trimming. The strict character set also keeps spaces
    // and line breaks out of a key that will become the start of an options.txt line.
    if (key.size() < 4 || key.size() > 160 || !key.starts_with("key_") ||
        !std::all_of(key.begin(), key.end(), is_option_key_char)) {
      continue;
    }
    // Lowercased before the prefix test, so " Key.Keyboard.W " is accepted as "key.keyboard.w".
    std::string value = util::lower_ascii(util::trim_unicode(entry.value));
    if (value.size() > 96 ||
        !(value.starts_with("key.keyboard.") || value.starts_with("key.mouse.")) ||
        has_control_character(value)) {
      continue;
    }
    // A blank label is stored as none, so the editor falls back to one made from the id. The limit
    // is 80 characters, not bytes.
    std::optional<std::string> label;
    if (entry.label) {
      std::string trimmed = util::trim_unicode(*entry.label);
      if (!trimmed.empty()) label = first_chars(trimmed, 80);
    }
    KeybindingOverride out{key, std::move(value), std::move(label)};
    // The last clean entry for a key wins. A later entry that was rejected above does not displace
    // an earlier good one.
    clean[key] = std::move(out);
  }
  std::vector<KeybindingOverride> result;
  result.reserve(clean.size());
  for (auto& [key, entry] : clean) result.push_back(std::move(entry));
  return result;
}

// ---- options.txt --------------------------------------------------------------------

fs::path profile_options_file_path(std::string_view install_dir) {
  return fs::path(install_dir) / "instance" / "options.txt";
}

// Splits at the first ':' only, so a value may contain more of them:
// "key_key.x:key.keyboard.r:CONTROL" gives the value "key.keyboard.r:CONTROL". Debug keys and the
// two spectator keys named here are hidden from the editor; lines already in the file under those
// names are not removed by this.
std::optional<std::pair<std::string, std::string>> parse_options_keybinding_line(
    std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view key = line.substr(0, colon);
  if (!key.starts_with("key_") || key.starts_with("key_key.debug.") ||
      key == "key_key.spectatorHotbar" || key == "key_key.toggleSpectatorShaderEffects") {
    return std::nullopt;
  }
  return std::make_pair(std::string(key), util::trim_unicode(line.substr(colon + 1)));
}

// Restricts overrides to the built-in table, so global settings never write the bindings of a mod
// into a profile. If a key occurs twice, the later value wins.
KeybindingMap known_keybinding_overrides(const std::vector<KeybindingOverride>& overrides) {
  KeybindingMap map;
  for (const KeybindingOverride& o : overrides) {
    if (is_known_keybinding_id(o.option_key)) map[o.option_key] = o.value;
  }
  return map;
}

// Takes the first two dot-separated parts that are plain numbers, with 0 for one that is absent.
// "1.12.2" gives 1 and 12 and is not modern, "1.13" is, and so is "26.1" through its first number
// alone. Text without such a number gives 0 and 0, which is not modern.
bool is_modern_game_version(std::string_view game_version) {
  std::vector<std::uint32_t> numbers;
  std::size_t start = 0;
  while (numbers.size() < 2 && start <= game_version.size()) {
    std::size_t end = game_version.find('.', start);
    if (end == std::string_view::npos) end = game_version.size();
    if (auto n = parse_u32(game_version.substr(start, end - start))) numbers.push_back(*n);
    start = end + 1;
  }
  const std::uint32_t major = numbers.size() > 0 ? numbers[0] : 0;
  const std::uint32_t minor = numbers.size() > 1 ? numbers[1] : 0;
  return major == 1 ? minor > 12 : major > 12;
}

namespace {

// Compares whole components, so "/a/bc" is not within "/a/b" as a text prefix test would claim.
// The test is purely lexical: resolve links and ".." in both paths first. A path equal to the root
// counts as within.
bool path_is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The file a write of `file` goes to: itself, or a link's target inside
// `profile_dir` (links resolved all the way).
std::expected<fs::path, std::string> options_write_target(const fs::path& file,
                                                          const fs::path& profile_dir) {
  std::error_code ec;
  // symlink_status looks at the link itself rather than its target. A missing file is no error
  // here: the path is returned as it is and the write creates it.
  const auto status = fs::symlink_status(file, ec);
  if (ec && status.type() != fs::file_type::not_found)
    return std::unexpected(util::io_error_text(ec));
  if (!fs::is_symlink(status)) return file;
  // Both sides are resolved before comparing, since a profile folder reached through a link would
  // otherwise look unrelated to the target. The folder itself is refused as a target too.
  const fs::path target = fs::weakly_canonical(file, ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  const fs::path root = fs::weakly_canonical(profile_dir, ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  if (!path_is_within(target, root) || target == root) {
    return std::unexpected(file.string() + " links to " + target.string() +
                           ", outside its profile folder; the launcher does not write there.");
  }
  return target;
}

}  // namespace

// Runs one read-merge-write cycle on an options file. `merge` gets the current text, empty when
// the file does not exist, and returns the full new text or an error that leaves the file alone.
// It runs while the file's lock is held, so changes made through here do not overwrite each other.
std::expected<void, std::string> merge_options_file(const fs::path& options_file,
                                                    const OptionsMerge& merge,
                                                    bool skip_unreadable) {
  if (auto made = util::create_dir_all(options_file.parent_path()); !made) {
    return std::unexpected(made.error());
  }
  // Two levels up from <profile>/instance/options.txt is the profile folder, the boundary that a
  // linked options.txt must stay inside.
  auto target = options_write_target(options_file, options_file.parent_path().parent_path());
  if (!target) return std::unexpected(target.error());
  // Keyed by the file really written, so two links to one file share it.
  std::lock_guard lock(util::store_lock(*target));

  std::string text;
  unsigned mode = 0644;
  std::error_code ec;
  const auto status = fs::status(*target, ec);
  // Only a definite "not found" counts as a new file. If the status itself fails, the read below
  // is still tried, so its error surfaces instead of the file being replaced as if it were empty.
  if (status.type() != fs::file_type::not_found) {
    // The game's other options live in this file: never rewrite what could
    // not be read whole.
    auto read = util::read_file(*target);
    if (!read) {
      // The caller chose to go on without this file: success is reported, yet `merge` was not
      // called and nothing was written.
      if (skip_unreadable) return {};
      return std::unexpected(read.error());
    }
    text = std::move(*read);
    // Keeps the permission bits of the existing file, which the replacement would otherwise lose;
    // a new file gets 0644.
    mode = static_cast<unsigned>(status.permissions()) & 07777u;
  }
  auto merged = merge(text);
  if (!merged) return std::unexpected(merged.error());
  // An unchanged text is not written, so the file's modification time stays and a missing file is
  // not created for an empty result.
  if (*merged == text) return {};
  return util::write_file_atomic(*target, *merged, mode);
}

// Merges bindings into options.txt line by line. For a modern game, "version:1343", "fov:0.0",
// "key_key.jump:57" with jump bound to key.keyboard.space becomes "version:4790", "fov:0.0",
// "key_key.jump:key.keyboard.space". Bindings with control characters are left out, and if none
// remain not even the folder is created.
std::expected<void, std::string> write_keybindings_to_options_file(const fs::path& options_file,
                                                                   const KeybindingMap& requested,
                                                                   std::string_view game_version) {
  // A line break inside a key or value would add options of its own.
  KeybindingMap bindings;
  for (const auto& [key, value] : requested) {
    if (!has_control_character(key) && !has_control_character(value)) bindings[key] = value;
  }
  if (bindings.empty()) return {};

  return merge_options_file(
      options_file, [&](const std::string& text) -> std::expected<std::string, std::string> {
        // Text that is not UTF-8 is refused instead of rewritten, so the player's other options
        // stay as they are.
        if (!util::is_valid_utf8(text))
          return std::unexpected("stream did not contain valid UTF-8");
        const std::vector<std::string_view> lines = util::split_lines(text);
        const bool modern = is_modern_game_version(game_version);
        // For an older game a missing or blank file is left so: returning the same text makes the
        // caller skip the write.
        if (!modern && is_blank(text)) return text;
        const bool version_needed = needs_version_line(game_version, bindings, lines);

        std::vector<std::string> out;
        bool version_written = false;
        std::set<std::string> written;
        if (is_blank(text) && version_needed) {
          out.emplace_back(kVersionLine);
          version_written = true;
        }
        // Known keys are replaced in place to keep the order of the file, and a key that occurs
        // twice is rewritten both times. Other lines are copied as they are, including those
        // without a ':', while blank ones are dropped.
        for (std::string_view line : lines) {
          const auto key = line_key(line);
          if (key && *key == "version" && version_needed) {
            out.emplace_back(kVersionLine);
            version_written = true;
          } else if (auto found = key ? bindings.find(std::string(*key)) : bindings.end();
                     found != bindings.end()) {
            out.push_back(found->first + ":" + found->second);
            written.insert(found->first);
          } else if (!is_blank(line)) {
            out.emplace_back(line);
          }
        }
        // No version line was there to replace, so it goes in front of all options.
        if (version_needed && !version_written) out.insert(out.begin(), std::string(kVersionLine));
        // Bindings that had no line yet are added at the end; `written` keeps those replaced above
        // from appearing again.
        for (const auto& [key, value] : bindings) {
          if (!written.contains(key)) out.push_back(key + ":" + value);
        }

        std::string merged;
        for (const std::string& line : out) {
          merged += line;
          merged.push_back('\n');
        }
        return merged;
      });
}

std::expected<void, std::string> write_profile_keybindings(const fs::path& data_dir,
                                                           const InstalledVersion& profile,
                                                           const KeybindingMap& bindings) {
  // Checked before anything else because the merge creates missing folders, which must not happen
  // outside the versions folder.
  if (auto inside = check_profile_dir_for_writing(data_dir, profile); !inside) return inside;
  return write_keybindings_to_options_file(profile_options_file_path(profile.install_dir), bindings,
                                           profile.game_version);
}

// Writes the global overrides into a profile unless it is marked as having its own bindings; no
// entry in the mode map means global. Only overridden known keys are written, so other bindings in
// the file keep their values.
std::expected<void, std::string> apply_keybinding_mode_to_profile(
    const fs::path& data_dir, const InstalledVersion& profile, const LauncherSettings& settings) {
  auto mode = settings.profile_keybinding_modes.find(profile.id);
  if (mode != settings.profile_keybinding_modes.end() && mode->second == KeybindingMode::Profile) {
    return {};
  }
  const KeybindingMap bindings = known_keybinding_overrides(settings.keybinding_overrides);
  if (bindings.empty()) return {};
  return write_profile_keybindings(data_dir, profile, bindings);
}

// ---- editor rows ------------------------------------------------------------------------

std::string keybinding_label_from_id(std::string_view option_id) {
  std::string_view rest = option_id;
  if (rest.size() > 7 && rest.starts_with("key_key.")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("key_")) {
    rest.remove_prefix(4);
  }
  std::string spaced(rest);
  std::replace_if(
      spaced.begin(), spaced.end(), [](char c) { return c == '-' || c == '.' || c == '_'; }, ' ');

  std::string label;
  std::string word;
  // Appends the collected word with its first letter raised, if that is an ASCII one. Empty words
  // are ignored, so a run of separators leaves a single space.
  auto flush = [&] {
    if (word.empty()) return;
    if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (!label.empty()) label.push_back(' ');
    label += word;
    word.clear();
  };
  for (std::size_t k = 0; k < spaced.size();) {
    char32_t cp = 0;
    const std::size_t len = next_char(spaced, k, cp);
    if (is_white_space(cp)) {
      flush();
    } else {
      word.append(spaced, k, len);
    }
    k += len;
  }
  flush();
  // An id with nothing behind its prefix, such as "key_key.", is shown whole instead of as an
  // empty label.
  return label.empty() ? std::string(option_id) : label;
}

// Builds the rows in layers, later ones winning: defaults, then the active profile's options.txt,
// then the global overrides. The two flags choose the layers. It reports no errors: a missing
// profile or an unreadable or non-UTF-8 file just leaves the defaults in place.
std::vector<KeybindingOption> build_keybinding_options(
    const fs::path& data_dir, const std::optional<LauncherSettings>& settings,
    bool read_profile_file, bool apply_global_overrides) {
  std::map<std::string, KeybindingOption> rows;
  for (const DefaultRow& r : kDefaults) {
    rows[r.id] = KeybindingOption{r.id,        r.label,   std::string(r.key), std::string(r.key),
                                  "minecraft", r.category};
  }

  if (read_profile_file) {
    if (auto profile = active_installed_version(data_dir)) {
      auto text = util::read_file(profile_options_file_path(profile->install_dir));
      if (text && util::is_valid_utf8(*text)) {
        // Collected first so that the last line counts when a key occurs more than once.
        std::map<std::string, std::string> found;
        for (std::string_view line : util::split_lines(*text)) {
          if (auto pair = parse_options_keybinding_line(line)) found[pair->first] = pair->second;
        }
        for (auto& [key, value] : found) {
          auto row = rows.find(key);
          // A built-in key keeps its label, category and default and only takes the value. A key
          // outside the table gets a row of its own, without a default since none is known.
          if (row != rows.end()) {
            row->second.value = value;
          } else {
            rows[key] = KeybindingOption{key,       keybinding_label_from_id(key),
                                         value,     std::nullopt,
                                         "profile", "Profile / Mod"};
          }
        }
      }
    }
  }

  if (apply_global_overrides && settings) {
    for (const KeybindingOverride& o : settings->keybinding_overrides) {
      auto row = rows.find(o.option_key);
      // The second test matters when the profile layer was read too: it may have added rows for
      // mod keys, which global overrides must not change.
      if (row == rows.end() || !is_known_keybinding_id(o.option_key)) continue;
      // The label of the table is replaced as well: an override of key_key.attack without a label
      // shows as "Attack".
      row->second.label =
          o.label && !is_blank(*o.label) ? *o.label : keybinding_label_from_id(o.option_key);
      row->second.value = o.value;
      row->second.source = "minecraft";
    }
  }

  std::vector<KeybindingOption> list;
  list.reserve(rows.size());
  for (auto& [key, row] : rows) list.push_back(std::move(row));
  // Labels compare as bytes. The option key settles equal labels, and keys are unique here, so the
  // order is the same on every call.
  std::stable_sort(list.begin(), list.end(),
                   [](const KeybindingOption& a, const KeybindingOption& b) {
                     const int ra = keybinding_category_rank(a.category);
                     const int rb = keybinding_category_rank(b.category);
                     if (ra != rb) return ra < rb;
                     if (a.label != b.label) return a.label < b.label;
                     return a.option_key < b.option_key;
                   });
  return list;
}

// Gives compact JSON with the fields in this fixed order; an empty list gives an empty array.
std::string serialize_keybinding_options(const std::vector<KeybindingOption>& rows) {
  json::Writer w(false);
  w.begin_array();
  for (const KeybindingOption& row : rows) {
    w.begin_object();
    w.field("option_key", row.option_key);
    w.field("label", row.label);
    w.field("value", row.value);
    w.field("default_value", row.default_value);
    w.field("source", row.source);
    w.field("category", row.category);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace velmora::storage
