/*
 * Finds the launcher's data folder and the user's download folder from environment variables, the
 * user-dirs.dirs file and the home folder. Each lookup tries its sources in a fixed order and
 * moves on when one is missing or unusable. No folder is created here.
 */
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/platform.hpp"
#include "util/fs.hpp"

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so callers fall back to their next source.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_dir() {
  auto home = env_path("HOME");
  if (!home || !fs::path(*home).is_absolute()) return std::nullopt;
  return fs::path(*home);
}

// "$HOME/x" or "${HOME}/x" -> home/x; absolute paths as they are; "$HOME"
// alone means the folder is switched off.
std::optional<fs::path> expand_user_dir(std::string value) {
  // The size check keeps a lone quote, which is both first and last character, from making size()
  // - 2 wrap around.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  std::string rest;
  if (value.starts_with("$HOME"))
    rest = value.substr(5);
  else if (value.starts_with("${HOME}"))
    rest = value.substr(7);
  else if (fs::path(value).is_absolute())
    return fs::path(value);
  else
    return std::nullopt;
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (rest.empty()) return std::nullopt;
  auto home = home_dir();
  if (!home) return std::nullopt;
  // The leading slashes had to go first: joining home with "/Downloads" would discard home, while
  // "Downloads" gives home/Downloads.
  return *home / rest;
}

}  // namespace

std::optional<fs::path> try_data_dir() {
  if (auto xdg = env_path("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / kAppIdentifier;
  }
  if (auto home = home_dir()) return *home / ".local" / "share" / kAppIdentifier;
  return std::nullopt;
}

fs::path data_dir() {
  if (auto dir = try_data_dir()) return *dir;
  std::fputs("failed to get app data dir\n", stderr);
  std::fflush(stderr);
  // Ends the process without running destructors or exit handlers, so callers always get a usable
  // path.
  std::_Exit(101);
}

// Configured folders are returned without checking that they exist; only the final Downloads
// fallback must be a directory.
std::optional<fs::path> downloads_dir() {
  if (auto v = env_path("XDG_DOWNLOAD_DIR")) {
    if (auto p = expand_user_dir(*v)) return p;
  }
  fs::path config;
  if (auto xdg = env_path("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    config = *xdg;
  } else if (auto home = home_dir()) {
    config = *home / ".config";
  }
  if (!config.empty()) {
    if (auto text = util::read_file(config / "user-dirs.dirs")) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // On a last line without a newline, nl is npos and substr takes everything left; rest then
        // becomes empty and ends the loop.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
          line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
        if (line.starts_with(kKey)) {
          // A value that cannot be expanded does not stop the search; a later matching line may
          // still supply the folder.
          if (auto p = expand_user_dir(std::string(line.substr(kKey.size())))) return p;
        }
      }
    }
  }
  if (auto home = home_dir()) {
    std::error_code ec;
    const fs::path fallback = *home / "Downloads";
    // With the error code, a failed lookup yields false instead of throwing.
    if (fs::is_directory(fallback, ec)) return fallback;
  }
  return std::nullopt;
}

}  // namespace velmora::platform
