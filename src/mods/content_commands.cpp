/*
 * Carries out the launcher's commands for the content of a profile: installing, updating, listing,
 * toggling, removing and searching. Installs and updates share one job slot, status cell and pair
 * of pause/cancel flags in ModInstallManager, so one admitted job at a time writes status, and
 * only while its ticket is current. An install continues on a job thread after the command has
 * answered, while an update runs to its end on the calling thread. Once admitted, a job must reach
 * finish on every path. Toggle and removal bypass the slot and hold the lock of the profile's
 * content record instead.
 */
#include "mods/content_commands.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/json_form.hpp"
#include "core/managed_states.hpp"
#include "core/network.hpp"
#include "mods/content_install.hpp"
#include "mods/content_search.hpp"
#include "mods/content_sources.hpp"
#include "mods/content_state.hpp"
#include "mods/cosmetics_mod.hpp"
#include "mods/curseforge.hpp"
#include "mods/mod_install_status.hpp"
#include "mods/modpack_install.hpp"
#include "mods/modrinth.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::mods {

namespace fs = std::filesystem;

namespace {

// The profile, when its folder is one the launcher may write into.
std::expected<storage::InstalledVersion, std::string> writable_profile(
    const fs::path& data_dir, std::string_view profile_id) {
  auto profile = find_installed_version(data_dir, profile_id);
  if (!profile) return profile;
  if (auto ok = storage::check_profile_dir_for_writing(data_dir, *profile); !ok) {
    return std::unexpected(ok.error());
  }
  return profile;
}

// Wording for the status line of one content type: the noun put into "Queued ... install", and the
// whole text shown once the job thread starts.
struct Words {
  const char* queued;
  const char* first_step;
};

// Compares the type exactly as the caller sent it, since the queued status is stored before
// parse_content_type has run. Whatever is not matched gets the mod wording; a type that the parser
// refuses fails later, in install_for_request.
Words words_for(std::string_view content_type) {
  if (content_type == "shader") return {"shader", "Installing shader content"};
  if (content_type == "resourcepack") return {"pack", "Installing resource pack"};
  if (content_type == "modpack") return {"modpack", "Downloading and preparing modpack"};
  return {"mod", "Installing mod"};
}

// Makes a status for a job in progress, with active set. Fields not assigned here, such as the
// error and the finish time, keep their defaults, so nothing from an earlier job shows through.
ModInstallStatus request_status(const InstallModRequest& r, std::string phase, std::string step,
                                float progress) {
  ModInstallStatus s;
  s.active = true;
  s.profile_id = r.profile_id;
  s.project_id = r.project_id;
  s.title = r.title;
  s.content_type = r.content_type;
  s.phase = std::move(phase);
  s.step = std::move(step);
  s.progress = progress;
  return s;
}

// The notify callback may be unset, in which case the notification is dropped.
void notify(ModInstallManager& m, ContentNotification n) {
  if (m.notify) m.notify(std::move(n));
}

// Goes through the checks in order (source, content type, profile folder, mod manager support)
// before an installer is called, so a refused request has fetched nothing. The first failure's
// text becomes the job's error.
std::expected<InstalledMod, std::string> install_for_request(
    core::AppHandle& app, const InstallModRequest& request,
    const transfer::TransferControl& control, const transfer::ProgressCallback& report) {
  if (auto ok = check_content_source(request.source); !ok) return std::unexpected(ok.error());
  auto type = parse_content_type(request.content_type);
  if (!type) return std::unexpected(type.error());
  auto profile = writable_profile(app.data_dir(), request.profile_id);
  if (!profile) return std::unexpected(profile.error());
  if (auto ok = check_mod_manager_support(*profile); !ok) return std::unexpected(ok.error());
  // From here on the installers see the parsed type instead of the caller's spelling. The caller's
  // request stays untouched, because the progress callback goes on building statuses from it.
  InstallModRequest copy = request;
  copy.content_type = *type;
  // A modpack becomes a profile of its own rather than content of this one.
  if (*type == "modpack") return install_modpack_content(app, *profile, copy, control, report);
  if (util::equals_ascii_ignore_case(request.source, "curseforge")) {
    return install_curseforge_content(*profile, copy, control, report);
  }
  if (util::equals_ascii_ignore_case(request.source, "modrinth")) {
    return install_modrinth_content(*profile, copy, control, report);
  }
  // Reached when check_content_source accepts a source that neither branch above handles. A new
  // source therefore needs a branch here as well as approval there.
  return std::unexpected(std::string(kSourceNotAvailable));
}

}  // namespace

// Success means only that the job thread has started. How the install itself ends is told through
// the status and the notification.
std::expected<void, std::string> start_profile_mod_install(core::AppHandle& app,
                                                           const InstallModRequest& request) {
  // Asked before the slot is taken, so being offline gives a direct error and leaves the last
  // job's status as it was.
  if (!core::probe_network_online()) {
    return std::unexpected(core::offline_action_message("download content"));
  }
  auto& manager = *app.states().mod_install;
  const Words words = words_for(request.content_type);
  // The queued status is written by the callback given to admit. If the job is refused, the caller
  // gets the error and no thread is started.
  auto ticket = manager.job->admit(kContentJobBusy, [&]() -> std::expected<void, std::string> {
    auto queued = request_status(request, "queued",
                                 std::string("Queued ") + words.queued + " install", 0.04f);
    return set_mod_install_status(manager.status, std::move(queued));
  });
  if (!ticket) return std::unexpected(ticket.error());
  // The thread gets its own copies of the request and the ticket, since this function returns
  // while it runs. The app is captured by reference and must outlive the job.
  if (auto started = core::start_job_thread(
          [&app, request, t = *ticket] { run_content_install(app, request, t); });
      !started) {
    // No thread exists to report the end, so the queued status is turned into an error here.
    // Without this it would stay active for good.
    auto failed = manager.status->snapshot().value_or(ModInstallStatus{});
    failed.active = false;
    failed.phase = "error";
    failed.step = "Content install failed";
    failed.error = started.error();
    (void)set_mod_install_status(manager.status, std::move(failed));
    // run_content_install normally gives the slot back. It never ran, so this path has to do it,
    // or later installs would find the slot taken.
    manager.job->finish(*ticket);
    return std::unexpected(started.error());
  }
  return {};
}

