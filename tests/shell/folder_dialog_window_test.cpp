// The window shell's folder picker: the real GTK file chooser on this
// display, answered the way a person would (choose, cancel, close).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "shell/folder_dialog.hpp"
#include "test_sandbox.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using PickResult = std::expected<std::optional<std::string>, std::string>;

class FolderDialogWindow : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // As the window shell does: the main thread owns the main context for
    // good, so work invoked from other threads is always queued to it rather
    // than run on the calling thread while the loop sleeps.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    main_ = std::this_thread::get_id();
    picker_ = make_gtk_folder_picker(
        [] { return static_cast<GtkWindow*>(nullptr); },
        [](std::function<void()> fn) {
          auto* boxed = new std::function<void()>(std::move(fn));
          g_main_context_invoke_full(
              nullptr, G_PRIORITY_DEFAULT,
              [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
              },
              boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        },
        [this] { return std::this_thread::get_id() == main_; });
  }

  void TearDown() override {
    g_main_context_release(g_main_context_default());
    SandboxTest::TearDown();
  }

  // Runs the main loop until `done` (bounded: a dialog that never shows up
  // fails the test instead of hanging it).
  template <class Done>
  bool pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static GtkWidget* visible_dialog() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr; it = it->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        found = GTK_WIDGET(it->data);
      }
    }
    g_list_free(all);
    return found;
  }

  GtkWidget* open_dialog() {
    GtkWidget* found = nullptr;
    pump_until([&] { return (found = visible_dialog()) != nullptr; });
    return found;
  }

  // The answer, once the dialog that gave it is gone too, so that the next
  // pick cannot find the old dialog while it is still being torn down.
  PickResult finish(std::future<PickResult>& answer) {
    EXPECT_TRUE(pump_until(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(pump_until([] { return visible_dialog() == nullptr; }));
    return answer.get();
  }

  std::thread::id main_;
  platform::FolderPicker picker_;
};

TEST_F(FolderDialogWindow, ChosenFolderCancelAndClose) {
  const fs::path folder = root() / "Old Pack";
  fs::create_directories(folder);

  auto chosen = std::async(std::launch::async,
                           [&] { return picker_("Choose old Minecraft profile folder"); });
  GtkWidget* dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose old Minecraft profile folder");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str()));
  pump_until([&] {
    char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    const bool there = current != nullptr && folder == current;
    g_free(current);
    return there;
  });
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto picked = finish(chosen);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, std::optional<std::string>(folder.string()));

  auto cancelled = std::async(std::launch::async, [&] { return picker_("t"); });
  dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  auto none = finish(cancelled);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // Closed without an answer (its window went away): cancelled, no hang.
  auto closed = std::async(std::launch::async, [&] { return picker_("t"); });
  dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  gtk_widget_destroy(dialog);
  auto gone = finish(closed);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
}

TEST_F(FolderDialogWindow, RefusesToWaitOnTheWindowsOwnThread) {
  auto answer = picker_("t");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The folder picker cannot wait on the window's own thread.");
}

}  // namespace
}  // namespace velmora::shell
