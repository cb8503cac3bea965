// Front-end commands of the key-binding editor: the global view, preset
// export and the active profile's own bindings.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "storage/keybindings.hpp"

namespace velmora::storage {

void cmd_get_active_keybinding_options(core::CommandCall& call);
void cmd_export_keybinding_preset(core::CommandCall& call);
void cmd_set_active_profile_keybinding_mode(core::CommandCall& call);
void cmd_get_active_profile_keybinding_options(core::CommandCall& call);
void cmd_update_active_profile_keybinding_overrides(core::CommandCall& call);

// Resolves the call with the rows as a compact JSON array, or rejects it
// with the error text.
void respond_keybinding_options(
    core::CommandCall& call, const std::expected<std::vector<KeybindingOption>, std::string>& rows);

// The file name a preset is saved under: blank gives "velmora-keybinds.json",
// every character but ASCII letters, digits, '-', '.' and '_' becomes '-',
// ".json" is appended unless present (any case). More than 120 bytes:
// "Preset file name is too long.".
std::expected<std::string, std::string> keybinding_preset_file_name(std::string_view requested);

}  // namespace velmora::storage
