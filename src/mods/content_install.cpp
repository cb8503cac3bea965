/*
 * Puts one store item, together with the mods it requires, into a profile folder and records the
 * result in the profile's content list. Both store installers run through install_with, which
 * loads the list, hands it to a store-specific resolver and saves it only after that resolver has
 * succeeded. The resolvers recurse depth first: a mod's required mods are placed before the mod
 * itself, and all of them share one InstallRun holding the working list, the projects in progress
 * and the files written. If resolving or saving fails there, those files are deleted again. The
 * shader runtime is put in place by the same Modrinth resolver, or by moving a disabled copy back.
 */
#include "mods/content_install.hpp"

#include <cstdio>
#include <memory>
#include <system_error>

#include "core/network.hpp"
#include "mods/content_sources.hpp"
#include "mods/curseforge.hpp"
#include "mods/modrinth.hpp"
#include "transfer/download.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::mods {

namespace fs = std::filesystem;

namespace {

// Mods, shader packs and resource packs are zip archives; anything else is
// not what the store described and is not left in the profile.
bool looks_like_zip(const fs::path& file) {
  // The deleter closes the file on every return path; unique_ptr does not call it for a null
  // handle, so a failed open is fine.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return false;
  unsigned char magic[4] = {};
  // A file shorter than four bytes, an empty one included, is turned away here.
  if (std::fread(magic, 1, 4, in.get()) != 4) return false;
  // PK 3 4 opens an ordinary archive with at least one entry; PK 5 6 is the end record that starts
  // an archive with no entries. Only this signature is compared, the rest of the file is not read.
  return magic[0] == 'P' && magic[1] == 'K' &&
         ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6));
}

// Used while another error is already on its way to the caller, so a failed removal is dropped
// rather than hiding that error. A file that is already gone is no error for fs::remove.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// What one install carries through its resolution.
struct InstallRun {
  // The reference members borrow from the function that builds the run, so those objects must
  // outlive it. `working` is that function's own list, which is how entries added deep in the
  // recursion reach the final save.
  const util::HttpClient& client;
  const storage::InstalledVersion& profile;
  fs::path dir;
  std::vector<InstalledMod>& working;
  // Project ids whose resolution has started but not finished. This is what ends the recursion
  // when mods require each other; ids are taken out on success only, since an error ends the whole
  // run.
  std::set<std::string> in_progress;
  const transfer::TransferControl& control;
  const transfer::ProgressCallback& report;
  std::vector<fs::path> written;  // files this install added, removed on failure
  // Files obtained ahead of the install, looked up by address; null when there are none, and then
  // every file is downloaded.
  const FetchedContent* fetched = nullptr;

  void discard_written() {
    for (const auto& p : written) remove_quietly(p);
    written.clear();
  }
};

// The pointer leads into the list and goes stale once add_entry pushes or sorts, so callers copy
// the entry at once. Disabled entries are found too.
const InstalledMod* find_project(const std::vector<InstalledMod>& list,
                                 std::string_view project_id) {
  for (const auto& m : list) {
    if (m.project_id == project_id) return &m;
  }
  return nullptr;
}

// A file the caller fetched for this address and these digests, moved to
// `destination`; false when there is none or it cannot be moved.
bool take_fetched(const InstallRun& run, const std::string& url, const ContentDigests& digests,
                  const fs::path& destination) {
  if (run.fetched == nullptr) return false;
  const auto it = run.fetched->find(url);
  // The address alone is not enough: the digests the file was fetched under must equal the ones
  // now asked for, otherwise it is left alone and place_file downloads.
  if (it == run.fetched->end() || it->second.digests != digests) return false;
  std::error_code ec;
  // A rename cannot cross file systems. Such a failure only yields false, and place_file falls
  // back to a download. The map is not changed, so a second request for the same file fails here
  // and downloads as well.
  fs::rename(it->second.file, destination, ec);
  return !ec;
}

