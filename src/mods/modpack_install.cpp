#include "mods/modpack_install.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <system_error>

#include "core/app_handle.hpp"
#include "core/network.hpp"
#include "core/settings.hpp"
#include "mods/api_fetch.hpp"
#include "mods/content_install.hpp"
#include "mods/content_sources.hpp"
#include "mods/modpack_files.hpp"
#include "mods/modpack_rebuild.hpp"
#include "mods/smart_optimizer.hpp"
#include "storage/paths.hpp"
#include "storage/profile_export.hpp"
#include "storage/settings.hpp"
#include "transfer/download.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::mods {

namespace fs = std::filesystem;

// ---- records --------------------------------------------------------------------------

json::Result decode(const json::Value& v, CurseForgeManifestLoader& out) {
  return json::StructReader("CurseForgeManifestLoader")
      .required("id", out.id)
      .required("primary", out.primary)
      .read(v);
}

json::Result decode(const json::Value& v, CurseForgeManifestMinecraft& out) {
  return json::StructReader("CurseForgeManifestMinecraft")
      .required("version", out.version)
      .required("modLoaders", out.mod_loaders)
      .read(v);
}

json::Result decode(const json::Value& v, CurseForgeManifestFile& out) {
  std::optional<std::uint64_t> upper, lower, project;
  auto e = json::StructReader("CurseForgeManifestFile")
               .optional("projectID", project)
               .optional("fileID", upper)
               .optional("fileId", lower)
               .required("required", out.required)
               .read(v);
  if (e) return e;
  if (upper && lower) return json::Error{"duplicate field `fileID`", v.end};
  if (!upper && !lower) return json::Error{"missing field `fileID`", v.end};
  out.file_id = upper ? *upper : *lower;
  out.project_id = project.value_or(0);
  return std::nullopt;
}

json::Result decode(const json::Value& v, CurseForgeManifest& out) {
  return json::StructReader("CurseForgeManifest")
      .required("minecraft", out.minecraft)
      .required("name", out.name)
      .required("version", out.version)
      .required("author", out.author)
      .required("files", out.files)
      .optional("overrides", out.overrides)
      .read(v);
}

json::Result decode(const json::Value& v, ModrinthPackEnv& out) {
  return json::StructReader("ModrinthPackEnv").optional("client", out.client).read(v);
}

json::Result decode(const json::Value& v, ModrinthPackHashes& out) {
  return json::StructReader("ModrinthPackHashes")
      .optional("sha1", out.sha1)
      .optional("sha512", out.sha512)
      .read(v);
}

json::Result decode(const json::Value& v, ModrinthPackFile& out) {
  std::optional<ModrinthPackHashes> hashes;
  auto e = json::StructReader("ModrinthPackFile")
               .required("path", out.path)
               .optional("env", out.env)
               .defaulted("downloads", out.downloads)
               .optional("hashes", hashes)
               .read(v);
  if (e) return e;
  if (hashes) out.hashes = *hashes;
  return std::nullopt;
}

namespace {

// A map whose repeated key is a fault, as a repeated field of a record is.
json::Result decode_text_map(const json::Value& v, std::map<std::string, std::string>& out) {
  if (v.kind != json::Kind::Object) return json::invalid_type(v, "a map");
  out.clear();
  for (const auto& m : v.members) {
    if (out.contains(m.key)) return json::Error{"duplicate field `" + m.key + "`", m.key_end};
    std::string text;
    if (auto e = json::decode(m.value, text)) return e;
    out.emplace(m.key, std::move(text));
  }
  return std::nullopt;
}

}  // namespace

json::Result decode(const json::Value& v, ModrinthPackIndex& out) {
  return json::StructReader("ModrinthPackIndex")
      .defaulted("files", out.files)
      .custom("dependencies", true,
              [&out](const json::Value& d) { return decode_text_map(d, out.dependencies); })
      .optional("name", out.name)
      .read(v);
}

std::optional<std::pair<std::string, std::string>> curseforge_pack_loader(
    const CurseForgeManifest& manifest) {
  const auto& loaders = manifest.minecraft.mod_loaders;
  if (loaders.empty()) return std::nullopt;
  auto it = std::find_if(loaders.begin(), loaders.end(), [](const auto& l) { return l.primary; });
  const auto& chosen = it != loaders.end() ? *it : loaders.front();
  const auto dash = chosen.id.find('-');
  if (dash == std::string::npos) return std::nullopt;
  return std::pair{util::lower_ascii(chosen.id.substr(0, dash)), chosen.id.substr(dash + 1)};
}

std::vector<ModrinthPackFile> modrinth_client_files(const ModrinthPackIndex& index) {
  std::vector<ModrinthPackFile> out;
  for (const auto& f : index.files) {
    if (f.env && f.env->client && *f.env->client == "unsupported") continue;
    out.push_back(f);
  }
  return out;
}

