// Front-end commands that read, change and reset the launcher settings.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/command.hpp"
#include "storage/settings.hpp"

namespace velmora::storage {

void cmd_get_launcher_settings(core::CommandCall& call);
void cmd_update_launcher_settings(core::CommandCall& call);
void cmd_reset_launcher_settings(core::CommandCall& call);

// Resolves the call with the record's front-end form, or rejects it with the
// error text unchanged.
void respond_launcher_settings(core::CommandCall& call,
                               const std::expected<LauncherSettings, std::string>& result);

// Saves already-cleaned settings, then writes the global key bindings into
// the options.txt of every profile that follows them (stopping at the first
// failure) and refreshes the rich-presence copy. The settings stay saved
// when a profile's file fails.
std::expected<void, std::string> store_launcher_settings(const std::filesystem::path& data_dir,
                                                         const LauncherSettings& settings);

}  // namespace velmora::storage