// Body of the job thread. It has no return value: each outcome ends up in the status cell, and
// finish is called once at the bottom for success, failure and cancel alike.
void run_content_install(core::AppHandle& app, InstallModRequest request, core::JobTicket ticket) {
  auto& manager = *app.states().mod_install;
  const auto job = manager.job;
  const auto cell = manager.status;
  // Stores a status only while this ticket is the current one, so late progress from a job that
  // has been replaced cannot overwrite its successor's status.
  auto publish = [&](ModInstallStatus s) {
    job->if_current(ticket, [&] { (void)set_mod_install_status(cell, std::move(s)); });
  };
  publish(request_status(request, "installing", words_for(request.content_type).first_step, 0.18f));
  const auto control = transfer::TransferControl::shared(manager.paused, manager.cancelled);
  // Refers to publish and request on this stack frame, so the installer must not keep the callback
  // beyond its own return.
  const transfer::ProgressCallback report = [&](transfer::ProgressUpdate u) {
    publish(mod_install_status_from_progress(request, u));
  };
  auto outcome = install_for_request(app, request, control, report);
  const std::string now = util::unix_seconds_string();
  if (outcome) {
    // Status and notification go out under a single currency check: a job that is no longer
    // current produces neither, and the two cannot disagree.
    job->if_current(ticket, [&] {
      // Built from an empty status instead of the last snapshot, so byte counts and step texts of
      // the download do not linger in the completed one.
      ModInstallStatus done;
      done.active = false;
      done.profile_id = request.profile_id;
      // Project, title and type come from what was really installed, which may be worded
      // differently from the request. The profile id remains the one the request named, also for a
      // modpack.
      done.project_id = outcome->project_id;
      done.title = outcome->title;
      done.content_type = outcome->content_type;
      done.phase = "completed";
      done.step = "Content installed";
      done.progress = 1.0f;
      done.finished_at = now;
      (void)set_mod_install_status(cell, std::move(done));
      const std::string message = outcome->content_type == "modpack"
                                      ? outcome->title + " is installed and ready to launch."
                                      : outcome->title + " was added to this profile.";
      // The id is made of project and version, so installing the same build again gives the same
      // notification id. The failure notification below uses the time instead.
      notify(manager, ContentNotification{
                          "content-install-" + outcome->project_id + "-" + outcome->version_id,
                          outcome->title + " installed", message, "success", now});
    });
  } else {
    const core::JobError error = core::job_error(outcome.error());
    job->if_current(ticket, [&] {
      // Starts from the last published status, so the progress and byte counts keep showing how
      // far the job got before it stopped.
      ModInstallStatus last = cell->snapshot().value_or(ModInstallStatus{});
      last.active = false;
      // A cancel is an outcome the user asked for: it clears any error text, uses its own phase
      // and returns before the notification is sent.
      if (error.cancelled()) {
        last.phase = "cancelled";
        last.step = "Install cancelled";
        last.finished_at = now;
        last.error.reset();
        (void)set_mod_install_status(cell, std::move(last));
        return;
      }
      last.phase = "error";
      last.step = "Content install failed";
      last.error = error.text;
      (void)set_mod_install_status(cell, std::move(last));
      notify(manager, ContentNotification{"content-install-error-" + now, "Content install failed",
                                          error.text, "error", now});
    });
  }
  // Comes after the final status is stored. Given back earlier, the slot could go to another job,
  // and this ticket's last status would then be dropped as out of date.
  job->finish(ticket);
}

// ---- pause / resume / cancel / status ----------------------------------------------

namespace {

// Checked and changed under the job slot's lock, where the job also stores
// its final status: a job that has just finished (its status no longer
// active, its flags about to clear) counts as not running, so its outcome is
// never overwritten and no flag is left set behind it.
void control_command(core::CommandCall& call, void (*flags)(ModInstallManager&), const char* phase,
                     const char* step) {
  // The shared path of pause, resume and cancel. The callers supply only the flag change and the
  // words to show, and the running check, the flag change and the new status happen in one step
  // under the slot's lock.
  auto& manager = *call.app->states().mod_install;
  auto answer = manager.job->with_generation([&](std::uint64_t) -> core::SetResult {
    if (!manager.running->load()) return std::unexpected(std::string(kNoContentJob));
    auto copy = manager.status->snapshot();
    if (copy && !copy->active) return std::unexpected(std::string(kNoContentJob));
    // Flags change before a missing status is reported, so a pause or cancel still reaches the job
    // when there is no status to rewrite. The caller then gets the state error.
    flags(manager);
    if (!copy) return std::unexpected(std::string(kContentStateUnavailable));
    copy->phase = phase;
    copy->step = step;
    return set_mod_install_status(manager.status, std::move(*copy));
  });
  if (!answer) return core::respond_error(call, answer.error());
  core::respond_null(call);
}

}  // namespace

