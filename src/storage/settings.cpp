/*
 * Reads, cleans and writes the launcher settings as JSON, and passes saved settings on to one
 * registered listener. Reading goes from bytes to a parsed value to a decoded record, where the
 * field tables tie JSON keys to members; decoding checks shape only, so bounds are applied
 * afterwards by the normalizing step, which both loading and saving run. Saving first classifies
 * the existing file with the same strict read that loading uses, and that decides whether the old
 * file is replaced or kept under another name. The listener is the only shared state and has its
 * own mutex. Saving does not call it: the caller must do so.
 */
#include "storage/settings.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "storage/keybindings.hpp"
#include "storage/paths.hpp"
#include "util/fs.hpp"
#include "util/keep_aside.hpp"
#include "util/text.hpp"

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

// These three tables follow the order of their enums in settings.hpp. A name's index is cast to
// the enumerator on reading and the enumerator is used as index on writing, so a reordered or
// inserted entry would silently change the meaning of stored files.
constexpr std::string_view kOptimizationModeNames[] = {"auto", "balanced", "fps", "compatibility"};
constexpr std::string_view kWindowActionNames[] = {"keep_open", "minimize", "background_service"};
constexpr std::string_view kKeybindingModeNames[] = {"global", "profile"};

// A unit variant: its name as a string, or an object whose only member is
// the name with the value null.
template <class E, std::size_t N>
json::Result decode_unit_enum(const json::Value& v, const std::string_view (&names)[N], E& out) {
  // Both accepted forms end as an index into this list: "fps" and {"fps": null} each give index 2
  // of the optimization modes, which is OptimizationMode::Fps.
  const std::vector<std::string_view> list(std::begin(names), std::end(names));
  std::size_t index = 0;
  if (v.kind == json::Kind::Object) {
    if (v.members.size() != 1) return json::invalid_type(v, "variant identifier");
    const json::Member& m = v.members.front();
    if (auto e = json::decode_variant(json::Value::string(m.key), list, index)) {
      // The key was wrapped in a temporary value that has no place in the source text, so the
      // error is pointed at the real key.
      e->pos = m.key_end;
      return e;
    }
    if (!m.value.is_null()) return json::invalid_type(m.value, "unit variant");
  } else if (auto e = json::decode_variant(v, list, index)) {
    return e;
  }
  out = static_cast<E>(index);
  return std::nullopt;
}

// One field of a record read from an object or by position from an array.
struct FieldReader {
  std::string_view key;
  // Stores the decoded value straight into the member it was built for and returns the error, if
  // there is one.
  std::function<json::Result(const json::Value&)> read;
};

// Objects: known keys once each, unknown keys skipped, absent keys keep the
// caller's default. Arrays: fields by position, missing trailing elements
// keep their default, extra elements are refused.
json::Result read_record(const json::Value& v, std::string_view name,
                         const std::vector<FieldReader>& fields) {
  if (v.kind == json::Kind::Object) {
    // One flag per known field, so a repeated known key is refused, while repeated unknown keys
    // are skipped like other unknown ones.
    std::vector<bool> seen(fields.size(), false);
    for (const json::Member& m : v.members) {
      std::size_t k = 0;
      while (k < fields.size() && fields[k].key != m.key) ++k;
      if (k == fields.size()) continue;
      if (seen[k]) return json::Error{"duplicate field `" + m.key + "`", m.key_end};
      seen[k] = true;
      // Fields are written as they are read, so an error in a later member leaves the earlier ones
      // changed. The callers therefore read into a local record and hand it over only after
      // success.
      if (auto e = fields[k].read(m.value)) return e;
    }
    return std::nullopt;
  }
  if (v.kind == json::Kind::Array) {
    for (std::size_t k = 0; k < v.items.size(); ++k) {
      // The length is checked on reaching the first surplus element. For a KeybindingOverride, two
      // elements set option_key and value and leave label unset, three fill it, and a fourth gives
      // the error.
      if (k >= fields.size()) {
        return json::Error{"invalid length " + std::to_string(v.items.size()) +
                               ", expected fewer elements in array",
                           v.end};
      }
      if (auto e = fields[k].read(v.items[k])) return e;
    }
    return std::nullopt;
  }
  return json::invalid_type(v, "struct " + std::string(name));
}