std::string pack_file_folder(const fs::path& downloaded, std::string_view file_name) {
  const std::string lower = util::lower_ascii(file_name);
  if (lower.ends_with(".jar")) return "mods";
  int code = 0;
  zip_t* z = zip_open(downloaded.c_str(), ZIP_RDONLY, &code);
  if (!z) return "mods";
  bool shaders = false, resources = false;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(z, i, 0);
    const std::string_view name = raw ? raw : "";
    if (name.starts_with("shaders/")) shaders = true;
    if (name == "pack.mcmeta" || name.starts_with("assets/")) resources = true;
    if (name.ends_with(".class") || name == "fabric.mod.json" || name == "META-INF/mods.toml") {
      zip_discard(z);
      return "mods";
    }
  }
  zip_discard(z);
  if (shaders) return "shaderpacks";
  if (resources) return "resourcepacks";
  return "mods";
}

// ---- CurseForge file batches ---------------------------------------------------------

std::expected<std::vector<CurseForgeFile>, std::string> resolve_curseforge_pack_files(
    const util::HttpClient& client, const storage::InstalledVersion& profile,
    const std::vector<CurseForgeManifestFile>& entries) {
  std::vector<std::uint64_t> wanted;
  for (const auto& e : entries) {
    if (e.required) wanted.push_back(e.file_id);
  }
  if (wanted.empty()) return std::vector<CurseForgeFile>{};
  auto headers = curseforge_headers();
  if (!headers) return std::unexpected(headers.error());
  std::vector<CurseForgeFile> batch;
  for (std::size_t at = 0; at < wanted.size(); at += 50) {
    std::string body = "{\"fileIds\":[";
    for (std::size_t i = at; i < std::min(wanted.size(), at + 50); ++i) {
      if (i != at) body += ",";
      body += std::to_string(wanted[i]);
    }
    body += "]}";
    util::HttpRequest request =
        get_request(core::curseforge_api_url() + "/v1/mods/files", *headers);
    request.method = "POST";
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(body);
    auto answer = fetch_record<CurseForgeFilesResponse>(client, std::move(request));
    if (!answer) return std::unexpected(answer.error());
    for (auto& f : answer->data) batch.push_back(std::move(f));
  }
  // A required file the API no longer returns would leave the pack without
  // that mod: the install fails naming them.
  std::set<std::uint64_t> returned;
  for (const auto& f : batch) returned.insert(f.id);
  std::string missing;
  std::set<std::uint64_t> named;
  for (const auto id : wanted) {
    if (returned.contains(id) || !named.insert(id).second) continue;
    missing += (missing.empty() ? "" : ", ") + std::to_string(id);
  }
  if (!missing.empty()) {
    return std::unexpected(
        "CurseForge no longer provides these required modpack files: " + missing + ".");
  }
  std::map<std::uint64_t, CurseForgeFile> resolved;
  std::set<std::uint64_t> deps;
  std::set<std::uint64_t> provided;  // mod ids whose file is already in the pack
  auto take = [&](CurseForgeFile f, std::uint64_t mod_id) {
    for (const auto& d : f.dependencies) {
      if (d.relation_type == 1 || d.relation_type == 3) deps.insert(d.mod_id);
    }
    if (mod_id) provided.insert(mod_id);
    resolved.emplace(f.id, std::move(f));
  };
  std::map<std::uint64_t, std::uint64_t> project_of;
  for (const auto& e : entries) {
    if (e.project_id) project_of[e.file_id] = e.project_id;
  }
  for (auto& f : batch) {
    const auto it = project_of.find(f.id);
    take(std::move(f), it == project_of.end() ? 0 : it->second);
  }
  while (!deps.empty()) {
    const std::set<std::uint64_t> pass = std::exchange(deps, {});
    for (const auto mod_id : pass) {
      if (provided.contains(mod_id)) continue;
      auto files = fetch_curseforge_files(client, std::to_string(mod_id), profile, "mod");
      if (!files) return std::unexpected(files.error());
      auto best = pick_best_curseforge_file(std::move(*files));
      if (!best) return std::unexpected(best.error());
      provided.insert(mod_id);
      if (resolved.contains(best->id)) continue;
      take(std::move(*best), mod_id);
    }
  }
  std::vector<CurseForgeFile> out;
  for (const auto id : wanted) {
    auto node = resolved.extract(id);
    if (!node.empty()) out.push_back(std::move(node.mapped()));
  }
  for (auto& [id, f] : resolved) out.push_back(std::move(f));
  return out;
}

// ---- version installer slot and progress mappings ------------------------------------

namespace {

std::mutex g_installer_mutex;
PackVersionInstaller g_installer;

PackVersionInstaller pack_version_installer() {
  std::lock_guard lock(g_installer_mutex);
  return g_installer;
}

float clamp01(float f) { return std::clamp(f, 0.0f, 1.0f); }

transfer::ProgressUpdate map_version_progress(transfer::ProgressUpdate u, float base, float scale) {
  u.progress = clamp01(base + scale * clamp01(u.progress));
  // The version installer's own end is only a step of the pack install: the
  // content status stays active until the whole pack is in place.
  if (u.phase == "completed" || u.phase == "idle") u.phase = "installing";
  return u;
}

}  // namespace

void set_pack_version_installer(PackVersionInstaller installer) {
  std::lock_guard lock(g_installer_mutex);
  g_installer = std::move(installer);
}

transfer::ProgressUpdate curseforge_pack_version_progress(transfer::ProgressUpdate update) {
  return map_version_progress(std::move(update), 0.34f, 0.28f);
}

transfer::ProgressUpdate modrinth_pack_version_progress(transfer::ProgressUpdate update) {
  return map_version_progress(std::move(update), 0.42f, 0.34f);
}