// Answers null as soon as the job is under way. Callers follow the install by asking for the
// status.
void cmd_start_profile_mod_install(core::CommandCall& call) {
  auto request = core::required_arg<InstallModRequest>(call, "request");
  if (!request) return core::respond_error(call, request.error());
  if (auto started = start_profile_mod_install(*call.app, *request); !started) {
    return core::respond_error(call, started.error());
  }
  core::respond_null(call);
}

// Answers with whatever status was stored last, including that of a job that has already ended.
// Only a cell that yields no snapshot is an error.
void cmd_get_mod_install_status(core::CommandCall& call) {
  auto copy = call.app->states().mod_install->status->snapshot();
  if (!copy) return core::respond_error(call, std::string(kContentStateUnavailable));
  core::respond_json(call, core::to_json(*copy));
}

void cmd_pause_mod_install(core::CommandCall& call) {
  control_command(
      call, [](ModInstallManager& m) { m.paused->store(true); }, "paused", "Paused by user");
}

// The phase shown is "installing" even when the job is an update, as both use these commands. The
// job's next progress report replaces it.
void cmd_resume_mod_install(core::CommandCall& call) {
  control_command(
      call, [](ModInstallManager& m) { m.paused->store(false); }, "installing", "Resuming install");
}

void cmd_cancel_mod_install(core::CommandCall& call) {
  control_command(
      call,
      [](ModInstallManager& m) {
        // Cancel is set before the pause is lifted, so a job that sees its pause end already finds
        // the cancel and does not carry on with the transfer.
        m.cancelled->store(true);
        m.paused->store(false);
      },
      "cancelled", "Cancelling install");
}

// ---- updates ------------------------------------------------------------------------

void write_json(json::Writer& w, const ContentUpdateSummary& s) {
  // Both lists are written even when empty, so a reader can count on all six members. Each failure
  // is one "title: error text" string.
  w.begin_object();
  w.field("checked", s.checked);
  w.field("updated", s.updated);
  w.field("skipped", s.skipped);
  w.field("failed", s.failed);
  w.key("updated_titles").begin_array();
  for (const auto& t : s.updated_titles) w.value(t);
  w.end_array();
  w.key("failures").begin_array();
  for (const auto& f : s.failures) w.value(f);
  w.end_array();
  w.end_object();
}

namespace {

// Publishes the statuses of one update run. It is made before admission with an empty ticket,
// because the admission callback already needs base; store and report are of use only once the
// real ticket is set.
struct UpdateRun {
  ModInstallManager& manager;
  core::JobTicket ticket;
  std::string profile_id;
  std::string content_type;  // as received

