#include "launch/launch_pipeline.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "accounts/session.hpp"
#include "accounts/token_vault.hpp"
#include "core/app_handle.hpp"
#include "core/job.hpp"
#include "core/network.hpp"
#include "core/process_flags.hpp"
#include "java/ensure.hpp"
#include "java/runtime_install.hpp"
#include "launch/command_line.hpp"
#include "launch/launch_downloads.hpp"
#include "launch/launch_files.hpp"
#include "launch/launch_status.hpp"
#include "launch/libraries.hpp"
#include "launch/optimization.hpp"
#include "launch/output_watcher.hpp"
#include "launch/version_chain.hpp"
#include "mods/content_install.hpp"
#include "mods/content_state.hpp"
#include "mods/cosmetics_mod.hpp"
#include "mods/smart_optimizer.hpp"
#include "storage/accounts.hpp"
#include "storage/paths.hpp"
#include "transfer/transfer.hpp"
#include "util/fs.hpp"
#include "versions/forge_installer.hpp"
#include "versions/install_folder.hpp"
#include "versions/install_status.hpp"

namespace velmora::launch {

namespace fs = std::filesystem;

constexpr std::string_view kLaunchStoppedText = "Launch stopped by user.";

namespace {

// ---- preparation helpers ------------------------------------------------------------------

// A copy that a launch cut short (a full disk, a kill) is not taken as
// whole: only one of the source's size is kept.
std::expected<void, std::string> copy_if_missing(const fs::path& from, const fs::path& to) {
  if (util::same_size_file(to, from)) return {};
  if (auto made = ensure_parent_dir(to); !made) return made;
  return util::copy_file_checked(from, to);
}

// Re-runs the profile's loader installer when its version JSON is gone.
std::expected<void, std::string> repair_loader_metadata(core::AppHandle& app,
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
    if (auto copied = copy_if_missing(
            client_jar, versions::version_jar_path(profile_dir, profile.game_version));
        !copied) {
      return copied;
    }
  }
  auto client = core::launch_http_client();
  if (!client) return std::unexpected(client.error());
  versions::InstallRequest request{profile.game_version, profile.loader_id, profile.loader_version};
  transfer::TransferControl control;
  auto ran = versions::run_loader_installer(*client, app, request, profile_dir, installer, *base,
                                            control, profile.id, profile.display_name,
                                            [](versions::InstallStatus) {});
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

void game_exit_watcher(platform::ChildProcess process, LiveLaunchLog live, core::AppHandle* app,
                       std::thread stdout_reader, std::thread stderr_reader) {
  const std::uint32_t pid = process.pid();
  auto status = process.wait();
  if (stdout_reader.joinable()) stdout_reader.join();
  if (stderr_reader.joinable()) stderr_reader.join();
  if (!status) {
    (void)take_user_stop(pid);
    (void)write_launch_log(
        live, "[Launcher] Could not read Minecraft exit status: " + status.error() + "\n");
    (void)finish_launch_log_session(live, "failed", std::nullopt);
  } else {
    // A game ended by a signal has no exit code of its own; it is recorded
    // the way shells report it (128 + signal).
    const std::int32_t code = status->code ? *status->code : 128 + status->signal;
    const GameEndRecord end = game_end_record(code, take_user_stop(pid));
    (void)write_launch_log(live, "[Launcher] " + end.line + "\n");
    (void)finish_launch_log_session(live, end.status, code);
  }
  report_in_game(false);
  if (core::BACKGROUND_MODE.exchange(false)) {
    if (auto failed = restore_launcher_window(*app)) std::fprintf(stderr, "%s\n", failed->c_str());
  }
}

void start_game_threads(platform::ChildProcess process, int stdout_fd, int stderr_fd,
                        LiveLaunchLog& live, core::AppHandle& app, const std::string& token) {
  auto writer = live.writer;
  std::thread out([writer, stdout_fd, token] {
    pump_game_stdout(stdout_fd, token, [&writer](std::string_view bytes) {
      (void)writer->write(bytes, LaunchLogWriter::Source::GameStdout);
    });
    (void)writer->end_source(LaunchLogWriter::Source::GameStdout);
  });
  std::thread err([writer, stderr_fd, token] {
    pump_game_stderr(stderr_fd, token, [&writer](std::string_view bytes) {
      (void)writer->write(bytes, LaunchLogWriter::Source::GameStderr);
    });
    (void)writer->end_source(LaunchLogWriter::Source::GameStderr);
  });
  (void)mark_launch_log_running(live);
  auto counted = std::make_shared<core::JobThreadToken>();
  // Taken while the launch job still runs, so that the game counts without a gap.
  auto game = std::make_shared<RunningGameToken>();
  std::thread([counted, game, process = std::move(process), copy = live, handle = &app,
               out = std::move(out), err = std::move(err)]() mutable {
    game_exit_watcher(std::move(process), std::move(copy), handle, std::move(out), std::move(err));
  }).detach();
}

}  // namespace

// ---- preparation ---------------------------------------------------------------------------

namespace {

// The active account, its session renewed when it is about to expire. When
// the sign-in services cannot renew it for a reason that is not the
// account's (no connection, a time-out, a server error, a busy service) the
// stored account plays offline with its last Minecraft token, and the status
// says so; a refused account ends the launch with words that ask to sign in
// again. A stop ends a sign-in that waits.
std::expected<storage::Account, std::string> signed_in_account(const fs::path& data_dir,
                                                               const LaunchPublisher& publisher) {
  auto store = accounts::load_account_store(data_dir);
  if (!store) return std::unexpected(store.error());
  auto account = storage::active_account(*store);
  if (!account) return std::unexpected(std::string("No active account found"));
  if (!accounts::session_needs_refresh(*account)) return *account;

  launch::LaunchStatus signing_in = publisher.current();
  signing_in.step = "Signing in to Microsoft";
  publisher.publish(signing_in);
  const accounts::SignInExchangeOptions options{
      [&publisher] { return !publisher.stop_requested(); }};
  auto renewed = accounts::refresh_account_session(data_dir, *account, options);
  if (renewed) return std::move(*renewed);
  const accounts::SignInFailure& failure = renewed.error();
  switch (failure.kind) {
    case accounts::SignInFailure::Kind::Unavailable:
      publisher.set_notice(accounts::offline_play_notice(failure));
      publisher.publish(publisher.current());
      return *account;
    case accounts::SignInFailure::Kind::Refused:
      // Kept by the job's final record, which names only the error itself.
      signing_in.error_detail =
          failure.detail.empty() ? std::nullopt : std::optional<std::string>(failure.detail);
      signing_in.sign_in_required = true;
      publisher.publish(std::move(signing_in));
      return std::unexpected(failure.message);
    case accounts::SignInFailure::Kind::Stopped:
    case accounts::SignInFailure::Kind::Store: break;
  }
  return std::unexpected(failure.message);
}

std::expected<storage::InstalledVersion, std::string> active_profile(const fs::path& data_dir) {
  const auto installed =
      storage::load_installed_versions(storage::installed_versions_file_path(data_dir));
  if (!installed.active)
    return std::unexpected(std::string("No active installed version selected"));
  const auto found = storage::find_installed_version(installed, *installed.active);
  if (found == installed.versions.end()) {
    return std::unexpected(std::string("Active installed version was not found"));
  }
  // Everything below writes into the profile: only one inside the versions folder.
  if (auto inside = storage::check_profile_dir_for_writing(data_dir, *found); !inside) {
    return std::unexpected(inside.error());
  }
  return *found;
}

// Library roots and the version JSON merged with its parents; a Forge or
// NeoForge profile first gets its loader's version JSON back if it is gone.
std::expected<PreparedLaunchProfile, std::string> prepare_profile(
    core::AppHandle& app, storage::Account account, const storage::InstalledVersion& profile) {
  const fs::path data_dir = app.data_dir();
  const fs::path profile_dir(profile.install_dir);
  if (profile.loader_id == "forge" || profile.loader_id == "neoforge") {
    if (auto repaired = repair_loader_metadata(app, profile, profile_dir); !repaired) {
      return std::unexpected(repaired.error());
    }
  }
  PreparedLaunchProfile prepared{
      std::move(account), profile, profile_dir, {}, json::Value::object()};
  std::error_code ec;
  if (fs::exists(profile_dir / "libraries", ec)) {
    prepared.library_roots.push_back(profile_dir / "libraries");
  }
  prepared.library_roots.push_back(storage::libraries_dir(data_dir));
  auto json_path = profile_version_json_path(profile, profile_dir);
  if (!json_path) return std::unexpected(json_path.error());
  auto merged = resolve_version_json(profile_dir, *json_path);
  if (!merged) return std::unexpected(merged.error());
  prepared.version_json = std::move(*merged);
  return prepared;
}

// The launcher settings as this profile sees them: a profile with its own key
// bindings never gets the global ones written into it.
storage::LauncherSettings settings_for_profile(const fs::path& data_dir,
                                               const storage::InstalledVersion& profile) {
  auto settings = storage::load_launcher_settings(storage::launcher_settings_file_path(data_dir));
  if (auto mode = settings.profile_keybinding_modes.find(profile.id);
      mode != settings.profile_keybinding_modes.end() &&
      mode->second == storage::KeybindingMode::Profile) {
    settings.keybinding_overrides.clear();
  }
  return settings;
}

}  // namespace

std::expected<std::uint32_t, std::string> prepare_launch(
    core::AppHandle& app, const std::optional<std::string>& join_server,
    const LaunchPublisher& publisher) {
  const fs::path data_dir = app.data_dir();
  auto account = signed_in_account(data_dir, publisher);
  if (!account) return std::unexpected(account.error());
  if (publisher.stop_requested()) return std::unexpected(std::string(kLaunchStoppedText));
  auto profile = active_profile(data_dir);
  if (!profile) return std::unexpected(profile.error());
  auto prepared = prepare_profile(app, std::move(*account), *profile);
  if (!prepared) return std::unexpected(prepared.error());
  auto client = core::launch_http_client();
  if (!client) return std::unexpected(client.error());
  auto settings = settings_for_profile(data_dir, *profile);

  // The access token never reaches the session's files.
  auto live = create_launch_log_session(data_dir, *profile, {prepared->account.access_token});
  if (!live) return std::unexpected(live.error());

  LaunchProgressLogState progress_state;
  LaunchContext context{app,
                        publisher,
                        LaunchLabels{profile->id, profile->display_name, live->session.id},
                        std::move(settings),
                        *prepared,
                        *client,
                        progress_state,
                        *live,
                        join_server};
  auto pid = run_launch_pipeline(context);
  if (!pid && publisher.stop_requested()) {
    (void)write_launch_log(*live, "[Launcher] " + std::string(kLaunchStoppedText) + "\n");
    (void)finish_launch_log_session(*live, "stopped", std::nullopt);
    return std::unexpected(std::string(kLaunchStoppedText));
  }
  if (!pid) {
    const std::string error = redact_secret(pid.error(), prepared->account.access_token);
    (void)write_launch_log(*live, "[Launcher] Launch failed: " + error + "\n");
    (void)finish_launch_log_session(*live, "failed", std::nullopt);
    return std::unexpected(error);
  }
  return *pid;
}

// ---- pipeline ----------------------------------------------------------------------------------

namespace {

// A status step the pipeline stores itself.
void publish_step(const LaunchContext& ctx, const char* phase, const char* text, float progress) {
  launch::LaunchStatus s;
  s.active = true;
  s.profile_id = ctx.labels.profile_id;
  s.display_name = ctx.labels.display_name;
  s.log_id = ctx.labels.log_id;
  s.phase = phase;
  s.step = text;
  s.progress = progress;
  ctx.publisher.publish(std::move(s));
}

void launcher_line(const LaunchContext& ctx, std::string_view text) {
  write_launcher_line(ctx.live, text);
}

// A status from a download or Java report: logged as progress, then stored.
void report_status(const LaunchContext& ctx, const launch::LaunchStatus& s) {
  log_launch_progress(s, ctx.progress_state, ctx.live);
  ctx.publisher.publish(s);
}

// A download tried again (after a 503, say): its line in the launch log.
void report_retry(const LaunchContext& ctx, const std::string& text) {
  launch::LaunchStatus s = ctx.publisher.current();
  s.phase = "retrying";
  s.step = text;
  report_status(ctx, s);
}

// The content installs a launch makes report only their retries.
transfer::ProgressCallback retry_reports(const LaunchContext& ctx) {
  return [&ctx](transfer::ProgressUpdate u) {
    if (u.phase == "retrying") report_retry(ctx, u.step);
  };
}

transfer::ProgressCallback java_reports(const LaunchContext& ctx, bool repair) {
  return [&ctx, repair](transfer::ProgressUpdate update) {
    report_status(ctx, java_progress_status(ctx.labels, update, repair));
  };
}

void announce_start(const LaunchContext& ctx) {
  launcher_line(ctx, "Preparing launch profile.");
  publish_step(ctx, "preparing", "Preparing launch profile", 0.05f);
  launcher_line(ctx, "Checking profile content.");
  publish_step(ctx, "preparing", "Checking profile content", 0.08f);
}

// The performance mods of a Fabric profile; what fails to install is noted
// in the optimizer's state and the launch goes on without it.
void check_smart_optimizations(const LaunchContext& ctx) {
  if (ctx.settings.smart_game_optimizations_enabled)
    launcher_line(ctx, "Checking smart Fabric optimizations.");
  const transfer::TransferControl control;
  auto state = mods::install_smart_optimizations(
      ctx.prepared.installed_version, ctx.settings.smart_game_optimizations_enabled, control,
      [&ctx](std::size_t, std::size_t) { return retry_reports(ctx); });
  if (!state) {
    launcher_line(ctx, "Smart optimizations state could not be written: " + state.error());
    return;
  }
  for (const auto& title : state->installed)
    launcher_line(ctx, "Installed smart optimization " + title + ".");
}

// Shader packs get their runtime mod, then the cosmetics mod is put in order.
std::expected<void, std::string> prepare_profile_content(const LaunchContext& ctx) {
  if (auto runtime =
          mods::ensure_shader_runtime(ctx.prepared.installed_version, retry_reports(ctx));
      !runtime) {
    return std::unexpected(runtime.error());
  }
  if (auto cosmetics = mods::ensure_cosmetics_mod(ctx.prepared.installed_version); !cosmetics) {
    return std::unexpected(cosmetics.error());
  }
  return {};
}

OptimizationSummary announce_optimization(const LaunchContext& ctx) {
  OptimizationSummary summary = compute_optimization_summary(
      ctx.prepared.installed_version, &ctx.prepared.version_json, ctx.settings);
  launcher_line(ctx, "Applying auto optimization: " + summary.headline);
  publish_step(ctx, "preparing", "Applying auto optimization", 0.1f);
  return summary;
}

// Nothing sets this control's flags: the launch's Java choice cannot be
// paused or cancelled.
std::expected<fs::path, std::string> resolve_java(const LaunchContext& ctx) {
  launcher_line(ctx, "Resolving Java runtime.");
  // A stop of the launch cancels the runtime's download.
  const auto control =
      transfer::TransferControl::shared(core::make_flag(), ctx.publisher.manager().stop_requested);
  return java::ensure_java_runtime(*ctx.client, ctx.app.data_dir(), ctx.prepared.version_json,
                                   control, java_reports(ctx, false));
}

// The client jar and asset index now, every other missing file in parallel,
// each from the moment resolution finds it missing.
std::expected<LaunchFiles, std::string> fetch_launch_files(const LaunchContext& ctx) {
  const PreparedLaunchProfile& prepared = ctx.prepared;
  const LaunchIdentity identity{ctx.labels.profile_id, ctx.labels.display_name, ctx.labels.log_id};
  // A stop of the launch cancels the files under way and sends no more requests.
  const auto control =
      transfer::TransferControl::shared(core::make_flag(), ctx.publisher.manager().stop_requested);
  LaunchDownloads downloads(
      *ctx.client, prepared.profile_dir, identity,
      [&ctx](const launch::LaunchStatus& s) { report_status(ctx, s); }, std::nullopt, &control);
  auto request =
      launch_file_request(ctx.app, prepared.profile_dir, prepared.installed_version.game_version,
                          prepared.library_roots);
  // A retried asset index or logging configuration gets its line (the pool
  // reports its own files' retries).
  request.on_retry = [&ctx](const std::string& text) { report_retry(ctx, text); };
  request.control = &control;
  auto files =
      resolve_launch_files(request, prepared.version_json, *ctx.client,
                           [&downloads](const LaunchDownloadItem& item) { downloads.add(item); });
  if (!files) return std::unexpected(files.error());
  launcher_line(ctx, "Resolving libraries and assets.");
  if (auto downloaded = downloads.finish(); !downloaded) {
    return std::unexpected(downloaded.error());
  }
  return files;
}

struct GameFolders {
  fs::path game_dir;
  fs::path natives;
};

// The game folder with its tuned options and the assets that old versions
// read from it, and this session's natives.
std::expected<GameFolders, std::string> prepare_game_folder(const LaunchContext& ctx,
                                                            const OptimizationSummary& summary,
                                                            const LaunchFiles& files) {
  const PreparedLaunchProfile& prepared = ctx.prepared;
  GameFolders folders{prepared.profile_dir / "instance",
                      natives_dir(prepared.profile_dir, ctx.live.session.id)};
  if (auto made = util::create_dir_all(folders.game_dir); !made) {
    return std::unexpected(made.error());
  }
  if (auto placed = place_named_assets(files.named_assets); !placed) {
    return std::unexpected(placed.error());
  }
  if (auto tuned = apply_optimization_to_profile(
          folders.game_dir, prepared.installed_version.game_version, summary, ctx.settings);
      !tuned) {
    return std::unexpected(tuned.error());
  }
  launcher_line(ctx, "Extracting native libraries.");
  publish_step(ctx, "preparing", "Extracting native libraries", 0.8f);
  // Earlier sessions' natives go, unless their game still runs.
  remove_finished_natives(prepared.profile_dir, ctx.live.session.id, [&ctx](std::string_view id) {
    return is_launch_log_session_open(ctx.app.data_dir(), id);
  });
  if (auto extracted = extract_natives(files.native_jars, folders.natives); !extracted) {
    return std::unexpected(extracted.error());
  }
  return folders;
}

std::expected<std::vector<std::string>, std::string> game_arguments(
    const LaunchContext& ctx, const LaunchFiles& files, const GameFolders& folders,
    const OptimizationSummary& summary) {
  const PreparedLaunchProfile& prepared = ctx.prepared;
  const CommandLineProfile command_profile{prepared.account,      prepared.installed_version,
                                           prepared.profile_dir,  prepared.library_roots,
                                           prepared.version_json, files.game_assets,
                                           files.logging_argument};
  return build_launch_command(ctx.app.data_dir(), command_profile, files.class_path,
                              folders.natives, summary, ctx.settings, ctx.join_server);
}

// Starts the game; a runtime that vanished since it was chosen is repaired
// once and the start retried.
std::expected<SpawnedGame, std::string> start_game(const LaunchContext& ctx, const fs::path& java,
                                                   const std::vector<std::string>& args,
                                                   const fs::path& game_dir) {
  launcher_line(ctx, "Starting Java process.");
  publish_step(ctx, "starting", "Starting Java process", 0.95f);
  launcher_line(
      ctx, "Command line: " + command_line_for_log(java, args, ctx.prepared.account.access_token));
  auto spawned = spawn_game_process(java, args, game_dir);
  if (spawned) return spawned;

  const std::string first_error = spawned.error();
  if (!is_missing_file_error(first_error)) return std::unexpected(first_error);
  launcher_line(
      ctx,
      "Java start failed because the runtime path was missing. Repairing managed Java and "
      "retrying once. Previous error: " +
          first_error);
  const transfer::TransferControl control;
  auto repaired = java::repair_java_runtime(
      *ctx.client, ctx.app.data_dir(), ctx.prepared.version_json, control, java_reports(ctx, true));
  if (!repaired) return std::unexpected(repaired.error());
  launcher_line(ctx, "Managed Java repaired at " + repaired->string() + ". Retrying launch.");
  auto retried = spawn_game_process(*repaired, args, game_dir);
  if (!retried) return std::unexpected(java_repair_retry_error(first_error, retried.error()));
  return retried;
}

// The pipes, the readers, the session "running" and the exit watcher.
std::expected<std::uint32_t, std::string> hand_over_to_game_threads(LaunchContext& ctx,
                                                                    SpawnedGame spawned) {
  if (spawned.fallback_program) {
    launcher_line(ctx, "Primary Java launch was denied by Windows, retried with " +
                           spawned.fallback_program->string() + ".");
  }
  const std::uint32_t pid = spawned.process.pid();
  const int stdout_fd = spawned.process.take_stdout_fd();
  if (stdout_fd < 0) return std::unexpected(game_stdout_unavailable_error());
  const int stderr_fd = spawned.process.take_stderr_fd();
  if (stderr_fd < 0) {
    ::close(stdout_fd);
    return std::unexpected(game_stderr_unavailable_error());
  }
  start_game_threads(std::move(spawned.process), stdout_fd, stderr_fd, ctx.live, ctx.app,
                     ctx.prepared.account.access_token);
  return pid;
}

}  // namespace

std::expected<std::uint32_t, std::string> run_launch_pipeline(LaunchContext& ctx) {
  announce_start(ctx);
  if (auto content = prepare_profile_content(ctx); !content) {
    return std::unexpected(content.error());
  }
  check_smart_optimizations(ctx);
  const OptimizationSummary summary = announce_optimization(ctx);
  auto java = resolve_java(ctx);
  if (!java) return std::unexpected(java.error());
  auto files = fetch_launch_files(ctx);
  if (!files) return std::unexpected(files.error());
  auto folders = prepare_game_folder(ctx, summary, *files);
  if (!folders) return std::unexpected(folders.error());
  auto args = game_arguments(ctx, *files, *folders, summary);
  if (!args) return std::unexpected(args.error());
  // Nothing starts once the launch was stopped.
  if (ctx.publisher.stop_requested()) return std::unexpected(std::string(kLaunchStoppedText));
  auto spawned = start_game(ctx, *java, *args, folders->game_dir);
  if (!spawned) return std::unexpected(spawned.error());
  return hand_over_to_game_threads(ctx, std::move(*spawned));
}

}  // namespace velmora::launch
