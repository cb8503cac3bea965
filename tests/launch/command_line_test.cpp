// The game's command line: argument rules and placeholders on the real 1.20.1
// version JSON, legacy and module-path versions, the launcher's managed flags,
// the user's JVM arguments, join-server arguments and the logged form.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "launch/command_line.hpp"
#include "launch/version_chain.hpp"
#include "storage/paths.hpp"
#include "util/text.hpp"

namespace velmora::launch {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Builds launch command lines from fixed inputs and compares them with exact argument lists. Most
// tests fill a Launch, give it a version JSON from a fixture or a literal, and call args(), which
// passes profile() and the other fields to build_launch_command; the rest call the placeholder,
// flag, join-server and log functions directly. The order they pin is the version's JVM arguments,
// the logging argument, the launcher's flags, the user's JVM arguments, the main class, the game
// arguments and last the join-server arguments. No process is started, and a Launch is local to
// its test, so changes to it do not reach another test.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
  return v ? *v : json::Value{};
}

// An unsigned JWT whose payload is `payload_json` (the command line only reads claims).
std::string jwt_with(std::string_view payload_json) {
  // The two dots give the text the three-part shape of a JWT. The last part is plain text because
  // these tests never verify a signature.
  return util::base64url_encode(R"({"alg":"none"})") + "." + util::base64url_encode(payload_json) +
         ".sig";
}

// Compares whole arguments, not parts of them, and gives the first match. The result is signed so
// that -1 can mean absent; a caller that uses it as a position has to rule out -1 first.
std::ptrdiff_t index_of(const Args& args, std::string_view value) {
  const auto it = std::ranges::find(args, value);
  return it == args.end() ? -1 : it - args.begin();
}

// Everything build_launch_command reads, with sensible defaults.
struct Launch {
  fs::path data_dir = "/data/velmora";
  // The token's claims feed two placeholders: "xuid" becomes ${auth_xuid} and "aid" becomes
  // ${clientid}. The expected game arguments repeat these values as literals, so a change here
  // must be made there too.
  storage::Account account{
      "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "Steve",
      jwt_with(R"({"xuid":"2535400000000001","aid":"00000000-0000-0000-0000-00004c12ae6f"})"),
      std::nullopt};
  // "1.20.1" is also what ${version_name} falls back to when the version JSON has no string "id".
  storage::InstalledVersion installed{"1.20.1", "1.20.1", "vanilla",           "",
                                      "1.20.1", "0",      "/data/profiles/one"};
  // The game runs in the "instance" folder below this one, which is what --gameDir is expected to
  // hold.
  fs::path profile_dir = "/data/profiles/one";
  // The order matters: the first root becomes ${library_directory}. With an empty list the
  // libraries folder of data_dir is used instead.
  std::vector<fs::path> roots = {"/data/profiles/one/libraries",
                                 "/data/velmora/minecraft/libraries"};
  // Each test assigns this before it uses the Launch. A build fails unless it is an object with a
  // string "mainClass".
  json::Value version;
  // Libraries only. The builder appends the client jar itself for a class path launch and leaves
  // it out for a module-path one.
  std::vector<fs::path> class_path = {"/libs/a.jar", "/libs/b.jar"};
  fs::path natives = "/data/profiles/one/instance/.velmora/natives/s1";
  OptimizationSummary summary;
  storage::LauncherSettings settings;
  std::optional<std::string> join;

  // These numbers reappear as -Xms1024M and -Xmx4096M, and Java 17 is recent enough for string
  // deduplication; launcher_flags_java17_auto relies on both.
  Launch() {
    summary.min_heap_mb = 1024;
    summary.heap_mb = 4096;
    summary.java_major = 17;
  }
  // While this is empty, ${game_assets} takes the shared assets folder. Old versions that need
  // their own resources folder set it.
  fs::path game_assets;
  std::optional<std::string> logging_argument;
  // Gathers the fields at the time of the call, so a test can change one between two calls and see
  // the effect in the second.
  CommandLineProfile profile() const {
    return CommandLineProfile{account, installed,   profile_dir,     roots,
                              version, game_assets, logging_argument};
  }
  // Returns the raw result for tests that expect a failure; tests that expect success use args().
  // Linux on x86_64 is named as the default so that the outcome does not depend on the machine
  // running the tests.
  std::expected<Args, std::string> build(const OsDescriptor& os = linux_os("x86_64")) const {
    return build_launch_command(data_dir, profile(), class_path, natives, summary, settings, join,
                                os);
  }
  // A failed build is recorded with its message and yields an empty list, after which the test
  // goes on.
  Args args(const OsDescriptor& os = linux_os("x86_64")) const {
    auto r = build(os);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Args{};
  }
  // The jar lies directly in the profile folder, and in a class path launch it is the last entry.
  std::string client_jar() const { return (profile_dir / "1.20.1-client.jar").string(); }
};