  void store(ModInstallStatus s) {
    manager.job->if_current(ticket,
                            [&] { (void)set_mod_install_status(manager.status, std::move(s)); });
  }
  // Touches neither the ticket nor the status cell, so it can be called before admission and from
  // inside an if_current block. One run covers many items, hence the fixed title and no project
  // id.
  ModInstallStatus base(bool active, std::string phase, std::string step, float progress) const {
    ModInstallStatus s;
    s.active = active;
    s.profile_id = profile_id;
    s.title = "Installed mods";
    s.content_type = content_type;
    s.phase = std::move(phase);
    s.step = std::move(step);
    s.progress = progress;
    return s;
  }
  void report(const transfer::ProgressUpdate& u) {
    const auto& p = u.phase;
    // Whether the job counts as active follows from the phase name alone: "checking" gives an
    // active status, "completed" or "cancelled" an inactive one. A new phase that ends a run has
    // to be added to this list.
    auto s = base(!(p == "idle" || p == "error" || p == "completed" || p == "cancelled"), u.phase,
                  u.step, u.progress);
    s.downloaded_bytes = u.downloaded_bytes;
    s.total_bytes = u.total_bytes;
    store(std::move(s));
  }
};

// Only the file the entry lists goes: one of the same name in the twin
// folder is another file (a player's own copy), not this item.
void delete_old_file(const std::pair<fs::path, fs::path>& folders, const InstalledMod& item,
                     std::string& error) {
  // A stored name that is more than a plain file name could point outside the content folder, so
  // nothing is deleted for it and no error is set.
  if (!is_plain_file_name(item.file_name)) return;
  const fs::path file = (item.enabled ? folders.first : folders.second) / item.file_name;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link with a missing target is still found, and
  // remove takes away the link and not what it points to. A file that is already gone leaves error
  // empty.
  if (fs::exists(fs::symlink_status(file, ec))) {
    fs::remove(file, ec);
    if (ec) error = util::io_error_text(ec);
  }
}

// What the lookup of one candidate found newer: the file to fetch and the
// entry it becomes.
struct UpdatePlan {
  // A plan is filled without touching the disk. Its entry `next` still carries the old file name
  // and install time; apply_update sets both once the new file is in place.
  std::string url;
  std::string source_name;
  std::string prefix;
  ContentDigests digests;
  InstalledMod next;
};
// Nothing: the candidate is current (skipped).
using UpdateLookup = std::expected<std::optional<UpdatePlan>, std::string>;

// The store's best build for one candidate. Only reads from the store, so
// several run at once.
UpdateLookup look_up_update(const util::HttpClient& client,
                            const storage::InstalledVersion& profile, const InstalledMod& item) {
  UpdatePlan plan;
  // Starting from the old entry carries over what a new build does not change, such as the title,
  // the content type and whether the item is enabled.
  plan.next = item;
  InstalledMod& next = plan.next;
  if (util::equals_ascii_ignore_case(item.source, "curseforge")) {
    auto files = fetch_curseforge_files(client, item.project_id, profile, item.content_type);
    if (!files) return std::unexpected(files.error());
    auto best = pick_best_curseforge_file(std::move(*files));
    if (!best) return std::unexpected(best.error());
    const std::string file_id = std::to_string(best->id);
    // Build ids are compared for equality, not for age. An entry recorded as "100" with best file
    // 100 is current; with best file 101 it gets a plan, and so would a best file of 99.
    if (file_id == item.version_id) return std::optional<UpdatePlan>{};
    plan.url = curseforge_download_url(*best);
    plan.source_name = best->file_name;
    plan.prefix = file_id;
    // Only a SHA-1 is passed on for CurseForge files, whereas the Modrinth branch below hands over
    // both SHA-1 and SHA-512.
    plan.digests = ContentDigests{best->sha1, std::nullopt};
    next.id = "curseforge:" + item.project_id + ":" + file_id;
    next.version_id = file_id;
    next.version_number = best->display_name;
    next.source = "curseforge";
    // One list from CurseForge mixes loaders and game versions, so the two fields are both drawn
    // from it.
    next.loaders = curseforge_file_loaders(best->game_versions);
    next.game_versions = numeric_game_versions(best->game_versions);
    return std::optional<UpdatePlan>(std::move(plan));
  }
  // Every source other than CurseForge is looked up on Modrinth. The candidate list decides what
  // gets here, so another store would need a branch before this one.
  auto versions =
      fetch_modrinth_project_versions(client, item.project_id, profile, item.content_type);
  if (!versions) return std::unexpected(versions.error());
  auto best = pick_best_modrinth_version(std::move(*versions));
  if (!best) return std::unexpected(best.error());
  if (best->id == item.version_id) return std::optional<UpdatePlan>{};
  auto file = pick_modrinth_file(best->files, item.content_type);
  if (!file) return std::unexpected(file.error());
  plan.url = file->url;
  plan.source_name = file->filename;
  plan.prefix = best->id;
  plan.digests = ContentDigests{file->sha1, file->sha512};
  next.id = "modrinth:" + best->project_id + ":" + best->id;
  // The id from the store's answer replaces the recorded one, so the entry's id and its project_id
  // agree afterwards.
  next.project_id = best->project_id;
  next.version_id = best->id;
  next.version_number = best->version_number;
  next.source = "modrinth";
  next.loaders = best->loaders;
  next.game_versions = best->game_versions;
  return std::optional<UpdatePlan>(std::move(plan));
}

// Fetches the newer file beside the old one and removes the old one: the
// new entry, or the failure text.
std::expected<InstalledMod, std::string> apply_update(const util::HttpClient& client,
                                                      const storage::InstalledVersion& profile,
                                                      const InstalledMod& item, UpdatePlan plan,
                                                      const transfer::TransferControl& control,
                                                      const transfer::ProgressCallback& report) {
  const fs::path dir = profile.install_dir;
  if (auto made = ensure_content_folders(dir); !made) return std::unexpected(made.error());
  const auto folders = content_folders(dir, item.content_type);
  if (!folders)
    return std::unexpected(std::string("This content type cannot be updated in this profile."));
  // Taken from the store's file name, with the build id as prefix material. A refused name ends
  // this item before anything is downloaded.
  auto name = unique_content_file_name(dir, plan.source_name, plan.prefix, item.content_type);
  if (!name) return std::unexpected(name.error());
  // In each folder pair, first holds enabled files and second disabled ones. The new build goes
  // where the old one was, so updating a disabled mod does not switch it on.
  const fs::path dest = (item.enabled ? folders->first : folders->second) / *name;
  // The download comes before the deletion: when it fails or is cancelled, this function returns
  // with the old file still in place and the old entry still true.
  if (auto got = download_content_file(client, plan.url, dest, control, 0.2f, 0.9f,
                                       "Updating " + item.title, report, plan.digests);
      !got) {
    return std::unexpected(got.error());
  }
  std::string error;
  // Works from the old entry, which still names the old file. The new name goes into plan.next
  // only, so the two cannot be mixed up.
  delete_old_file(*folders, item, error);
  if (!error.empty()) return std::unexpected(error);
  plan.next.file_name = *name;
  plan.next.installed_at = util::unix_seconds_string();
  return std::move(plan.next);
}

// Runs the lookups of a list up to `width` ahead of the one being handled,
// so their waits overlap while every result is still taken in list order.
class LookupsAhead {
 public:
  // A width of 0 is raised to 1. With 0, take(0) would start nothing (0 < 0 + 0 is false) and then
  // read a future that does not exist.
  LookupsAhead(std::function<UpdateLookup(std::size_t)> look_up, std::size_t count,
               std::size_t width)
      : look_up_(std::move(look_up)), count_(count), width_(std::max<std::size_t>(1, width)) {}
  // The running lookups hold a pointer to this object, so a copy would leave them tied to the
  // original.
  LookupsAhead(const LookupsAhead&) = delete;
  LookupsAhead& operator=(const LookupsAhead&) = delete;
  // Lookups still running are waited for: none outlives the update. One
  // that never started (deferred) is dropped unrun.
  ~LookupsAhead() {
    for (auto& f : running_) {
      if (f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::deferred)
        f.wait();
    }
  }

