// Front-end commands over the installed-versions store.
#pragma once

#include <expected>
#include <string>

#include "core/command.hpp"
#include "storage/installed_versions.hpp"

namespace velmora::storage {

void cmd_get_installed_versions(core::CommandCall& call);
void cmd_get_installed_versions_state(core::CommandCall& call);
void cmd_get_active_installed_version(core::CommandCall& call);
void cmd_set_active_installed_version(core::CommandCall& call);
void cmd_delete_installed_version(core::CommandCall& call);

// Answers a call with one entry as a JSON object, or rejects it with the
// error text unchanged. Shared with the profile import.
void respond_installed_version(core::CommandCall& call,
                               const std::expected<InstalledVersion, std::string>& result);

}  // namespace velmora::storage