// VELMORA_SHARED_FIXTURES has to come from the build as a path. If the file cannot be loaded, the
// failure is recorded here and the caller gets a default JSON value.
json::Value fixture_1_20_1() {
  auto v = load_version_json(fs::path(VELMORA_SHARED_FIXTURES) / "mojang" / "1.20.1.json");
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
  return v ? *v : json::Value{};
}

// The order is part of what is tested. HotSpot wants the unlock option ahead of the experimental
// options it enables, such as G1NewSizePercent, and refuses to start otherwise.
const Args kG1Preset = {"-XX:+UnlockExperimentalVMOptions",
                        "-XX:+ParallelRefProcEnabled",
                        "-XX:+DisableExplicitGC",
                        "-XX:MaxGCPauseMillis=37",
                        "-XX:G1NewSizePercent=20",
                        "-XX:G1ReservePercent=20",
                        "-XX:InitiatingHeapOccupancyPercent=15",
                        "-XX:G1MixedGCCountTarget=4",
                        "-XX:G1HeapRegionSize=16M"};

// Heap sizes come first, then the collector, its tuning and string deduplication. The heap numbers
// match the summary that Launch sets, so this list fits only a Launch whose summary and settings
// are unchanged.
Args launcher_flags_java17_auto() {
  Args flags = {"-Xms1024M", "-Xmx4096M", "-XX:+UseG1GC"};
  flags.insert(flags.end(), kG1Preset.begin(), kG1Preset.end());
  flags.push_back("-XX:+UseStringDeduplication");
  return flags;
}

// ---- the real 1.20.1 version JSON ------------------------------------------------------

TEST(LaunchCommandLineFixture, Vanilla1201OnLinuxGivesTheWholeCommandLine) {
  Launch l;
  l.version = fixture_1_20_1();
  const Args args = l.args();
  const std::string natives = l.natives.string();
  // Linux joins the entries with a colon, and the client jar follows the libraries.
  const std::string cp = "/libs/a.jar:/libs/b.jar:" + l.client_jar();

  // The first six come from the version's own JVM templates, four of them pointing at the same
  // natives folder. The "-cp" pair closes the version's part, so the launcher's flags start right
  // after it.
  Args expected = {"-Djava.library.path=" + natives,
                   "-Djna.tmpdir=" + natives,
                   "-Dorg.lwjgl.system.SharedLibraryExtractPath=" + natives,
                   "-Dio.netty.native.workdir=" + natives,
                   "-Dminecraft.launcher.brand=VelmoraClient",
                   "-Dminecraft.launcher.version=1.6.2",
                   "-cp",
                   cp};
  for (auto& f : launcher_flags_java17_auto()) expected.push_back(f);
  expected.push_back("net.minecraft.client.main.Main");
  // These are the version's game templates with their placeholders filled in. The asset index "5"
  // comes from the version JSON, the client id and xuid from the token's claims.
  const Args game = {"--username",    "Steve",
                     "--version",     "1.20.1",
                     "--gameDir",     "/data/profiles/one/instance",
                     "--assetsDir",   storage::assets_dir(l.data_dir).string(),
                     "--assetIndex",  "5",
                     "--uuid",        "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                     "--accessToken", l.account.access_token,
                     "--clientId",    "00000000-0000-0000-0000-00004c12ae6f",
                     "--xuid",        "2535400000000001",
                     "--userType",    "msa",
                     "--versionType", "release"};
  expected.insert(expected.end(), game.begin(), game.end());
  // Comparing the whole list also catches an extra, missing or moved argument, which a search for
  // single arguments would let through.
  EXPECT_EQ(args, expected);
}

