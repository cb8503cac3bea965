#include "launch/launch_pipeline.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "accounts/cosmetics_mod.hpp"
#include "accounts/session.hpp"
#include "accounts/token_vault.hpp"
#include "app/lifecycle.hpp"
#include "app/network.hpp"
#include "java/runtime.hpp"
#include "java/runtime_install.hpp"
#include "launch/command_line.hpp"
#include "launch/launch_downloads.hpp"
#include "launch/launch_files.hpp"
#include "launch/libraries.hpp"
#include "launch/optimization.hpp"
#include "launch/output_watcher.hpp"
#include "launch/version_chain.hpp"
#include "mods/content_state.hpp"
#include "storage/accounts.hpp"
#include "storage/paths.hpp"
#include "transfer/transfer.hpp"
#include "util/fs.hpp"
#include "versions/forge_installer.hpp"
#include "versions/install_folder.hpp"

namespace velmora::launch {

namespace fs = std::filesystem;

namespace {

// ---- preparation helpers ------------------------------------------------------------------

std::expected<void, std::string> copy_if_missing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(to, ec)) return {};
  if (auto made = ensure_parent_dir(to); !made) return made;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(util::io_error_text(ec));
  return {};
}

// Re-runs the profile's loader installer when its version JSON is gone.
std::expected<void, std::string> repair_loader_metadata(app::AppHandle& app,
                                                        const storage::InstalledVersion& profile,
                                                        const fs::path& profile_dir) {
  if (versions::find_loader_version_json(profile_dir, profile.loader_id, profile.game_version,
                                         profile.loader_version)) {
    return {};
  }
  const fs::path installer = profile_dir / (profile.loader_id + "-installer.jar");
  std::error_code ec;
  if (!fs::exists(installer, ec)) {
    return std::unexpected(profile.display_name +
                           " runtime metadata is missing and the installer jar was not found.");
  }
  auto base_path = find_version_json(profile_dir, profile.game_version);
  if (!base_path) return std::unexpected(base_path.error());
  auto base = load_version_json(*base_path);
  if (!base) return std::unexpected(base.error());
  if (auto copied = copy_if_missing(*base_path,
                                    versions::version_json_path(profile_dir, profile.game_version));
      !copied) {
    return copied;
  }
  const fs::path client_jar = profile_dir / (profile.game_version + "-client.jar");
  if (fs::exists(client_jar, ec)) {
    if (auto copied =
            copy_if_missing(client_jar, versions::version_jar_path(profile_dir, profile.game_version));
        !copied) {
      return copied;
    }
  }
  auto client = app::launch_http_client();
  if (!client) return std::unexpected(client.error());
  app::InstallRequest request{profile.game_version, profile.loader_id, profile.loader_version};
  transfer::TransferControl control;
  auto ran = versions::run_loader_installer(*client, app, request, profile_dir, installer, *base,
                                            control, profile.id, profile.display_name,
                                            [](app::InstallStatus) {});
  if (!ran) {
    return std::unexpected(profile.display_name + " runtime repair failed. " + ran.error());
  }
  auto found = versions::find_loader_version_json(profile_dir, profile.loader_id,
                                                  profile.game_version, profile.loader_version);
  if (!found) return std::unexpected(found.error());
  return {};
}

std::expected<fs::path, std::string> profile_version_json_path(
    const storage::InstalledVersion& profile, const fs::path& profile_dir) {
  const std::string& loader = profile.loader_id;
  if (loader == "vanilla") return profile_dir / (profile.game_version + ".json");
  if (loader == "fabric" || loader == "quilt") return profile_dir / (loader + "-profile.json");
  if (loader == "forge" || loader == "neoforge") {
    return versions::find_loader_version_json(profile_dir, loader, profile.game_version,
                                              profile.loader_version);
  }
  return std::unexpected(std::string("Unsupported loader"));
}

// ---- the game's threads ----------------------------------------------------------------------