// Binds a key to a member by reference, so the record must outlive the reader and must not move
// while it is in use. The member's type selects the decode overload.
template <class T>
FieldReader field(std::string_view key, T& out) {
  return FieldReader{key, [&out](const json::Value& v) { return decode(v, out); }};
}

// An unset value stays unset, because that means "no override" and is not the same as the lower
// bound.
template <class T>
void clamp_optional(std::optional<T>& value, T low, T high) {
  if (value) value = std::clamp(*value, low, high);
}

// Puts one argument line on each line of the result: trims every line, drops the empty ones and
// joins the rest with a line feed and none at the end. For example " -Xa\r\n\n-Xb " becomes
// "-Xa\n-Xb".
std::string clean_jvm_args(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The test is <= because a last line without a line feed sets end to the text's size and start
  // to one past it, which ends the loop. Empty text makes one pass and adds nothing.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = util::trim_unicode(line);
    if (!trimmed.empty()) {
      if (!out.empty()) out.push_back('\n');
      out += trimmed;
    }
    start = end + 1;
  }
  return out;
}

// The keys stand in the same order as the field table in the LauncherSettings decoder. Keep the
// two in step: a key written here but absent there would be skipped on the next read and its value
// lost.
void write_settings(json::Writer& w, const LauncherSettings& s) {
  w.begin_object();
  w.field("optimization_mode", optimization_mode_name(s.optimization_mode));
  w.field("custom_jvm_args", s.custom_jvm_args);
  w.field("min_heap_mb_override", s.min_heap_mb_override);
  w.field("max_heap_mb_override", s.max_heap_mb_override);
  w.key("render_distance_override");
  if (s.render_distance_override) {
    // Widened so that the writer gets an ordinary number and not a uint8_t, which is a character
    // type.
    w.value(static_cast<std::uint32_t>(*s.render_distance_override));
  } else {
    w.null();
  }
  w.key("simulation_distance_override");
  if (s.simulation_distance_override) {
    w.value(static_cast<std::uint32_t>(*s.simulation_distance_override));
  } else {
    w.null();
  }
  w.key("max_fps_override");
  if (s.max_fps_override) {
    w.value(static_cast<std::uint32_t>(*s.max_fps_override));
  } else {
    w.null();
  }
  w.field("disable_entity_shadows", s.disable_entity_shadows);
  w.field("sync_chunk_writes_override", s.sync_chunk_writes_override);
  w.field("enable_vsync_override", s.enable_vsync_override);
  w.field("fullscreen_on_launch", s.fullscreen_on_launch);
  w.field("smart_game_optimizations_enabled", s.smart_game_optimizations_enabled);
  w.field("window_action_on_launch", window_action_name(s.window_action_on_launch));
  w.field("auto_open_console_on_launch", s.auto_open_console_on_launch);
  w.field("sidebar_3d_skin_preview_enabled", s.sidebar_3d_skin_preview_enabled);
  w.field("discord_rpc_enabled", s.discord_rpc_enabled);
  w.field("discord_rpc_show_version", s.discord_rpc_show_version);
  w.field("discord_rpc_show_server", s.discord_rpc_show_server);
  w.field("discord_rpc_notify_when_unavailable", s.discord_rpc_notify_when_unavailable);
  w.key("keybinding_overrides").begin_array();
  for (const KeybindingOverride& o : s.keybinding_overrides) {
    w.begin_object();
    w.field("option_key", o.option_key);
    w.field("value", o.value);
    w.field("label", o.label);
    w.end_object();
  }
  w.end_array();
  w.key("profile_keybinding_modes").begin_object();
  for (const auto& [id, mode] : s.profile_keybinding_modes) {
    w.field(id, keybinding_mode_name(mode));
  }
  w.end_object();
  w.end_object();
}

// The strict read of the file: the decoded record, or why the reader falls
// back to the defaults. A missing or blank file is not an error.
enum class FileState { Missing, Blank, Valid, Invalid };

// Sets `out` only for Valid. The other states matter to the save: Missing and Blank hold nothing
// to keep, while Invalid makes it move the file aside first.
FileState read_settings_file(const fs::path& file, LauncherSettings& out) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return FileState::Missing;
  auto bytes = util::read_file(file);
  // Unreadable or non-UTF-8 bytes read as empty text for the reader, but they
  // are still the user's file and worth keeping.
  if (!bytes || !util::is_valid_utf8(*bytes)) return FileState::Invalid;
  const std::string& text = *bytes;
  if (util::trim_unicode(text).empty()) return FileState::Blank;
  auto value = json::parse(text);
  if (!value) return FileState::Invalid;
  LauncherSettings decoded;
  // Values out of bounds but of the right type still count as Valid, so a file with a render
  // distance of 40 is loaded and clamped to 32, not discarded.
  if (decode(*value, decoded)) return FileState::Invalid;
  out = std::move(decoded);
  return FileState::Valid;
}

}  // namespace