// Downloads one chosen file into the type's folder under a fresh name.
std::expected<std::string, std::string> place_file(
    InstallRun& run, const ContentInstallTarget& target, const std::string& url,
    const std::string& source_name, const std::string& prefix, const ContentDigests& digests) {
  if (auto made = ensure_content_folders(run.dir); !made) return std::unexpected(made.error());
  // The prefix is the store's version or file id, handed over along with the store's own file
  // name.
  auto name = unique_content_file_name(run.dir, source_name, prefix, target.content_type);
  if (!name) return std::unexpected(name.error());
  const auto folders = content_folders(run.dir, target.content_type);
  if (!folders)
    return std::unexpected(std::string("This content type cannot be installed into this profile."));
  // `first` is the folder for enabled content and `second` the one for disabled content, so a new
  // file starts out enabled.
  const fs::path destination = folders->first / *name;
  if (!take_fetched(run, url, digests, destination)) {
    // The 0.24 to 0.9 span fits between "resolving" at 0.12 and "finalizing" at 0.94. Each project
    // runs through these stages itself, so the reported value drops back when the next dependency
    // or the mod that needs it begins.
    if (auto got = download_content_file(run.client, url, destination, run.control, 0.24f, 0.9f,
                                         "Downloading " + target.title, run.report, digests);
        !got) {
      return std::unexpected(got.error());
    }
  }
  // Noted before the archive check, so that a file failing the check is among those install_with
  // deletes. Files taken from the fetched set are noted too and go the same way.
  run.written.push_back(destination);
  if (!looks_like_zip(destination)) {
    return std::unexpected("The downloaded file " + *name + " is not a valid " +
                           (target.content_type == "mod" ? "mod" : "content") + " archive.");
  }
  transfer::report_stage(run.report, "finalizing", "Registering " + target.title, 0.94f);
  return *name;
}

// The new entry joins the working list, which stays in its order.
InstalledMod add_entry(InstallRun& run, InstalledMod m) {
  // The list gets a copy and the caller gets `m`, because sorting may move the new element and a
  // reference into the list could then name a different entry.
  run.working.push_back(m);
  sort_installed_mods(run.working);
  return m;
}

// None: the project is already being resolved further up (two mods that
// require each other), so the outer resolution installs it.
using Resolution = std::expected<std::optional<InstalledMod>, std::string>;

// The start both stores' resolutions share: the answer when there is nothing
// to resolve (a known project, one in progress, a cancelled install), else
// none and the project is marked in progress.
std::optional<Resolution> start_resolving(InstallRun& run, const ContentInstallTarget& target) {
  // Looked up by project id only: an installed project satisfies a dependency whatever its version
  // is and whether or not it is enabled.
  if (const auto* known = find_project(run.working, target.project_id)) return Resolution(*known);
  // If A requires B and B requires A, A is marked first, then B; B's request for A ends here with
  // no entry, B is installed, and then A.
  if (run.in_progress.contains(target.project_id)) {
    return Resolution(std::optional<InstalledMod>{});
  }
  // Checked once for each project before any request is made for it, so a cancel also takes effect
  // between dependencies.
  if (auto c = transfer::check_transfer_cancelled(run.control); !c) {
    return Resolution(std::unexpected(c.error()));
  }
  // Must happen before the dependencies are looked at, or a cycle would recurse without end.
  run.in_progress.insert(target.project_id);
  transfer::report_stage(run.report, "resolving", "Resolving " + target.title, 0.12f);
  return std::nullopt;
}

// ---- Modrinth ------------------------------------------------------------------------

std::expected<InstalledMod, std::string> install_modrinth_version(
    InstallRun& run, const ContentInstallTarget& target, const ModrinthVersion& version) {
  const auto& t = target.content_type;
  // Refused before a file is picked or downloaded.
  if (t != "mod" && t != "shader" && t != "modpack" && t != "resourcepack") {
    return std::unexpected(std::string(
        "This content type can be discovered already, but the install pipeline is not wired yet."));
  }
  if (const auto* known = find_project(run.working, target.project_id)) return *known;
  auto file = pick_modrinth_file(version.files, t);
  if (!file) return std::unexpected(file.error());
  auto name = place_file(run, target, file->url, file->filename, version.id,
                         ContentDigests{file->sha1, file->sha512});
  if (!name) return std::unexpected(name.error());
  InstalledMod m;
  // Store, project and version joined by colons: project AB at version 7 becomes modrinth:AB:7.
  m.id = "modrinth:" + version.project_id + ":" + version.id;
  // Taken from the version, not the target, because the target may hold a slug. Later lookups by
  // slug therefore miss this entry, which is why resolve_modrinth_version looks again under the
  // version's project id.
  m.project_id = version.project_id;
  m.version_id = version.id;
  // A title that is empty or only white space is replaced by the version's name.
  m.title = util::trim_unicode(target.title).empty() ? version.name : target.title;
  m.description = target.description;
  m.author = target.author;
  m.icon_url = target.icon_url;
  m.version_number = version.version_number;
  m.file_name = *name;
  m.source = "modrinth";
  m.enabled = true;
  m.installed_at = util::unix_seconds_string();
  m.loaders = version.loaders;
  m.game_versions = version.game_versions;
  m.content_type = t;
  return add_entry(run, std::move(m));
}

