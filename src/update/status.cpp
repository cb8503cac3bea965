/*
 * Reads the updater's public key and endpoint list, and builds the status values that report where
 * an update stands. Each setting comes from the build or, when that is blank, from the
 * environment; the endpoint text is then split and each entry checked as an absolute URL. The
 * status builders read these settings afresh and turn a failure into a status with its text
 * instead of passing it on. The one shared state is the cell in the manager, which is written only
 * through set_updater_status; the other functions work on values.
 */
#include "update/status.hpp"

#include <cstdlib>

#include "core/status_cell.hpp"
#include "util/text.hpp"

// Deployment settings: the update signing key and the manifest address are
// given at build time (-D...) by whoever ships the launcher; empty otherwise.
#ifndef VELMORA_BUILD_UPDATER_PUBLIC_KEY
#define VELMORA_BUILD_UPDATER_PUBLIC_KEY ""
#endif
#ifndef VELMORA_BUILD_UPDATER_ENDPOINTS
#define VELMORA_BUILD_UPDATER_ENDPOINTS ""
#endif

namespace velmora::update {
namespace {

// A scheme starts with an ASCII letter; digits, "+", "-" and "." count only after it, so "h2:" has
// a scheme and "2h:" has none.
bool is_scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Checks that a text is an absolute URL, with the URL parser's texts for the
// faults that matter here.
std::optional<std::string> absolute_url_error(std::string_view text) {
  // A colon at position 0 leaves no scheme name, so ":x" is refused just like a text without a
  // colon.
  std::size_t colon = text.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0;
  for (std::size_t i = 0; has_scheme && i < colon; ++i) {
    if (!is_scheme_char(text[i], i == 0)) has_scheme = false;
  }
  if (!has_scheme) return "relative URL without a base";
  // Lowered so that "HTTPS" matches the list below. A scheme outside that list is accepted on its
  // name alone, with no look at a host or port.
  std::string scheme = util::lower_unicode(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  const bool special =
      scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  // The number of slashes doesn't matter for these schemes, and a backslash counts as one. What is
  // left begins with the authority; if only slashes followed the scheme, it ends as "empty host".
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    // The last "@" ends the user part, so "u:p@q@host" still gives "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    // A bracketed host holds colons of its own, so it is cut off before the search for a port:
    // "[::1]:8080" gives the host "[::1]" and leaves ":8080" in `authority`.
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string_view::npos) return "invalid IPv6 address";
      std::string_view after = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return "invalid port number";
        authority = after;  // checked below
      } else {
        // Nothing follows the bracket. Without this, the colons inside it would be taken for the
        // start of a port.
        authority = {};
      }
    }
    // host.front() needs a host that isn't empty. A colon found here ensures that: without
    // brackets, host and authority are still the same text.
    if (auto pc = authority.rfind(':'); pc != std::string_view::npos && host.front() != '[') {
      std::string_view port = authority.substr(pc + 1);
      host = authority.substr(0, pc);
      unsigned long value = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return "invalid port number";
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Tested after each digit, so a long run of digits returns before `value` can overflow:
        // "65536" passes 6553 and is refused at 65536. An empty port, as in "host:", skips the
        // loop and is accepted.
        if (value > 65535) return "invalid port number";
      }
    } else if (auto pc2 = authority.find(':'); pc2 != std::string_view::npos) {
      std::string_view port = authority.substr(pc2 + 1);
      for (char c : port) {
        if (c < '0' || c > '9') return "invalid port number";
      }
    }
    // Catches a missing authority as well as one that is only a port, such as ":80".
    if (host.empty()) return "empty host";
    for (char c : host) {
      if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%') {
        return "invalid domain character";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// A blank value counts as not set at both levels: a blank build value falls through to the
// variable, and a blank variable gives nothing. A variable that isn't valid UTF-8 also gives
// nothing, so the caller can't tell it from a missing one.
std::optional<std::string> updater_config_value(std::optional<std::string_view> build_value,
                                                const char* env_name) {
  if (build_value) {
    std::string trimmed = util::trim_unicode(*build_value);
    if (!trimmed.empty()) return trimmed;
  }
  const char* env = std::getenv(env_name);
  if (env == nullptr) return std::nullopt;
  std::string_view raw(env);
  if (!util::is_valid_utf8(raw)) return std::nullopt;
  std::string trimmed = util::trim_unicode(raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::expected<std::vector<std::string>, std::string> parse_updater_endpoints(
    std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "<=" lets a start equal to the size run once more, which gives a harmless blank piece after a
  // trailing separator. The last piece sets start to size + 1, and that ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",;\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = util::trim_unicode(text.substr(start, end - start));
    if (!piece.empty()) {
      // One bad entry refuses the whole list, and the error doesn't say which entry it was.
      if (auto err = absolute_url_error(piece)) return std::unexpected(*err);
      out.push_back(std::move(piece));
    }
    start = end + 1;
  }
  // From updater_config this is reached only by a list of separators, since a blank one is turned
  // away earlier: ",;" gives three blank pieces and no endpoint.
  if (out.empty()) return std::unexpected("VELMORA_UPDATER_ENDPOINTS is empty.");
  return out;
}

// The key is looked up first, so when both settings are missing the error speaks only of the key.
// The key just has to be non-blank here; its format isn't examined.
std::expected<UpdaterConfig, std::string> updater_config() {
  auto key = updater_config_value(std::string_view(VELMORA_BUILD_UPDATER_PUBLIC_KEY),
                                  "VELMORA_UPDATER_PUBLIC_KEY");
  if (!key) {
    return std::unexpected(
        "Missing updater public key. Add VELMORA_UPDATER_PUBLIC_KEY to your .env or build "
        "environment.");
  }
  auto list = updater_config_value(std::string_view(VELMORA_BUILD_UPDATER_ENDPOINTS),
                                   "VELMORA_UPDATER_ENDPOINTS");
  if (!list) {
    return std::unexpected(
        "Missing updater endpoint list. Add VELMORA_UPDATER_ENDPOINTS to your .env or build "
        "environment.");
  }
  auto endpoints = parse_updater_endpoints(*list);
  if (!endpoints) return std::unexpected(endpoints.error());
  return UpdaterConfig{std::move(*key), std::move(*endpoints)};
}

// `configured` is worked out on each call by reading the settings again, so it follows the
// environment at that moment.
UpdaterStatus make_updater_status(std::string phase, std::string step) {
  UpdaterStatus s;
  s.configured = updater_config().has_value();
  s.active = false;
  s.phase = std::move(phase);
  s.current_version = std::string(kLauncherVersion);
  s.step = std::move(step);
  return s;
}

UpdaterStatus initial_updater_status() {
  auto config = updater_config();
  if (!config) {
    auto s = make_updater_status("unconfigured", "Updater not configured");
    s.error = config.error();
    return s;
  }
  return make_updater_status("idle", "Ready to check for launcher updates");
}

// Sets `configured` without reading the settings, unlike the builders above. Progress, byte counts
// and error keep their defaults, so a caller that reports a download fills them in afterwards.
UpdaterStatus status_from_update(std::string current_version, std::string available_version,
                                 std::optional<std::string> notes,
                                 std::optional<std::string> published_at, std::string phase,
                                 bool active, std::string step) {
  UpdaterStatus s;
  s.configured = true;
  s.active = active;
  s.phase = std::move(phase);
  s.current_version = std::move(current_version);
  s.available_version = std::move(available_version);
  s.notes = std::move(notes);
  s.published_at = std::move(published_at);
  s.step = std::move(step);
  return s;
}

// Starts from the initial status to get `configured` and the current version. The given text
// replaces any settings error found there, and the version, notes and date of a found update
// aren't carried over.
UpdaterStatus updater_error_status(std::string step, std::string error) {
  auto s = initial_updater_status();
  s.phase = "error";
  s.step = std::move(step);
  s.error = std::move(error);
  s.active = false;
  return s;
}

// For callers that have no use for a failed store: the result is dropped here, so they never learn
// of it.
void store_updater_status_quietly(UpdaterManager& manager, UpdaterStatus status) {
  (void)set_updater_status(manager.status, std::move(status));
}

// The keys match the member names. A member added to UpdaterStatus joins its defaulted comparison
// by itself, but reaches the JSON only when it is also written here.
void write_json(json::Writer& w, const UpdaterStatus& s) {
  w.begin_object();
  w.field("configured", s.configured);
  w.field("active", s.active);
  w.field("phase", s.phase);
  w.field("current_version", s.current_version);
  w.field("available_version", s.available_version);
  w.field("notes", s.notes);
  w.field("published_at", s.published_at);
  w.field("progress", s.progress);
  w.field("downloaded_bytes", s.downloaded_bytes);
  w.field("total_bytes", s.total_bytes);
  w.field("step", s.step);
  w.field("error", s.error);
  w.end_object();
}

core::SetResult set_updater_status(const core::Cell<UpdaterStatus>& cell, UpdaterStatus status) {
  return core::replace_status_unless_equal(cell, std::move(status), "Updater state is unavailable");
}

}  // namespace velmora::update