void game_exit_watcher(platform::ChildProcess process, LiveLaunchLog live, app::AppHandle* app,
                       std::thread stdout_reader, std::thread stderr_reader) {
  const std::uint32_t pid = process.pid();
  auto status = process.wait();
  if (stdout_reader.joinable()) stdout_reader.join();
  if (stderr_reader.joinable()) stderr_reader.join();
  if (!status) {
    (void)take_user_stop(pid);
    (void)write_launch_log(live, "[Launcher] Could not read Minecraft exit status: " +
                                     status.error() + "\n");
    (void)finish_launch_log_session(live, "failed", std::nullopt);
  } else {
    // A game ended by a signal has no exit code of its own; it is recorded
    // the way shells report it (128 + signal).
    const std::int32_t code = status->code ? *status->code : 128 + status->signal;
    const GameEndRecord end = game_end_record(code, take_user_stop(pid));
    (void)write_launch_log(live, "[Launcher] " + end.line + "\n");
    (void)finish_launch_log_session(live, end.status, code);
  }
  // The presence service's in-game flag would drop here; that service is not
  // part of this build.
  if (app::BACKGROUND_MODE.exchange(false)) {
    if (auto failed = restore_launcher_window(*app)) std::fprintf(stderr, "%s\n", failed->c_str());
  }
}

void start_game_threads(platform::ChildProcess process, int stdout_fd, int stderr_fd,
                        LiveLaunchLog& live, app::AppHandle& app, const std::string& token) {
  auto writer = live.writer;
  std::thread out([writer, stdout_fd, token] {
    pump_game_stdout(stdout_fd, token, [&writer](std::string_view bytes) {
      return writer->write(bytes, LaunchLogWriter::Source::GameStdout).has_value();
    });
    (void)writer->end_source(LaunchLogWriter::Source::GameStdout);
  });
  std::thread err([writer, stderr_fd, token] {
    pump_game_stderr(stderr_fd, token, [&writer](std::string_view bytes) {
      return writer->write(bytes, LaunchLogWriter::Source::GameStderr).has_value();
    });
    (void)writer->end_source(LaunchLogWriter::Source::GameStderr);
  });
  (void)mark_launch_log_running(live);
  auto counted = std::make_shared<LaunchThreadCount>();
  std::thread([counted, process = std::move(process), copy = live, handle = &app,
               out = std::move(out), err = std::move(err)]() mutable {
    game_exit_watcher(std::move(process), std::move(copy), handle, std::move(out),
                      std::move(err));
  }).detach();
}

}  // namespace

// ---- preparation ---------------------------------------------------------------------------

std::expected<std::uint32_t, std::string> prepare_launch(
    app::AppHandle& app, const std::optional<std::string>& join_server,
    const LaunchPublisher& publisher) {
  const fs::path data_dir = app.data_dir();

  // 1. The active account, its session renewed when it is about to expire.
  auto store = accounts::load_account_store(data_dir);
  if (!store) return std::unexpected(store.error());
  auto account = storage::active_account(*store);
  if (!account) return std::unexpected(std::string("No active account found"));
  auto refreshed = accounts::refresh_account_session(app, *account);
  if (!refreshed) return std::unexpected(refreshed.error());

  // 2. The active profile.
  const auto installed =
      storage::load_installed_versions(storage::installed_versions_file_path(data_dir));
  if (!installed.active) return std::unexpected(std::string("No active installed version selected"));
  const storage::InstalledVersion* profile = nullptr;
  for (const auto& v : installed.versions) {
    if (v.id == *installed.active) {
      profile = &v;
      break;
    }
  }
  if (!profile) return std::unexpected(std::string("Active installed version was not found"));
  // Everything below writes into the profile: only one inside the versions folder.
  if (auto inside = storage::check_profile_dir_for_writing(data_dir, *profile); !inside) {
    return std::unexpected(inside.error());
  }
  const fs::path profile_dir(profile->install_dir);

  // 3. A Forge or NeoForge profile needs its loader's version JSON.
  if (profile->loader_id == "forge" || profile->loader_id == "neoforge") {
    if (auto repaired = repair_loader_metadata(app, *profile, profile_dir); !repaired) {
      return std::unexpected(repaired.error());
    }
  }

  // 4-5. Library roots and the merged version JSON.
  PreparedLaunchProfile prepared{*refreshed, *profile, profile_dir, {}, json::Value::object()};
  std::error_code ec;
  if (fs::exists(profile_dir / "libraries", ec)) prepared.library_roots.push_back(profile_dir / "libraries");
  prepared.library_roots.push_back(storage::libraries_dir(data_dir));
  auto json_path = profile_version_json_path(*profile, profile_dir);
  if (!json_path) return std::unexpected(json_path.error());
  auto merged = resolve_version_json(profile_dir, *json_path);
  if (!merged) return std::unexpected(merged.error());
  prepared.version_json = std::move(*merged);

  // 6-7. HTTP client and settings (a profile with its own key bindings never
  // gets the global ones written into it).
  auto client = app::launch_http_client();
  if (!client) return std::unexpected(client.error());
  auto settings = storage::load_launcher_settings(storage::launcher_settings_file_path(data_dir));
  if (auto mode = settings.profile_keybinding_modes.find(profile->id);
      mode != settings.profile_keybinding_modes.end() &&
      mode->second == storage::KeybindingMode::Profile) {
    settings.keybinding_overrides.clear();
  }

  // 8. The launch log session; the access token never reaches its files.
  auto live = create_launch_log_session(data_dir, *profile, {prepared.account.access_token});
  if (!live) return std::unexpected(live.error());

  // 9-10. The pipeline.
  LaunchProgressLogState progress_state;
  LaunchContext context{app,
                        publisher,
                        LaunchLabels{profile->id, profile->display_name, live->session.id},
                        std::move(settings),
                        prepared,
                        *client,
                        progress_state,
                        *live,
                        join_server};
  auto pid = run_launch_pipeline(context);
  if (!pid) {
    const std::string error = redact_secret(pid.error(), prepared.account.access_token);
    (void)write_launch_log(*live, "[Launcher] Launch failed: " + error + "\n");
    (void)finish_launch_log_session(*live, "failed", std::nullopt);
    return std::unexpected(error);
  }
  return *pid;
}

