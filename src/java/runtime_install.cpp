/*
 * Installs a managed Java runtime from the published index. An install returns a runtime that
 * already works, else fetches the index, takes the component's first entry and turns its manifest
 * into a list of files to download. Files already on disk at the right size are left out, so an
 * interrupted install carries on where it stopped. After the downloads the execute bits are set,
 * and the runtime has to pass a probe before its path is returned. A repair deletes the
 * component's folder first and then goes the same way. Manifests read earlier are shared between
 * calls through a small store behind a mutex.
 */
#include "java/runtime_install.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/settings.hpp"
#include "java/runtime.hpp"
#include "transfer/download.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::java {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadingPhase = "downloading";

// The value under `key` when the object holds it once; a key given twice is
// refused rather than letting one copy silently win.
std::expected<const json::Value*, std::string> unique_member(const json::Value& object,
                                                             std::string_view key) {
  const json::Value* found = nullptr;
  // The loop runs on after a match, since only the full list shows whether the key comes again.
  for (const auto& m : object.members) {
    if (m.key != key) continue;
    if (found != nullptr) {
      return std::unexpected(json::Error{"duplicate field `" + m.key + "`", m.key_end}.text());
    }
    found = &m.value;
  }
  return found;
}

// The text under object.key, or none when absent or not a text.
std::expected<std::optional<std::string>, std::string> text_member(const json::Value& object,
                                                                   std::string_view key) {
  auto v = unique_member(object, key);
  if (!v) return std::unexpected(v.error());
  // A value of the wrong kind counts as absent, so the caller decides whether that is an error; a
  // duplicate key is an error at once.
  if (*v == nullptr || (*v)->kind != json::Kind::String) return std::optional<std::string>{};
  return std::optional<std::string>((*v)->s);
}

// The object under object.key, or nullptr when absent or not an object.
std::expected<const json::Value*, std::string> object_member(const json::Value& object,
                                                             std::string_view key) {
  auto v = unique_member(object, key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr || !(*v)->is_object()) return nullptr;
  return *v;
}

void report(const transfer::ProgressCallback& progress, std::string_view phase,
            std::string_view step, float value, std::uint64_t downloaded,
            std::optional<std::uint64_t> total) {
  if (!progress) return;
  progress(
      transfer::ProgressUpdate{std::string(phase), std::string(step), value, downloaded, total});
}

// Errors are dropped here: a Java binary left without its bits cannot be started and shows up in
// the probe at the end of the install.
void add_execute_bits(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
}

// One "files" entry, already checked for a safe path.
struct ManifestEntry {
  // path and value point into the parsed manifest, so that document must outlive the entries and
  // stay unchanged.
  const std::string* path;
  const json::Value* value;
  fs::path target;
};

// Puts one file into out.files when it has to be downloaded, or passes it over when the copy on
// disk will do. A current file that is executable still goes to present_executables, because its
// bits may not have been set yet.
std::expected<void, std::string> add_file_entry(const ManifestEntry& e, JavaRuntimeManifest& out) {
  const std::string& path = *e.path;
  auto downloads = object_member(*e.value, "downloads");
  if (!downloads) return std::unexpected(downloads.error());
  const json::Value* raw = nullptr;
  if (*downloads != nullptr) {
    auto r = object_member(**downloads, "raw");
    if (!r) return std::unexpected(r.error());
    raw = *r;
  }
  if (raw == nullptr) return std::unexpected("Missing Java runtime file download for " + path);

  std::optional<std::uint64_t> size;
  auto size_value = unique_member(*raw, "size");
  if (!size_value) return std::unexpected(size_value.error());
  // A size of another kind, such as a text, is taken as unknown; then any non-empty file on disk
  // passes as current.
  if (*size_value != nullptr && (*size_value)->kind == json::Kind::UInt) size = (*size_value)->u;

  bool executable = false;
  auto exec_value = unique_member(*e.value, "executable");
  if (!exec_value) return std::unexpected(exec_value.error());
  if (*exec_value != nullptr && (*exec_value)->kind == json::Kind::Bool)
    executable = (*exec_value)->b;

  if (runtime_file_is_current(e.target, size)) {
    if (executable) out.present_executables.push_back(e.target);
    return {};
  }
  // The url and digest are read this late because a kept file does not need them; a missing url is
  // an error only for a file that must be fetched.
  auto url = text_member(*raw, "url");
  if (!url) return std::unexpected(url.error());
  if (!*url) return std::unexpected("Missing Java runtime file url for " + path);
  auto sha1 = text_member(*raw, "sha1");
  if (!sha1) return std::unexpected(sha1.error());

  out.files.push_back(
      JavaRuntimeFile{size, std::move(**url), e.target, std::move(*sha1), executable});
  return {};
}

