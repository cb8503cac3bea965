// The copy of the launcher settings that rich presence reads, kept apart
// from the settings file so presence never touches the disk.
#pragma once

#include "storage/settings.hpp"

namespace velmora::online {

// Gives the cell its first content unless it already holds settings.
void init_presence_settings(storage::LauncherSettings settings);
// Stores new settings; the Discord worker, when one runs, is told the
// activity they give.
void refresh_discord_presence(storage::LauncherSettings settings);
// A copy of the kept settings, or the defaults when none were kept yet.
storage::LauncherSettings presence_settings_snapshot();
void reset_presence_settings_for_tests();

}  // namespace velmora::online