TEST(LaunchCommandLineFixture, FeatureGuardedArgumentsAreLeftOut) {
  // Demo mode, custom resolution and the quick-play arguments are guarded by
  // "features" rules only, which never apply.
  Launch l;
  l.version = fixture_1_20_1();
  for (const OsDescriptor& os : {linux_os("x86_64"), windows_os()}) {
    const Args args = l.args(os);
    // The two placeholders are listed because unknown ones stay in the text: if the resolution
    // rule were applied by mistake, "${resolution_width}" itself would appear as an argument.
    for (std::string_view guarded :
         {"--demo", "--width", "--height", "--quickPlayPath", "--quickPlaySingleplayer",
          "--quickPlayMultiplayer", "--quickPlayRealms", "${resolution_width}",
          "${quickPlayPath}"}) {
      EXPECT_EQ(index_of(args, guarded), -1) << guarded << " for " << os.name;
    }
    // 32-bit-only and macOS-only JVM arguments stay out on a 64-bit machine.
    EXPECT_EQ(index_of(args, "-Xss1M"), -1);
    EXPECT_EQ(index_of(args, "-XstartOnFirstThread"), -1);
  }
}

TEST(LaunchCommandLineFixture, WindowsDescriptorTakesWindowsRulesAndSeparator) {
  Launch l;
  l.version = fixture_1_20_1();
  const Args args = l.args(windows_os());
  // This argument is under a Windows-only rule and stands ahead of the natives arguments in the
  // version's list, so it has to be the very first one.
  EXPECT_EQ(
      args.front(),
      "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump");
  const auto cp = index_of(args, "-cp");
  ASSERT_GE(cp, 0);
  // The separator follows the descriptor and not the machine running the test: the entries keep
  // their forward slashes while ";" joins them.
  EXPECT_EQ(args[cp + 1], "/libs/a.jar;/libs/b.jar;" + l.client_jar());
  EXPECT_EQ(index_of(l.args(), args.front()), -1);  // not on Linux
}

TEST(LaunchCommandLineFixture, JoinServerArgumentsComeLast) {
  Launch l;
  l.version = fixture_1_20_1();
  // Surrounding spaces, a port and a path in one value: the spaces are trimmed, "/lobby" is cut
  // off, and "play.example.net:25570" is split into host and port.
  l.join = "  play.example.net:25570/lobby ";
  const Args args = l.args();
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(Args(args.end() - 4, args.end()),
            (Args{"--server", "play.example.net", "--port", "25570"}));
  // "release" is the value of --versionType, the version's last game argument, so the join
  // arguments were added behind the complete game list.
  EXPECT_EQ(args[args.size() - 5], "release");
}

// ---- versions before 1.6 and the logging configuration --------------------------------------

json::Value peer_fixture(const char* name) {
  auto v = load_version_json(fs::path(VELMORA_SHARED_FIXTURES) / "peer-versions" / name);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
  return v ? *v : json::Value{};
}

TEST(LaunchCommandLineOldVersions, Release152GetsItsSessionAndResourcesFolder) {
  Launch l;
  l.version = peer_fixture("mojang-1.5.2.json");
  // This version reads its assets from a folder inside the instance, so --assetsDir must show this
  // path and not the shared assets folder.
  l.game_assets = "/data/profiles/one/instance/resources";
  const Args args = l.args();
  const auto main = index_of(args, "net.minecraft.launchwrapper.Launch");
  ASSERT_GE(main, 0);
  const Args game(args.begin() + main + 1, args.end());
  // The second argument is ${auth_session}, built as "token:", the access token, ":" and the uuid.
  // It has to stay a single argument.
  EXPECT_EQ(game,
            (Args{"Steve", "token:" + l.account.access_token + ":0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                  "--gameDir", "/data/profiles/one/instance", "--assetsDir",
                  "/data/profiles/one/instance/resources"}));
  // A placeholder missing from the table would be passed on as literal text, so a leftover "${"
  // means that a template was not filled.
  for (const auto& arg : args) EXPECT_EQ(arg.find("${"), std::string::npos) << arg;
  // The session text never reaches the log with its token.
  const std::string logged = command_line_for_log("/java/bin/java", args, l.account.access_token);
  EXPECT_EQ(logged.find(l.account.access_token), std::string::npos);
  // Only the token inside the argument is replaced; its prefix and the uuid stay. The spaces on
  // both sides show that the argument is still one word and is not quoted.
  EXPECT_NE(logged.find(" token:[redacted]:0f1e2d3c4b5a69788796a5b4c3d2e1f0 "), std::string::npos)
      << logged;
}

