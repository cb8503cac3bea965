// Front-end commands of the skin page: load the active account's skin and
// cape profile, change, upload and reset the skin, choose or hide a Minecraft
// or launcher cape, and download a skin image into the Downloads folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace velmora::accounts {

void cmd_get_active_account_skin_profile(core::CommandCall& call);
void cmd_set_active_account_skin_from_url(core::CommandCall& call);
void cmd_upload_active_account_skin(core::CommandCall& call);
void cmd_reset_active_account_skin(core::CommandCall& call);
void cmd_set_active_account_velmora_cape(core::CommandCall& call);
void cmd_hide_active_account_velmora_cape(core::CommandCall& call);
void cmd_set_active_account_cape(core::CommandCall& call);
void cmd_hide_active_account_cape(core::CommandCall& call);
void cmd_export_skin_download_from_url(core::CommandCall& call);
void cmd_reveal_skin_download(core::CommandCall& call);

// The file name a skin download is saved under: letters, digits, "-", "."
// and "_" kept, every other character turned into "-", ".png" appended when
// missing, at most 120 bytes; "velmora-avatar-skin.png" for a blank name.
std::string skin_download_file_name(std::string_view file_name);

// Largest skin image the download accepts.
inline constexpr std::size_t kSkinDownloadLimit = 8 * 1024 * 1024;

}  // namespace velmora::accounts