std::string_view optimization_mode_name(OptimizationMode mode) {
  return kOptimizationModeNames[static_cast<std::size_t>(mode)];
}
std::string_view window_action_name(WindowActionOnLaunch action) {
  return kWindowActionNames[static_cast<std::size_t>(action)];
}
std::string_view keybinding_mode_name(KeybindingMode mode) {
  return kKeybindingModeNames[static_cast<std::size_t>(mode)];
}

json::Result decode(const json::Value& v, OptimizationMode& out) {
  return decode_unit_enum(v, kOptimizationModeNames, out);
}
json::Result decode(const json::Value& v, WindowActionOnLaunch& out) {
  return decode_unit_enum(v, kWindowActionNames, out);
}
json::Result decode(const json::Value& v, KeybindingMode& out) {
  return decode_unit_enum(v, kKeybindingModeNames, out);
}

json::Result decode(const json::Value& v, KeybindingOverride& out) {
  KeybindingOverride read;
  // The readers point into the local `read`, so `out` stays untouched when a field fails.
  const std::vector<FieldReader> fields = {
      field("option_key", read.option_key),
      field("value", read.value),
      field("label", read.label),
  };
  if (auto e = read_record(v, "KeybindingOverride", fields)) return e;
  out = std::move(read);
  return std::nullopt;
}

json::Result decode(const json::Value& v, std::vector<KeybindingOverride>& out) {
  if (v.kind != json::Kind::Array) return json::invalid_type(v, "a sequence");
  // One bad entry refuses the whole list, and through the settings decoder the whole record.
  std::vector<KeybindingOverride> list;
  list.reserve(v.items.size());
  for (const json::Value& item : v.items) {
    KeybindingOverride entry;
    if (auto e = decode(item, entry)) return e;
    list.push_back(std::move(entry));
  }
  out = std::move(list);
  return std::nullopt;
}

json::Result decode(const json::Value& v, LauncherSettings& out) {
  // Starts from the defaults, which is what absent keys keep. A new setting needs a line in this
  // table and one in write_settings; since arrays are read by position, add it at the end of both.
  LauncherSettings s;
  const std::vector<FieldReader> fields = {
      field("optimization_mode", s.optimization_mode),
      field("custom_jvm_args", s.custom_jvm_args),
      field("min_heap_mb_override", s.min_heap_mb_override),
      field("max_heap_mb_override", s.max_heap_mb_override),
      field("render_distance_override", s.render_distance_override),
      field("simulation_distance_override", s.simulation_distance_override),
      field("max_fps_override", s.max_fps_override),
      field("disable_entity_shadows", s.disable_entity_shadows),
      field("sync_chunk_writes_override", s.sync_chunk_writes_override),
      field("enable_vsync_override", s.enable_vsync_override),
      field("fullscreen_on_launch", s.fullscreen_on_launch),
      field("smart_game_optimizations_enabled", s.smart_game_optimizations_enabled),
      field("window_action_on_launch", s.window_action_on_launch),
      field("auto_open_console_on_launch", s.auto_open_console_on_launch),
      field("sidebar_3d_skin_preview_enabled", s.sidebar_3d_skin_preview_enabled),
      field("discord_rpc_enabled", s.discord_rpc_enabled),
      field("discord_rpc_show_version", s.discord_rpc_show_version),
      field("discord_rpc_show_server", s.discord_rpc_show_server),
      field("discord_rpc_notify_when_unavailable", s.discord_rpc_notify_when_unavailable),
      field("keybinding_overrides", s.keybinding_overrides),
      field("profile_keybinding_modes", s.profile_keybinding_modes),
  };
  if (auto e = read_record(v, "LauncherSettings", fields)) return e;
  out = std::move(s);
  return std::nullopt;
}