// Declared ahead because the two functions call each other: this one picks a version, the other
// one resolves that version's required mods through this one.
Resolution resolve_modrinth(InstallRun& run, const ContentInstallTarget& target);

// The rest of a Modrinth resolution once the project's version is chosen:
// its required mods, then its file.
Resolution resolve_modrinth_version(InstallRun& run, const ContentInstallTarget& target,
                                    const ModrinthVersion& version) {
  // A slug names the same project as its API id.
  if (const auto* known = find_project(run.working, version.project_id)) return *known;
  // The target was named by slug, and start_resolving marked only the slug. The API id is marked
  // as well, since a dependency further down may name the project that way and must be seen as a
  // cycle.
  if (version.project_id != target.project_id) {
    if (run.in_progress.contains(version.project_id)) return std::optional<InstalledMod>{};
    run.in_progress.insert(version.project_id);
  }
  // Only mods bring in other projects; a shader or resource pack is installed on its own.
  if (target.content_type == "mod") {
    for (const auto& dep : version.dependencies) {
      if (dep.dependency_type != "required") continue;
      // A placeholder error, as the type needs some value; both branches that go on overwrite it,
      // and the third leaves the iteration.
      std::expected<ModrinthVersion, std::string> dep_version = std::unexpected(std::string());
      if (dep.version_id) {
        // A version id is looked up directly and takes precedence over a project id when the
        // dependency carries both.
        dep_version = fetch_modrinth_version(run.client, *dep.version_id);
      } else if (dep.project_id) {
        auto list =
            fetch_modrinth_project_versions(run.client, *dep.project_id, run.profile, "mod");
        if (!list) return std::unexpected(list.error());
        dep_version = pick_best_modrinth_version(std::move(*list));
      } else {
        // A required dependency that names neither a version nor a project cannot be looked up and
        // is passed over.
        continue;
      }
      if (!dep_version) return std::unexpected(dep_version.error());
      // Only the project id and a title are carried over. resolve_modrinth then fetches the
      // versions for the profile and makes its own pick among them.
      ContentInstallTarget dep_target{
          dep_version->project_id, dep_version->name, "", "", "mod", std::nullopt};
      // Only an error stops the loop. A result without an entry means the dependency is being
      // resolved further up, and counts as success here.
      if (auto r = resolve_modrinth(run, dep_target); !r) return std::unexpected(r.error());
    }
  }
  auto installed = install_modrinth_version(run, target, version);
  if (!installed) return std::unexpected(installed.error());
  // From here on the working list answers for this project, so the marks can go. Where slug and id
  // are the same, the second erase does nothing.
  run.in_progress.erase(target.project_id);
  run.in_progress.erase(version.project_id);
  return std::optional<InstalledMod>(std::move(*installed));
}

Resolution resolve_modrinth(InstallRun& run, const ContentInstallTarget& target) {
  // An engaged answer ends the resolution, even when the Resolution inside it holds an error or no
  // entry.
  if (auto answer = start_resolving(run, target)) return *answer;
  auto versions = fetch_modrinth_project_versions(run.client, target.project_id, run.profile,
                                                  target.content_type);
  if (!versions) return std::unexpected(versions.error());
  auto version = pick_best_modrinth_version(std::move(*versions));
  if (!version) return std::unexpected(version.error());
  return resolve_modrinth_version(run, target, *version);
}