  // The lookup of item i (taken in order, each once).
  UpdateLookup take(std::size_t i) {
    // Keeps items up to i + width_ - 1 started. With 6 items and width 4, take(0) starts items 0
    // to 3, take(1) starts 4, take(2) starts 5, and later calls start none. The index is captured
    // by value because started_ moves on while the lookup runs.
    while (started_ < count_ && started_ < i + width_) {
      // Deferred (run on this thread when taken) when no thread can start.
      running_.push_back(std::async(std::launch::async | std::launch::deferred,
                                    [this, n = started_] { return look_up_(n); }));
      ++started_;
    }
    // Waits for the result, or runs a deferred lookup right here. get empties the future, which is
    // why an item can be taken only once.
    return running_[i].get();
  }

 private:
  std::function<UpdateLookup(std::size_t)> look_up_;
  std::size_t count_;
  std::size_t width_;
  std::size_t started_ = 0;
  // Futures stay in place after being taken, so position i always belongs to item i. Only the
  // thread that calls take touches this list.
  std::deque<std::future<UpdateLookup>> running_;
};

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

// Blocks until every candidate is handled. A failure of one item is counted in the summary, while
// an error return means that the run as a whole failed or was cancelled. After admission, each way
// out goes through fail_whole or the finish at the end.
std::expected<ContentUpdateSummary, std::string> update_installed_mods(
    core::AppHandle& app, const std::string& profile_id, const std::string& content_type,
    std::size_t parallel_lookups) {
  if (!core::probe_network_online()) {
    return std::unexpected(core::offline_action_message("update installed mods"));
  }
  auto& manager = *app.states().mod_install;
  UpdateRun run{manager, {}, profile_id, content_type};
  auto ticket = manager.job->admit(kContentJobBusy, [&]() -> std::expected<void, std::string> {
    return set_mod_install_status(
        manager.status, run.base(true, "checking", "Checking installed mods for updates", 0.08f));
  });
  if (!ticket) return std::unexpected(ticket.error());
  // Has to precede the first report, since UpdateRun::store drops statuses whose ticket is not
  // current.
  run.ticket = *ticket;
  const auto control = transfer::TransferControl::shared(manager.paused, manager.cancelled);
  const std::string now_text = util::unix_seconds_string();

  // A whole-update failure, or a cancel (which ends as cancelled, not failed).
  auto fail_whole =
      [&](const std::string& text) -> std::expected<ContentUpdateSummary, std::string> {
    // Sorts a cancel from a real failure. A cancel is stored without error text or notification
    // and returns a fixed message; a failure keeps its text in all three places. It also gives the
    // slot back, so callers must return straight after it.
    const core::JobError error = core::job_error(text);
    manager.job->if_current(run.ticket, [&] {
      const std::string now = util::unix_seconds_string();
      auto s = run.base(false, error.cancelled() ? "cancelled" : "error",
                        error.cancelled() ? "Update cancelled" : "Mod update failed", 1.0f);
      s.finished_at = now;
      if (!error.cancelled()) s.error = text;
      (void)set_mod_install_status(manager.status, std::move(s));
      if (!error.cancelled()) {
        notify(manager, ContentNotification{"content-update-error-" + now, "Mod update failed",
                                            text, "error", now});
      }
    });
    manager.job->finish(run.ticket);
    return std::unexpected(error.cancelled() ? std::string("Mod update cancelled.") : text);
  };

  // Checked after admission, so an unsupported type also appears as a failed status and
  // notification, not just as the returned error.
  auto type = parse_content_type(content_type);
  if (!type) return fail_whole(type.error());
  if (*type == "modpack")
    return fail_whole("Modpack profiles are updated from the versions library.");
  auto profile = writable_profile(app.data_dir(), profile_id);
  if (!profile) return fail_whole(profile.error());
  if (auto ok = check_mod_manager_support(*profile); !ok) return fail_whole(ok.error());
  // This list is the working copy of the record: updated entries are replaced in it and the whole
  // list is written back after the loop.
  auto synced = sync_profile_content(profile->install_dir, *type);
  if (!synced) return fail_whole(synced.error());
  const auto candidates = updatable_installed_mods(*synced);

  ContentUpdateSummary summary;
  bool cancelled = false;
  if (candidates.empty()) {
    run.report(transfer::ProgressUpdate{"completed", "No supported installed mods to update", 1.0f,
                                        0, std::nullopt});
  } else {
    // A client that could not be made is not a whole-run failure. Each lookup returns its error,
    // so every candidate handled counts as failed with that text. A plan can thus exist only when
    // the client does.
    auto client = core::content_http_client();
    const float n = static_cast<float>(candidates.size());
    // Declared after the client, profile and candidates it refers to, and therefore destroyed
    // before them. Its destructor waits for running lookups, so leaving the loop early leaves none
    // of them with dangling references.
    LookupsAhead lookups(
        [&](std::size_t i) -> UpdateLookup {
          if (!client) return std::unexpected(client.error());
          return look_up_update(**client, *profile, candidates[i]);
        },
        candidates.size(), parallel_lookups);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& item = candidates[i];
      // Looked at before each item, so a cancel between two downloads starts no further one.
      if (auto c = transfer::check_transfer_cancelled(control); !c) {
        cancelled = true;
        break;
      }
      // Each item owns an equal slice of the bar. With 4 items, the third (i = 2) has base 0.5 and
      // share 0.25, so its download at 0.4 shows as 0.5 + 0.4 * 0.25 = 0.6.
      const float base = static_cast<float>(i) / n;
      const float share = 1.0f / n;
      run.report(transfer::ProgressUpdate{"checking", "Checking " + item.title + " for updates",
                                          clamp01(base), 0, std::nullopt});
      const transfer::ProgressCallback mapped = [&](transfer::ProgressUpdate u) {
        u.progress = clamp01(base + std::min(1.0f, u.progress) * share);
        run.report(u);
      };
      auto plan = lookups.take(i);
      // Three outcomes are told apart: an error, an empty optional for an item that is already
      // current, and a value holding the new entry.
      std::expected<std::optional<InstalledMod>, std::string> outcome =
          std::optional<InstalledMod>{};
      if (!plan) {
        outcome = std::unexpected(plan.error());
      } else if (*plan) {
        auto applied = apply_update(**client, *profile, item, std::move(**plan), control, mapped);
        if (applied)
          outcome = std::optional<InstalledMod>(std::move(*applied));
        else
          outcome = std::unexpected(applied.error());
      }
      // Counted before the outcome is known and taken back on a cancel, so checked always equals
      // updated + skipped + failed.
      ++summary.checked;
      if (!outcome) {
        if (transfer::is_transfer_cancelled(outcome.error())) {
          --summary.checked;
          cancelled = true;
          break;
        }
        ++summary.failed;
        summary.failures.push_back(item.title + ": " + outcome.error());
        // One item's failure does not stop the others; its text is kept under the item's title for
        // the summary.
        continue;
      }
      if (!*outcome) {
        ++summary.skipped;
        continue;
      }
      ++summary.updated;
      summary.updated_titles.push_back(item.title);
      // Searches by the old ids in item, because the new entry already carries the new build's id.
      // The first match is replaced as a whole.
      for (auto& e : *synced) {
        if (e.id == item.id || e.project_id == item.project_id) {
          e = **outcome;
          break;
        }
      }
    }
    // Builds already swapped stay recorded, also when a cancel stopped the rest.
    sort_installed_mods(*synced);
    // Written before the cancel is reported: files swapped so far are already on disk, and a
    // record that still named the old ones would no longer match the folder.
    if (auto saved = replace_profile_content(profile->install_dir, *type, *synced); !saved) {
      return fail_whole(saved.error());
    }
    if (cancelled) return fail_whole(std::string(transfer::kTransferCancelled));
    std::string step;
    if (summary.failed > 0) {
      step = "Updated " + std::to_string(summary.updated) + " mods, " +
             std::to_string(summary.failed) + " failed";
    } else if (summary.updated > 0) {
      step = "Updated " + std::to_string(summary.updated) + " installed mods";
    } else {
      step = "All installed mods are already current";
    }
    // Short-lived: the final status below replaces it and adds the finish time and any failure
    // texts.
    run.report(transfer::ProgressUpdate{"completed", step, 1.0f, 0, std::nullopt});
  }
  (void)now_text;
  const std::string now = util::unix_seconds_string();
  manager.job->if_current(run.ticket, [&] {
    ModInstallStatus s;
    ContentNotification note;
    note.id = "content-update-" + now;
    note.created_at = now;
    // A single failed item makes the status an error, for example "Updated 2 mods, 1 failed". The
    // function still returns the summary as a value, so the caller learns both numbers.
    if (summary.failed > 0) {
      s = run.base(false, "error",
                   "Updated " + std::to_string(summary.updated) + " mods, " +
                       std::to_string(summary.failed) + " failed",
                   1.0f);
      std::string joined;
      // One failure per line, without a trailing line break.
      for (std::size_t i = 0; i < summary.failures.size(); ++i) {
        if (i) joined += "\n";
        joined += summary.failures[i];
      }
      s.error = joined;
      note.title = "Mod update completed with errors";
      note.message = std::to_string(summary.updated) + " mods updated, " +
                     std::to_string(summary.failed) + " failed. Open the mod manager for details.";
      note.level = "error";
    } else {
      s = run.base(false, "completed",
                   summary.updated > 0
                       ? "Updated " + std::to_string(summary.updated) + " installed mods"
                       : std::string("All installed mods are already up to date"),
                   1.0f);
      note.title = "Mod update complete";
      note.message =
          summary.updated > 0
              ? std::to_string(summary.updated) + " installed mods were updated successfully."
              : std::string("All installed mods are already up to date.");
      note.level = "success";
    }
    s.finished_at = now;
    (void)set_mod_install_status(manager.status, std::move(s));
    notify(manager, std::move(note));
  });
  // The slot is given back only after the final status and notification are out, for the same
  // reason as in run_content_install.
  manager.job->finish(run.ticket);
  return summary;
}