// Manifests already read, by the SHA-1 the index publishes for them: a
// document of that digest is that manifest, so it is not fetched again (a
// repair, another install in the same run). The index itself is always
// fetched, so a newly published runtime is never missed.
constexpr std::size_t kKeptManifests = 4;
std::mutex g_manifests_mutex;
std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> g_manifests;

// The shared pointer keeps the text alive after the lock is released, even if keep_manifest drops
// the entry meanwhile, so callers can parse it outside the lock.
std::shared_ptr<const std::string> kept_manifest(const std::string& sha1) {
  std::lock_guard lock(g_manifests_mutex);
  for (const auto& [digest, body] : g_manifests) {
    if (digest == sha1) return body;
  }
  return nullptr;
}

void keep_manifest(std::string sha1, std::string body) {
  std::lock_guard lock(g_manifests_mutex);
  // Room is made first, so the store never exceeds kKeptManifests: a fifth manifest pushes out the
  // one added longest ago, however often that one was used.
  if (g_manifests.size() >= kKeptManifests) g_manifests.pop_front();
  g_manifests.emplace_back(std::move(sha1), std::make_shared<const std::string>(std::move(body)));
}

// GET through the client, the body checked against a published SHA-1.
std::expected<std::string, std::string> fetch_checked_body(const util::HttpClient& client,
                                                           const std::string& url,
                                                           std::uint64_t max_bytes,
                                                           const std::optional<std::string>& sha1) {
  util::HttpRequest request;
  request.url = url;
  request.max_body_bytes = max_bytes;
  auto response = client.send_checked(request);
  if (!response) return std::unexpected(response.error());
  // The index publishes the manifest's hash; the manifest names every file
  // of a program that will run, so a changed one is refused.
  if (sha1) {
    const std::string expected = util::lower_ascii(*sha1);
    const std::string got = util::sha1_hex(response->body);
    if (got != expected) {
      return std::unexpected("Downloaded document SHA-1 mismatch for " + url + ": expected " +
                             expected + ", got " + got + ".");
    }
  }
  return std::move(response->body);
}

std::expected<json::Value, std::string> parse_document(const std::string& body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(util::decode_error_text(value.error()));
  return value;
}

// The manifest from the kept ones when the index gives its SHA-1, else fetched.
std::expected<json::Value, std::string> runtime_manifest_document(
    const util::HttpClient& client, const std::string& url,
    const std::optional<std::string>& sha1) {
  // Without a digest there is nothing to look up by, and the document is neither taken from the
  // store nor added to it.
  const std::optional<std::string> key =
      sha1 ? std::optional<std::string>(util::lower_ascii(*sha1)) : std::nullopt;
  if (key) {
    if (const auto body = kept_manifest(*key)) return parse_document(*body);
  }
  auto body = fetch_checked_body(client, url, util::kMaxIndexBytes, sha1);
  if (!body) return std::unexpected(body.error());
  auto value = parse_document(*body);
  // Kept only once it has parsed. Where there is a key, the body has also passed the digest check
  // in fetch_checked_body, so each stored text matches its key.
  if (value && key) keep_manifest(*key, std::move(*body));
  return value;
}

}  // namespace

void forget_java_runtime_manifests_for_tests() {
  std::lock_guard lock(g_manifests_mutex);
  g_manifests.clear();
}

std::string java_runtime_index_url() {
  return core::mojang_meta_url() + std::string(kJavaRuntimeIndexPath);
}