// ---- CurseForge ----------------------------------------------------------------------

std::expected<InstalledMod, std::string> install_curseforge_file(InstallRun& run,
                                                                 const ContentInstallTarget& target,
                                                                 const CurseForgeFile& file) {
  if (const auto* known = find_project(run.working, target.project_id)) return *known;
  const std::string file_id = std::to_string(file.id);
  // Only a SHA-1 is passed on for CurseForge files; the SHA-512 slot stays empty.
  auto name = place_file(run, target, curseforge_download_url(file), file.file_name, file_id,
                         ContentDigests{file.sha1, std::nullopt});
  if (!name) return std::unexpected(name.error());
  InstalledMod m;
  m.id = "curseforge:" + target.project_id + ":" + file_id;
  m.project_id = target.project_id;
  m.version_id = file_id;
  m.title = target.title;
  m.description = target.description;
  m.author = target.author;
  m.icon_url = target.icon_url;
  m.version_number = file.display_name;
  m.file_name = *name;
  m.source = "curseforge";
  m.enabled = true;
  m.installed_at = util::unix_seconds_string();
  // The file's single game_versions list feeds two fields: the loaders come from one helper, the
  // numeric versions from the other.
  m.loaders = curseforge_file_loaders(file.game_versions);
  m.game_versions = numeric_game_versions(file.game_versions);
  m.content_type = target.content_type;
  return add_entry(run, std::move(m));
}

// Follows the Modrinth order of dependencies first, then the file, but the project has a single id
// here, so one mark is enough.
Resolution resolve_curseforge(InstallRun& run, const ContentInstallTarget& target) {
  if (auto answer = start_resolving(run, target)) return *answer;
  auto files =
      fetch_curseforge_files(run.client, target.project_id, run.profile, target.content_type);
  if (!files) return std::unexpected(files.error());
  auto file = pick_best_curseforge_file(std::move(*files));
  if (!file) return std::unexpected(file.error());
  if (target.content_type == "mod") {
    for (const auto& dep : file->dependencies) {
      if (dep.relation_type != 1 && dep.relation_type != 3) continue;
      // The file data holds numeric ids while the working list and the marks hold strings, so the
      // id is converted before both lookups.
      const std::string dep_id = std::to_string(dep.mod_id);
      // Known or in progress: nothing to fetch.
      if (find_project(run.working, dep_id) || run.in_progress.contains(dep_id)) continue;
      // Fetched for the title, summary, author and icon of the new entry, which the dependency
      // record is not used for.
      auto project = fetch_curseforge_project(run.client, dep_id);
      if (!project) return std::unexpected(project.error());
      ContentInstallTarget dep_target{
          dep_id,
          project->name,
          project->summary,
          project->authors.empty() ? std::string("Unknown") : project->authors.front().name,
          "mod",
          project->logo ? std::optional<std::string>(project->logo->thumbnail_url) : std::nullopt};
      if (auto r = resolve_curseforge(run, dep_target); !r) return std::unexpected(r.error());
    }
  }
  auto installed = install_curseforge_file(run, target, *file);
  if (!installed) return std::unexpected(installed.error());
  run.in_progress.erase(target.project_id);
  return std::optional<InstalledMod>(std::move(*installed));
}

ContentInstallTarget target_from_request(const InstallModRequest& r, std::string content_type) {
  return ContentInstallTarget{
      r.project_id, r.title, r.description, r.author, std::move(content_type), r.icon_url};
}