// ---- shared steps ---------------------------------------------------------------------

namespace {

std::string read_error_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec))
    return util::io_error_text(std::make_error_code(std::errc::no_such_file_or_directory));
  return {};
}

template <class T>
std::expected<T, std::string> read_pack_document(const fs::path& file) {
  // A link planted in the archive never gets here (extraction refuses them),
  // but the document is only read as a plain file all the same.
  std::error_code ec;
  const auto st = fs::symlink_status(file, ec);
  if (!fs::exists(st)) return std::unexpected(read_error_text(file));
  if (!fs::is_regular_file(st)) return std::unexpected(util::io_error_text(EISDIR));
  auto text = util::read_file(file);
  if (!text) return std::unexpected(text.error());
  return json::from_text<T>(*text);
}

std::string display_name_of(const std::string& name, const std::string& game,
                            const std::string& loader) {
  return name + " [" + game + " " + loader_display_name(loader) + "]";
}

std::expected<void, std::string> check_fits(const std::string& game, const std::string& loader,
                                            const storage::InstalledVersion& profile) {
  if (game != profile.game_version) {
    return std::unexpected("This modpack does not support Minecraft " + profile.game_version + ".");
  }
  if (loader != profile.loader_id) {
    return std::unexpected("This modpack targets " + loader_display_name(loader) + ", not " +
                           loader_display_name(profile.loader_id) + ".");
  }
  return {};
}

// One file of a pack to fetch.
struct PackDownload {
  std::string url;
  fs::path target;    // in the work folder
  fs::path place;     // relative to the game directory (CurseForge: the folder is judged later)
  std::string label;  // the name shown in "Downloading modpack file {}"
  ContentDigests digests;
};

// Downloads the pack's files with the shared worker pool, several at once;
// each report's progress is the files' combined fraction (0..1), naming the
// file the latest report is about.
std::expected<void, std::string> download_pack_files(const util::HttpClient& client,
                                                     const std::vector<PackDownload>& files,
                                                     const transfer::TransferControl& control,
                                                     const transfer::ProgressCallback& report) {
  if (files.empty()) return {};
  std::vector<transfer::DownloadSpec> specs;
  for (const auto& f : files) {
    auto spec = content_download_spec(f.url, f.target, f.digests);
    if (!spec) return std::unexpected(spec.error());
    if (auto made = util::create_dir_all(f.target.parent_path()); !made)
      return std::unexpected(made.error());
    specs.push_back(std::move(*spec));
  }
  std::vector<float> fractions(files.size(), 0.0f);
  const float n = static_cast<float>(files.size());
  const transfer::DownloadMessageHandler on_message = [&](const transfer::DownloadMessage& m) {
    if (m.index >= fractions.size()) return;
    if (m.kind == transfer::DownloadMessage::Kind::Finished) {
      if (m.error) return;  // the batch's result carries it
      fractions[m.index] = 1.0f;
    } else if (m.kind == transfer::DownloadMessage::Kind::Retrying) {
      fractions[m.index] = 0.0f;
    } else {
      fractions[m.index] = std::max(fractions[m.index], m.fraction);
    }
    float sum = 0.0f;
    for (float f : fractions) sum += f;
    if (!report) return;
    transfer::ProgressUpdate u;
    u.phase = m.kind == transfer::DownloadMessage::Kind::Retrying ? "retrying" : "downloading";
    u.step = m.kind == transfer::DownloadMessage::Kind::Retrying && m.error
                 ? *m.error
                 : "Downloading modpack file " + files[m.index].label;
    u.progress = std::clamp(sum / n, 0.0f, 1.0f);
    u.downloaded_bytes = m.downloaded;
    u.total_bytes = m.total;
    report(std::move(u));
  };
  const auto workers = static_cast<std::size_t>(
      transfer::parallel_download_count(files.size(), files.front().target.parent_path()));
  return transfer::download_all(client, specs, std::max<std::size_t>(1, workers), &control,
                                on_message);
}

// Moves a downloaded file from the work folder to its place in the profile.
std::expected<void, std::string> move_into_place(const fs::path& from, const fs::path& to) {
  if (auto made = util::create_dir_all(to.parent_path()); !made) return made;
  std::error_code ec;
  // Whatever sits there as a link is replaced, never followed.
  if (fs::is_symlink(fs::symlink_status(to, ec))) fs::remove(to, ec);
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) return util::copy_file_checked(from, to);
  if (ec) return std::unexpected(util::write_error_text(to, ec));
  return {};
}

// A pack's overrides folder over the profile's game directory, through the
// storage walk that follows no link and bounds the depth. A pack without
// the folder has nothing to copy.
std::expected<void, std::string> apply_overrides(const fs::path& folder, const fs::path& instance) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return {};
  return storage::copy_dir_recursive(folder, instance);
}

fs::path kept_dir(const fs::path& data_dir, const std::string& profile_id) {
  return data_dir / "minecraft" / "modpack-kept" / profile_id;
}