LauncherSettings normalize_launcher_settings(LauncherSettings s) {
  s.custom_jvm_args = clean_jvm_args(s.custom_jvm_args);
  clamp_optional<std::uint32_t>(s.min_heap_mb_override, 512, 16384);
  clamp_optional<std::uint32_t>(s.max_heap_mb_override, 1024, 16384);
  // Swapping after the clamps keeps both values in bounds. With a minimum of 4096 and a maximum of
  // 512, the maximum is first raised to 1024, then the swap gives 1024 and 4096. Nothing is
  // compared when either is unset.
  if (s.min_heap_mb_override && s.max_heap_mb_override &&
      *s.max_heap_mb_override < *s.min_heap_mb_override) {
    std::swap(s.min_heap_mb_override, s.max_heap_mb_override);
  }
  clamp_optional<std::uint8_t>(s.render_distance_override, 2, 32);
  clamp_optional<std::uint8_t>(s.simulation_distance_override, 5, 32);
  // Only the upper end is limited; lower values, zero included, stay as they are.
  if (s.max_fps_override && *s.max_fps_override > 260) s.max_fps_override = 260;
  s.keybinding_overrides = sanitize_keybinding_overrides(std::move(s.keybinding_overrides));
  // Ascending byte order of the untrimmed ids, so the last one that trims to
  // a given id wins.
  std::map<std::string, KeybindingMode> modes;
  for (const auto& [id, mode] : s.profile_keybinding_modes) {
    // An id with no safe form is dropped together with its mode.
    if (auto safe = safe_path_component(id)) modes[*safe] = mode;
  }
  s.profile_keybinding_modes = std::move(modes);
  return s;
}

std::expected<LauncherSettings, std::string> launcher_settings_from_value(const json::Value& v) {
  LauncherSettings s;
  if (auto e = decode(v, s)) return std::unexpected(e->message);
  return s;
}

LauncherSettings load_launcher_settings(const fs::path& file) {
  LauncherSettings s;
  // A fresh record needs no cleaning: its overrides are unset and its lists and argument text are
  // empty.
  if (read_settings_file(file, s) != FileState::Valid) return LauncherSettings{};
  return normalize_launcher_settings(std::move(s));
}

std::string launcher_settings_file_text(const LauncherSettings& settings) {
  json::Writer w(true);
  write_settings(w, settings);
  return w.take();
}

std::string serialize_launcher_settings(const LauncherSettings& settings) {
  json::Writer w(false);
  write_settings(w, settings);
  return w.take();
}

std::expected<void, std::string> save_launcher_settings(const fs::path& file,
                                                        const LauncherSettings& settings) {
  // A failure is not reported here, since the write that follows fails too if the folder is really
  // absent.
  if (file.has_parent_path()) (void)util::create_dir_all(file.parent_path());
  const std::string text = launcher_settings_file_text(normalize_launcher_settings(settings));

  LauncherSettings ignored;
  // Only the state is of interest; the old content plays no part in what is written.
  if (read_settings_file(file, ignored) != FileState::Invalid) {
    return util::write_file_atomic(file, text);
  }
  // The reader could not use the file, yet it holds the user's settings: move
  // it aside (a rename works even when it cannot be read) rather than
  // overwrite it silently.
  // Each kept copy gets a name of its own: an earlier one may hold the
  // player's own settings.
  auto backup = util::keep_aside(file, "bak");
  // Without a kept copy nothing is written, so the unreadable file stays where it was.
  if (!backup) {
    return std::unexpected("Could not keep the unreadable settings file aside: " + backup.error());
  }
  auto written = util::write_file_atomic(file, text);
  std::error_code ec;
  // The old file goes back to its own name when the new one could not be written. The caller gets
  // the write's error, whatever the rename does; if that fails as well, the content remains under
  // the backup name.
  if (!written) fs::rename(*backup, file, ec);
  return written;
}

namespace {
std::mutex g_saved_listener_mutex;
SettingsSavedListener g_saved_listener;
}  // namespace

void set_settings_saved_listener(SettingsSavedListener listener) {
  std::lock_guard lock(g_saved_listener_mutex);
  g_saved_listener = std::move(listener);
}

void notify_settings_saved(const LauncherSettings& settings) {
  SettingsSavedListener listener;
  {
    // The listener is copied under the lock and called after its release, so it may itself
    // register another listener without a deadlock. A listener replaced in between can still get
    // this one call.
    std::lock_guard lock(g_saved_listener_mutex);
    listener = g_saved_listener;
  }
  if (listener) listener(settings);
}

}  // namespace velmora::storage
