#include "versions/install_routine.hpp"

#include <algorithm>
#include <system_error>

#include "accounts/cosmetics_mod.hpp"
#include "app/app_handle.hpp"
#include "app/network.hpp"
#include "app/settings.hpp"
#include "java/runtime_install.hpp"
#include "storage/keybindings.hpp"
#include "storage/paths.hpp"
#include "storage/settings.hpp"
#include "transfer/download.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "versions/install_folder.hpp"

namespace velmora::versions {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> segment(std::string_view text, std::string_view what) {
  auto encoded = util::url_path_segment(text, what);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

std::string io_text(const std::error_code& ec) { return util::io_error_text(ec); }

// The same folder, or one inside the other (compared after resolving what
// exists of the paths).
bool folders_overlap(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec1, ec2;
  const fs::path x = fs::weakly_canonical(a, ec1).lexically_normal();
  const fs::path y = fs::weakly_canonical(b, ec2).lexically_normal();
  if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
  const auto inside = [](const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
      if (o->empty() && std::next(o) == outer.end()) return true;  // trailing separator
      if (i == inner.end() || *o != *i) return false;
    }
    return true;
  };
  return inside(x, y) || inside(y, x);
}

}  // namespace

std::expected<void, std::string> check_install_request_segments(
    const app::InstallRequest& request) {
  if (auto gv = util::url_path_segment(request.game_version, "game version"); !gv) {
    return std::unexpected(gv.error());
  }
  if (request.loader_id == "vanilla") return {};
  if (auto lv = util::url_path_segment(request.loader_version, "loader version"); !lv) {
    return std::unexpected(lv.error());
  }
  return {};
}

std::optional<std::string> loader_profile_url(const app::InstallRequest& request) {
  std::string base;
  if (request.loader_id == "fabric") base = app::fabric_meta_url() + "/v2/versions/loader";
  else if (request.loader_id == "quilt") base = app::quilt_meta_url() + "/v3/versions/loader";
  else return std::nullopt;
  const auto gv = segment(request.game_version, "game version");
  const auto lv = segment(request.loader_version, "loader version");
  if (!gv || !lv) return std::nullopt;
  return base + "/" + *gv + "/" + *lv + "/profile/json";
}

std::optional<std::string> loader_installer_url(const app::InstallRequest& request) {
  if (request.loader_id == "neoforge") {
    const auto lv = segment(request.loader_version, "loader version");
    if (!lv) return std::nullopt;
    return app::neoforge_maven_url() + "/releases/net/neoforged/neoforge/" + *lv + "/neoforge-" +
           *lv + "-installer.jar";
  }
  if (request.loader_id == "forge") {
    if (!segment(request.game_version, "game version") ||
        !segment(request.loader_version, "loader version")) {
      return std::nullopt;
    }
    const std::string full = starts_with(request.loader_version, request.game_version + "-")
                                 ? request.loader_version
                                 : request.game_version + "-" + request.loader_version;
    const auto f = segment(full, "loader version");
    if (!f) return std::nullopt;
    return app::forge_maven_url() + "/net/minecraftforge/forge/" + *f + "/forge-" + *f +
           "-installer.jar";
  }
  return std::nullopt;
}