// Player folders that an earlier release of the launcher moved aside in a
// rebuild (modpack-kept/<id>) join the next complete build of that profile.
void restore_player_folders(const fs::path& data_dir, const std::string& profile_id,
                            const fs::path& instance) {
  const fs::path keep = kept_dir(data_dir, profile_id);
  std::error_code ec;
  if (!fs::exists(keep, ec)) return;
  for (const auto& e : fs::directory_iterator(keep, ec)) {
    const fs::path to = instance / e.path().filename();
    if (fs::exists(fs::symlink_status(to, ec))) {
      // The pack shipped a folder of that name: the player's copy goes next to it.
      fs::rename(e.path(), instance / (e.path().filename().string() + "-kept"), ec);
    } else {
      fs::rename(e.path(), to, ec);
    }
  }
  fs::remove(keep, ec);
}

struct PackPlan {
  std::string profile_id;
  std::string display_name;
  PackGameVersion request;
  std::string archive_name;
  // The phase mapping of the version installer's reports.
  transfer::ProgressUpdate (*version_progress)(transfer::ProgressUpdate) = nullptr;
  // The version install and the pack's files run side by side and share
  // one progress from `start` to `end`.
  float start = 0.0f;
  float end = 0.0f;
};

// The pack archive, downloaded against its digests from 0.10 to
// `download_end`, then extracted (a full disk named by the data folder).
std::expected<void, std::string> fetch_pack_archive(
    const core::AppHandle& app, const util::HttpClient& client, const std::string& url,
    const ContentDigests& digests, const fs::path& archive, const fs::path& extract_dir,
    const transfer::TransferControl& control, const transfer::ProgressCallback& report,
    float download_end, float extract_at) {
  transfer::report_stage(report, "resolving", "Resolving modpack build", 0.08f);
  if (auto got = download_content_file(client, url, archive, control, 0.10f, download_end,
                                       "Downloading modpack archive", report, digests);
      !got) {
    return got;
  }
  if (auto c = transfer::check_transfer_cancelled(control); !c) return c;
  transfer::report_stage(report, "extracting", "Extracting modpack archive", extract_at);
  ExtractLimits limits;
  limits.disk_folder = app.data_dir();
  return extract_pack_archive(archive, extract_dir, limits);
}

// The reports of the version install (its own 0..1 scale) and of the pack's
// files (their combined fraction), arriving from two threads, as one
// progress that moves only forward: each half counts for half the range.
class PackProgress {
 public:
  PackProgress(const transfer::ProgressCallback& report, const PackPlan& plan)
      : report_(report), plan_(plan), last_(plan.start) {}
  void version(transfer::ProgressUpdate u) {
    std::lock_guard lock(mutex_);
    version_ = std::clamp(u.progress, 0.0f, 1.0f);
    emit(plan_.version_progress(std::move(u)));
  }
  void files(transfer::ProgressUpdate u) {
    std::lock_guard lock(mutex_);
    files_ = std::clamp(u.progress, 0.0f, 1.0f);
    emit(std::move(u));
  }

 private:
  void emit(transfer::ProgressUpdate u) {
    const float combined = plan_.start + (plan_.end - plan_.start) * (version_ + files_) / 2.0f;
    last_ = std::max(last_, std::clamp(combined, 0.0f, 1.0f));
    u.progress = last_;
    if (report_) report_(std::move(u));
  }
  const transfer::ProgressCallback& report_;
  const PackPlan& plan_;
  std::mutex mutex_;
  float version_ = 0.0f;
  float files_ = 0.0f;
  float last_;
};

// Marks the work folder with the profile it builds, so a start after a
// crash can take the half-built profile back.
std::expected<void, std::string> note_building(const fs::path& work, const std::string& id) {
  return util::write_file_atomic(work / kPackWorkProfileFile, id);
}