std::expected<json::Value, std::string> fetch_json(const util::HttpClient& client,
                                                   const std::string& url, std::uint64_t max_bytes,
                                                   const std::optional<std::string>& sha1) {
  auto body = fetch_checked_body(client, url, max_bytes, sha1);
  if (!body) return std::unexpected(body.error());
  return parse_document(*body);
}

// Does more than fetch: it makes the manifest's directories on disk and compares the files already
// there with the listed sizes. The files it returns are therefore only those still to be
// downloaded, and the result is out of date once the folder changes.
std::expected<JavaRuntimeManifest, std::string> fetch_java_runtime_manifest(
    const util::HttpClient& client, const fs::path& data_dir, std::string_view component) {
  auto component_dir = java_runtime_component_dir(data_dir, component);
  if (!component_dir) return std::unexpected(component_dir.error());

  auto index = fetch_json(client, java_runtime_index_url(), util::kMaxIndexBytes);
  if (!index) return std::unexpected(index.error());
  const std::string not_found = "No official Java runtime was found for " + std::string(component) +
                                " on " + std::string(kRuntimePlatform) + ".";
  if (!index->is_object()) return std::unexpected(not_found);
  auto platform = object_member(*index, kRuntimePlatform);
  if (!platform) return std::unexpected(platform.error());
  if (*platform == nullptr) return std::unexpected(not_found);
  auto entries = unique_member(**platform, component);
  if (!entries) return std::unexpected(entries.error());
  if (*entries == nullptr || (*entries)->kind != json::Kind::Array || (*entries)->items.empty()) {
    return std::unexpected(not_found);
  }

  // Only the first entry of the list is used; later ones are not tried when it is incomplete.
  const json::Value& entry = (*entries)->items.front();
  std::optional<std::string> version_name;
  if (entry.is_object()) {
    auto version = object_member(entry, "version");
    if (!version) return std::unexpected(version.error());
    if (*version != nullptr) {
      auto name = text_member(**version, "name");
      if (!name) return std::unexpected(name.error());
      version_name = std::move(*name);
    }
  }
  if (!version_name) return std::unexpected(std::string("Missing Java runtime version"));
  auto manifest_obj = object_member(entry, "manifest");
  if (!manifest_obj) return std::unexpected(manifest_obj.error());
  std::optional<std::string> manifest_url;
  std::optional<std::string> manifest_sha1;
  if (*manifest_obj != nullptr) {
    auto url = text_member(**manifest_obj, "url");
    if (!url) return std::unexpected(url.error());
    manifest_url = std::move(*url);
    auto sha1 = text_member(**manifest_obj, "sha1");
    if (!sha1) return std::unexpected(sha1.error());
    manifest_sha1 = std::move(*sha1);
  }
  if (!manifest_url) return std::unexpected(std::string("Missing Java runtime manifest url"));

  // The version name becomes a folder name: exactly one plain component.
  const bool plain_name = version_name->find_first_of("/\\") == std::string::npos &&
                          *version_name != "." && *version_name != "..";
  auto runtime_dir = util::safe_join(*component_dir, *version_name);
  // A name such as "17/bin" is refused whatever the join says, because find_installed_java_runtime
  // looks for versions directly below the component folder.
  if (!plain_name || !runtime_dir) {
    return std::unexpected("Invalid Java runtime version name: " + *version_name);
  }

  auto manifest = runtime_manifest_document(client, *manifest_url, manifest_sha1);
  if (!manifest) return std::unexpected(manifest.error());
  const json::Value* files = nullptr;
  if (manifest->is_object()) {
    auto f = object_member(*manifest, "files");
    if (!f) return std::unexpected(f.error());
    files = *f;
  }
  if (files == nullptr)
    return std::unexpected(std::string("Java runtime manifest is missing files"));

  // Every path is checked before anything is made on disk, so a bad name
  // leaves no trace.
  std::vector<ManifestEntry> ordered;
  ordered.reserve(files->members.size());
  for (const auto& m : files->members) {
    // One refused path fails the whole manifest, even for an entry of type link, which writes
    // nothing.
    auto target = util::safe_join(*runtime_dir, m.key);
    if (!target) return std::unexpected(target.error());
    ordered.push_back(ManifestEntry{&m.key, &m.value, std::move(*target)});
  }
  // Sorting puts equal paths side by side for the check below, and a directory before what it
  // holds: "bin" comes before "bin/java".
  std::stable_sort(
      ordered.begin(), ordered.end(),
      [](const ManifestEntry& a, const ManifestEntry& b) { return *a.path < *b.path; });
  for (std::size_t k = 1; k < ordered.size(); ++k) {
    if (*ordered[k].path == *ordered[k - 1].path) {
      // The path is known to occur twice, so unique_member is sure to fail here; it is called for
      // its duplicate-field text.
      return std::unexpected(unique_member(*files, *ordered[k].path).error());
    }
  }

  JavaRuntimeManifest out;
  out.runtime_dir = std::move(*runtime_dir);
  for (const auto& e : ordered) {
    // An entry without a type, or whose value is not an object, is treated as a file; the latter
    // then fails in that branch. A type other than the three handled below is passed over.
    std::string type = "file";
    if (e.value->is_object()) {
      auto t = text_member(*e.value, "type");
      if (!t) return std::unexpected(t.error());
      if (*t) type = std::move(**t);
    }
    if (type == "directory") {
      // Made now, ahead of the downloads, so a malformed entry later in the list can leave empty
      // folders behind.
      if (auto made = util::create_dir_all(e.target); !made) return std::unexpected(made.error());
    } else if (type == "link") {
      // Links are not created; the entry only has to be well formed.
      std::optional<std::string> link_target;
      if (e.value->is_object()) {
        auto t = text_member(*e.value, "target");
        if (!t) return std::unexpected(t.error());
        link_target = std::move(*t);
      }
      if (!link_target) return std::unexpected("Missing Java runtime link target for " + *e.path);
    } else if (type == "file") {
      if (!e.value->is_object()) {
        return std::unexpected("Missing Java runtime file download for " + *e.path);
      }
      if (auto added = add_file_entry(e, out); !added) return std::unexpected(added.error());
    }
  }
  return out;
}

