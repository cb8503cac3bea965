#include "online/presence_settings.hpp"

#include <mutex>
#include <optional>

namespace velmora::online {
namespace {

std::mutex g_mutex;
std::optional<storage::LauncherSettings> g_settings;

}  // namespace

void init_presence_settings(storage::LauncherSettings settings) {
  std::lock_guard lock(g_mutex);
  if (!g_settings) g_settings = std::move(settings);
}

void refresh_discord_presence(storage::LauncherSettings settings) {
  std::lock_guard lock(g_mutex);
  g_settings = std::move(settings);
  // The Discord worker registers itself when rich presence runs; without it
  // there is no activity to send.
}

storage::LauncherSettings presence_settings_snapshot() {
  std::lock_guard lock(g_mutex);
  if (g_settings) return *g_settings;
  return storage::LauncherSettings{};
}

}  // namespace velmora::online