// The duplicate check, then the version install on a thread of its own while
// `fetch_files` runs here (the pack's files do not depend on the version),
// and beside both the smart optimizer's lookups and mods are fetched into the
// work folder (`ahead`): which of them the profile gets is decided only once
// the pack's own mods are in. The version install leaves the profile
// unregistered (finish_pack_profile registers it once it is complete), so a
// kill on the way never leaves it listed. Whatever fails, the version
// install and the optimizer's fetches have ended (cancelled when still
// running) before this returns; `created` names the profile once the
// version install made it.
std::expected<storage::InstalledVersion, std::string> install_pack_profile(
    const core::AppHandle& app, const PackPlan& plan, const fs::path& work,
    const transfer::TransferControl& control, const transfer::ProgressCallback& report,
    std::optional<std::string>& created,
    const std::function<std::expected<void, std::string>(
        const transfer::TransferControl&, const transfer::ProgressCallback&)>& fetch_files,
    SmartOptimizerPrefetch& ahead) {
  const fs::path data_dir = app.data_dir();
  for (const auto& entry : storage::list_installed_versions(data_dir)) {
    if (entry.id != plan.profile_id) continue;
    std::error_code ec;
    const auto folders = content_folders(entry.install_dir, "modpack");
    const bool has_meta = fs::exists(modpack_meta_path(entry.install_dir), ec);
    const bool has_archive = folders && fs::exists(folders->first / plan.archive_name, ec);
    if (has_meta && has_archive) return std::unexpected(std::string(kPackAlreadyInstalled));
    // An incomplete build of the same pack: it stays whole, set aside, until
    // the new one is complete.
    if (auto aside = set_aside_for_rebuild(data_dir, work, entry); !aside) {
      return std::unexpected(aside.error());
    }
    break;
  }
  const auto installer = pack_version_installer();
  if (!installer) return std::unexpected(std::string("The version installer is not available."));
  // A folder of this id the list does not hold (the list was lost or
  // damaged) goes aside before the work folder names the id: a start after a
  // crash then removes only what this install built.
  if (auto cleared =
          storage::clear_unlisted_profile_folder(storage::versions_dir(data_dir, plan.profile_id));
      !cleared) {
    return std::unexpected(cleared.error());
  }
  if (auto noted = note_building(work, plan.profile_id); !noted) {
    return std::unexpected(noted.error());
  }
  PackProgress progress(report, plan);
  // Each side has a cancel flag of its own: the first to fail stops the
  // other, and the job's cancel stops both. The first failure is the answer.
  const auto version_control = transfer::TransferControl::shared(control.paused, core::make_flag());
  const auto files_control = transfer::TransferControl::shared(control.paused, core::make_flag());
  enum : int { kNone, kFiles, kVersion };
  std::atomic<int> first_failure{kNone};
  std::optional<std::string> made;  // read once the version install has ended
  auto version = std::async(std::launch::async, [&] {
    auto r = installer(app, plan.request, plan.profile_id, plan.display_name, version_control,
                       [&progress](transfer::ProgressUpdate u) { progress.version(std::move(u)); });
    if (r) made = r->id;
    int none = kNone;
    if (!r && first_failure.compare_exchange_strong(none, kVersion)) {
      files_control.cancelled->store(true);
    }
    return r;
  });
  // The optimizer's fetches stop with the files: on the job's cancel, or
  // when either side failed.
  auto optimizer = std::async(std::launch::async, [&] {
    const storage::LauncherSettings settings =
        storage::load_launcher_settings(storage::launcher_settings_file_path(data_dir));
    storage::InstalledVersion target;
    target.game_version = plan.request.game_version;
    target.loader_id = plan.request.loader_id;
    return prefetch_smart_optimizations(target, settings.smart_game_optimizations_enabled,
                                        work / "optimizer", files_control);
  });
  // The job's cancel reaches the files' own flag while they download; the
  // relay is woken at once when the install no longer needs it.
  std::mutex relay_mutex;
  std::condition_variable relay_wake;
  bool fetching = true;
  auto relay = std::async(std::launch::async, [&] {
    std::unique_lock lock(relay_mutex);
    while (fetching) {
      if (control.cancelled->load()) {
        files_control.cancelled->store(true);
        version_control.cancelled->store(true);
      }
      relay_wake.wait_for(lock, std::chrono::milliseconds(20));
    }
  });
  auto fetched = fetch_files(
      files_control, [&progress](transfer::ProgressUpdate u) { progress.files(std::move(u)); });
  if (!fetched) {
    int none = kNone;
    if (first_failure.compare_exchange_strong(none, kFiles)) version_control.cancelled->store(true);
    files_control.cancelled->store(true);
  }
  auto installed = version.get();
  ahead = optimizer.get();
  {
    std::lock_guard lock(relay_mutex);
    fetching = false;
  }
  relay_wake.notify_all();
  relay.get();
  created = made;
  if (first_failure.load() == kVersion) return std::unexpected(installed.error());
  if (!fetched) return std::unexpected(fetched.error());
  if (!installed) return std::unexpected(installed.error());
  return installed;
}

// A profile built again over an old one gets the player's files once the
// pack's own are in (`provided`, with the archive the pack keeps), before
// the smart optimizer looks for the mods the profile lacks: one the player
// added is not added a second time.
std::expected<void, std::string> carry_into_rebuilt(const storage::InstalledVersion& installed,
                                                    const PackPlan& plan, const fs::path& work,
                                                    PackPaths provided) {
  const auto kept = content_folders(installed.install_dir, "modpack");
  if (kept) provided.insert(kept->first.filename().string() + "/" + plan.archive_name);
  return carry_player_files(work, installed.install_dir, provided);
}

// The smart optimizer once the pack's own mods are in place, so a mod the
// pack ships is never added a second time; the lookups and files fetched
// beside the pack's files serve the mods the profile lacks. Its outcome does
// not fail the pack.
void optimize_pack_profile(const core::AppHandle& app, const storage::InstalledVersion& installed,
                           const SmartOptimizerPrefetch& ahead,
                           const transfer::TransferControl& control,
                           const transfer::ProgressCallback& report) {
  const storage::LauncherSettings settings =
      storage::load_launcher_settings(storage::launcher_settings_file_path(app.data_dir()));
  if (installed.loader_id == "fabric" && settings.smart_game_optimizations_enabled) {
    transfer::report_stage(report, "finalizing", "Installing smart FPS optimizations", 0.97f);
  }
  (void)install_smart_optimizations(
      installed, settings.smart_game_optimizations_enabled, control,
      [&report](std::size_t i, std::size_t n) -> transfer::ProgressCallback {
        if (!report) return {};
        return [&report, i, n](transfer::ProgressUpdate u) {
          // The optimizer's 0.986..0.996 becomes 0.97..0.98 of the pack.
          u.progress = 0.97f + (smart_optimizer_progress(u.progress, i, n) - 0.986f);
          report(std::move(u));
        };
      },
      &ahead);
}

