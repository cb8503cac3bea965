// Key bindings: the 34 bindings the launcher knows by name, the clean-up of
// override lists, the merge of bindings into a profile's options.txt and the
// rows of the key-binding editor.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/settings.hpp"
#include "util/json.hpp"

namespace velmora::storage {

struct InstalledVersion;

// ---- defaults and overrides ---------------------------------------------------------

struct DefaultKeybinding {
  std::string option_id;
  std::string label;
  std::string default_key;
  std::string category;
};

// The 34 known bindings in their fixed order (a fresh list on each call).
std::vector<DefaultKeybinding> default_keybindings();
bool is_known_keybinding_id(std::string_view option_key);

// Movement 0, Gameplay 1, Interface 2, Hotbar 3, Creative 4, System 5,
// "Profile / Mod" 6, "Custom / Mod" 7, anything else 8 (exact comparison).
int keybinding_category_rank(std::string_view category);

// A list of overrides from a parsed value or from JSON text; each entry an
// object or an array of up to three items. The error is the reader's message
// (for text, with its position).
std::expected<std::vector<KeybindingOverride>, std::string> keybinding_override_from_value(
    const json::Value& v);
std::expected<std::vector<KeybindingOverride>, std::string> keybinding_override_from_text(
    std::string_view text);

// Trims and checks every entry (dropping bad ones silently), lower-cases the
// values, keeps the last entry per key and sorts by key. A value holding a
// control character is dropped too, so nothing can add lines to options.txt.
std::vector<KeybindingOverride> sanitize_keybinding_overrides(
    std::vector<KeybindingOverride> overrides);

// ---- options.txt ---------------------------------------------------------------------

// option key -> key name, in byte order of the key.
using KeybindingMap = std::map<std::string, std::string>;

// install_dir/instance/options.txt
std::filesystem::path profile_options_file_path(std::string_view install_dir);

// One read-merge-write of a profile's options.txt (<profile>/instance/
// options.txt) under the file's store lock, so writers on different threads
// (key bindings, the launch's auto-tune, a settings save) never lose each
// other's lines. `merge` gets the current text ("" for a missing file) and
// gives the new text; the file is rewritten (atomically) only when that
// differs. A symbolic link is written through to its target when the target
// lies inside the profile folder and refused otherwise; the file keeps its
// permission bits. An existing file that cannot be read gives the read error,
// or nothing is done when `skip_unreadable`.
using OptionsMerge =
    std::function<std::expected<std::string, std::string>(const std::string& current)>;
std::expected<void, std::string> merge_options_file(const std::filesystem::path& options_file,
                                                    const OptionsMerge& merge,
                                                    bool skip_unreadable = false);

// (key, trimmed value) for a key-binding line the editor shows, else none.
std::optional<std::pair<std::string, std::string>> parse_options_keybinding_line(
    std::string_view line);

// The entries for the 34 known ids (later entries win); labels dropped.
KeybindingMap known_keybinding_overrides(const std::vector<KeybindingOverride>& overrides);

// 1.13 and later (and later major numbers): the file's key names are in the
// "key.keyboard." form, which needs a current data version line.
bool is_modern_game_version(std::string_view game_version);

// Merges the map into the file and rewrites it (atomically) only when its
// bytes change. Errors are I/O error texts; a file that exists but cannot be
// read as UTF-8 text is left untouched and the merge fails.
std::expected<void, std::string> write_keybindings_to_options_file(
    const std::filesystem::path& options_file, const KeybindingMap& bindings,
    std::string_view game_version);

// Writes the global bindings into the profile's options.txt unless the
// profile keeps its own ("profile" mode). A profile whose folder is not inside
// the data folder's versions folder is refused (check_profile_dir_for_writing).
std::expected<void, std::string> apply_keybinding_mode_to_profile(
    const std::filesystem::path& data_dir, const InstalledVersion& profile,
    const LauncherSettings& settings);

// The profile checked (check_profile_dir_for_writing), then the bindings
// merged into its options.txt.
std::expected<void, std::string> write_profile_keybindings(const std::filesystem::path& data_dir,
                                                           const InstalledVersion& profile,
                                                           const KeybindingMap& bindings);

// ---- editor rows -----------------------------------------------------------------------

struct KeybindingOption {
  std::string option_key;
  std::string label;
  std::optional<std::string> value;
  std::optional<std::string> default_value;
  std::string source;  // "minecraft" or "profile"
  std::string category;

  bool operator==(const KeybindingOption&) const = default;
};

// "key_key.hotbar.1" -> "Hotbar 1", "key_mymod.open_map" -> "Mymod Open Map".
std::string keybinding_label_from_id(std::string_view option_id);

// The rows of the editor. Global view: the stored settings, no profile file,
// overrides applied. Profile view: no settings, the active profile's
// options.txt read, overrides not applied. Never fails.
std::vector<KeybindingOption> build_keybinding_options(
    const std::filesystem::path& data_dir, const std::optional<LauncherSettings>& settings,
    bool read_profile_file, bool apply_global_overrides);

// Compact JSON array of row objects.
std::string serialize_keybinding_options(const std::vector<KeybindingOption>& rows);

}  // namespace velmora::storage
