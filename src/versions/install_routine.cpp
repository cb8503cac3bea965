/*
 * Installs one game version as a profile, from the published manifest to the stored entry.
 * install_new_profile finds the version, fetches its document, settles any earlier entry or folder
 * of the same id and packs the results into a VersionInstallContext. install_game_version then
 * runs the download, loader and settings steps over that context in a fixed order and stops at the
 * first error. The context also carries news back: register_profile marks there that an entry was
 * stored, which the clean-up after a failure depends on. Progress goes through one sink, and its
 * values rise from step to step.
 */
#include "versions/install_routine.hpp"

#include <algorithm>
#include <system_error>

#include "core/app_handle.hpp"
#include "core/network.hpp"
#include "core/settings.hpp"
#include "core/status_cell.hpp"
#include "java/runtime_install.hpp"
#include "mods/cosmetics_mod.hpp"
#include "mods/smart_optimizer.hpp"
#include "storage/keybindings.hpp"
#include "storage/paths.hpp"
#include "storage/settings.hpp"
#include "transfer/download.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "versions/install_folder.hpp"
#include "versions/install_status.hpp"

namespace velmora::versions {

namespace fs = std::filesystem;

namespace {

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Drops the error text and keeps only whether an encoded segment exists, which is what the URL
// builders below need for their nullopt answer.
std::optional<std::string> segment(std::string_view text, std::string_view what) {
  auto encoded = util::url_path_segment(text, what);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// The same folder, or one inside the other (compared after resolving what
// exists of the paths).
bool folders_overlap(const fs::path& a, const fs::path& b) {
  // An empty path has no components, so the walk below would take it to contain any other folder.
  if (a.empty() || b.empty()) return false;
  std::error_code ec1, ec2;
  const fs::path x = fs::weakly_canonical(a, ec1).lexically_normal();
  const fs::path y = fs::weakly_canonical(b, ec2).lexically_normal();
  // When either path cannot be resolved, only equal normalised paths count, and nesting is not
  // looked for.
  if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
  // Goes by whole components, not by text: /a/b contains /a/b/c, but /a/ver does not contain
  // /a/version.
  const auto inside = [](const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
      // A path that ends in a separator has an empty last component. Accepting it here lets /a/b/
      // contain /a/b/c, where comparing "" with "c" would fail.
      if (o->empty() && std::next(o) == outer.end()) return true;  // trailing separator
      if (i == inner.end() || *o != *i) return false;
    }
    return true;
  };
  return inside(x, y) || inside(y, x);
}

// The version document names every library the game runs and its digest,
// so it is checked against the SHA-1 the manifest publishes while it
// streams, and tried again like any download when it does not match.
std::expected<json::Value, std::string> fetch_version_document(
    const util::HttpClient& client, const MojangVersion& version,
    const transfer::TransferControl& transfer) {
  transfer::DownloadSpec spec;
  spec.url = version.url;
  spec.target = version.id + ".json";
  spec.sha1 = version.sha1;
  spec.digest_mismatch_text =
      "The version document of " + version.id + " does not match its published checksum.";
  // The document is held in memory, and the size limit bounds how much of it is accepted. Parsing
  // starts only after the download has succeeded, digest check included.
  auto body = transfer::download_to_memory(client, spec, &transfer, util::kMaxDocumentBytes);
  if (!body) return std::unexpected(body.error());
  auto value = json::parse(*body);
  if (!value) return std::unexpected(util::decode_error_text(value.error()));
  return value;
}

}  // namespace

// Only tests whether the texts can be URL path segments and throws the encoded forms away; the URL
// builders encode again. A vanilla request needs no loader version, so that field is not looked
// at.
std::expected<void, std::string> check_install_request_segments(
    const versions::InstallRequest& request) {
  if (auto gv = util::url_path_segment(request.game_version, "game version"); !gv) {
    return std::unexpected(gv.error());
  }
  if (request.loader_id == "vanilla") return {};
  if (auto lv = util::url_path_segment(request.loader_version, "loader version"); !lv) {
    return std::unexpected(lv.error());
  }
  return {};
}

// For fabric the path after the service's base is
// /v2/versions/loader/<game>/<loader>/profile/json, for quilt the same with /v3. An empty result
// means either another loader or a text that cannot be a segment.
std::optional<std::string> loader_profile_url(const versions::InstallRequest& request) {
  std::string base;
  if (request.loader_id == "fabric")
    base = core::fabric_meta_url() + "/v2/versions/loader";
  else if (request.loader_id == "quilt")
    base = core::quilt_meta_url() + "/v3/versions/loader";
  else
    return std::nullopt;
  const auto gv = segment(request.game_version, "game version");
  const auto lv = segment(request.loader_version, "loader version");
  if (!gv || !lv) return std::nullopt;
  return base + "/" + *gv + "/" + *lv + "/profile/json";
}

std::optional<std::string> loader_installer_url(const versions::InstallRequest& request) {
  if (request.loader_id == "neoforge") {
    const auto lv = segment(request.loader_version, "loader version");
    if (!lv) return std::nullopt;
    return core::neoforge_maven_url() + "/releases/net/neoforged/neoforge/" + *lv + "/neoforge-" +
           *lv + "-installer.jar";
  }
  if (request.loader_id == "forge") {
    // The parts are tested one by one first, because joining them could hide a part that fails on
    // its own.
    if (!segment(request.game_version, "game version") ||
        !segment(request.loader_version, "loader version")) {
      return std::nullopt;
    }
    // The loader version may already start with the game version: for 1.20.1, both "47.2.0" and
    // "1.20.1-47.2.0" give "1.20.1-47.2.0". The hyphen belongs to the prefix, so game version 1.20
    // does not match "1.20.1-47.2.0".
    const std::string full = starts_with(request.loader_version, request.game_version + "-")
                                 ? request.loader_version
                                 : request.game_version + "-" + request.loader_version;
    const auto f = segment(full, "loader version");
    if (!f) return std::nullopt;
    return core::forge_maven_url() + "/net/minecraftforge/forge/" + *f + "/forge-" + *f +
           "-installer.jar";
  }
  return std::nullopt;
}

namespace {

void report_step(const VersionInstallContext& ctx, const char* phase, const char* step,
                 float progress) {
  ctx.progress(
      versions::active_install_status(phase, ctx.profile_id, ctx.display_name, step, progress));
}

// Download reports carry the profile's identity; the client jar's also its
// expected size when the response gives none.
InstallProgressSink download_sink(const VersionInstallContext& ctx,
                                  std::optional<std::uint64_t> fallback_total) {
  // Holds the context by reference, so the sink must not outlive it. The steps here pass it to a
  // download and wait for that download's result before they return.
  return [&ctx, fallback_total](versions::InstallStatus status) {
    status.profile_id = ctx.profile_id;
    status.display_name = ctx.display_name;
    if (!status.total_bytes) status.total_bytes = fallback_total;
    ctx.progress(std::move(status));
  };
}

std::expected<void, std::string> create_install_folders(const VersionInstallContext& ctx) {
  // Making the nested folder also makes install_dir itself, into which the later steps write
  // directly.
  if (auto made = util::create_dir_all(ctx.install_dir / "instance"); !made) return made;
  report_step(ctx, "preparing", "Preparing installation", 0.05f);
  return {};
}

// The version document, saved twice: beside the profile and where the game's
// own layout expects it.
std::expected<void, std::string> save_version_document(const VersionInstallContext& ctx) {
  const std::string& gv = ctx.request.game_version;
  if (auto w = write_json_file(ctx.install_dir / (gv + ".json"), ctx.document); !w) {
    return std::unexpected(w.error());
  }
  if (auto w = write_json_file(version_json_path(ctx.install_dir, gv), ctx.document); !w) {
    return std::unexpected(w.error());
  }
  report_step(ctx, "preparing", "Saved game metadata", 0.16f);
  return {};
}

// The client jar, checked against the document's SHA-1.
std::expected<fs::path, std::string> download_client_jar(const VersionInstallContext& ctx) {
  const fs::path client_jar = ctx.install_dir / (ctx.request.game_version + "-client.jar");
  transfer::DownloadSpec spec;
  spec.url = ctx.client_download.url;
  spec.target = client_jar;
  // Size and SHA-1 come from the version document, which was checked against the manifest's
  // digest, so the jar is tied to the manifest through it.
  spec.expected_size = ctx.client_download.size;
  spec.sha1 = ctx.client_download.sha1;
  // The jar fills the stretch from 0.16, where the saved metadata left the bar, to 0.72, where the
  // loader installer's download begins.
  if (auto got = versions::pausable_download(*ctx.client, spec, ctx.transfer,
                                             "Downloading Minecraft client", 0.16f, 0.72f,
                                             download_sink(ctx, ctx.client_download.size));
      !got) {
    return std::unexpected(got.error());
  }
  return client_jar;
}

// versions/<gv>/<gv>.jar, copied from the client jar unless a whole copy
// is there.
std::expected<void, std::string> place_version_jar(const VersionInstallContext& ctx,
                                                   const fs::path& client_jar) {
  const fs::path game_jar = version_jar_path(ctx.install_dir, ctx.request.game_version);
  // A file of equal size is taken as a finished copy; one that was cut short differs in size and
  // is copied again.
  if (util::same_size_file(game_jar, client_jar)) return {};
  if (auto made = util::create_dir_all(game_jar.parent_path()); !made) return made;
  return util::copy_file_checked(client_jar, game_jar);
}

// Fabric and Quilt: the loader's profile JSON from its metadata service.
std::expected<void, std::string> save_loader_profile(const VersionInstallContext& ctx) {
  auto url = loader_profile_url(ctx.request);
  if (!url) return std::unexpected(std::string("Loader profile URL is unavailable"));
  // A loader profile is a version document of its own.
  auto profile = java::fetch_json(*ctx.client, *url, util::kMaxDocumentBytes);
  if (!profile) return std::unexpected(profile.error());
  if (auto w =
          write_json_file(ctx.install_dir / (ctx.request.loader_id + "-profile.json"), *profile);
      !w) {
    return std::unexpected(w.error());
  }
  // Lies between the end of the client jar at 0.72 and the finalizing step at 0.97, the range in
  // which the installer route reports its own steps.
  report_step(ctx, "preparing", "Saved loader profile", 0.9f);
  return {};
}

// Forge and NeoForge: the verified installer, downloaded and run.
std::expected<void, std::string> run_verified_installer(const VersionInstallContext& ctx,
                                                        const json::Value& document) {
  const std::string& loader = ctx.request.loader_id;
  auto url = loader_installer_url(ctx.request);
  if (!url) return std::unexpected(std::string("Installer download URL is unavailable"));
  // Downloaded code runs only when it matches the checksum its repository
  // publishes beside it.
  auto checksum = fetch_published_checksum(ctx.client, *url, loader_display_name(loader));
  if (!checksum) return std::unexpected(checksum.error());
  const fs::path installer = ctx.install_dir / (loader + "-installer.jar");
  transfer::DownloadSpec spec;
  spec.url = *url;
  spec.target = installer;
  // Exactly one digest is set. fetch_published_checksum looks for SHA-256 first and gives SHA-1
  // only as the fallback, so anything other than "sha256" is handled as SHA-1.
  if (checksum->algorithm == "sha256")
    spec.sha256 = checksum->hex;
  else
    spec.sha1 = checksum->hex;
  if (auto got = versions::pausable_download(*ctx.client, spec, ctx.transfer,
                                             "Downloading loader installer", 0.72f, 0.92f,
                                             download_sink(ctx, std::nullopt));
      !got) {
    return std::unexpected(got.error());
  }
  // Reached only when the download returned without an error, so a jar that fails its digest is
  // never started. The same transfer control goes along, which lets a cancel end the installer
  // process too.
  if (auto ran = run_loader_installer(ctx.client, ctx.app, ctx.request, ctx.install_dir, installer,
                                      document, ctx.transfer, ctx.profile_id, ctx.display_name,
                                      ctx.progress);
      !ran) {
    return std::unexpected(ran.error());
  }
  report_step(ctx, "preparing", "Saved loader runtime", 0.94f);
  return {};
}

// Picks the route by loader id. Vanilla passes through with nothing left to do, while an unknown
// id is an error, which makes the caller remove the game files downloaded so far.
std::expected<void, std::string> install_loader(const VersionInstallContext& ctx,
                                                const json::Value& document) {
  const std::string& loader = ctx.request.loader_id;
  if (loader == "fabric" || loader == "quilt") return save_loader_profile(ctx);
  if (loader == "forge" || loader == "neoforge") return run_verified_installer(ctx, document);
  if (loader != "vanilla") return std::unexpected(std::string("Unsupported loader"));
  return {};
}

// Only fills in the value and reports the step; the profile is not listed until register_profile
// or the caller stores this entry.
storage::InstalledVersion new_profile_entry(const VersionInstallContext& ctx) {
  report_step(ctx, "finalizing", "Finalizing installation", 0.97f);
  storage::InstalledVersion entry;
  entry.id = ctx.profile_id;
  entry.game_version = ctx.request.game_version;
  entry.loader_id = ctx.request.loader_id;
  entry.loader_version = ctx.request.loader_version;
  entry.display_name = ctx.display_name;
  entry.installed_at = util::unix_seconds_string();
  entry.install_dir = util::lossy_utf8(ctx.install_dir.string());
  return entry;
}

// Before registration, so its failure leaves nothing registered.
std::expected<void, std::string> install_cosmetics(const VersionInstallContext& ctx,
                                                   const storage::InstalledVersion& entry) {
  // The mod is for Fabric profiles only; for other loaders the step succeeds without a report.
  if (entry.loader_id != "fabric") return {};
  report_step(ctx, "finalizing", "Installing Velmora Cosmetics", 0.985f);
  if (auto placed = mods::ensure_cosmetics_mod(entry); !placed) {
    return std::unexpected(placed.error());
  }
  return {};
}

// Under the store's lock, so changes made meanwhile by others are kept.
std::expected<void, std::string> register_profile(VersionInstallContext& ctx,
                                                  const storage::InstalledVersion& entry) {
  auto saved = storage::update_installed_versions(
      ctx.app.data_dir(),
      [&](storage::InstalledVersions& store) -> std::expected<storage::UpdateOutcome, std::string> {
        // Looked up again although install_new_profile has checked before: the downloads lie in
        // between, and another writer may have added the same id meanwhile.
        if (storage::find_installed_version(store, entry.id) != store.versions.end()) {
          return std::unexpected(std::string("This version is already installed."));
        }
        store.versions.push_back(entry);
        storage::sort_installed_versions(store.versions);
        // Becomes the active profile only when none is chosen, so an existing choice is left
        // alone.
        if (!store.active) store.active = entry.id;
        // Copied after the insert and the sort, so the context holds the list just as it is handed
        // over for saving.
        ctx.installed_versions = store;
        return storage::UpdateOutcome::Save;
      });
  if (!saved) return saved;
  // Set only once the store has been updated, since the clean-up in install_new_profile uses it to
  // decide whether there is an entry to take out.
  ctx.registered = true;
  return {};
}

// The smart optimizer step (unless the caller runs it once its own content
// is in) and the key-binding mode.
std::expected<void, std::string> apply_launcher_settings(const VersionInstallContext& ctx,
                                                         const storage::InstalledVersion& entry) {
  // Read at this point and not at the start, so a setting changed while the game was downloading
  // still counts.
  const storage::LauncherSettings settings =
      storage::load_launcher_settings(storage::launcher_settings_file_path(ctx.app.data_dir()));
  if (ctx.smart_step) {
    // Only the report depends on loader and setting. The optimizer call below runs in either case
    // and is given the setting as an argument.
    if (entry.loader_id == "fabric" && settings.smart_game_optimizations_enabled) {
      report_step(ctx, "finalizing", "Installing smart FPS optimizations", 0.992f);
    }
    // Mods that fail to install are recorded in the optimizer's state as
    // skipped; the install itself never fails for them.
    (void)mods::install_smart_optimizations(
        entry, settings.smart_game_optimizations_enabled, ctx.transfer,
        [&ctx](std::size_t i, std::size_t n) -> transfer::ProgressCallback {
          // `i` and `n` place the current mod in the whole run, and smart_optimizer_progress
          // combines them with the mod's own progress to give the value shown. The callback keeps
          // `ctx` by reference, so it is valid only during this call.
          return [&ctx, i, n](transfer::ProgressUpdate u) {
            versions::InstallStatus status = versions::active_install_status(
                u.phase.c_str(), ctx.profile_id, ctx.display_name, u.step.c_str(),
                mods::smart_optimizer_progress(u.progress, i, n));
            status.downloaded_bytes = u.downloaded_bytes;
            status.total_bytes = u.total_bytes;
            ctx.progress(std::move(status));
          };
        });
  }
  // Unlike the optimizer's result, an error here fails the install. The entry may be registered by
  // then, so the caller has to take it out again.
  return storage::apply_keybinding_mode_to_profile(ctx.app.data_dir(), entry, settings);
}

// An inactive status that ends the routine's own reports. When the install job is the caller,
// finish_with_success afterwards stores its final status over this one.
void report_install_complete(const VersionInstallContext& ctx,
                             const storage::InstalledVersion& entry) {
  versions::InstallStatus done;
  done.active = false;
  done.profile_id = entry.id;
  done.display_name = entry.display_name;
  done.phase = "completed";
  done.progress = 1.0f;
  done.step = "Install complete";
  done.finished_at = util::unix_seconds_string();
  ctx.progress(std::move(done));
}

}  // namespace

// The order matters. The version document and the game jar are in place before a loader's
// installer runs in the folder, and registration waits until the files and the cosmetics mod are
// there, so a failure before it leaves no entry behind. Clean-up is left to install_new_profile,
// so calling this function alone can leave a partly filled folder.
std::expected<storage::InstalledVersion, std::string> install_game_version(
    VersionInstallContext& ctx) {
  if (auto made = create_install_folders(ctx); !made) return std::unexpected(made.error());
  if (auto saved = save_version_document(ctx); !saved) return std::unexpected(saved.error());
  auto client_jar = download_client_jar(ctx);
  if (!client_jar) return std::unexpected(client_jar.error());
  if (auto placed = place_version_jar(ctx, *client_jar); !placed) {
    return std::unexpected(placed.error());
  }
  if (auto loader = install_loader(ctx, ctx.document); !loader)
    return std::unexpected(loader.error());
  const storage::InstalledVersion entry = new_profile_entry(ctx);
  if (auto cosmetics = install_cosmetics(ctx, entry); !cosmetics) {
    return std::unexpected(cosmetics.error());
  }
  // Without registration the entry is only returned, and storing it is up to the caller;
  // `registered` then stays false.
  if (ctx.register_entry) {
    if (auto registered = register_profile(ctx, entry); !registered) {
      return std::unexpected(registered.error());
    }
  }
  if (auto applied = apply_launcher_settings(ctx, entry); !applied) {
    return std::unexpected(applied.error());
  }
  report_install_complete(ctx, entry);
  return entry;
}

// Neither the store nor the install folder is changed until the manifest, the document and both
// names have passed their checks, so a failure up to there leaves what is already on disk alone.
// After that, a failed run removes the folder it filled.
std::expected<NewProfile, std::string> install_new_profile(
    const core::AppHandle& app, const versions::InstallRequest& request,
    const std::string& profile_id, const std::string& display_name,
    const transfer::TransferControl& transfer, const InstallProgressSink& progress,
    ExistingEntryMatch match, SmartStep smart, Registration registration) {
  // A cancel set before the work begins ends here with the marker text, before any request goes
  // out.
  if (transfer.cancelled->load()) return std::unexpected(std::string(transfer::kTransferCancelled));
  if (auto waited = transfer::wait_while_paused(transfer); !waited) {
    return std::unexpected(waited.error());
  }
  if (auto checked = check_install_request_segments(request); !checked) {
    return std::unexpected(checked.error());
  }
  auto client = core::versions_http_client();
  if (!client) return std::unexpected(client.error());

  auto manifest = fetch_version_manifest(*client);
  if (!manifest) return std::unexpected(manifest.error());
  // Points into the manifest, which therefore has to stay alive until the context below has been
  // built from it.
  const MojangVersion* version = find_manifest_version(*manifest, request.game_version);
  if (version == nullptr) return std::unexpected(std::string("Minecraft version not found"));
  // Fetched once: the plan reads the client download from it and the routine
  // saves it whole.
  auto document = fetch_version_document(**client, *version, transfer);
  if (!document) return std::unexpected(document.error());
  MojangVersionDetails details;
  // decode returns an error object on failure and nothing on success, so entering this branch
  // means it failed.
  if (auto e = decode(*document, details)) {
    return std::unexpected(util::decode_error_text(e->text()));
  }
  // A document may list no client jar. The context below dereferences this optional, so the check
  // cannot be left out.
  if (!details.downloads.client) return std::unexpected(client_download_unavailable());

  // Both texts name folders and files: each must be one plain name.
  if (!is_plain_path_name(request.game_version)) {
    return std::unexpected("Invalid game version: " + request.game_version);
  }
  if (!is_plain_path_name(profile_id)) return std::unexpected("Invalid profile id: " + profile_id);

  const fs::path data_dir = app.data_dir();
  const fs::path install_dir = versions_dir(app, profile_id);

  // Existing registration: refuse a live one, drop a stale one (under the
  // store's lock).
  storage::InstalledVersions installed;
  auto checked = storage::update_installed_versions(
      data_dir,
      [&](storage::InstalledVersions& store) -> std::expected<storage::UpdateOutcome, std::string> {
        auto found = store.versions.end();
        // RequestThenId looks for the same game and loader first and falls back to the id. IdOnly
        // goes straight to the id, so a pack can be installed beside a plain profile of the same
        // versions.
        if (match == ExistingEntryMatch::RequestThenId) {
          found = std::find_if(store.versions.begin(), store.versions.end(), [&](const auto& v) {
            return v.game_version == request.game_version && v.loader_id == request.loader_id &&
                   v.loader_version == request.loader_version;
          });
        }
        if (found == store.versions.end())
          found = storage::find_installed_version(store, profile_id);
        // Copied before the outcome is known, because the folder check further down needs the list
        // even when nothing is saved.
        installed = store;
        if (found == store.versions.end()) return storage::UpdateOutcome::Skip;
        std::error_code ec;
        if (fs::exists(fs::path(found->install_dir), ec)) {
          return std::unexpected(std::string("This version is already installed."));
        }
        // Copied first, because the erase ends the life of the element that `found` refers to.
        const std::string removed_id = found->id;
        store.versions.erase(found);
        if (store.active && *store.active == removed_id) {
          // When the removed entry was the active one, the first remaining one takes over:
          // dropping A from [A, B] makes B active, and dropping the only entry leaves none.
          store.active = store.versions.empty()
                             ? std::nullopt
                             : std::optional<std::string>(store.versions.front().id);
        }
        // Taken again after the erase; otherwise the loop below would still meet the stale entry
        // under this id and refuse the install.
        installed = store;
        return storage::UpdateOutcome::Save;
      });
  if (!checked) return std::unexpected(checked.error());

  // A folder of this id that no listed profile lives in: only the launcher's
  // own leftover of a stopped install is removed. One with the player's files
  // in it (the list was lost or damaged) is moved aside and named in the
  // result, so the new install starts in an empty folder either way.
  std::optional<fs::path> kept_files;
  std::error_code ec;
  // symlink_status does not follow links, so even a link whose target is gone counts as something
  // in the way.
  if (fs::exists(fs::symlink_status(install_dir, ec))) {
    for (const auto& other : installed.versions) {
      // Protects other profiles from the clearing below: an entry whose folder is this one, lies
      // inside it or encloses it would have its files moved or removed along with it.
      if (other.id == profile_id || folders_overlap(fs::path(other.install_dir), install_dir)) {
        return std::unexpected(std::string("This version is already installed."));
      }
    }
    auto cleared = storage::clear_unlisted_profile_folder(install_dir);
    if (!cleared) return std::unexpected(cleared.error());
    kept_files = std::move(*cleared);
  }

  // Lives outside the context, so the mark set by register_profile can be read here after the run.
  bool registered = false;
  // Filled by position, so the values must stay in the order of the struct's fields; swapping the
  // two texts or the two closing flags would still compile.
  VersionInstallContext context{profile_id,
                                display_name,
                                install_dir,
                                progress,
                                *client,
                                *version,
                                request,
                                *details.downloads.client,
                                *document,
                                transfer,
                                app,
                                installed,
                                registered,
                                smart == SmartStep::Run,
                                registration == Registration::Now};
  auto outcome = install_game_version(context);
  if (!outcome) {
    // Whatever failed, the profile is not there: an entry left listed would
    // make Retry answer that it is installed. The entry and folder are this
    // install's own (a live one of this id was refused above, an earlier
    // folder moved aside or removed).
    if (registered) (void)storage::forget_installed_version(data_dir, profile_id);
    // Also done after a cancel, so a stopped download is not kept and the next attempt starts
    // afresh. An error of the removal is ignored, because the install's own error is the one to
    // return.
    std::error_code ignored;
    fs::remove_all(install_dir, ignored);
    // The failure says where the earlier files went too (a cancel keeps its
    // marker, which the job tells apart by its exact text).
    if (kept_files && outcome.error() != transfer::kTransferCancelled) {
      return std::unexpected(outcome.error() + " " + kept_files_text(*kept_files));
    }
    return std::unexpected(outcome.error());
  }
  return NewProfile{std::move(*outcome), std::move(kept_files)};
}

// A full sentence, since it is appended after a space both to the success notification and to a
// failure's error text.
std::string kept_files_text(const fs::path& kept) {
  return "The files that were already in its folder were kept in " + kept.string() + ".";
}

// The way in for callers that bring their own pause and cancel flags instead of the install
// manager's. LeaveToCaller means that the optimizer step is skipped here, and the caller has to
// run it once its own content is in place.
std::expected<storage::InstalledVersion, std::string> install_pack_game_version(
    const core::AppHandle& app, versions::InstallRequest request, std::string profile_id,
    std::string display_name, core::Flag paused, core::Flag cancelled,
    const InstallProgressSink& progress, Registration registration) {
  const auto transfer = transfer::TransferControl::shared(std::move(paused), std::move(cancelled));
  auto made =
      install_new_profile(app, request, profile_id, display_name, transfer, progress,
                          ExistingEntryMatch::IdOnly, SmartStep::LeaveToCaller, registration);
  if (!made) return std::unexpected(made.error());
  return std::move(made->entry);
}

}  // namespace velmora::versions