// The answer is sent when the whole update is over. Failures of single items arrive inside the
// summary JSON, so callers must read its "failed" count and not just look for an error. The number
// of parallel lookups is left at its default.
void cmd_update_profile_installed_mods(core::CommandCall& call) {
  auto profile_id = core::required_arg<std::string>(call, "profileId");
  if (!profile_id) return core::respond_error(call, profile_id.error());
  auto content_type = core::required_arg<std::string>(call, "contentType");
  if (!content_type) return core::respond_error(call, content_type.error());
  auto summary = update_installed_mods(*call.app, *profile_id, *content_type);
  if (!summary) return core::respond_error(call, summary.error());
  json::Writer w;
  write_json(w, *summary);
  core::respond_json(call, w.take());
}

// ---- listing, toggling, removal, search, options ------------------------------------

namespace {

std::string mods_json(const std::vector<InstalledMod>& mods) {
  json::Writer w;
  w.begin_array();
  for (const auto& m : mods) write_json(w, m);
  w.end_array();
  return w.take();
}

// A toggle or removal of one stored entry: the profile's whole content list,
// read under the record's lock, which the edit holds until it has written the
// record back.
struct EntryEdit {
  fs::path dir;
  // Moves along with the struct, so the lock taken in open_entry_edit stays held until the
  // command's edit is destroyed. Being recursive, the mutex lets the same thread lock it again
  // inside calls made during the edit.
  std::unique_lock<std::recursive_mutex> lock;
  std::vector<InstalledMod> all;
  std::string mod_id;
  // The entry in `all`; all.end() when it is not there.
  std::vector<InstalledMod>::iterator entry() {
    // Searches afresh on each call, because an iterator kept across a sort may point at a
    // different entry.
    return std::find_if(all.begin(), all.end(),
                        [&](const InstalledMod& m) { return m.id == mod_id; });
  }
};

// On success the entry is known to exist, so callers may use the first entry() without comparing
// it to the end. On failure the lock is released as the local edit goes away.
std::expected<EntryEdit, std::string> open_entry_edit(const fs::path& data_dir,
                                                      std::string_view profile_id,
                                                      const std::string& mod_id) {
  auto profile = writable_profile(data_dir, profile_id);
  if (!profile) return std::unexpected(profile.error());
  EntryEdit edit{profile->install_dir, {}, {}, mod_id};
  // Taken before the list is read. If it came after, another thread's change between the read and
  // the save would be lost when this edit writes the list back.
  edit.lock = std::unique_lock(util::store_lock(content_state_path(edit.dir)));
  auto all = list_profile_content(edit.dir);
  if (!all) return std::unexpected(all.error());
  edit.all = std::move(*all);
  if (edit.entry() == edit.all.end()) {
    return std::unexpected(std::string("Installed mod was not found."));
  }
  return edit;
}

}  // namespace