// The steps after the overrides, shared by both installs: the pack's entry
// completed from the store's part `m`, the pack's record, the archive kept,
// the entry stored and, once the profile is complete, the profile registered
// under the pack's name (and what is left of an old one it replaced goes).
std::expected<InstalledMod, std::string> finish_pack_profile(
    const core::AppHandle& app, const storage::InstalledVersion& installed, const PackPlan& plan,
    const InstallModRequest& request, InstalledMod m, const fs::path& archive, const fs::path& work,
    const transfer::ProgressCallback& report) {
  const std::string& game = plan.request.game_version;
  const std::string& loader = plan.request.loader_id;
  m.project_id = request.project_id;
  m.title = plan.display_name;
  m.description = request.description;
  m.icon_url = request.icon_url;
  m.enabled = true;
  m.installed_at = util::unix_seconds_string();
  m.loaders = {loader};
  m.game_versions = {game};
  m.content_type = "modpack";
  const InstalledModpackMeta meta{m.project_id, m.version_id, m.title,       m.version_number,
                                  game,         loader,       m.installed_at};
  const fs::path dir = installed.install_dir;
  if (auto w = write_modpack_meta(dir, meta); !w) return std::unexpected(w.error());
  if (auto kept = store_modpack_archive(dir, m.file_name, archive); !kept) {
    return std::unexpected(kept.error());
  }
  if (auto recorded = replace_profile_content(dir, "modpack", {m}); !recorded) {
    return std::unexpected(recorded.error());
  }
  storage::InstalledVersion registered = installed;
  registered.display_name = meta.title;
  if (auto up = storage::upsert_installed_version(app.data_dir(), registered); !up) {
    return std::unexpected(up.error());
  }
  finish_rebuild(app.data_dir(), work);
  // Last, when nothing can fail any more: a failed build deletes the folder,
  // and the player's worlds must not be in it then.
  restore_player_folders(app.data_dir(), installed.id, instance_dir(dir));
  transfer::report_stage(report, "finalizing", "Finalizing modpack profile", 0.99f);
  return m;
}

// The store's name of a pack file as a path inside `folder`: one plain name.
std::expected<fs::path, std::string> pack_file_in(const fs::path& folder,
                                                  const std::string& file_name) {
  auto joined = util::safe_join(folder, file_name);
  if (!joined || joined->parent_path() != folder) {
    return std::unexpected("The modpack file name " + file_name + " is not a plain file name.");
  }
  return *joined;
}

}  // namespace

// ---- CurseForge modpack ---------------------------------------------------------------

std::expected<InstalledMod, std::string> install_curseforge_modpack(
    const transfer::ProgressCallback& report, const util::HttpClient& client,
    const CurseForgeFile& file, const fs::path& archive, const transfer::TransferControl& control,
    const fs::path& extract_dir, const storage::InstalledVersion& profile,
    const InstallModRequest& request, const core::AppHandle& app,
    std::optional<std::string>& created_profile_id) {
  if (auto got = fetch_pack_archive(app, client, curseforge_download_url(file),
                                    ContentDigests{file.sha1, std::nullopt}, archive, extract_dir,
                                    control, report, 0.28f, 0.32f);
      !got) {
    return std::unexpected(got.error());
  }
  auto manifest = read_pack_document<CurseForgeManifest>(extract_dir / "manifest.json");
  if (!manifest) return std::unexpected(manifest.error());
  const auto loader = curseforge_pack_loader(*manifest);
  if (!loader) return std::unexpected(std::string(kPackLoaderUnsupported));
  const std::string& game = manifest->minecraft.version;
  if (auto fits = check_fits(game, loader->first, profile); !fits)
    return std::unexpected(fits.error());
  std::optional<fs::path> overrides;
  if (manifest->overrides) {
    auto joined = util::safe_join(extract_dir, *manifest->overrides);
    if (!joined) {
      return std::unexpected("The modpack's overrides folder " + *manifest->overrides +
                             " is not a folder inside the pack.");
    }
    overrides = *joined;
  }
  const std::string file_id = std::to_string(file.id);
  const PackPlan plan{
      .profile_id = "cf-pack-" + pack_id_slug(request.project_id) + "-" + file_id,
      .display_name = display_name_of(util::trim_unicode(manifest->name), game, loader->first),
      .request = {game, loader->first, loader->second},
      .archive_name = file.file_name,
      .version_progress = curseforge_pack_version_progress,
      .start = 0.34f,
      .end = 0.92f};
  const fs::path staging = extract_dir.parent_path() / "pack-files";
  std::vector<PackDownload> downloads;
  // The files are resolved and fetched while the version installs.
  const auto fetch_files =
      [&](const transfer::TransferControl& files_control,
          const transfer::ProgressCallback& files_report) -> std::expected<void, std::string> {
    auto files = resolve_curseforge_pack_files(client, profile, manifest->files);
    if (!files) return std::unexpected(files.error());
    std::set<std::string> names;
    for (const auto& f : *files) {
      if (!f.sha1) {
        return std::unexpected("The modpack file " + f.file_name +
                               " has no SHA-1 digest to check it against.");
      }
      // A second file of the same name keeps both: it goes under its file id.
      std::string name = f.file_name;
      if (names.contains(name)) name = std::to_string(f.id) + "-" + name;
      auto staged = pack_file_in(staging, name);
      if (!staged) return std::unexpected(staged.error());
      if (!names.insert(name).second) {
        return std::unexpected("The modpack file name " + name + " is not a plain file name.");
      }
      downloads.push_back({curseforge_download_url(f), *staged, fs::path(), name,
                           ContentDigests{f.sha1, std::nullopt}});
    }
    return download_pack_files(client, downloads, files_control, files_report);
  };
  SmartOptimizerPrefetch ahead;
  auto installed = install_pack_profile(app, plan, extract_dir.parent_path(), control, report,
                                        created_profile_id, fetch_files, ahead);
  if (!installed) return std::unexpected(installed.error());
  const fs::path instance = instance_dir(installed->install_dir);
  PackPaths provided;
  for (const auto& d : downloads) {
    // Each file goes where the game looks for its kind, not all into mods.
    const std::string kind = pack_file_folder(d.target, d.label);
    if (auto moved = move_into_place(d.target, instance / kind / d.label); !moved)
      return std::unexpected(moved.error());
    provided.insert(kind + "/" + d.label);
  }
  if (auto c = transfer::check_transfer_cancelled(control); !c) return std::unexpected(c.error());
  transfer::report_stage(report, "finalizing", "Applying modpack overrides", 0.94f);
  if (overrides) {
    if (auto copied = apply_overrides(*overrides, instance); !copied) {
      return std::unexpected(copied.error());
    }
    provided.merge(files_below(*overrides));
  }
  if (auto carried = carry_into_rebuilt(*installed, plan, extract_dir.parent_path(), provided);
      !carried) {
    return std::unexpected(carried.error());
  }
  optimize_pack_profile(app, *installed, ahead, control, report);
  InstalledMod entry;
  entry.id = "curseforge:" + request.project_id + ":" + file_id;
  entry.version_id = file_id;
  entry.author = util::trim_unicode(manifest->author).empty() ? request.author : manifest->author;
  entry.version_number = manifest->version;
  entry.file_name = file.file_name;
  entry.source = "curseforge";
  return finish_pack_profile(app, *installed, plan, request, std::move(entry), archive,
                             extract_dir.parent_path(), report);
}

