// The game's command line: the version's JVM arguments with the launcher's
// placeholders filled and its managed flags removed, the launcher's memory
// and collector flags, the user's own JVM arguments, the main class, the game
// arguments and the arguments that join a server. Also the logged form of the
// command line, in which the access token never appears.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "launch/launch_status.hpp"
#include "launch/optimization.hpp"
#include "launch/version_chain.hpp"
#include "storage/accounts.hpp"
#include "storage/installed_versions.hpp"
#include "storage/settings.hpp"
#include "util/json.hpp"

namespace velmora::launch {

inline constexpr std::string_view kLauncherName = "VelmoraClient";
inline constexpr std::string_view kLauncherVersion = "1.6.2";
inline constexpr std::string_view kMissingMainClass = "Missing main class in version metadata";
// What stands in place of a secret in anything logged.
inline constexpr std::string_view kRedacted = "[redacted]";

// What the command line reads of the prepared launch (all borrowed).
struct CommandLineProfile {
  const storage::Account& account;                          // id, username, access_token
  const storage::InstalledVersion& installed_version;       // id, game_version
  const std::filesystem::path& profile_dir;                 // game directory: <profile>/instance
  const std::vector<std::filesystem::path>& library_roots;  // first preferred; may be empty
  const json::Value& version_json;                          // merged chain
  // Where the version's assets are laid out for ${game_assets} (empty: the
  // assets folder), and the JVM argument of its logging configuration; both
  // from the launch's file resolution.
  std::filesystem::path game_assets = {};
  std::optional<std::string> logging_argument = {};
};

// Placeholder ("${name}") -> value.
using PlaceholderTable = std::unordered_map<std::string, std::string>;

// The 18 launch placeholders, plus the two of versions before 1.6:
// "${game_assets}" (the profile's game_assets) and "${auth_session}" (the
// session text "token:{access token}:{uuid}", which command_line_for_log
// shows with the token redacted). `data_dir` gives assets_dir and
// libraries_dir.
PlaceholderTable launch_placeholders(const std::filesystem::path& data_dir,
                                     const CommandLineProfile& profile,
                                     std::string_view class_path_text,
                                     const std::filesystem::path& natives_dir,
                                     const OsDescriptor& os = host_os());

// Every "${name}" of the table replaced by its value; unknown placeholders
// stay literally. One pass: text put in by a value is never substituted again.
std::string substitute_placeholders(std::string_view argument, const PlaceholderTable& table);

// A JVM template list that puts the game on the module path.
bool is_module_mode(const std::vector<std::string>& jvm_templates);

// The JVM list without the heap and collector flags the launcher sets itself.
std::vector<std::string> strip_managed_jvm_flags(const std::vector<std::string>& jvm_args);

// "-Xms{min}M", "-Xmx{heap}M", "-XX:+UseG1GC", the G1 preset unless the mode is
// compatibility, and "-XX:+UseStringDeduplication" from Java 8 on.
std::vector<std::string> launcher_jvm_flags(const OptimizationSummary& summary,
                                            storage::OptimizationMode mode);

// The settings' custom JVM arguments: one line split at white space, several
// lines one argument each.
std::vector<std::string> custom_jvm_arguments(std::string_view text);

// "--server", host[, "--port", port] for a join request; empty when the
// address is empty or holds white space or quotes.
std::vector<std::string> join_server_arguments(std::string_view server);

// The session text of "${auth_session}".
std::string auth_session_text(const storage::Account& account);

// The complete argument list of the game's Java process (without the Java
// program itself). The logging argument, when the profile has one, ends the
// version's JVM arguments. Error: kMissingMainClass. `client_jar` is client_jar_path
// of the profile; it ends the class path unless the game is on the module path.
std::expected<std::vector<std::string>, std::string> build_launch_command(
    const std::filesystem::path& data_dir, const CommandLineProfile& profile,
    const std::vector<std::filesystem::path>& class_path, const std::filesystem::path& natives_dir,
    const OptimizationSummary& summary, const storage::LauncherSettings& settings,
    const std::optional<std::string>& join_server, const OsDescriptor& os = host_os());

// `text` with every occurrence of `secret` replaced by kRedacted (unchanged
// when the secret is empty).
std::string redact_secret(std::string_view text, std::string_view secret);

// The command line as one text for the launch log: program and arguments
// separated by blanks, an argument holding blanks or quotes in double quotes,
// the access token replaced by kRedacted.
std::string command_line_for_log(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 std::string_view access_token);

}  // namespace velmora::launch