// Even the listing demands a profile folder that passes the writing check; one that does not gives
// an error and not an empty list.
void cmd_get_profile_installed_mods(core::CommandCall& call) {
  auto profile_id = core::required_arg<std::string>(call, "profileId");
  if (!profile_id) return core::respond_error(call, profile_id.error());
  auto content_type = core::required_arg<std::string>(call, "contentType");
  if (!content_type) return core::respond_error(call, content_type.error());
  auto type = parse_content_type(*content_type);
  if (!type) return core::respond_error(call, type.error());
  auto profile = writable_profile(call.app->data_dir(), *profile_id);
  if (!profile) return core::respond_error(call, profile.error());
  auto list = sync_profile_content(profile->install_dir, *type);
  if (!list) return core::respond_error(call, list.error());
  core::respond_json(call, mods_json(*list));
}

void cmd_toggle_profile_mod(core::CommandCall& call) {
  auto profile_id = core::required_arg<std::string>(call, "profileId");
  if (!profile_id) return core::respond_error(call, profile_id.error());
  auto mod_id = core::required_arg<std::string>(call, "modId");
  if (!mod_id) return core::respond_error(call, mod_id.error());
  auto enabled = core::required_arg<bool>(call, "enabled");
  if (!enabled) return core::respond_error(call, enabled.error());
  // One read-modify-write of the record for the whole toggle.
  auto edit = open_entry_edit(call.app->data_dir(), *profile_id, *mod_id);
  if (!edit) return core::respond_error(call, edit.error());
  const fs::path& dir = edit->dir;
  auto& all = edit->all;
  auto it = edit->entry();
  // These refusals come before any file is touched, so modpack entries and the required cosmetics
  // mod keep both their file and their record.
  if (it->content_type == "modpack") {
    return core::respond_error(call, "Modpack profiles are managed from the versions library.");
  }
  if (is_cosmetics_mod(*it)) {
    return core::respond_error(
        call, "Velmora Cosmetics is a launcher-managed required mod and cannot be disabled.");
  }
  // Asking for the state the entry already has succeeds: it answers with the entry as it is and
  // leaves disk and record alone.
  if (it->enabled == *enabled) {
    json::Writer w;
    write_json(w, *it);
    return core::respond_json(call, w.take());
  }
  if (auto made = ensure_content_folders(dir); !made)
    return core::respond_error(call, made.error());
  const auto folders = content_folders(dir, it->content_type);
  if (!folders)
    return core::respond_error(call, "This content type cannot be toggled from the launcher.");
  if (!is_plain_file_name(it->file_name))
    return core::respond_error(call, "The mod file is missing from disk.");
  // The folder encodes the state. Disabling moves the file from first to second under the same
  // name, enabling moves it back.
  const fs::path from = (it->enabled ? folders->first : folders->second) / it->file_name;
  const fs::path to = (*enabled ? folders->first : folders->second) / it->file_name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) {
    return core::respond_error(call, "The mod file is missing from disk.");
  }
  // On POSIX systems a rename silently replaces an existing target, so a file of the same name in
  // the other folder has to be ruled out first.
  if (fs::exists(fs::symlink_status(to, ec))) {
    return core::respond_error(call, "A conflicting mod file already exists in the target folder.");
  }
  // The file moves before the record changes, so a failed rename leaves the entry saying where the
  // file still is.
  fs::rename(from, to, ec);
  if (ec) return core::respond_error(call, util::io_error_text(ec));
  it->enabled = *enabled;
  // Sorting may put another entry where `it` points, so the iterator is not used after this line
  // and the entry is looked up again for the answer.
  sort_installed_mods(all);
  if (auto saved = save_profile_mods_state(dir, all); !saved) {
    return core::respond_error(call, saved.error());
  }
  auto after = edit->entry();
  if (after == all.end())
    return core::respond_error(call, "Installed mod was not found after updating it.");
  json::Writer w;
  write_json(w, *after);
  core::respond_json(call, w.take());
}