std::expected<storage::InstalledVersion, std::string> install_game_version(
    VersionInstallContext& ctx) {
  const auto& request = ctx.request;
  const std::string& gv = request.game_version;
  const fs::path& dir = ctx.install_dir;
  const auto report = [&](const char* phase, const char* step, float progress) {
    ctx.progress(app::active_install_status(phase, ctx.profile_id, ctx.display_name, step, progress));
  };
  // Download reports carry the profile's identity; the client jar's also its
  // expected size when the response gives none.
  const auto download_sink = [&](std::optional<std::uint64_t> fallback_total) {
    return [&ctx, fallback_total](app::InstallStatus status) {
      status.profile_id = ctx.profile_id;
      status.display_name = ctx.display_name;
      if (!status.total_bytes) status.total_bytes = fallback_total;
      ctx.progress(std::move(status));
    };
  };

  // 1. Folders.
  if (auto made = util::create_dir_all(dir / "instance"); !made) return std::unexpected(made.error());
  report("preparing", "Preparing installation", 0.05f);

  // 3-5. The version document, twice.
  auto document = java::fetch_json(*ctx.client, ctx.version.url);
  if (!document) return std::unexpected(document.error());
  if (auto w = write_json_file(dir / (gv + ".json"), *document); !w) return std::unexpected(w.error());
  if (auto w = write_json_file(version_json_path(dir, gv), *document); !w) {
    return std::unexpected(w.error());
  }
  report("preparing", "Saved game metadata", 0.16f);

  // 6. The client jar, checked against the document's SHA-1.
  const fs::path client_jar = dir / (gv + "-client.jar");
  transfer::DownloadSpec client_spec;
  client_spec.url = ctx.client_download.url;
  client_spec.target = client_jar;
  client_spec.expected_size = ctx.client_download.size;
  client_spec.sha1 = ctx.client_download.sha1;
  if (auto got = transfer::pausable_download(*ctx.client, client_spec, ctx.transfer,
                                             "Downloading Minecraft client", 0.16f, 0.72f,
                                             download_sink(ctx.client_download.size));
      !got) {
    return std::unexpected(got.error());
  }

  // 7. versions/<gv>/<gv>.jar, only when missing.
  const fs::path game_jar = version_jar_path(dir, gv);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(game_jar, ec)) || ec) {
    std::error_code mk;
    fs::create_directories(game_jar.parent_path(), mk);
    if (mk) return std::unexpected(io_text(mk));
    std::error_code cp;
    fs::copy_file(client_jar, game_jar, fs::copy_options::overwrite_existing, cp);
    if (cp) return std::unexpected(io_text(cp));
  }

  // 8-10. The loader.
  const std::string& loader = request.loader_id;
  if (loader == "fabric" || loader == "quilt") {
    auto url = loader_profile_url(request);
    if (!url) return std::unexpected(std::string("Loader profile URL is unavailable"));
    auto profile = java::fetch_json(*ctx.client, *url);
    if (!profile) return std::unexpected(profile.error());
    if (auto w = write_json_file(dir / (loader + "-profile.json"), *profile); !w) {
      return std::unexpected(w.error());
    }
    report("preparing", "Saved loader profile", 0.9f);
  } else if (loader == "forge" || loader == "neoforge") {
    auto url = loader_installer_url(request);
    if (!url) return std::unexpected(std::string("Installer download URL is unavailable"));
    // Downloaded code runs only when it matches the checksum its repository
    // publishes beside it.
    auto checksum = fetch_published_checksum(ctx.client, *url, loader_display_name(loader));
    if (!checksum) return std::unexpected(checksum.error());
    const fs::path installer = dir / (loader + "-installer.jar");
    transfer::DownloadSpec spec;
    spec.url = *url;
    spec.target = installer;
    if (checksum->algorithm == "sha256") spec.sha256 = checksum->hex;
    else spec.sha1 = checksum->hex;
    if (auto got = transfer::pausable_download(*ctx.client, spec, ctx.transfer,
                                               "Downloading loader installer", 0.72f, 0.92f,
                                               download_sink(std::nullopt));
        !got) {
      return std::unexpected(got.error());
    }
    if (auto ran = run_loader_installer(ctx.client, ctx.app, request, dir, installer, *document,
                                        ctx.transfer, ctx.profile_id, ctx.display_name,
                                        ctx.progress);
        !ran) {
      return std::unexpected(ran.error());
    }
    report("preparing", "Saved loader runtime", 0.94f);
  } else if (loader != "vanilla") {
    return std::unexpected(std::string("Unsupported loader"));
  }

  // 11. The new entry.
  report("finalizing", "Finalizing installation", 0.97f);
  storage::InstalledVersion entry;
  entry.id = ctx.profile_id;
  entry.game_version = request.game_version;
  entry.loader_id = request.loader_id;
  entry.loader_version = request.loader_version;
  entry.display_name = ctx.display_name;
  entry.installed_at = util::unix_seconds_string();
  entry.install_dir = util::lossy_utf8(dir.string());

  // 12. Cosmetics before registration: its failure leaves nothing registered.
  if (loader == "fabric") {
    report("finalizing", "Installing Velmora Cosmetics", 0.985f);
    if (auto placed = accounts::ensure_cosmetics_mod(entry); !placed) {
      return std::unexpected(placed.error());
    }
  }

  // 13. Register under the store's lock, so changes made meanwhile by others
  // are kept.
  const fs::path data_dir = ctx.app.data_dir();
  auto saved = storage::update_installed_versions(
      data_dir, [&](storage::InstalledVersions& store)
                    -> std::expected<storage::UpdateOutcome, std::string> {
        for (const auto& other : store.versions) {
          if (other.id == entry.id) return std::unexpected(std::string("This version is already installed."));
        }
        store.versions.push_back(entry);
        storage::sort_installed_versions(store.versions);
        if (!store.active) store.active = entry.id;
        ctx.installed_versions = store;
        return storage::UpdateOutcome::Save;
      });
  if (!saved) return std::unexpected(saved.error());
  ctx.registered = true;

  // 14-15. Settings; the smart optimizer mod set.
  const storage::LauncherSettings settings =
      storage::load_launcher_settings(storage::launcher_settings_file_path(data_dir));
  if (loader == "fabric" && settings.smart_game_optimizations_enabled) {
    report("finalizing", "Installing smart FPS optimizations", 0.992f);
    // The optimizer mod set is installed here once the content installer is
    // part of the build; until then the profile gets no optimizer mods. Its
    // outcome never fails the install either way.
  }

  // 16. Key-binding mode (the profile stays registered on failure).
  if (auto applied = storage::apply_keybinding_mode_to_profile(data_dir, entry, settings); !applied) {
    return std::unexpected(applied.error());
  }

  // 17. The end.
  app::InstallStatus done;
  done.active = false;
  done.profile_id = entry.id;
  done.display_name = entry.display_name;
  done.phase = "completed";
  done.progress = 1.0f;
  done.step = "Install complete";
  done.finished_at = util::unix_seconds_string();
  ctx.progress(std::move(done));
  return entry;
}

