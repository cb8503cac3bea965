/*
 * Builds the full argument list for starting the game: JVM options, main class, then game
 * arguments. build_launch_command drives it: it reads the JVM templates, decides from them whether
 * the module path is in use, joins the class path and only then makes the placeholder table, which
 * contains that class path. Filled-in templates lose the memory and collector flags the launcher
 * manages, then the launcher's flags and the user's own are added. A separate pair of functions
 * turns a finished command into log text with the access token replaced.
 */
#include "launch/command_line.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "accounts/session.hpp"
#include "launch/libraries.hpp"
#include "storage/paths.hpp"
#include "util/text.hpp"

namespace velmora::launch {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

// Gives none for a missing key, a value of another type or a non-object. The pointer refers into
// `object`, so it is valid only while that object lives unchanged.
const json::Value* string_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const json::Value* v = object.find(key);
  return v && v->kind == json::Kind::String ? v : nullptr;
}

// Splits at runs of Unicode white space; invalid UTF-8 is never white space.
std::vector<std::string> split_unicode_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves `i` past one whole character and sets `c` negative for malformed bytes. Those bytes go
    // into the current piece unchanged, since the copy is taken from the source text and not from
    // `c`.
    U8_NEXT(text.data(), i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) pieces.push_back(std::exchange(current, {}));
    } else {
      current.append(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

bool holds_unicode_white_space(std::string_view text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) return true;
  }
  return false;
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

}  // namespace

// The token sits in the middle of this text; redact_secret still finds it there because it
// searches inside arguments.
std::string auth_session_text(const storage::Account& account) {
  return "token:" + account.access_token + ":" + account.id;
}

// Collects the value of each placeholder before any argument is filled in. Version fields that are
// absent or not strings fall back to defaults, so an incomplete version JSON still yields a full
// table.
PlaceholderTable launch_placeholders(const std::filesystem::path& data_dir,
                                     const CommandLineProfile& profile,
                                     std::string_view class_path_text,
                                     const std::filesystem::path& natives_dir,
                                     const OsDescriptor& os) {
  const json::Value& version = profile.version_json;

  std::string version_name = profile.installed_version.id;
  if (const auto* id = string_member(version, "id")) version_name = id->s;

  // An empty string is used as it is: only an absent or non-string value falls back.
  std::string assets_index_name = "legacy";
  // Tried in order: the id inside assetIndex, the plain assets name, then "legacy".
  const json::Value* asset_index = version.is_object() ? version.find("assetIndex") : nullptr;
  if (asset_index && asset_index->is_object() && string_member(*asset_index, "id")) {
    assets_index_name = string_member(*asset_index, "id")->s;
  } else if (const auto* assets = string_member(version, "assets")) {
    assets_index_name = assets->s;
  }

  std::string version_type = "release";
  if (const auto* type = string_member(version, "type")) version_type = type->s;

  // Only the first library root can stand for ${library_directory}, as the placeholder takes a
  // single folder.
  const std::filesystem::path library_directory = profile.library_roots.empty()
                                                      ? storage::libraries_dir(data_dir)
                                                      : profile.library_roots.front();
  const std::string& token = profile.account.access_token;

  // Keys include the "${" and "}" because substitute_placeholders looks up the whole slice it cuts
  // out. A claim missing from the token becomes an empty string, so its placeholder vanishes from
  // the argument and does not reach the game as literal text.
  return PlaceholderTable{
      {"${auth_player_name}", profile.account.username},
      {"${version_name}", std::move(version_name)},
      {"${game_directory}", path_text(profile.profile_dir / "instance")},
      {"${assets_root}", path_text(storage::assets_dir(data_dir))},
      {"${assets_index_name}", std::move(assets_index_name)},
      {"${auth_uuid}", profile.account.id},
      {"${auth_access_token}", token},
      {"${user_type}", "msa"},
      {"${version_type}", std::move(version_type)},
      {"${user_properties}", "{}"},
      {"${natives_directory}", path_text(natives_dir)},
      {"${launcher_name}", std::string(kLauncherName)},
      {"${launcher_version}", std::string(kLauncherVersion)},
      {"${classpath}", std::string(class_path_text)},
      {"${classpath_separator}", os.classpath_separator},
      {"${library_directory}", path_text(library_directory)},
      {"${auth_xuid}", accounts::jwt_string_claim(token, "xuid").value_or("")},
      {"${clientid}", accounts::jwt_string_claim(token, "aid").value_or("")},
      {"${game_assets}", path_text(profile.game_assets.empty() ? storage::assets_dir(data_dir)
                                                               : profile.game_assets)},
      {"${auth_session}", auth_session_text(profile.account)},
  };
}