TEST(LaunchCommandLineOldVersions, LoggingArgumentEndsTheVersionsJvmArguments) {
  const std::string logging =
      "-Dlog4j.configurationFile=/data/velmora/minecraft/assets/log_configs/client-1.7.xml";
  {
    // 1.7.10: no JVM templates, so the natives and class path arguments come first.
    Launch l;
    l.version = peer_fixture("mojang-1.7.10.json");
    l.logging_argument = logging;
    const Args args = l.args();
    ASSERT_GE(args.size(), 5u);
    // Positions 0 to 2 are the natives argument and the "-cp" pair that the builder supplies, so
    // the logging argument lands at 3 and the launcher's first flag at 4.
    EXPECT_EQ(Args(args.begin(), args.begin() + 4),
              (Args{"-Djava.library.path=" + l.natives.string(), "-cp",
                    "/libs/a.jar:/libs/b.jar:" + l.client_jar(), logging}));
    EXPECT_EQ(args[4], "-Xms1024M");
  }
  {
    // 1.20.1: after the version's own JVM arguments, before the launcher's flags.
    Launch l;
    l.version = fixture_1_20_1();
    l.logging_argument = logging;
    const Args args = l.args();
    const auto at = index_of(args, logging);
    ASSERT_GE(at, 1);
    // The class path text lies between "-cp" and the logging argument. That pair ends the
    // version's own list, so nothing of the version comes after the logging argument.
    EXPECT_EQ(args[at - 2], "-cp");
    EXPECT_EQ(args[at + 1], "-Xms1024M");
  }
  {
    // Without a logging block nothing is added.
    Launch l;
    l.version = fixture_1_20_1();
    for (const auto& arg : l.args()) EXPECT_EQ(arg.find("log4j"), std::string::npos) << arg;
  }
}

// ---- placeholders -------------------------------------------------------------------------

TEST(LaunchCommandLinePlaceholders, TableHoldsTheEighteenValuesAndTheTwoOfOldVersions) {
  Launch l;
  // Here "assetIndex.id" and "assets" disagree on purpose: the expected "5" shows that the index
  // object wins. The id also differs from the installed version, so ${version_name} must come from
  // the JSON.
  l.version = parse_json(
      R"({"id":"fabric-loader-0.15.0-1.20.1","type":"snapshot","assetIndex":{"id":"5"},"assets":"other"})");
  // The class path text is handed in ready-made and must appear unchanged under ${classpath}.
  const PlaceholderTable t =
      launch_placeholders(l.data_dir, l.profile(), "CP", l.natives, linux_os("x86_64"));
  const PlaceholderTable expected = {
      {"${auth_player_name}", "Steve"},
      {"${version_name}", "fabric-loader-0.15.0-1.20.1"},
      {"${game_directory}", "/data/profiles/one/instance"},
      {"${assets_root}", storage::assets_dir(l.data_dir).string()},
      {"${assets_index_name}", "5"},
      {"${auth_uuid}", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"${auth_access_token}", l.account.access_token},
      {"${user_type}", "msa"},
      {"${version_type}", "snapshot"},
      {"${user_properties}", "{}"},
      {"${natives_directory}", l.natives.string()},
      {"${launcher_name}", "VelmoraClient"},
      {"${launcher_version}", "1.6.2"},
      {"${classpath}", "CP"},
      {"${classpath_separator}", ":"},
      {"${library_directory}", "/data/profiles/one/libraries"},
      {"${auth_xuid}", "2535400000000001"},
      {"${clientid}", "00000000-0000-0000-0000-00004c12ae6f"},
      {"${game_assets}", storage::assets_dir(l.data_dir).string()},
      {"${auth_session}", "token:" + l.account.access_token + ":0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
  };
  // The whole table is compared, so a new placeholder needs an entry in the expected list as well.
  EXPECT_EQ(t, expected);
  EXPECT_EQ(launch_placeholders(l.data_dir, l.profile(), "", l.natives, windows_os())
                .at("${classpath_separator}"),
            ";");
}

TEST(LaunchCommandLinePlaceholders, FallbacksForMissingOrOddValues) {
  struct Case {
    const char* version_json;
    const char* version_name;
    const char* assets_index;
    const char* version_type;
  };
  // The asset index is tried as "assetIndex.id", then "assets", then "legacy", and a value that is
  // not a string counts as absent. With {"assetIndex":{"id":7},"assets":3} both are numbers, so
  // "legacy" is left. An empty string does count as present, so in the last case the empty id ends
  // the search.
  const Case cases[] = {
      {R"({})", "1.20.1", "legacy", "release"},
      {R"({"id":5,"type":null,"assets":"pre-1.6"})", "1.20.1", "pre-1.6", "release"},
      {R"({"assetIndex":"5","assets":"legacy-x"})", "1.20.1", "legacy-x", "release"},
      {R"({"assetIndex":{"id":7},"assets":3})", "1.20.1", "legacy", "release"},
      // Present but empty strings are used as they are.
      {R"({"id":"","type":"","assets":""})", "", "", ""},
      {R"({"assetIndex":{"id":""}})", "1.20.1", "", "release"},
  };
  for (const auto& c : cases) {
    Launch l;
    l.version = parse_json(c.version_json);
    const auto t = launch_placeholders(l.data_dir, l.profile(), "", l.natives, linux_os("x86_64"));
    EXPECT_EQ(t.at("${version_name}"), c.version_name) << c.version_json;
    EXPECT_EQ(t.at("${assets_index_name}"), c.assets_index) << c.version_json;
    EXPECT_EQ(t.at("${version_type}"), c.version_type) << c.version_json;
  }
}

TEST(LaunchCommandLinePlaceholders, TokenWithoutClaimsAndNoLibraryRoots) {
  Launch l;
  // The last template has text around the placeholder: an empty xuid must turn "x${auth_xuid}y"
  // into "xy" and not drop the argument.
  l.version = parse_json(
      R"({"mainClass":"M","arguments":{"game":["--xuid","${auth_xuid}","--clientId","${clientid}","x${auth_xuid}y"]}})");
  l.account.access_token = jwt_with(R"({"xuid":12345})");  // not a string: absent
  l.roots.clear();
  const auto t = launch_placeholders(l.data_dir, l.profile(), "", l.natives, linux_os("x86_64"));
  EXPECT_EQ(t.at("${library_directory}"), storage::libraries_dir(l.data_dir).string());
  EXPECT_EQ(t.at("${auth_xuid}"), "");
  EXPECT_EQ(t.at("${clientid}"), "");
  const Args args = l.args();
  // The arguments that carry the empty values stay, as empty text.
  EXPECT_EQ(Args(args.end() - 5, args.end()), (Args{"--xuid", "", "--clientId", "", "xy"}));

  // A token that cannot be read as a JWT is no error; its claims are simply empty, as when they
  // are missing.
  l.account.access_token = "not-a-jwt";
  EXPECT_EQ(launch_placeholders(l.data_dir, l.profile(), "", l.natives, linux_os("x86_64"))
                .at("${auth_xuid}"),
            "");
}

TEST(LaunchCommandLinePlaceholders, SubstitutionKeepsUnknownAndNeverRecurses) {
  // The value of ${user} looks like a placeholder itself. A player name could hold such text, and
  // it must reach the game as typed instead of pulling in another value.
  const PlaceholderTable t = {{"${a}", "A"}, {"${user}", "${a}"}, {"${e}", ""}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"${a}", "A"},
      {"x${a}y${a}z", "xAyAz"},
      {"${unknown}", "${unknown}"},
      {"${unknown}${a}", "${unknown}A"},
      {"${${a}}", "${A}"},
      {"${a", "${a"},
      {"$${a}}", "$A}"},
      {"${e}", ""},
      // A value is not substituted again, whatever it holds.
      {"${user}", "${a}"},
      {"", ""},
  };
  // An unmatched "${" is kept and the search goes on behind it. In "${${a}}" the outer opening is
  // no known name, the inner "${a}" becomes "A" and the last brace stays, which gives "${A}".
  for (const auto& c : cases) EXPECT_EQ(substitute_placeholders(c.in, t), c.out) << c.in;
}