// ---- Modrinth modpack -----------------------------------------------------------------

std::expected<InstalledMod, std::string> install_modrinth_modpack(
    const transfer::ProgressCallback& report, const util::HttpClient& client,
    const ModrinthFile& file, const fs::path& archive, const transfer::TransferControl& control,
    const fs::path& extract_dir, const storage::InstalledVersion& profile,
    const InstallModRequest& request, const ModrinthVersion& version, const core::AppHandle& app,
    std::optional<std::string>& created_profile_id) {
  if (auto got = fetch_pack_archive(app, client, file.url, ContentDigests{file.sha1, file.sha512},
                                    archive, extract_dir, control, report, 0.34f, 0.38f);
      !got) {
    return std::unexpected(got.error());
  }
  auto index = read_pack_document<ModrinthPackIndex>(extract_dir / "modrinth.index.json");
  if (!index) return std::unexpected(index.error());
  const auto game_it = index->dependencies.find("minecraft");
  if (game_it == index->dependencies.end())
    return std::unexpected(std::string(kPackMissingMinecraft));
  const auto loader = modrinth_pack_loader(index->dependencies);
  if (!loader) return std::unexpected(std::string(kPackLoaderUnsupported));
  const std::string game = game_it->second;
  if (auto fits = check_fits(game, loader->first, profile); !fits)
    return std::unexpected(fits.error());
  const auto client_files = modrinth_client_files(*index);
  // Every file is checked before anything is installed: a plain relative
  // path, an address, and both digests the format requires.
  const fs::path staging = extract_dir.parent_path() / "pack-files";
  std::vector<PackDownload> downloads;
  for (const auto& f : client_files) {
    auto staged = util::safe_join(staging, f.path);
    if (!staged || !util::safe_join("instance", f.path)) {
      return std::unexpected("The modpack file path " + f.path + " is not a plain relative path.");
    }
    if (f.downloads.empty()) {
      return std::unexpected("The modpack file " + f.path + " is missing a download URL.");
    }
    if (!f.hashes.sha1 || !f.hashes.sha512) {
      return std::unexpected("The modpack file " + f.path +
                             " has no sha1 and sha512 digests to check it against.");
    }
    downloads.push_back({f.downloads.front(), *staged, fs::path(f.path), f.path,
                         ContentDigests{f.hashes.sha1, f.hashes.sha512}});
  }
  std::string pack_name = index->name ? util::trim_unicode(*index->name) : std::string();
  if (pack_name.empty()) pack_name = util::trim_unicode(request.title);
  const PackPlan plan{
      .profile_id = "modpack-" + pack_id_slug(request.project_id) + "-" + pack_id_slug(version.id),
      .display_name = display_name_of(pack_name, game, loader->first),
      .request = {game, loader->first, loader->second},
      .archive_name = file.filename,
      .version_progress = modrinth_pack_version_progress,
      .start = 0.42f,
      .end = 0.94f};
  SmartOptimizerPrefetch ahead;
  auto installed = install_pack_profile(
      app, plan, extract_dir.parent_path(), control, report, created_profile_id,
      [&](const transfer::TransferControl& files_control,
          const transfer::ProgressCallback& files_report) {
        return download_pack_files(client, downloads, files_control, files_report);
      },
      ahead);
  if (!installed) return std::unexpected(installed.error());
  const fs::path instance = instance_dir(installed->install_dir);
  PackPaths provided;
  for (const auto& d : downloads) {
    auto destination = util::safe_join(instance, d.place.generic_string());
    if (!destination) {
      return std::unexpected("The modpack file path " + d.label + " is not a plain relative path.");
    }
    if (auto moved = move_into_place(d.target, *destination); !moved)
      return std::unexpected(moved.error());
    provided.insert(destination->lexically_relative(instance).generic_string());
  }
  if (auto c = transfer::check_transfer_cancelled(control); !c) return std::unexpected(c.error());
  transfer::report_stage(report, "finalizing", "Applying modpack overrides", 0.96f);
  for (const char* folder : {"overrides", "client-overrides"}) {
    if (auto copied = apply_overrides(extract_dir / folder, instance); !copied) {
      return std::unexpected(copied.error());
    }
    provided.merge(files_below(extract_dir / folder));
  }
  if (auto carried = carry_into_rebuilt(*installed, plan, extract_dir.parent_path(), provided);
      !carried) {
    return std::unexpected(carried.error());
  }
  optimize_pack_profile(app, *installed, ahead, control, report);
  InstalledMod entry;
  entry.id = "modrinth:" + version.project_id + ":" + version.id;
  entry.version_id = version.id;
  entry.author = request.author;
  entry.version_number = version.version_number;
  entry.file_name = file.filename;
  entry.source = "modrinth";
  return finish_pack_profile(app, *installed, plan, request, std::move(entry), archive,
                             extract_dir.parent_path(), report);
}

