// The folder picker the window shell offers while its window exists: a GTK
// file chooser in folder mode, shown on the main thread for a caller that
// waits on another thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "platform/folder_picker.hpp"

namespace velmora::shell {

// `parent` is asked on the main thread for the window the dialog belongs to
// (may answer nullptr); `run_on_main` queues work onto the main thread;
// `is_main_thread` tells whether the caller is on it, where waiting for the
// dialog would block the very loop that has to show it.
platform::FolderPicker make_gtk_folder_picker(
    std::function<GtkWindow*()> parent, std::function<void(std::function<void()>)> run_on_main,
    std::function<bool()> is_main_thread);

}  // namespace velmora::shell