// ---- class path forms -----------------------------------------------------------------------

TEST(LaunchCommandLineClassPath, LegacyVersionGetsNativesAndClassPathOnly) {
  Launch l;
  // The old single string is split at white space. It holds a double space and a JSON "\t", which
  // parses to a real tab; neither may produce an empty argument.
  l.version = parse_json(R"({"id":"1.8.9","mainClass":"net.minecraft.client.main.Main",
    "minecraftArguments":"--username ${auth_player_name}  --session ${auth_access_token}\t--assetIndex ${assets_index_name} --userProperties ${user_properties}",
    "assets":"1.8"})");
  const Args args = l.args();
  // The JSON has no JVM list, so the builder supplies just the natives folder and the class path;
  // the other natives properties of 1.20.1 must not appear.
  Args expected = {"-Djava.library.path=" + l.natives.string(), "-cp",
                   "/libs/a.jar:/libs/b.jar:" + l.client_jar()};
  for (auto& f : launcher_flags_java17_auto()) expected.push_back(f);
  expected.push_back("net.minecraft.client.main.Main");
  for (const char* a : {"--username", "Steve", "--session"}) expected.emplace_back(a);
  expected.push_back(l.account.access_token);
  for (const char* a : {"--assetIndex", "1.8", "--userProperties", "{}"}) expected.emplace_back(a);
  EXPECT_EQ(args, expected);
}