// A template so that a plain resolver function and a lambda with captures can both be passed. The
// resolver is called once, for the requested item; its dependencies are its own concern.
template <class Resolve>
std::expected<InstalledMod, std::string> install_with(const storage::InstalledVersion& profile,
                                                      const InstallModRequest& request,
                                                      const transfer::TransferControl& control,
                                                      const transfer::ProgressCallback& report,
                                                      const FetchedContent* fetched,
                                                      Resolve resolve) {
  auto client = core::content_http_client();
  if (!client) return std::unexpected(client.error());
  const fs::path dir = profile.install_dir;
  // One list of one content type is enough for the whole run, because dependencies are followed
  // only for mods and are themselves mods.
  auto working = sync_profile_content(dir, request.content_type);
  if (!working) return std::unexpected(working.error());
  // Filled by position, so the order must match InstallRun's fields; the two empty braces are the
  // projects in progress and the files written.
  InstallRun run{**client, profile, dir, *working, {}, control, report, {}, fetched};
  auto entry = resolve(run, target_from_request(request, request.content_type));
  // Deeper down, a missing entry means an outer resolution will install the project. At the top
  // there is no outer one, so it becomes an error.
  if (entry && !*entry) entry = std::unexpected(std::string("A mod dependency loop was detected."));
  if (!entry) {
    // Removes the dependencies' files as well as the item's own. The stored list has not been
    // replaced by this run yet, so it gains no entries for them.
    run.discard_written();
    return std::unexpected(entry.error());
  }
  // Saved last and in one go, so the new entries are recorded only once each of their files is in
  // place.
  if (auto saved = replace_profile_content(dir, request.content_type, *working); !saved) {
    run.discard_written();
    return std::unexpected(saved.error());
  }
  // The first dereference opens the expected, the second the optional, which was checked for an
  // entry above.
  return std::move(**entry);
}

}  // namespace

std::expected<transfer::DownloadSpec, std::string> content_download_spec(
    const std::string& url, const fs::path& target, const ContentDigests& digests) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return std::unexpected("Refusing to download content from " + url +
                           ": only http and https addresses are allowed.");
  }
  transfer::DownloadSpec spec;
  spec.url = url;
  spec.target = target;
  spec.keep = transfer::KeepRule::AnyNonEmpty;
  spec.sha1 = digests.sha1;
  spec.sha512 = digests.sha512;
  return spec;
}

std::expected<void, std::string> download_content_file(
    const util::HttpClient& client, const std::string& url, const fs::path& target,
    const transfer::TransferControl& control, float start, float end, const std::string& label,
    const transfer::ProgressCallback& report, const ContentDigests& digests) {
  auto spec = content_download_spec(url, target, digests);
  if (!spec) return std::unexpected(spec.error());
  // An empty callback selects the plain download, which still gets the control.
  if (report)
    return transfer::download_with_progress(client, *spec, control, label, start, end, report,
                                            transfer::UnknownSizeProgress::Start);
  return transfer::download_file(client, *spec, &control);
}

std::expected<InstalledMod, std::string> install_modrinth_content(
    const storage::InstalledVersion& profile, const InstallModRequest& request,
    const transfer::TransferControl& control, const transfer::ProgressCallback& report,
    const ModrinthVersion* chosen, const FetchedContent* fetched) {
  if (auto c = transfer::check_transfer_cancelled(control); !c) return std::unexpected(c.error());
  transfer::report_stage(report, "resolving", "Preparing content install", 0.06f);
  if (request.content_type == "shader") {
    transfer::report_stage(report, "preparing", "Preparing shader runtime", 0.12f);
    // Comes before the shader is touched: if the runtime cannot be made ready, the shader is not
    // installed.
    if (auto ready = ensure_shader_runtime(profile); !ready) return std::unexpected(ready.error());
  }
  if (chosen == nullptr) {
    return install_with(profile, request, control, report, fetched, resolve_modrinth);
  }
  // A version chosen by the caller skips the version lookup for the item itself, not for its
  // dependencies. The lambda keeps a bare pointer, which is enough because install_with is done
  // with it before returning.
  return install_with(profile, request, control, report, fetched,
                      [chosen](InstallRun& run, const ContentInstallTarget& target) {
                        // Still asked first, so a project already in the list is returned as it
                        // stands and the chosen version is not installed.
                        if (auto answer = start_resolving(run, target)) return *answer;
                        return resolve_modrinth_version(run, target, *chosen);
                      });
}

std::expected<InstalledMod, std::string> install_curseforge_content(
    const storage::InstalledVersion& profile, const InstallModRequest& request,
    const transfer::TransferControl& control, const transfer::ProgressCallback& report) {
  if (auto c = transfer::check_transfer_cancelled(control); !c) return std::unexpected(c.error());
  transfer::report_stage(report, "resolving", "Preparing content install", 0.06f);
  return install_with(profile, request, control, report, nullptr, resolve_curseforge);
}

