/*
 * Keeps the installed folder picker behind a mutex and forwards requests to it.
 */
#include "platform/folder_picker.hpp"

#include <mutex>

namespace velmora::platform {

namespace {

std::mutex g_picker_mutex;
FolderPicker g_picker;

}  // namespace

void set_folder_picker(FolderPicker picker) {
  std::lock_guard lock(g_picker_mutex);
  g_picker = std::move(picker);
}

std::expected<std::optional<std::string>, std::string> pick_folder(const std::string& title) {
  // Called on a copy outside the lock; otherwise set_folder_picker would block until the user
  // answers.
  FolderPicker picker;
  {
    std::lock_guard lock(g_picker_mutex);
    picker = g_picker;
  }
  if (!picker) return std::unexpected(std::string(kNoFolderPickerText));
  return picker(title);
}

}  // namespace velmora::platform