void cmd_remove_profile_mod(core::CommandCall& call) {
  auto profile_id = core::required_arg<std::string>(call, "profileId");
  if (!profile_id) return core::respond_error(call, profile_id.error());
  auto mod_id = core::required_arg<std::string>(call, "modId");
  if (!mod_id) return core::respond_error(call, mod_id.error());
  auto edit = open_entry_edit(call.app->data_dir(), *profile_id, *mod_id);
  if (!edit) return core::respond_error(call, edit.error());
  const fs::path& dir = edit->dir;
  auto it = edit->entry();
  if (it->content_type == "modpack") {
    return core::respond_error(call,
                               "Delete the installed version card to remove this modpack profile.");
  }
  if (is_cosmetics_mod(*it)) {
    return core::respond_error(
        call, "Velmora Cosmetics is a launcher-managed required mod and cannot be removed.");
  }
  // With no folder for the type, or a stored name that is not a plain file name, file deletion is
  // skipped and the entry is still removed. That lets a damaged entry be cleared from the list.
  if (const auto folders = content_folders(dir, it->content_type);
      folders && is_plain_file_name(it->file_name)) {
    std::string error;
    delete_old_file(*folders, *it, error);
    // When the file cannot be deleted, the record keeps its entry, so the item stays listed and
    // the removal can be tried again.
    if (!error.empty()) return core::respond_error(call, error);
  }
  // The stored record is loaded again and edited instead of edit->all. The lock held by edit
  // covers both reads, so the entry cannot be changed by another holder of that lock in between.
  auto state = load_profile_mods_state(dir);
  if (!state) return core::respond_error(call, state.error());
  // Drops every entry with this id, while entry() finds just the first, so duplicates go together.
  std::erase_if(state->mods, [&](const InstalledMod& m) { return m.id == *mod_id; });
  if (auto saved = save_profile_mods_state(dir, state->mods); !saved) {
    return core::respond_error(call, saved.error());
  }
  core::respond_null(call);
}

void cmd_search_profile_mods(core::CommandCall& call) {
  auto profile_id = core::required_arg<std::string>(call, "profileId");
  if (!profile_id) return core::respond_error(call, profile_id.error());
  auto source = core::required_arg<std::string>(call, "source");
  if (!source) return core::respond_error(call, source.error());
  auto query = core::required_arg<std::string>(call, "query");
  if (!query) return core::respond_error(call, query.error());
  auto content_type = core::required_arg<std::string>(call, "contentType");
  if (!content_type) return core::respond_error(call, content_type.error());
  // Missing arguments are reported first. The type, source and profile are checked only once the
  // network answers, so an offline search gets the offline message even when those are wrong.
  if (!core::probe_network_online()) {
    return core::respond_error(call, core::offline_action_message("search content stores"));
  }
  auto type = parse_content_type(*content_type);
  if (!type) return core::respond_error(call, type.error());
  if (auto ok = check_content_source(*source); !ok) return core::respond_error(call, ok.error());
  auto profile = writable_profile(call.app->data_dir(), *profile_id);
  if (!profile) return core::respond_error(call, profile.error());
  if (auto ok = check_mod_manager_support(*profile); !ok)
    return core::respond_error(call, ok.error());
  // check_content_source has already refused unsupported sources, so what is not CurseForge goes
  // to Modrinth.
  std::expected<std::vector<ContentSearchResult>, std::string> results =
      util::equals_ascii_ignore_case(*source, "curseforge")
          ? search_curseforge(*profile, *query, *type)
          : search_modrinth(*profile, *query, *type);
  if (!results) return core::respond_error(call, results.error());
  core::respond_json(call, content_search_results_json(*results));
}

// Modrinth is always offered. CurseForge stays in the list without a key but is disabled, and its
// description then names the setting to add.
std::vector<ContentSourceOption> content_source_options() {
  // Only whether a key is present counts; no request is made here to try it.
  const bool key = curseforge_api_key().has_value();
  return {{"modrinth", "Modrinth", "Live now", true},
          {"curseforge", "CurseForge", key ? "Live with API key" : "Add VELMORA_CURSEFORGE_API_KEY",
           key}};
}

void cmd_get_content_source_options(core::CommandCall& call) {
  json::Writer w;
  w.begin_array();
  for (const auto& o : content_source_options()) {
    w.begin_object();
    w.field("id", o.id);
    w.field("label", o.label);
    w.field("description", o.description);
    w.field("enabled", o.enabled);
    w.end_object();
  }
  w.end_array();
  core::respond_json(call, w.take());
}

}  // namespace velmora::mods