std::expected<fs::path, std::string> install_java_runtime(
    const util::HttpClient& client, const fs::path& data_dir, std::string_view component,
    const transfer::TransferControl& control, const transfer::ProgressCallback& progress) {
  const auto component_dir = java_runtime_component_dir(data_dir, component);
  if (!component_dir) return std::unexpected(component_dir.error());
  // Looked for before anything is fetched, so a working runtime needs no network, and an older
  // version stays in use even when the index lists a newer one.
  if (auto installed = find_installed_java_runtime(data_dir, component)) return *installed;

  // The disk is measured while the index and the manifest are fetched; the
  // worker count below then finds the figure, when the runtime's folder is
  // on the same disk.
  auto probed = std::async(std::launch::async, [dir = *component_dir] {
    (void)transfer::disk_write_probe_seconds(dir);
  });
  auto manifest = fetch_java_runtime_manifest(client, data_dir, component);
  // Waited for before the manifest's error is looked at, so the probe has ended on either path and
  // comes before parallel_download_count.
  probed.get();
  if (!manifest) return std::unexpected(manifest.error());
  if (auto made = util::create_dir_all(manifest->runtime_dir); !made) {
    return std::unexpected(made.error());
  }

  if (!manifest->files.empty()) {
    const std::size_t count = manifest->files.size();
    const auto workers =
        static_cast<std::size_t>(transfer::parallel_download_count(count, manifest->runtime_dir));
    std::vector<transfer::DownloadSpec> specs;
    specs.reserve(count);
    for (const auto& file : manifest->files) {
      transfer::DownloadSpec spec;
      spec.url = file.url;
      spec.target = file.target;
      spec.expected_size = file.size;
      spec.sha1 = file.sha1;
      spec.mismatch_kind = "Java runtime file";
      specs.push_back(std::move(spec));
    }

    std::vector<float> fractions(count, 0.0f);
    double sum = 0.0;  // of `fractions`, kept as they change
    std::size_t completed = 0;
    const auto set_fraction = [&](std::size_t index, float value) {
      // Only the difference is added, so a report costs the same for ten files as for thousands: a
      // file going from 0.25 to 1.0 adds 0.75.
      sum += static_cast<double>(value) - static_cast<double>(fractions[index]);
      fractions[index] = value;
    };
    const auto overall = [&] {
      // With four files at 1, 0.5, 0 and 0 the sum is 1.5 and the share 0.375. The clamp takes up
      // rounding left by the many additions.
      return std::clamp(static_cast<float>(sum / static_cast<double>(count)), 0.0f, 1.0f);
    };
    // Changes sum, fractions and completed without a lock, so two calls must not overlap.
    const auto on_message = [&](const transfer::DownloadMessage& message) {
      if (message.index >= count) return;
      if (message.kind == transfer::DownloadMessage::Kind::Progress) {
        set_fraction(message.index, message.fraction);
        report(progress, kDownloadingPhase, kInstallingJavaRuntimeStep, overall(),
               message.downloaded, message.total);
      } else if (message.kind == transfer::DownloadMessage::Kind::Retrying) {
        // A retried file starts from nothing, so the overall share can go down. The error text
        // takes the place of the step name in this report.
        set_fraction(message.index, 0.0f);
        report(progress, "retrying", message.error.value_or(""), overall(), 0, message.total);
      } else if (!message.error) {
        set_fraction(message.index, 1.0f);
        ++completed;
        // Counts finished files only, leaving out the parts of files under way: 3 of 4 done gives
        // 0.75 even if the fourth is half loaded.
        const float done =
            std::min(1.0f, static_cast<float>(completed) / static_cast<float>(count));
        report(progress, kDownloadingPhase, kInstallingJavaRuntimeStep, done, 0, std::nullopt);
      }
      // A failed file is reported once, as the batch's result.
    };
    auto done = transfer::download_all(client, specs, workers, &control, on_message);
    // Leaving here skips the execute bits, even for files that arrived; a later install that finds
    // those current sets the bits through present_executables.
    if (!done) return std::unexpected(done.error());
    for (const auto& file : manifest->files) {
      if (file.executable) add_execute_bits(file.target);
    }
  }
  // Files kept from an earlier, interrupted install get their bits here too.
  for (const auto& path : manifest->present_executables) add_execute_bits(path);

  // The probe starts the new Java, so all execute bits have to be in place by now.
  if (java_runtime_works(manifest->runtime_dir)) {
    if (auto exe = java_executable_in(manifest->runtime_dir)) return *exe;
    return std::unexpected(
        std::string("Java runtime was repaired but the Java binary was not found."));
  }
  // A cancel that lands while the new runtime is probed is still a cancel.
  if (auto cancelled = transfer::check_transfer_cancelled(control); !cancelled) {
    return std::unexpected(cancelled.error());
  }
  return std::unexpected(std::string("Java runtime was repaired but still could not start."));
}