TEST(LaunchCommandLineClassPath, TemplateClassPathIsNotAddedTwice) {
  Launch l;
  l.version =
      parse_json(R"({"mainClass":"M","arguments":{"jvm":["-Dx=1","-classpath","${classpath}"]}})");
  const Args args = l.args();
  // Both spellings are counted together, because adding "-cp" next to the version's "-classpath"
  // would give Java two class paths.
  EXPECT_EQ(std::ranges::count(args, "-cp") + std::ranges::count(args, "-classpath"), 1);
  EXPECT_EQ(args[2], "/libs/a.jar:/libs/b.jar:" + l.client_jar());

  l.class_path.clear();
  EXPECT_EQ(l.args()[2], l.client_jar());  // the client jar alone, no separator
}

TEST(LaunchCommandLineClassPath, ModulePathVersions) {
  const char* module_jsons[] = {
      R"({"mainClass":"M","arguments":{"jvm":["-p","${library_directory}/mods","-cp","${classpath}","-Dkeep=1"]}})",
      R"({"mainClass":"M","arguments":{"jvm":["--module-path","x","-classpath","${classpath}"]}})",
      R"({"mainClass":"M","arguments":{"jvm":["--add-modules","ALL-MODULE-PATH","-cp","${classpath}"]}})",
  };
  // The three inputs cover the ways a module-path launch is recognised: "-p", "--module-path", and
  // "--add-modules" followed by ALL-MODULE-PATH.
  for (const char* text : module_jsons) {
    Launch l;
    l.version = parse_json(text);
    const Args args = l.args();
    EXPECT_EQ(index_of(args, "-cp"), -1) << text;
    EXPECT_EQ(index_of(args, "-classpath"), -1) << text;
    // In this form the class path pair is removed, whichever spelling it has, and the libraries
    // move to this property without the client jar.
    EXPECT_NE(index_of(args, "-DlegacyClassPath=/libs/a.jar:/libs/b.jar"), -1) << text;
    for (const auto& a : args) EXPECT_EQ(a.find("client.jar"), std::string::npos) << a;
  }

  Launch l;
  l.version = parse_json(
      R"({"mainClass":"M","arguments":{"jvm":["-p","x","-DlegacyClassPath.file=cp.txt"]}})");
  Args args = l.args();
  // Counted by prefix, so the version's "-DlegacyClassPath.file" is included. A count of one shows
  // that the builder adds no property of its own when the version brings one.
  EXPECT_EQ(std::ranges::count_if(args, [](auto& a) { return a.starts_with("-DlegacyClassPath"); }),
            1);
  EXPECT_EQ(Args(args.begin(), args.begin() + 3),
            (Args{"-p", "x", "-DlegacyClassPath.file=cp.txt"}));

  // "--add-modules" without ALL-MODULE-PATH is an ordinary class path launch.
  l.version = parse_json(R"({"mainClass":"M","arguments":{"jvm":["--add-modules","jdk.net"]}})");
  args = l.args();
  // The version's list has no class path here, so the usual "-cp" pair is appended after its own
  // arguments.
  EXPECT_EQ(Args(args.begin(), args.begin() + 4),
            (Args{"--add-modules", "jdk.net", "-cp", "/libs/a.jar:/libs/b.jar:" + l.client_jar()}));
}

// ---- managed, launcher and user JVM flags -------------------------------------------------------

