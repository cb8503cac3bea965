/*
 * Turns the answer of the platform's package query into a BedrockPackage, derives the game's
 * program path from it and uses that path to tell the game's processes from others. The process
 * lookups run the package query anew on each call, so no package is cached between them. The exit
 * watcher instead keeps the pid and path it was started with and polls until they no longer match,
 * then emits the event. The one piece of shared state is the replaceable sleep function, guarded
 * by a mutex because watchers wait on their own threads.
 */
#include "launch/bedrock.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "core/app_handle.hpp"
#include "core/job.hpp"
#include "core/process_flags.hpp"
#include "core/settings.hpp"
#include "util/text.hpp"

namespace velmora::launch {

namespace {

namespace fs = std::filesystem;

// Guards sleep_for_tests, which a watcher thread may read while another thread replaces it.
std::mutex sleep_mutex;
BedrockSleep sleep_for_tests;

// Gives the reader's error, or nullopt on success. An empty InstallLocation is stored as none, so
// callers have one case to test for an unknown folder.
json::Result decode_package(const json::Value& v, BedrockPackage& out) {
  std::optional<std::string> location;
  json::StructReader r("PackageInfo");
  r.required("PackageFullName", out.package_full_name);
  r.required("Version", out.version);
  r.optional("InstallLocation", location);
  if (auto e = r.read(v)) return e;
  if (location && !location->empty()) out.install_location = fs::path(*location);
  return std::nullopt;
}

// A failed query, a missing package and an unusable install location all become none here; the
// process lookups need no reason, only a path.
std::optional<fs::path> installed_executable() {
  auto package = query_bedrock_package();
  if (!package || !*package) return std::nullopt;
  return bedrock_executable(**package);
}

}  // namespace

void write_json(json::Writer& w, const BedrockStatus& status) {
  w.begin_object();
  w.field("installed", status.installed);
  w.field("package_name", status.package_name);
  w.field("version", status.version);
  w.field("supported", status.supported);
  w.end_object();
}

std::optional<BedrockPackage> read_bedrock_package(const platform::PackageQueryAnswer& answer) {
  if (!answer.status.success()) return std::nullopt;
  const std::string text = util::trim_unicode(util::lossy_utf8(answer.output));
  if (text.empty() || text == "null") return std::nullopt;
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  BedrockPackage package;
  // decode_package returns an error when it fails, so a true result here means the record is not
  // usable.
  if (decode_package(*value, package)) return std::nullopt;
  return package;
}

std::expected<std::optional<BedrockPackage>, std::string> query_bedrock_package() {
  auto answer = platform::query_store_package(kBedrockPackageName);
  if (!answer) return std::unexpected(answer.error());
  return read_bedrock_package(*answer);
}

BedrockStatus bedrock_status_of(const std::optional<BedrockPackage>& package) {
  // The default status still carries the platform's `supported` value, so the page can tell "not
  // installed" from "cannot run here".
  if (!package) return {};
  BedrockStatus status;
  status.installed = true;
  status.package_name = package->package_full_name;
  status.version = package->version;
  return status;
}

std::optional<fs::path> bedrock_executable(const BedrockPackage& package) {
  // A relative folder would be resolved against the launcher's own working directory and name some
  // other file.
  if (!package.install_location || !package.install_location->is_absolute()) return std::nullopt;
  return *package.install_location / (std::string(kBedrockProcessName) + ".exe");
}

// Builds the query from whichever parts pass the letter checks. For "de_419.UTF-8" the name is
// "de_419"; "de" passes, "419" does not, so the result is "hl=de&ocid=pdpshare". The region is
// looked at only when the language is valid.
std::string bedrock_store_query(std::string_view locale) {
  // "ll_CC.codeset@modifier": only plain letters make it into the address.
  const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  const std::string_view language = name.substr(0, name.find('_'));
  const std::string_view region =
      name.find('_') == std::string_view::npos ? std::string_view() : name.substr(name.find('_') + 1);
  const auto letters = [](std::string_view text, std::size_t min, std::size_t max) {
    return text.size() >= min && text.size() <= max &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c); });
  };
  std::string query;
  if (letters(language, 2, 3)) {
    query = "hl=" + util::lower_ascii(language);
    if (letters(region, 2, 2)) {
      query += "-" + util::lower_ascii(region) + "&gl=";
      for (const char c : region) query.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    query += "&";
  }
  return query + "ocid=pdpshare";
}

std::string bedrock_store_page_url() {
  return core::microsoft_store_url() + "/detail/" + std::string(kBedrockStoreProductId) + "?" +
         bedrock_store_query(platform::user_locale());
}

std::optional<std::uint32_t> find_bedrock_process_id() {
  const auto executable = installed_executable();
  if (!executable) return std::nullopt;
  const auto pids = platform::find_user_processes(*executable);
  if (pids.empty()) return std::nullopt;
  return pids.front();
}

// Compares the program as well as the pid, because the system may give the pid of a closed game to
// another process.
bool is_bedrock_process_running(std::uint32_t pid) {
  const auto executable = installed_executable();
  return executable && platform::user_process_runs(pid, *executable);
}

void watch_bedrock_exit(core::AppHandle& app, std::uint32_t pid, fs::path executable) {
  // Waits before the first check, so a closed game is noticed up to about two seconds late. The
  // exit flag is read after each wait, before `app` is used again.
  do {
    bedrock_sleep(std::chrono::seconds(2));
    // The application is going away; nobody is left to tell.
    if (core::APP_EXITING.load()) return;
  } while (platform::user_process_runs(pid, executable));
  app.emit(kBedrockExitedEvent, "null");
}

void start_bedrock_exit_watcher(core::AppHandle& app, std::uint32_t pid, fs::path executable) {
  // The job holds a plain pointer to the application, which must therefore outlive the thread. The
  // path is moved into the job because this function returns while the job still runs.
  auto started = core::start_job_thread([handle = &app, pid, executable = std::move(executable)] {
    watch_bedrock_exit(*handle, pid, executable);
  });
  // Without a watcher the page keeps its running badge until it checks again.
  if (!started)
    std::fprintf(stderr, "Bedrock exit watcher failed to start: %s\n", started.error().c_str());
}

void set_bedrock_sleep_for_tests(BedrockSleep sleep) {
  std::lock_guard lock(sleep_mutex);
  sleep_for_tests = std::move(sleep);
}

void bedrock_sleep(std::chrono::milliseconds duration) {
  // The function is copied under the lock and called after its release, so a long wait does not
  // block other sleepers or a replacement.
  BedrockSleep sleep;
  {
    std::lock_guard lock(sleep_mutex);
    sleep = sleep_for_tests;
  }
  if (sleep) return sleep(duration);
  std::this_thread::sleep_for(duration);
}

}  // namespace velmora::launch