// ---- pipeline ----------------------------------------------------------------------------------

std::expected<std::uint32_t, std::string> run_launch_pipeline(LaunchContext& ctx) {
  const fs::path data_dir = ctx.app.data_dir();
  const PreparedLaunchProfile& prepared = ctx.prepared;
  const storage::InstalledVersion& profile = prepared.installed_version;
  const json::Value& version_json = prepared.version_json;

  auto step = [&](const char* phase, const char* text, float progress) {
    app::LaunchStatus s;
    s.active = true;
    s.profile_id = ctx.labels.profile_id;
    s.display_name = ctx.labels.display_name;
    s.log_id = ctx.labels.log_id;
    s.phase = phase;
    s.step = text;
    s.progress = progress;
    ctx.publisher.publish(std::move(s));
  };
  auto line = [&](std::string_view text) { write_launcher_line(ctx.live, text); };
  auto report = [&](const app::LaunchStatus& s) {
    log_launch_progress(s, ctx.progress_state, ctx.live);
    ctx.publisher.publish(s);
  };
  auto java_progress = [&](app::ProgressUpdate update) {
    report(java_progress_status(ctx.labels, update, false));
  };
  auto java_repair_progress = [&](app::ProgressUpdate update) {
    report(java_progress_status(ctx.labels, update, true));
  };

  // 1-2.
  line("Preparing launch profile.");
  step("preparing", "Preparing launch profile", 0.05f);
  line("Checking profile content.");
  step("preparing", "Checking profile content", 0.08f);

  // 3. The smart optimizer mod set is not part of this build: the check is
  // announced and nothing is installed.
  if (ctx.settings.smart_game_optimizations_enabled) line("Checking smart Fabric optimizations.");

  // 4. Shader packs: the rescan of the profile's shader packs runs; making
  // the loader's shader runtime present is the content installer's, which is
  // not part of this build, so nothing is installed here.
  if (auto shaders = mods::sync_profile_content(prepared.profile_dir, "shader"); !shaders) {
    return std::unexpected(shaders.error());
  }

  // 5-6. Cosmetics mod and the tuning summary.
  if (auto cosmetics = accounts::ensure_cosmetics_mod(profile); !cosmetics) {
    return std::unexpected(cosmetics.error());
  }
  const OptimizationSummary summary =
      compute_optimization_summary(profile, &version_json, ctx.settings);
  line("Applying auto optimization: " + summary.headline);
  step("preparing", "Applying auto optimization", 0.1f);

  // 7. Java runtime: managed, one inline repair, then the system's.
  line("Resolving Java runtime.");
  transfer::TransferControl control;
  fs::path java;
  auto first = java::install_java_runtime(*ctx.client, data_dir, version_json, control,
                                          java_progress);
  if (first) {
    java = *first;
  } else {
    const std::string component = java::required_java_component(version_json);
    java_progress(app::ProgressUpdate{"repairing", "Repairing Java runtime", 0.0f, 0, std::nullopt});
    std::string second_error;
    if (auto removed = java::remove_java_runtime_dir(data_dir, component); !removed) {
      second_error = removed.error();
    } else if (auto second = java::install_java_runtime(*ctx.client, data_dir, version_json,
                                                        control, java_progress)) {
      java = *second;
    } else {
      second_error = second.error();
    }
    if (java.empty()) {
      auto system = java::find_system_java();
      if (!system) {
        return std::unexpected(second_error +
                               " Install Java and set JAVA_HOME or make java available on PATH. "
                               "Previous managed Java error: " +
                               first.error());
      }
      java = *system;
    }
  }

  // 8-9. Files: client jar and asset index now, the rest in parallel.
  auto files = resolve_launch_files(
      launch_file_request(ctx.app, prepared.profile_dir, profile.game_version,
                          prepared.library_roots),
      version_json, *ctx.client);
  if (!files) return std::unexpected(files.error());
  line("Resolving libraries and assets.");
  if (!files->downloads.empty()) {
    const LaunchIdentity identity{ctx.labels.profile_id, ctx.labels.display_name,
                                  ctx.labels.log_id};
    auto downloaded =
        download_launch_files(*ctx.client, files->downloads,
                              launch_download_workers(files->downloads, prepared.profile_dir),
                              identity, report);
    if (!downloaded) return std::unexpected(downloaded.error());
  }

  // 10-12. Game folder, tuning, natives.
  const fs::path game_dir = prepared.profile_dir / "instance";
  const fs::path natives = natives_dir(prepared.profile_dir, ctx.live.session.id);
  if (auto made = util::create_dir_all(game_dir); !made) return std::unexpected(made.error());
  if (auto placed = place_named_assets(files->named_assets); !placed) {
    return std::unexpected(placed.error());
  }
  if (auto tuned = apply_optimization_to_profile(game_dir, profile.game_version, summary,
                                                 ctx.settings);
      !tuned) {
    return std::unexpected(tuned.error());
  }
  line("Extracting native libraries.");
  step("preparing", "Extracting native libraries", 0.8f);
  if (auto extracted = extract_natives(files->native_jars, natives); !extracted) {
    return std::unexpected(extracted.error());
  }

  // 13-14. Command line and start.
  const CommandLineProfile command_profile{prepared.account, profile, prepared.profile_dir,
                                           prepared.library_roots, version_json,
                                           files->game_assets, files->logging_argument};
  auto args = build_launch_command(data_dir, command_profile, files->class_path, natives, summary,
                                   ctx.settings, ctx.join_server);
  if (!args) return std::unexpected(args.error());
  line("Starting Java process.");
  step("starting", "Starting Java process", 0.95f);
  line("Command line: " + command_line_for_log(java, *args, prepared.account.access_token));
  auto spawned = spawn_game_process(java, *args, game_dir);

  // 15. A runtime that vanished is repaired once and the start retried.
  if (!spawned) {
    const std::string first_error = spawned.error();
    if (!is_missing_file_error(first_error)) return std::unexpected(first_error);
    line("Java start failed because the runtime path was missing. Repairing managed Java and "
         "retrying once. Previous error: " +
         first_error);
    auto repaired = java::repair_java_runtime(*ctx.client, data_dir, version_json, control,
                                              java_repair_progress);
    if (!repaired) return std::unexpected(repaired.error());
    line("Managed Java repaired at " + repaired->string() + ". Retrying launch.");
    spawned = spawn_game_process(*repaired, *args, game_dir);
    if (!spawned) return std::unexpected(java_repair_retry_error(first_error, spawned.error()));
  }

  // 16-17. The pipes, the readers, the session "running", the exit watcher.
  if (spawned->fallback_program) {
    line("Primary Java launch was denied by Windows, retried with " +
         spawned->fallback_program->string() + ".");
  }
  const std::uint32_t pid = spawned->process.pid();
  const int stdout_fd = spawned->process.take_stdout_fd();
  if (stdout_fd < 0) return std::unexpected(game_stdout_unavailable_error());
  const int stderr_fd = spawned->process.take_stderr_fd();
  if (stderr_fd < 0) {
    ::close(stdout_fd);
    return std::unexpected(game_stderr_unavailable_error());
  }
  start_game_threads(std::move(spawned->process), stdout_fd, stderr_fd, ctx.live, ctx.app,
                     prepared.account.access_token);
  return pid;
}

}  // namespace velmora::launch