TEST(LaunchCommandLineFlags, ManagedFlagsAreRemovedFromTheVersionsList) {
  struct Case {
    Args in;
    Args out;
  } cases[] = {
      {{"-Xmx2G", "-XX:+UseZGC", "-Dsystem.prop=1"}, {"-Dsystem.prop=1"}},
      {{"-Xmx", "4G", "-Dkeep"}, {"-Dkeep"}},
      {{"-Xms", "-Dtaken-as-value", "-Dkeep"}, {"-Dkeep"}},
      {{"-XX:MaxGCPauseMillis", "50", "-XX:G1HeapRegionSize", "8M", "-Da"}, {"-Da"}},
      {{"-XX:MaxGCPauseMillis=200", "-XX:G1NewSizePercent=30", "-XX:G1ReservePercent=10",
        "-XX:G1HeapRegionSize=32M", "-XX:G1MixedGCCountTarget=8", "-XX:ActiveProcessorCount=2",
        "-XX:InitiatingHeapOccupancyPercent=40", "-Xms512M"},
       {}},
      {{"-XX:+UseZGC", "-XX:+UseG1GC", "-XX:+UseParallelGC", "-XX:+AlwaysPreTouch",
        "-XX:+UseShenandoahGC", "-XX:+DisableExplicitGC", "-XX:+ParallelRefProcEnabled",
        "-XX:+UseStringDeduplication", "-XX:+UnlockExperimentalVMOptions"},
       {}},
      // Near misses stay.
      {{"-XX:-UseG1GC", "-XX:MaxGCPauseMillisX", "-Xss2M", "-XX:+UseZGCx"},
       {"-XX:-UseG1GC", "-XX:MaxGCPauseMillisX", "-Xss2M", "-XX:+UseZGCx"}},
      {{"-Dkeep", "-Xmx"}, {"-Dkeep"}},
  };
  // A bare name such as "-Xms" takes the next argument with it, whatever that is: in "-Xms
  // -Dtaken-as-value -Dkeep" only "-Dkeep" is left. The joined form, as in "-Xmx2G", removes one
  // argument. A bare "-Xmx" at the end is removed too, with nothing behind it to take.
  for (const auto& c : cases) EXPECT_EQ(strip_managed_jvm_flags(c.in), c.out) << c.in.front();

  Launch l;
  l.version = parse_json(
      R"({"mainClass":"M","arguments":{"jvm":["-Xmx2G","-XX:+UseZGC","-Dsystem.prop=1","-cp","${classpath}"]}})");
  const Args args = l.args();
  // Through the full build the version's 2 GB heap and ZGC are gone, and the launcher's values are
  // the first to set them. Two selected collectors would make HotSpot refuse to start.
  EXPECT_EQ(Args(args.begin(), args.begin() + 6),
            (Args{"-Dsystem.prop=1", "-cp", "/libs/a.jar:/libs/b.jar:" + l.client_jar(),
                  "-Xms1024M", "-Xmx4096M", "-XX:+UseG1GC"}));
}

TEST(LaunchCommandLineFlags, LauncherFlagsByModeAndJava) {
  using storage::OptimizationMode;
  OptimizationSummary s;
  s.min_heap_mb = 512;
  s.heap_mb = 3072;
  s.java_major = 17;
  // Compatibility mode leaves out the G1 tuning but keeps the collector and the heap sizes.
  EXPECT_EQ(launcher_jvm_flags(s, OptimizationMode::Compatibility),
            (Args{"-Xms512M", "-Xmx3072M", "-XX:+UseG1GC", "-XX:+UseStringDeduplication"}));
  // String deduplication arrived during Java 8. An older JVM exits on an option it does not know,
  // so the flag has to go.
  s.java_major = 7;
  EXPECT_EQ(launcher_jvm_flags(s, OptimizationMode::Compatibility),
            (Args{"-Xms512M", "-Xmx3072M", "-XX:+UseG1GC"}));
  s.java_major = 21;
  Args full = {"-Xms512M", "-Xmx3072M", "-XX:+UseG1GC"};
  full.insert(full.end(), kG1Preset.begin(), kG1Preset.end());
  full.push_back("-XX:+UseStringDeduplication");
  for (auto mode : {OptimizationMode::Auto, OptimizationMode::Balanced, OptimizationMode::Fps}) {
    EXPECT_EQ(launcher_jvm_flags(s, mode), full);
  }
}

TEST(LaunchCommandLineFlags, CustomJvmArguments) {
  struct Case {
    const char* text;
    Args out;
  } cases[] = {
      {"-Xmx8G -XX:+UseZGC", {"-Xmx8G", "-XX:+UseZGC"}},
      {"-Xmx8G\n-XX:+UseZGC", {"-Xmx8G", "-XX:+UseZGC"}},
      {"-Dname=with space\r\n-Dother=1\r\n", {"-Dname=with space", "-Dother=1"}},
      {"  \n\t-Da=1   -Db=2  \n  \n", {"-Da=1", "-Db=2"}},
      {"-Da=1\xE3\x80\x80-Db=2", {"-Da=1", "-Db=2"}},  // ideographic space is white space
      {" \t\r\n ", {}},
      {"", {}},
  };
  // The number of non-blank lines decides how the text is split. With one such line, white space
  // separates the arguments. With several, each line is one trimmed argument, so "-Dname=with
  // space" keeps its space. "  \n\t-Da=1   -Db=2  \n  \n" has a single non-blank line and is
  // therefore split into two.
  for (const auto& c : cases) EXPECT_EQ(custom_jvm_arguments(c.text), c.out) << c.text;

  // They follow the launcher's flags unfiltered, before the main class.
  Launch l;
  l.version = parse_json(R"({"mainClass":"M"})");
  // The position matters for the heap: HotSpot takes the last -Xmx, so the user's 8 GB overrides
  // the launcher's -Xmx4096M.
  l.settings.custom_jvm_args = "-Xmx8G -XX:+UseZGC";
  const Args args = l.args();
  const auto main = index_of(args, "M");
  ASSERT_GE(main, 2);
  EXPECT_EQ(args[main - 2], "-Xmx8G");
  EXPECT_EQ(args[main - 1], "-XX:+UseZGC");
  EXPECT_EQ(args[main - 3], "-XX:+UseStringDeduplication");
}