// A version JSON that names no usable Java version installs jre-legacy rather than failing.
std::expected<fs::path, std::string> install_java_runtime(
    const util::HttpClient& client, const fs::path& data_dir, const json::Value& version_json,
    const transfer::TransferControl& control, const transfer::ProgressCallback& progress) {
  return install_java_runtime(client, data_dir, required_java_component(version_json), control,
                              progress);
}

// Deletes every version of the component, so the install after it finds nothing to reuse and
// downloads each listed file again; a manifest kept in memory may still serve.
std::expected<fs::path, std::string> repair_java_runtime(
    const util::HttpClient& client, const fs::path& data_dir, std::string_view component,
    const transfer::TransferControl& control, const transfer::ProgressCallback& progress) {
  report(progress, "repairing", kRepairingJavaRuntimeStep, 0.0f, 0, std::nullopt);
  // No install is tried over a folder that could not be fully removed.
  if (auto removed = remove_java_runtime_dir(data_dir, component); !removed) {
    return std::unexpected(removed.error());
  }
  return install_java_runtime(client, data_dir, component, control, progress);
}

std::expected<fs::path, std::string> repair_java_runtime(
    const util::HttpClient& client, const fs::path& data_dir, const json::Value& version_json,
    const transfer::TransferControl& control, const transfer::ProgressCallback& progress) {
  return repair_java_runtime(client, data_dir, required_java_component(version_json), control,
                             progress);
}

}  // namespace velmora::java