// ---- the hand-off ---------------------------------------------------------------------

namespace {

// A private work folder inside the data folder, removed when the install ends.
class WorkFolder {
 public:
  static std::expected<WorkFolder, std::string> make(const fs::path& data_dir) {
    auto made = make_pack_work_folder(data_dir);
    if (!made) return std::unexpected(made.error());
    return WorkFolder(*made);
  }
  WorkFolder(WorkFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  WorkFolder(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// A failed install takes back the profile it created, registered or not;
// one built again over an incomplete one gets the old profile back.
void take_back(const core::AppHandle& app, const fs::path& work,
               const std::optional<std::string>& created) {
  if (take_back_rebuild(app.data_dir(), work)) return;
  if (!created) return;
  (void)storage::remove_installed_version(app.data_dir(), *created);
  std::error_code ec;
  fs::remove_all(storage::versions_dir(app.data_dir(), *created), ec);
}

}  // namespace

std::expected<InstalledMod, std::string> install_modpack_content(
    const core::AppHandle& app, const storage::InstalledVersion& profile,
    const InstallModRequest& request, const transfer::TransferControl& control,
    const transfer::ProgressCallback& report) {
  if (auto c = transfer::check_transfer_cancelled(control); !c) return std::unexpected(c.error());
  transfer::report_stage(report, "resolving", "Preparing content install", 0.06f);
  auto client = core::content_http_client();
  if (!client) return std::unexpected(client.error());
  std::optional<std::string> created;
  std::expected<InstalledMod, std::string> outcome = std::unexpected(std::string());
  // Kept until the failure is taken back: it notes what to undo.
  std::optional<WorkFolder> work;
  if (util::equals_ascii_ignore_case(request.source, "curseforge")) {
    auto files = fetch_curseforge_files(**client, request.project_id, profile, "modpack");
    if (!files) return std::unexpected(files.error());
    auto file = pick_best_curseforge_file(std::move(*files));
    if (!file) return std::unexpected(file.error());
    auto made = WorkFolder::make(app.data_dir());
    if (!made) return std::unexpected(made.error());
    work.emplace(std::move(*made));
    auto archive = pack_file_in(work->path(), file->file_name);
    if (!archive) return std::unexpected(archive.error());
    outcome = install_curseforge_modpack(report, **client, *file, *archive, control,
                                         work->path() / "extract", profile, request, app, created);
  } else if (util::equals_ascii_ignore_case(request.source, "modrinth")) {
    auto versions =
        fetch_modrinth_project_versions(**client, request.project_id, profile, "modpack");
    if (!versions) return std::unexpected(versions.error());
    auto version = pick_best_modrinth_version(std::move(*versions));
    if (!version) return std::unexpected(version.error());
    auto file = pick_modrinth_file(version->files, "modpack");
    if (!file) return std::unexpected(file.error());
    auto made = WorkFolder::make(app.data_dir());
    if (!made) return std::unexpected(made.error());
    work.emplace(std::move(*made));
    auto archive = pack_file_in(work->path(), file->filename);
    if (!archive) return std::unexpected(archive.error());
    outcome = install_modrinth_modpack(report, **client, *file, *archive, control,
                                       work->path() / "extract", profile, request, *version, app,
                                       created);
  } else {
    return std::unexpected(std::string("This content source is not available yet."));
  }
  if (!outcome) take_back(app, work->path(), created);
  return outcome;
}

}  // namespace velmora::mods
