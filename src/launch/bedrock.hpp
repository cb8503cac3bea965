// The Bedrock edition ("Minecraft for Windows", a store app): its package,
// its process and the watcher that tells the page when the game has closed.
// The launcher never installs or manages the game itself; it asks the
// platform's package query and process lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"

namespace velmora::launch {

inline constexpr std::string_view kBedrockPackageName = "Microsoft.MinecraftUWP";
inline constexpr std::string_view kBedrockProcessName = "Minecraft.Windows";
inline constexpr std::string_view kBedrockUri = "minecraft://";
inline constexpr std::string_view kBedrockStoreProductId = "9NBLGGH2JHXJ";
inline constexpr std::string_view kBedrockExitedEvent = "bedrock-exited";

// The installed package as the package query describes it. The install
// location is optional: without it the game's process cannot be told apart
// from another program of the same name, so it is never looked up.
struct BedrockPackage {
  std::string package_full_name;
  std::string version;
  std::optional<std::filesystem::path> install_location;
};

// Answer of check_bedrock_status. `supported`: the edition can run on this
// machine at all (false on Linux, where the page says so first).
struct BedrockStatus {
  bool installed = false;
  std::optional<std::string> package_name;
  std::optional<std::string> version;
  bool supported = platform::store_apps_supported();
};
void write_json(json::Writer& w, const BedrockStatus& status);

// Reads the package query's answer: a failed query, empty output, "null" or
// anything that is not a package record (PackageFullName and Version, both
// text) mean not installed.
std::optional<BedrockPackage> read_bedrock_package(const platform::PackageQueryAnswer& answer);

// The package, none when it is not installed; error: the query could not be
// run (its start error's text).
std::expected<std::optional<BedrockPackage>, std::string> query_bedrock_package();

BedrockStatus bedrock_status_of(const std::optional<BedrockPackage>& package);

// The game's own program file inside the package, when the package says
// where it is installed (an absolute folder).
std::optional<std::filesystem::path> bedrock_executable(const BedrockPackage& package);

// The Store page of the game on the Store's web host (a setting), in the
// user's language and region (user_locale), or the Store's own choice when
// the locale names none.
std::string bedrock_store_page_url();
// The page's query for a locale such as "en_GB.UTF-8": "hl=en-gb&gl=GB&ocid=pdpshare";
// a language alone ("de") gives "hl=de&ocid=pdpshare"; "C", "POSIX", an
// empty or malformed name only "ocid=pdpshare".
std::string bedrock_store_query(std::string_view locale);

// The first running game process of the current user, found by the
// package's program file; none when the game is not installed or not running.
std::optional<std::uint32_t> find_bedrock_process_id();
// The process is the running game (its program is the package's).
bool is_bedrock_process_running(std::uint32_t pid);

// The exit watcher: checks every 2 s whether `pid` still runs `executable`,
// then emits "bedrock-exited" once and ends. Runs on a job thread.
void watch_bedrock_exit(core::AppHandle& app, std::uint32_t pid, std::filesystem::path executable);
void start_bedrock_exit_watcher(core::AppHandle& app, std::uint32_t pid,
                                std::filesystem::path executable);

// Every wait of the Bedrock helpers (the 800 ms after a start, the watcher's
// 2 s) goes through this; tests replace it (nullptr restores sleeping).
using BedrockSleep = std::function<void(std::chrono::milliseconds)>;
void set_bedrock_sleep_for_tests(BedrockSleep sleep);
void bedrock_sleep(std::chrono::milliseconds duration);

}  // namespace velmora::launch