// The returned name is a Modrinth slug. A loader outside these four is an error, which
// ensure_shader_runtime reaches only when a shader is enabled.
std::expected<std::string, std::string> shader_runtime_project(std::string_view loader_id) {
  if (loader_id == "fabric" || loader_id == "quilt" || loader_id == "neoforge") return "iris";
  if (loader_id == "forge") return "oculus";
  return std::unexpected(std::string(kNoShaderRuntime));
}

std::expected<ContentInstallTarget, std::string> shader_runtime_target(std::string_view loader_id) {
  auto project = shader_runtime_project(loader_id);
  if (!project) return std::unexpected(project.error());
  // The title and description are also how ensure_shader_runtime recognises this entry later.
  // Change them in both places, or an installed runtime is no longer found by them.
  return ContentInstallTarget{*project, "Shader Runtime", "Launcher-managed shader runtime", "",
                              "mod",    std::nullopt};
}

// True means the mods folder and list were changed, by enabling or installing the runtime; false
// means nothing had to be done.
std::expected<bool, std::string> ensure_shader_runtime(const storage::InstalledVersion& profile,
                                                       const transfer::ProgressCallback& report) {
  const fs::path dir = profile.install_dir;
  auto shaders = sync_profile_content(dir, "shader");
  if (!shaders) return std::unexpected(shaders.error());
  bool any_enabled = false;
  for (const auto& s : *shaders) any_enabled = any_enabled || s.enabled;
  // Returns before the loader is examined, so a profile without enabled shaders passes with any
  // loader.
  if (!any_enabled) return false;
  auto project = shader_runtime_project(profile.loader_id);
  if (!project) return std::unexpected(project.error());
  auto mods = sync_profile_content(dir, "mod");
  if (!mods) return std::unexpected(mods.error());
  // The store records the runtime under its API id, not the slug asked for,
  // so the launcher's own entry is also known by its title and description.
  auto it = std::find_if(mods->begin(), mods->end(), [&](const InstalledMod& m) {
    return m.project_id == *project ||
           (m.title == "Shader Runtime" && m.description == "Launcher-managed shader runtime");
  });
  if (it != mods->end()) {
    // What follows handles a runtime that is installed but disabled: its file moves from the
    // disabled folder to the enabled one, with no download.
    if (it->enabled) return false;
    if (auto made = ensure_content_folders(dir); !made) return std::unexpected(made.error());
    const auto folders = content_folders(dir, "mod");
    const fs::path from = folders->second / it->file_name;
    const fs::path to = folders->first / it->file_name;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present, here and in the check below.
    if (!fs::exists(fs::symlink_status(from, ec))) {
      return std::unexpected(
          std::string("The installed shader runtime file is missing from disk."));
    }
    // On POSIX systems a rename silently replaces an existing file, so a file of the same name has
    // to be ruled out first.
    if (fs::exists(fs::symlink_status(to, ec))) {
      return std::unexpected(
          std::string("A conflicting shader runtime file already exists in the mods folder."));
    }
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(util::io_error_text(ec));
    // Set before sorting, because afterwards the iterator may point at a different entry.
    it->enabled = true;
    sort_installed_mods(*mods);
    if (auto saved = replace_profile_content(dir, "mod", *mods); !saved) {
      return std::unexpected(saved.error());
    }
    return true;
  }
  auto client = core::content_http_client();
  if (!client) return std::unexpected(client.error());
  auto target = shader_runtime_target(profile.loader_id);
  if (!target) return std::unexpected(target.error());
  // The runtime is the launcher's own doing: the user cannot pause or
  // cancel it.
  const transfer::TransferControl own_control;
  // `mods` serves as the working list, so the runtime and the mods it requires are added to it and
  // saved together below.
  InstallRun run{**client, profile, dir, *mods, {}, own_control, report, {}, nullptr};
  auto entry = resolve_modrinth(run, *target);
  if (!entry) return std::unexpected(entry.error());
  if (auto saved = replace_profile_content(dir, "mod", *mods); !saved) {
    return std::unexpected(saved.error());
  }
  return true;
}

}  // namespace velmora::mods