TEST(LaunchCommandLineFlags, MissingMainClassFails) {
  Launch l;
  // A missing key, a value of the wrong type and a document that is not an object must end in the
  // same error, not in an exception.
  for (const char* text : {R"({})", R"({"mainClass":42})", R"([])"}) {
    l.version = parse_json(text);
    const auto r = l.build();
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "Missing main class in version metadata");
  }
}

// ---- join server
// ---------------------------------------------------------------------------------

TEST(LaunchCommandLineJoin, JoinServerArgumentTable) {
  struct Case {
    const char* server;
    Args out;
  } cases[] = {
      {"mc.example.org:25566/some/path", {"--server", "mc.example.org", "--port", "25566"}},
      {"mc.example.org", {"--server", "mc.example.org"}},
      {"mc.example.org:70000", {"--server", "mc.example.org:70000"}},
      {"mc.example.org:", {"--server", "mc.example.org:"}},
      {":25565", {"--server", ":25565"}},
      {"::1", {"--server", "::1"}},
      {"[::1]:25565", {"--server", "[::1]:25565"}},
      {"  10.0.0.2:0  ", {"--server", "10.0.0.2", "--port", "0"}},
      {"mc.example.org:065535", {"--server", "mc.example.org", "--port", "65535"}},
      {"bad host", {}},
      {"bad\"host", {}},
      {"bad'host", {}},
      {"bad\xC2\xA0host", {}},  // no-break space
      {"   ", {}},
      {"/path-only", {}},
  };
  // A port is split off only when one colon separates a non-empty host from a number of at most
  // 65535; otherwise the text stays whole, as with "::1" or port 70000. The number is written
  // anew, so "065535" becomes "65535". White space or a quote inside the host, or nothing left
  // once the path is cut, gives no arguments.
  for (const auto& c : cases) EXPECT_EQ(join_server_arguments(c.server), c.out) << c.server;
}

// ---- the token never reaches the log
// --------------------------------------------------------------

TEST(LaunchCommandLineRedaction, LoggedCommandLineHidesTheToken) {
  Launch l;
  l.version = fixture_1_20_1();
  // The second line is needed: with a single line the text would be split at the space, and no
  // argument would need quoting in the log.
  l.settings.custom_jvm_args = "-Dwith.space=a b\n-Dother=1";
  const Args args = l.args();
  // The token has to be among the real arguments, or its absence from the log would prove nothing.
  ASSERT_NE(index_of(args, l.account.access_token), -1);
  const std::string logged = command_line_for_log("/rt/bin/java", args, l.account.access_token);
  EXPECT_EQ(logged.find(l.account.access_token), std::string::npos);
  EXPECT_NE(logged.find("--accessToken [redacted] --clientId"), std::string::npos) << logged;
  EXPECT_TRUE(logged.starts_with("/rt/bin/java -Djava.library.path="));
  EXPECT_NE(logged.find(" \"-Dwith.space=a b\" "), std::string::npos) << logged;
  EXPECT_NE(logged.find("--xuid 2535400000000001"), std::string::npos);
}

TEST(LaunchCommandLineRedaction, RedactSecretCases) {
  EXPECT_EQ(redact_secret("a TOKEN b TOKENTOKEN", "TOKEN"), "a [redacted] b [redacted][redacted]");
  EXPECT_EQ(redact_secret("nothing here", "TOKEN"), "nothing here");
  EXPECT_EQ(redact_secret("TOKE", "TOKEN"), "TOKE");
  EXPECT_EQ(redact_secret("keep all", ""), "keep all");
  // An empty argument is shown as a pair of quotes so that it stays visible, and a quote inside an
  // argument is escaped. The empty secret leaves the text as it is; an empty search text would
  // otherwise match at every position.
  EXPECT_EQ(command_line_for_log("java", {"", "a\"b"}, ""), R"(java "" "a\"b")");
}

}  // namespace
}  // namespace velmora::launch
