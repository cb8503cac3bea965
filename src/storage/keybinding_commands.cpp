/*
 * Answers the key-binding editor's calls: each command reads its arguments, works through the
 * key-binding, settings and installed-version functions, and resolves the call or rejects it with
 * an error text. Global bindings live in the launcher settings, a profile's own in its
 * options.txt, and the mode map in the settings records which of the two a profile follows. The
 * commands that change settings normalize and save them first and only then notify and answer, so
 * listeners and the front end receive the saved values.
 */
#include "storage/keybinding_commands.hpp"

#include <utility>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "platform/platform.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "storage/settings_commands.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::storage {

namespace {

constexpr const char* kNoActiveProfile = "No active profile is selected.";

bool is_preset_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Lays the active profile's options.txt over the defaults. No settings are passed, so global
// overrides do not show here; without an active profile the rows are the plain defaults.
std::vector<KeybindingOption> profile_view(const std::filesystem::path& data_dir) {
  return build_keybinding_options(data_dir, std::nullopt, true, false);
}

}  // namespace

void respond_keybinding_options(
    core::CommandCall& call,
    const std::expected<std::vector<KeybindingOption>, std::string>& rows) {
  if (!rows) return core::respond_error(call, rows.error());
  core::respond_json(call, serialize_keybinding_options(*rows));
}

// Path separators become '-' as well, so the result is a single name inside the chosen folder. "My
// keys é" gives "My-keys--.json": one dash for each space and one for the two-byte letter.
std::expected<std::string, std::string> keybinding_preset_file_name(std::string_view requested) {
  const std::string trimmed = util::trim_unicode(requested);
  std::string name;
  if (trimmed.empty()) {
    name = "velmora-keybinds.json";
  } else {
    for (std::size_t k = 0; k < trimmed.size(); ++k) {
      const auto c = static_cast<unsigned char>(trimmed[k]);
      if (c >= 0x80) {
        // One '-' per character, however many bytes it has.
        while (k + 1 < trimmed.size() &&
               (static_cast<unsigned char>(trimmed[k + 1]) & 0xC0) == 0x80) {
          ++k;
        }
        name.push_back('-');
      } else {
        name.push_back(is_preset_name_char(c) ? static_cast<char>(c) : '-');
      }
    }
  }
  if (!util::lower_ascii(name).ends_with(".json")) name += ".json";
  // Measured after the suffix is added: 115 accepted characters plus ".json" make 120 and pass,
  // 116 are refused.
  if (name.size() > 120) return std::unexpected("Preset file name is too long.");
  return name;
}

// Reads no profile file: the rows are the defaults with the global overrides on top, so this works
// without an active profile.
void cmd_get_active_keybinding_options(core::CommandCall& call) {
  const std::filesystem::path data_dir = call.app->data_dir();
  const LauncherSettings settings = load_launcher_settings(launcher_settings_file_path(data_dir));
  respond_keybinding_options(call, build_keybinding_options(data_dir, settings, false, true));
}

void cmd_export_keybinding_preset(core::CommandCall& call) {
  auto requested = core::required_arg<std::string>(call, "fileName");
  if (!requested) return core::respond_error(call, requested.error());
  auto preset = core::required_arg<std::string>(call, "presetJson");
  if (!preset) return core::respond_error(call, preset.error());

  auto name = keybinding_preset_file_name(*requested);
  if (!name) return core::respond_error(call, name.error());

  // The data folder is only the fallback. An empty one is refused, since "exports" alone would be
  // resolved against the working directory.
  std::filesystem::path folder;
  if (auto downloads = platform::downloads_dir()) {
    folder = *downloads;
  } else {
    const std::filesystem::path data_dir = call.app->data_dir();
    if (data_dir.empty()) return core::respond_error(call, "unknown path");
    folder = data_dir / "exports";
  }
  if (auto made = util::create_dir_all(folder); !made) {
    return core::respond_error(call, made.error());
  }
  const std::filesystem::path file = folder / *name;
  if (auto written = util::write_file_atomic(file, *preset); !written) {
    return core::respond_error(call, written.error());
  }
  // The preset is on disk by now, so a failed reveal rejects the call but leaves the file there.
  if (auto shown = platform::reveal_path(file); !shown) {
    return core::respond_error(call, shown.error());
  }
  core::respond_json(call, json::quote(file.string()));
}

