// The launcher settings record and launcher-settings.json: defaults, the
// reader that never fails, the clean-up that keeps every value in bounds, the
// writer and the compact form the page receives.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "util/json.hpp"

namespace velmora::storage {

enum class OptimizationMode { Auto, Balanced, Fps, Compatibility };
enum class WindowActionOnLaunch { KeepOpen, Minimize, BackgroundService };
enum class KeybindingMode { Global, Profile };

// "auto", "balanced", "fps", "compatibility" / "keep_open", "minimize",
// "background_service" / "global", "profile".
std::string_view optimization_mode_name(OptimizationMode mode);
std::string_view window_action_name(WindowActionOnLaunch action);
std::string_view keybinding_mode_name(KeybindingMode mode);

// One global or per-profile key binding as the page sends and the settings
// file keeps it.
struct KeybindingOverride {
  std::string option_key;
  std::string value;
  std::optional<std::string> label;

  bool operator==(const KeybindingOverride&) const = default;
};

struct LauncherSettings {
  OptimizationMode optimization_mode = OptimizationMode::Auto;
  std::string custom_jvm_args;
  std::optional<std::uint32_t> min_heap_mb_override;
  std::optional<std::uint32_t> max_heap_mb_override;
  std::optional<std::uint8_t> render_distance_override;
  std::optional<std::uint8_t> simulation_distance_override;
  std::optional<std::uint16_t> max_fps_override;
  bool disable_entity_shadows = true;
  std::optional<bool> sync_chunk_writes_override;
  std::optional<bool> enable_vsync_override;
  bool fullscreen_on_launch = false;
  bool smart_game_optimizations_enabled = true;
  WindowActionOnLaunch window_action_on_launch = WindowActionOnLaunch::KeepOpen;
  bool auto_open_console_on_launch = true;
  bool sidebar_3d_skin_preview_enabled = true;
  bool discord_rpc_enabled = true;
  bool discord_rpc_show_version = true;
  bool discord_rpc_show_server = true;
  bool discord_rpc_notify_when_unavailable = true;
  std::vector<KeybindingOverride> keybinding_overrides;
  // Profile id -> mode; no entry means global.
  std::map<std::string, KeybindingMode> profile_keybinding_modes;

  bool operator==(const LauncherSettings&) const = default;
};

// Typed readers used by the file reader and by command arguments (found by
// argument-dependent lookup from `core::required_arg`). The record is read from
// an object or a positional array; unknown keys are skipped; no bounds are
// checked here.
json::Result decode(const json::Value& v, OptimizationMode& out);
json::Result decode(const json::Value& v, WindowActionOnLaunch& out);
json::Result decode(const json::Value& v, KeybindingMode& out);
json::Result decode(const json::Value& v, KeybindingOverride& out);
json::Result decode(const json::Value& v, std::vector<KeybindingOverride>& out);
json::Result decode(const json::Value& v, LauncherSettings& out);

// Never fails: a missing, unreadable or invalid file gives the defaults. The
// answer is always cleaned up.
LauncherSettings load_launcher_settings(const std::filesystem::path& file);

// Cleans a copy of `settings` and replaces the file with it (atomically).
// When the file exists but could not be read as settings, it is first kept
// beside it as "launcher-settings.json.bak" (or ".bak-2", ".bak-3", ... when
// earlier backups are there: none is ever replaced).
std::expected<void, std::string> save_launcher_settings(const std::filesystem::path& file,
                                                        const LauncherSettings& settings);

// Brings every value within its bounds; idempotent.
LauncherSettings normalize_launcher_settings(LauncherSettings settings);

// Decodes without cleaning up. The error is the reader's message without a
// position, as command argument errors show it.
std::expected<LauncherSettings, std::string> launcher_settings_from_value(const json::Value& v);

// The file form (pretty, two-space indent, no final line feed).
std::string launcher_settings_file_text(const LauncherSettings& settings);
// The front-end form (compact).
std::string serialize_launcher_settings(const LauncherSettings& settings);

// Told of every settings change a command made (rich presence keeps a copy);
// registered once by the application's wiring. Without one nothing is told.
using SettingsSavedListener = std::function<void(LauncherSettings)>;
void set_settings_saved_listener(SettingsSavedListener listener);
void notify_settings_saved(const LauncherSettings& settings);

}  // namespace velmora::storage
