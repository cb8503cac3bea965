#include "app/lifecycle.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>

#include "app/router.hpp"
#include "app/wiring.hpp"
#include "controller/emulation.hpp"
#include "controller/server.hpp"
#include "controller/tunnel.hpp"
#include "core/app_handle.hpp"
#include "core/job.hpp"
#include "core/network.hpp"
#include "core/process_flags.hpp"
#include "core/startup_work.hpp"
#include "mods/modpack_files.hpp"
#include "online/discord_worker.hpp"
#include "online/presence_service.hpp"
#include "online/presence_settings.hpp"
#include "storage/paths.hpp"
#include "storage/settings.hpp"
#include "update/guard.hpp"
#include "update/record.hpp"
#include "update/tasks.hpp"
#include "util/dotenv.hpp"
#include "util/fs.hpp"
#include "versions/catalog_commands.hpp"
#include "versions/catalog_state.hpp"

namespace velmora::app {

using core::BACKGROUND_MODE;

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

namespace {

// After the event loop: running installs are cancelled and every job thread
// and task gets a moment to end. Whatever still runs then (the watcher of a
// game that outlives the launcher) must not see the program's data torn down
// under it, so the process ends without running destructors.
int end_jobs(core::ManagedStates& states, int exit_code) {
  states.install->cancelled->store(true);
  states.mod_install->cancelled->store(true);
  if (!core::wait_for_job_threads(std::chrono::seconds(2))) {
    // A swap of the program folder under way is finished or undone first.
    core::wait_for_exit_holds();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_code);
  }
  return exit_code;
}

// ---- deferred start-up work ----------------------------------------------------------
// What a crash or kill left behind is cleared after the first answer, which
// never needs it: the first command is answered first, then the clean-up
// runs on a thread of its own, and every later command, job and task waits
// for it (core/startup_work.hpp).

void defer_startup_cleanup(const std::filesystem::path& data) {
  core::defer_startup_work([data] {
    // Left by a crash or kill during a store write.
    storage::remove_stale_store_temp_files(data);
    // Left by a crash or kill during a modpack install.
    mods::remove_stale_pack_work(data);
  });
}

std::atomic<bool> g_first_command_dispatched{false};

bool dispatch_in_start_order(CommandCall& call) {
  if (g_first_command_dispatched.exchange(true)) {
    core::finish_startup_work();
    return dispatch_command(call);
  }
  auto answer = call.responder;
  call.responder = std::make_shared<core::Responder>([answer](bool ok, std::string text) {
    ok ? answer->resolve(std::move(text)) : answer->reject(std::move(text));
    if (!core::start_job_thread(core::finish_startup_work)) core::finish_startup_work();
  });
  return dispatch_command(call);
}

}  // namespace

int run(int argc, char** argv, WindowShellFn window_shell, ContextBuilder build_context) {
  core::open_standard_descriptors();
  // A restart after a self-update: this process is the guard of the new program.
  if (update::is_update_guard_call(argc, argv)) return update::run_update_guard(argc, argv);
  // Before anything else runs: what a crash or kill left of an update is set
  // right (an untried release goes back, and the old program is exec'd).
  std::error_code ec;
  update::recover_update(std::filesystem::read_symlink("/proc/self/exe", ec).parent_path(), argv);
  // Held for the whole run: no update swaps the folder this launcher runs from.
  update::hold_program_folder_lock();
  core::end_on_signals();
  // Started by an update's guard: the channel by which this program says it
  // started, or that it is closing on request before it did.
  update::take_update_health_channel();
  core::set_exit_listener(&update::report_update_closing);
  util::load_dotenv();

  bool headless = false;
  WindowOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") headless = true;
    if (arg == "--automation") options.automation = true;
  }

  connect_subsystems();
  core::ManagedStates states = make_managed_states(update::initial_updater_status());

  ShellHooks hooks;
  hooks.on_setup = on_setup;
  hooks.on_ready = [] { update::report_update_health(); };
  hooks.on_close_requested = on_close_requested;
  hooks.on_exit_requested = on_exit_requested;
  hooks.on_exit = on_exit;
  hooks.dispatch = dispatch_in_start_order;

  AppContext context = build_context_on_thread(build_context);

  if (headless) return end_jobs(states, run_headless_shell(context, states, std::move(hooks)));
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr,
                 "No display found: the launcher window needs X11 or Wayland. "
                 "Run `velmora --headless` to use the backend without a window.\n");
    return 101;
  }
  return end_jobs(states, window_shell(context, states, std::move(hooks), options));
}

std::expected<void, std::string> on_setup(AppHandle& app) {
  const std::filesystem::path data = app.data_dir();
  for (const char* folder : {"accounts", "minecraft", "minecraft/versions", "minecraft/assets",
                             "minecraft/libraries", "minecraft/runtime", "logs", "temp"}) {
    if (auto made = util::create_dir_all(data / folder); !made) {
      return std::unexpected(made.error());
    }
  }
  // Presence service: its worker reports at once and on every change.
  online::init_presence_service(app);

  auto settings = storage::load_launcher_settings(storage::launcher_settings_file_path(data));
  online::init_presence_settings(std::move(settings));

  // Discord: the join queue and thread, and the worker when a Discord
  // application id is configured.
  online::start_discord_services(app);
  // Phone controller: its input reaches only the game's window; the server
  // and the tunnel supervisor run for the life of the process.
  connect_controller_input_gate(app.states());
  core::run_job_task(app, [&app] { controller::run_controller_server(app); });
  core::run_job_task(
      app, [&app] { controller::start_controller_tunnel(app, controller::controller_port()); });

  // Updater: the first status, and for a configured updater online the
  // startup update check.
  update::start_updater(app);

  // The catalog is loading from here until the catalog loader stores its result.
  (void)versions::set_version_catalog_state(
      app.states().catalog->state, versions::VersionCatalogState{nullptr, true, std::nullopt});
  versions::start_catalog_startup_thread(app.states().catalog->state);

  defer_startup_cleanup(data);
  return {};
}

void on_close_requested() {
  // While the game runs without a window the presence service keeps
  // reporting "in-game".
  if (BACKGROUND_MODE.load()) return;
  online::stop_presence_service();
}

bool on_exit_requested() { return BACKGROUND_MODE.load(); }

void on_exit() {
  core::announce_app_exit();
  // The Discord worker and join thread end with their queues.
  online::stop_discord_services();
  // Nothing the phone held down may stay pressed after the launcher is gone.
  controller::release_held_inputs();
  controller::stop_controller_server();
  controller::stop_controller_tunnel();
}

}  // namespace velmora::app
