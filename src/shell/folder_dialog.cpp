/*
 * Lets a worker thread ask for a folder and block until a GTK dialog has been answered. The
 * returned callable refuses to run on the main thread, queues the building of the dialog there and
 * then waits on a future. The dialog's "response" and "destroy" handlers share one pending answer,
 * and the first to answer settles the future. The result is a path, an empty optional for a
 * cancel, or an error text.
 */
#include "shell/folder_dialog.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace velmora::shell {

namespace {

using PickResult = std::expected<std::optional<std::string>, std::string>;

// Shared by the waiting thread and the dialog's signal handlers; answers once.
struct PendingPick {
  std::promise<PickResult> promise;
  std::atomic<bool> answered{false};
  // exchange returns the previous flag, so a second call leaves the promise alone; a second
  // set_value would throw std::future_error.
  void answer(PickResult result) {
    if (!answered.exchange(true)) promise.set_value(std::move(result));
  }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<std::shared_ptr<PendingPick>*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file ? g_file_get_path(file) : nullptr;
    if (path != nullptr) {
      (*pending)->answer(std::optional<std::string>(std::string(path)));
    } else {
      (*pending)->answer(
          std::unexpected(std::string("The chosen location is not a local folder.")));
    }
    g_free(path);
    if (file) g_object_unref(file);
  } else {
    (*pending)->answer(std::optional<std::string>());
  }
  // Must come after the answer: destroying the dialog runs on_destroyed, which would otherwise
  // report a chosen folder as cancelled.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog that goes away without an answer (its window closed, the shell
// ending) counts as cancelled, so the waiting task never hangs on it.
void on_destroyed(GtkWidget*, gpointer data) {
  auto* pending = static_cast<std::shared_ptr<PendingPick>*>(data);
  (*pending)->answer(std::optional<std::string>());
}

void free_pending(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<PendingPick>*>(data);
}

}  // namespace

platform::FolderPicker make_gtk_folder_picker(
    std::function<GtkWindow*()> parent, std::function<void(std::function<void()>)> run_on_main,
    std::function<bool()> is_main_thread) {
  return [parent = std::move(parent), run_on_main = std::move(run_on_main),
          is_main_thread = std::move(is_main_thread)](const std::string& title) -> PickResult {
    if (is_main_thread()) {
      return std::unexpected(
          std::string("The folder picker cannot wait on the window's own thread."));
    }
    auto pending = std::make_shared<PendingPick>();
    auto answer = pending->promise.get_future();
    run_on_main([parent, pending, title] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          title.c_str(), parent(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
      // Remote locations can be picked too; those without a local path make g_file_get_path return
      // null, which on_response answers with an error.
      gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
      // Each connection gets its own heap-held shared_ptr, deleted by free_pending when GLib drops
      // the closure, so neither handler depends on the other's lifetime.
      g_signal_connect_data(dialog, "response", G_CALLBACK(&on_response),
                            new std::shared_ptr<PendingPick>(pending), &free_pending,
                            GConnectFlags(0));
      g_signal_connect_data(dialog, "destroy", G_CALLBACK(&on_destroyed),
                            new std::shared_ptr<PendingPick>(pending), &free_pending,
                            GConnectFlags(0));
      gtk_widget_show(dialog);
    });
    return answer.get();
  };
}

}  // namespace velmora::shell