std::expected<storage::InstalledVersion, std::string> install_new_profile(
    const app::AppHandle& app, const app::InstallRequest& request, const std::string& profile_id,
    const std::string& display_name, const transfer::TransferControl& transfer,
    const InstallProgressSink& progress, ExistingEntryMatch match) {
  if (transfer.cancelled->load()) return std::unexpected(std::string(transfer::kTransferCancelled));
  if (auto waited = transfer::wait_while_paused(transfer); !waited) {
    return std::unexpected(waited.error());
  }
  if (auto checked = check_install_request_segments(request); !checked) {
    return std::unexpected(checked.error());
  }
  auto client = app::versions_http_client();
  if (!client) return std::unexpected(client.error());

  auto manifest = fetch_version_manifest(*client);
  if (!manifest) return std::unexpected(manifest.error());
  const MojangVersion* version = find_manifest_version(*manifest, request.game_version);
  if (version == nullptr) return std::unexpected(std::string("Minecraft version not found"));
  auto details = fetch_version_details(*client, version->url);
  if (!details) return std::unexpected(details.error());
  if (!details->downloads.client) return std::unexpected(client_download_unavailable());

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
      data_dir, [&](storage::InstalledVersions& store)
                    -> std::expected<storage::UpdateOutcome, std::string> {
        auto found = store.versions.end();
        if (match == ExistingEntryMatch::RequestThenId) {
          found = std::find_if(store.versions.begin(), store.versions.end(), [&](const auto& v) {
            return v.game_version == request.game_version && v.loader_id == request.loader_id &&
                   v.loader_version == request.loader_version;
          });
        }
        if (found == store.versions.end()) {
          found = std::find_if(store.versions.begin(), store.versions.end(),
                               [&](const auto& v) { return v.id == profile_id; });
        }
        installed = store;
        if (found == store.versions.end()) return storage::UpdateOutcome::Skip;
        std::error_code ec;
        if (fs::exists(fs::path(found->install_dir), ec)) {
          return std::unexpected(std::string("This version is already installed."));
        }
        const std::string removed_id = found->id;
        store.versions.erase(found);
        if (store.active && *store.active == removed_id) {
          store.active = store.versions.empty() ? std::nullopt
                                                : std::optional<std::string>(store.versions.front().id);
        }
        installed = store;
        return storage::UpdateOutcome::Save;
      });
  if (!checked) return std::unexpected(checked.error());

  // A leftover folder of this id goes, unless a registered profile still
  // lives in it.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(install_dir, ec))) {
    for (const auto& other : installed.versions) {
      if (other.id == profile_id || folders_overlap(fs::path(other.install_dir), install_dir)) {
        return std::unexpected(std::string("This version is already installed."));
      }
    }
    std::error_code rm;
    fs::remove_all(install_dir, rm);
    if (rm) return std::unexpected(io_text(rm));
  }

  bool registered = false;
  VersionInstallContext context{profile_id,
                                display_name,
                                install_dir,
                                progress,
                                *client,
                                *version,
                                request,
                                *details->downloads.client,
                                transfer,
                                app,
                                installed,
                                registered};
  auto outcome = install_game_version(context);
  if (!outcome && !registered) {
    std::error_code ignored;
    fs::remove_all(install_dir, ignored);
  }
  return outcome;
}

std::expected<storage::InstalledVersion, std::string> install_pack_game_version(
    const app::AppHandle& app, app::InstallRequest request, std::string profile_id,
    std::string display_name, app::Flag paused, app::Flag cancelled,
    const InstallProgressSink& progress) {
  const auto transfer = transfer::TransferControl::shared(std::move(paused), std::move(cancelled));
  return install_new_profile(app, request, profile_id, display_name, transfer, progress,
                             ExistingEntryMatch::IdOnly);
}

}  // namespace velmora::versions
