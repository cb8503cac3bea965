#include "app/lifecycle.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>

#include "app/network.hpp"
#include "app/router.hpp"
#include "online/presence_settings.hpp"
#include "online/presence_setup.hpp"
#include "online/updater_status.hpp"
#include "storage/paths.hpp"
#include "storage/settings.hpp"
#include "util/dotenv.hpp"
#include "versions/catalog_commands.hpp"
#include "util/fs.hpp"

namespace velmora::app {

std::atomic<bool> BACKGROUND_MODE{false};
std::atomic<bool> APP_EXITING{false};

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  const ContextBuilder* build;
  std::unique_ptr<AppContext> result;
  bool failed = false;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = std::make_unique<AppContext>((*job->build)());
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_thread(const ContextBuilder& build_context) {
  ContextJob job{&build_context, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::fflush(stderr);
    std::_Exit(101);
  }
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.result);
}

int run(int argc, char** argv, WindowShellFn window_shell, ContextBuilder build_context) {
  util::load_dotenv();

  bool headless = false;
  WindowOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") headless = true;
    if (arg == "--automation") options.automation = true;
  }

  ManagedStates states(online::initial_updater_status());

  ShellHooks hooks;
  hooks.on_setup = on_setup;
  hooks.on_close_requested = on_close_requested;
  hooks.on_exit_requested = on_exit_requested;
  hooks.on_exit = on_exit;
  hooks.dispatch = dispatch_command;

  AppContext context = build_context_on_thread(build_context);

  if (headless) return run_headless_shell(context, states, std::move(hooks));
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr,
                 "No display found: the launcher window needs X11 or Wayland. "
                 "Run `velmora --headless` to use the backend without a window.\n");
    return 101;
  }
  return window_shell(context, states, std::move(hooks), options);
}

std::expected<void, std::string> on_setup(AppHandle& app) {
  const std::filesystem::path data = app.data_dir();
  for (const char* folder : {"accounts", "minecraft", "minecraft/versions", "minecraft/assets",
                             "minecraft/libraries", "minecraft/runtime", "logs", "temp"}) {
    if (auto made = util::create_dir_all(data / folder); !made) {
      return std::unexpected(made.error());
    }
  }
  // Left by a crash or kill during a store write.
  storage::remove_stale_store_temp_files(data);

  // Presence service: endpoint and client id. Its worker thread starts here
  // once the presence client is part of the launcher.
  (void)online::prepare_presence(data);

  auto settings = storage::load_launcher_settings(storage::launcher_settings_file_path(data));
  online::init_presence_settings(std::move(settings));

  // Discord (worker, join thread) and the controller server and tunnel start
  // at this point of the setup when those services are built in.

  // Updater: the first status, and for a configured updater the probe; the
  // startup update check starts here when online.
  auto& updater = app.states().updater;
  auto status = online::initial_updater_status();
  (void)set_updater_status(updater.status, status);
  if (status.configured && !probe_network_online()) {
    status.configured = true;
    status.active = false;
    status.phase = "offline";
    status.step = "Offline mode";
    status.error = offline_action_message("check for launcher updates");
    (void)set_updater_status(updater.status, std::move(status));
  }

  // The catalog is loading from here until the catalog loader stores its result.
  (void)set_version_catalog_state(app.states().catalog.state,
                                  VersionCatalogState{nullptr, true, std::nullopt});
  versions::start_catalog_startup_thread(app.states().catalog.state);
  return {};
}

void on_close_requested() {
  // Presence worker shutdown joins here once the presence service exists.
  if (BACKGROUND_MODE.load()) return;
}

bool on_exit_requested() { return BACKGROUND_MODE.load(); }

void on_exit() { APP_EXITING.store(true); }

void close_ui_for_background_mode(AppHandle& app) {
  if (!app.has_main_window()) return;
  if (auto closed = app.close_main_window(); !closed) {
    std::fprintf(stderr, "Failed to close launcher UI for background mode: %s\n",
                 closed.error().c_str());
    BACKGROUND_MODE.store(false);
  }
}

}  // namespace velmora::app