// Works in one pass from left to right, and inserted values are not searched again, so a player
// name or path holding "${" stays as it is. Unknown placeholders are kept literally. With
// version_name "1.20.1", "${a${version_name}" first yields an unknown slice; "${" is copied, the
// search resumes at "a", and the result is "${a1.20.1".
std::string substitute_placeholders(std::string_view argument, const PlaceholderTable& table) {
  std::string out;
  out.reserve(argument.size());
  std::size_t pos = 0;
  while (pos < argument.size()) {
    const auto open = argument.find("${", pos);
    if (open == std::string_view::npos) break;
    const auto close = argument.find('}', open + 2);
    if (close == std::string_view::npos) break;
    const auto it = table.find(std::string(argument.substr(open, close - open + 1)));
    if (it == table.end()) {
      // Not ours: keep "${" and look for a placeholder starting after it.
      out.append(argument.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    out.append(argument.substr(pos, open - pos));
    out.append(it->second);
    pos = close + 1;
  }
  // Copies what follows the last replacement, or the whole rest when a "${" has no closing brace.
  out.append(argument.substr(std::min(pos, argument.size())));
  return out;
}

// Looks at the templates before substitution, because the answer decides what goes into the class
// path that the substitution needs.
bool is_module_mode(const std::vector<std::string>& jvm_templates) {
  for (std::size_t i = 0; i < jvm_templates.size(); ++i) {
    const std::string& arg = jvm_templates[i];
    if (arg == "--module-path" || arg == "-p") return true;
    // --add-modules alone does not switch the mode; its value, the next argument, must name
    // ALL-MODULE-PATH. The bound check covers the flag standing last.
    if (arg == "--add-modules" && i + 1 < jvm_templates.size() &&
        jvm_templates[i + 1].find("ALL-MODULE-PATH") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Drops options that launcher_jvm_flags sets itself or that would compete with them, such as
// another collector. Everything else keeps its order.
std::vector<std::string> strip_managed_jvm_flags(const std::vector<std::string>& jvm_args) {
  static constexpr std::array<std::string_view, 4> kWithValue = {
      "-Xmx", "-Xms", "-XX:MaxGCPauseMillis", "-XX:G1HeapRegionSize"};
  static constexpr std::array<std::string_view, 9> kPrefixes = {
      "-Xmx",
      "-Xms",
      "-XX:MaxGCPauseMillis=",
      "-XX:G1NewSizePercent=",
      "-XX:G1ReservePercent=",
      "-XX:G1HeapRegionSize=",
      "-XX:G1MixedGCCountTarget=",
      "-XX:ActiveProcessorCount=",
      "-XX:InitiatingHeapOccupancyPercent="};
  static constexpr std::array<std::string_view, 9> kFlags = {"-XX:+UseZGC",
                                                             "-XX:+UseG1GC",
                                                             "-XX:+UseParallelGC",
                                                             "-XX:+AlwaysPreTouch",
                                                             "-XX:+UseShenandoahGC",
                                                             "-XX:+DisableExplicitGC",
                                                             "-XX:+ParallelRefProcEnabled",
                                                             "-XX:+UseStringDeduplication",
                                                             "-XX:+UnlockExperimentalVMOptions"};

  std::vector<std::string> kept;
  kept.reserve(jvm_args.size());
  for (std::size_t i = 0; i < jvm_args.size(); ++i) {
    const std::string& arg = jvm_args[i];
    // Must come before the prefix test: a bare "-Xmx" also matches the prefix "-Xmx", which would
    // drop the flag but leave its value behind as a stray argument. So "-Xmx", "4G" loses both
    // items, while "-Xmx4G" is one item and falls to the prefix test.
    if (std::ranges::find(kWithValue, arg) != kWithValue.end()) {
      ++i;  // its value goes too, whatever it is
      continue;
    }
    if (std::ranges::any_of(kPrefixes, [&](std::string_view p) { return starts_with(arg, p); }))
      continue;
    if (std::ranges::find(kFlags, arg) != kFlags.end()) continue;
    kept.push_back(arg);
  }
  return kept;
}

// Heap sizes are in megabytes: min_heap_mb 1024 and heap_mb 4096 give "-Xms1024M" and "-Xmx4096M".
// Compatibility mode gets the heap sizes and G1 but none of the tuning flags.
std::vector<std::string> launcher_jvm_flags(const OptimizationSummary& summary,
                                            storage::OptimizationMode mode) {
  std::vector<std::string> flags = {
      "-Xms" + std::to_string(summary.min_heap_mb) + "M",
      "-Xmx" + std::to_string(summary.heap_mb) + "M",
      "-XX:+UseG1GC",
  };
  if (mode != storage::OptimizationMode::Compatibility) {
    // The unlock flag has to stay first: HotSpot refuses an experimental option such as
    // G1NewSizePercent unless the unlock precedes it.
    for (const char* flag :
         {"-XX:+UnlockExperimentalVMOptions", "-XX:+ParallelRefProcEnabled",
          "-XX:+DisableExplicitGC", "-XX:MaxGCPauseMillis=37", "-XX:G1NewSizePercent=20",
          "-XX:G1ReservePercent=20", "-XX:InitiatingHeapOccupancyPercent=15",
          "-XX:G1MixedGCCountTarget=4", "-XX:G1HeapRegionSize=16M"}) {
      flags.emplace_back(flag);
    }
  }
  // Java 7 does not know this option and would refuse to start with it.
  if (summary.java_major >= 8) flags.emplace_back("-XX:+UseStringDeduplication");
  return flags;
}

// The number of non-blank lines chooses the reading. A single line is split at white space, so
// "-Da=1 -Db=2" gives two arguments. With several lines each line is one argument and keeps its
// inner spaces, so "-Da=x y" followed by "-Db=2" on the next line gives "-Da=x y" and "-Db=2".
// Quotes have no special meaning in either form.
std::vector<std::string> custom_jvm_arguments(std::string_view text) {
  const std::string trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return {};
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    auto end = trimmed.find('\n', start);
    if (end == std::string::npos) end = trimmed.size();
    std::string_view line(trimmed.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string clean = util::trim_unicode(line);
    if (!clean.empty()) lines.push_back(std::move(clean));
    // Steps past the line break. For the last line `end` is the text's size, so `start` becomes
    // one more than that and the loop ends.
    start = end + 1;
  }
  if (lines.size() == 1) return split_unicode_white_space(lines.front());
  return lines;
}

// Cuts the address at the first slash and splits off a port when there is exactly one colon with a
// host before it. "host:25566/x" gives --server host --port 25566. An address with more colons,
// such as a bare IPv6 one, goes whole into --server. Empty text, inner white space or quotes give
// no arguments at all.
std::vector<std::string> join_server_arguments(std::string_view server) {
  const std::string trimmed = util::trim_unicode(server);
  const std::string part = trimmed.substr(0, trimmed.find('/'));
  if (part.empty() || holds_unicode_white_space(part) ||
      part.find_first_of("\"'") != std::string::npos) {
    return {};
  }
  const auto colon = part.find(':');
  if (colon != std::string::npos && colon != 0 && part.find(':', colon + 1) == std::string::npos) {
    const std::string_view port_text = std::string_view(part).substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole port text must be a number that fits 16 bits. "25566x" stops early and "70000"
    // overflows; both leave the address unsplit.
    if (!port_text.empty() && ec == std::errc() && end == port_text.data() + port_text.size()) {
      return {"--server", part.substr(0, colon), "--port", std::to_string(port)};
    }
  }
  return {"--server", part};
}

std::expected<std::vector<std::string>, std::string> build_launch_command(
    const std::filesystem::path& data_dir, const CommandLineProfile& profile,
    const std::vector<std::filesystem::path>& class_path, const std::filesystem::path& natives_dir,
    const OptimizationSummary& summary, const storage::LauncherSettings& settings,
    const std::optional<std::string>& join_server, const OsDescriptor& os) {
  const json::Value& version = profile.version_json;

  // The order of the next steps matters: the templates decide the mode, the mode decides the class
  // path entries, and the table needs the joined class path.
  const std::vector<std::string> jvm_templates = version_arguments(version, "jvm", os);
  const bool module_mode = is_module_mode(jvm_templates);

  std::vector<std::string> entries;
  entries.reserve(class_path.size() + 1);
  for (const auto& entry : class_path) entries.push_back(path_text(entry));
  // With a module path in use, the client jar is left out of the class path; otherwise it comes
  // last, after the libraries.
  if (!module_mode) {
    entries.push_back(
        path_text(client_jar_path(profile.profile_dir, profile.installed_version.game_version)));
  }
  std::string class_path_text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) class_path_text += os.classpath_separator;
    class_path_text += entries[i];
  }

  const PlaceholderTable table =
      launch_placeholders(data_dir, profile, class_path_text, natives_dir, os);

  std::vector<std::string> jvm;
  jvm.reserve(jvm_templates.size() + 3);
  for (const auto& t : jvm_templates) jvm.push_back(substitute_placeholders(t, table));

  const auto is_cp = [](const std::string& a) { return a == "-cp" || a == "-classpath"; };
  // In module mode any class path option is removed together with its value, and the joined
  // entries are passed in the legacyClassPath property. A template that already sets that
  // property, directly or through a file, is left to decide.
  if (module_mode) {
    std::vector<std::string> without_cp;
    for (std::size_t i = 0; i < jvm.size(); ++i) {
      if (is_cp(jvm[i])) {
        ++i;
        continue;
      }
      without_cp.push_back(std::move(jvm[i]));
    }
    jvm = std::move(without_cp);
    const bool has_legacy = std::ranges::any_of(jvm, [](const std::string& a) {
      return starts_with(a, "-DlegacyClassPath=") || starts_with(a, "-DlegacyClassPath.file=");
    });
    if (!class_path_text.empty() && !has_legacy)
      jvm.push_back("-DlegacyClassPath=" + class_path_text);
  }
  // A version JSON with no JVM arguments gets the minimum here: the natives folder for
  // System.loadLibrary and the class path.
  if (jvm.empty()) {
    jvm.push_back("-Djava.library.path=" + path_text(natives_dir));
    jvm.emplace_back("-cp");
    jvm.push_back(class_path_text);
  }
  // Covers templates that list JVM options but no class path. After the fallback above this adds
  // nothing, since "-cp" is already present.
  if (!module_mode && std::ranges::none_of(jvm, is_cp)) {
    jvm.emplace_back("-cp");
    jvm.push_back(class_path_text);
  }
  // Added only after the empty check; earlier, it would make the list look filled and the fallback
  // with the natives folder would be skipped.
  if (profile.logging_argument) jvm.push_back(*profile.logging_argument);

  // The order sets who wins, because the JVM takes the last of repeated options such as -Xmx. Only
  // template and logging arguments are stripped; the launcher's flags follow, and the user's own
  // come last and unfiltered, so a custom "-Xmx8G" overrides the launcher's heap size.
  std::vector<std::string> args = strip_managed_jvm_flags(jvm);
  for (auto& flag : launcher_jvm_flags(summary, settings.optimization_mode))
    args.push_back(std::move(flag));
  for (auto& arg : custom_jvm_arguments(settings.custom_jvm_args)) args.push_back(std::move(arg));

  const json::Value* main_class = string_member(version, "mainClass");
  if (!main_class) return std::unexpected(std::string(kMissingMainClass));
  // Java treats what follows the main class as arguments of the game, so all JVM options must be
  // in the list by now.
  args.push_back(main_class->s);

  std::vector<std::string> game_templates = version_arguments(version, "game", os);
  // Older version JSONs carry one minecraftArguments string instead of a list. It is split before
  // substitution, so a game folder with spaces in its path remains one argument.
  if (game_templates.empty()) {
    if (const auto* legacy = string_member(version, "minecraftArguments")) {
      game_templates = split_unicode_white_space(legacy->s);
    }
  }
  for (const auto& t : game_templates) args.push_back(substitute_placeholders(t, table));

  // An address that join_server_arguments turns down adds nothing, and the game starts without
  // joining a server.
  if (join_server) {
    for (auto& arg : join_server_arguments(*join_server)) args.push_back(std::move(arg));
  }
  return args;
}

std::string redact_secret(std::string_view text, std::string_view secret) {
  std::string out;
  // An empty search text would match at every position without moving `pos`, and the loop would
  // not end.
  if (secret.empty()) return std::string(text);
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(kRedacted);
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Joins program and arguments with spaces into one readable line. Arguments that are empty or
// contain a blank, tab or quote are put in double quotes: a "b becomes "a \"b".
std::string command_line_for_log(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 std::string_view access_token) {
  const auto quoted = [&](std::string_view raw) {
    // Replaces the token before quoting, since the backslashes added below could break up a token
    // and hide it from the search.
    std::string arg = redact_secret(raw, access_token);
    if (!arg.empty() && arg.find_first_of(" \t\"'") == std::string::npos) return arg;
    std::string q = "\"";
    for (char c : arg) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  std::string line = quoted(program.string());
  for (const auto& arg : args) {
    line += ' ';
    line += quoted(arg);
  }
  return line;
}

}  // namespace velmora::launch
