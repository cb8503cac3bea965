// The desktop's folder picker. The window shell installs the real one (a GTK
// file chooser) while its window exists; without a window there is none and
// asking for a folder answers kNoFolderPickerText at once instead of waiting.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

inline constexpr const char* kNoFolderPickerText =
    "The folder picker is not available: the launcher has no window.";

// Shows a picker with this title and no preset folder and blocks the calling
// thread (never the window's own thread) until the user answers. The chosen
// folder's local path, none when the user cancels, or the dialog's error
// text (for example a location that is not a local file).
using FolderPicker =
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& title)>;

// Installs or (with nullptr) removes the picker.
void set_folder_picker(FolderPicker picker);

std::expected<std::optional<std::string>, std::string> pick_folder(const std::string& title);

}  // namespace velmora::platform