void cmd_set_active_profile_keybinding_mode(core::CommandCall& call) {
  auto mode = core::required_arg<KeybindingMode>(call, "mode");
  if (!mode) return core::respond_error(call, mode.error());
  const std::filesystem::path data_dir = call.app->data_dir();
  const auto profile = active_installed_version(data_dir);
  if (!profile) return core::respond_error(call, kNoActiveProfile);

  const std::filesystem::path file = launcher_settings_file_path(data_dir);
  LauncherSettings settings = load_launcher_settings(file);
  // Only Profile is stored. Global is expressed by the absence of an entry, which is also how a
  // profile that was never switched reads.
  if (*mode == KeybindingMode::Profile) {
    settings.profile_keybinding_modes[profile->id] = KeybindingMode::Profile;
  } else {
    settings.profile_keybinding_modes.erase(profile->id);
  }
  settings = normalize_launcher_settings(std::move(settings));
  if (auto saved = save_launcher_settings(file, settings); !saved) {
    return core::respond_error(call, saved.error());
  }
  // Has to follow the erase above, because the apply step skips a profile still marked Profile.
  // Switching to Profile leaves options.txt as it is.
  if (*mode == KeybindingMode::Global) {
    if (auto applied = apply_keybinding_mode_to_profile(data_dir, *profile, settings); !applied) {
      return core::respond_error(call, applied.error());
    }
  }
  storage::notify_settings_saved(settings);
  respond_launcher_settings(call, settings);
}

void cmd_get_active_profile_keybinding_options(core::CommandCall& call) {
  respond_keybinding_options(call, profile_view(call.app->data_dir()));
}

void cmd_update_active_profile_keybinding_overrides(core::CommandCall& call) {
  auto overrides = core::required_arg<std::vector<KeybindingOverride>>(call, "overrides");
  if (!overrides) return core::respond_error(call, overrides.error());
  const std::filesystem::path data_dir = call.app->data_dir();
  const auto profile = active_installed_version(data_dir);
  if (!profile) return core::respond_error(call, kNoActiveProfile);

  // Every clean entry goes in, mods' key bindings included.
  KeybindingMap bindings;
  for (KeybindingOverride& entry : sanitize_keybinding_overrides(std::move(*overrides))) {
    bindings[entry.option_key] = std::move(entry.value);
  }
  // The file goes first: if it cannot be written, the profile's mode stays unchanged. When no
  // entry survived sanitizing, options.txt is not touched but the mode still changes.
  if (auto written = write_profile_keybindings(data_dir, *profile, bindings); !written) {
    return core::respond_error(call, written.error());
  }

  const std::filesystem::path file = launcher_settings_file_path(data_dir);
  LauncherSettings settings = load_launcher_settings(file);
  // From here on, applying the global bindings passes over this profile, so the values just
  // written are not replaced by them.
  settings.profile_keybinding_modes[profile->id] = KeybindingMode::Profile;
  settings = normalize_launcher_settings(std::move(settings));
  if (auto saved = save_launcher_settings(file, settings); !saved) {
    return core::respond_error(call, saved.error());
  }
  storage::notify_settings_saved(settings);

  json::Writer w(false);
  w.begin_object();
  w.key("settings").raw(serialize_launcher_settings(settings));
  // The rows are read back from options.txt, so the editor shows what the file now holds. Both
  // parts are finished JSON texts and are embedded raw.
  w.key("options").raw(serialize_keybinding_options(profile_view(data_dir)));
  w.end_object();
  core::respond_json(call, w.take());
}

}  // namespace velmora::storage
