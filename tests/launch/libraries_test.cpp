// Libraries, natives and class path: keys, Maven paths, library roots (and
// paths that try to leave them), the keyed list with its size-based check,
// the walk over the real 1.20.1 libraries for Linux and Windows, legacy
// natives maps, and natives extraction.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "launch/libraries.hpp"
#include "launch/version_chain.hpp"
#include "test_files.hpp"
#include "test_json.hpp"
#include "test_sandbox.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace velmora::launch {
namespace {

namespace fs = std::filesystem;
using velmora::testing::SandboxTest;

// The build must define VELMORA_SHARED_FIXTURES as a string literal holding the fixtures folder.
const fs::path kVanillaFixture = fs::path(VELMORA_SHARED_FIXTURES) / "mojang" / "1.20.1.json";

// A zip archive with the given (name, content) entries in order; a name
// ending in "/" becomes a folder entry.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(path.parent_path());
  int err = 0;
  // An archive already at this path is emptied first, which lets a test write the same jar again
  // with other entries.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_RAW), 0) << name;
      continue;
    }
    // The last argument 0 means libzip neither copies nor frees the buffer. It reads the bytes
    // when the archive is closed, so the caller's entries must stay alive and unchanged until
    // then.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE), 0) << name;
  }
  // Closing is what writes the archive to disk. A failed ASSERT in this helper leaves only the
  // helper; the calling test carries on, with the failure recorded.
  ASSERT_EQ(zip_close(z), 0);
}

TEST(LaunchLibrariesKeys, FromNameOrPath) {
  // A key has the form group:artifact:classifier@extension and leaves the version out. Versions
  // 9.6 and 9.5 of asm therefore share one key, which is what lets a later entry replace an
  // earlier one, while natives keep a key apart from the plain jar.
  struct Case {
    const char* library;
    const char* path;
    std::optional<std::string_view> classifier;
    const char* key;
  };
  // A usable name decides the key, and a classifier passed in is added to it. Without one, the
  // path is read from its end as group/artifact/version/file: in
  // com/example/lib/1.0/lib-1.0-natives.so, dropping "lib-1.0-" from the file name leaves the
  // classifier natives and the extension so. A file name that does not fit, such as other-name,
  // gives an empty classifier and jar. A path with fewer than four parts becomes the key itself,
  // with backslashes turned into slashes.
  const Case cases[] = {
      {R"({"name":"org.ow2.asm:asm:9.6"})", "", std::nullopt, "org.ow2.asm:asm:@jar"},
      {R"({"name":"org.ow2.asm:asm:9.5"})", "", std::nullopt, "org.ow2.asm:asm:@jar"},
      {R"({"name":"org.lwjgl:lwjgl:3.3.1:natives-linux"})", "", std::nullopt,
       "org.lwjgl:lwjgl:natives-linux@jar"},
      {R"({"name":"org.lwjgl:lwjgl:3.3.1"})", "", "natives-windows-64",
       "org.lwjgl:lwjgl:natives-windows-64@jar"},
      {R"({"name":"de.oceanlabs.mcp:mcp_config:1.20.1@zip"})", "", std::nullopt,
       "de.oceanlabs.mcp:mcp_config:@zip"},
      {R"({"name":"only:two"})", "com/example/lib/1.0/lib-1.0-natives.so", std::nullopt,
       "com.example:lib:natives@so"},
      {R"({})", "com\\example\\lib\\1.0\\lib-1.0.jar", std::nullopt, "com.example:lib:@jar"},
      {R"({})", "a/lib/1.0/other-name", std::nullopt, "a:lib:@jar"},
      {R"({})", "lib/1.0/lib-1.0.jar", std::nullopt, "lib/1.0/lib-1.0.jar"},
      {R"({})", "x\\y.jar", std::nullopt, "x/y.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EQ(library_key(velmora::testing::parse_json(c.library), c.path, c.classifier), c.key);
  }
}

TEST(LaunchLibrariesKeys, MavenPaths) {
  // Dots become slashes in the group only; artifact and version keep theirs. The base here has no
  // slash at its end and the next one does, yet both URLs get exactly one between base and path.
  auto plain = maven_library_path("net.fabricmc:fabric-loader:0.15.0", std::nullopt,
                                  "https://maven.fabricmc.net");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->relative_path, "net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar");
  EXPECT_EQ(
      plain->url,
      "https://maven.fabricmc.net/net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar");

  auto four = maven_library_path("org.lwjgl:lwjgl:3.3.1:natives-linux", std::nullopt, "http://h/");
  EXPECT_EQ(four->relative_path, "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar");
  EXPECT_EQ(four->url, "http://h/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar");

  // A classifier passed by the caller wins over the fourth part of the name.
  auto given =
      maven_library_path("org.lwjgl:lwjgl:3.3.1:ignored", "natives-windows-64", "http://h");
  EXPECT_EQ(given->relative_path, "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-windows-64.jar");

  // The part after @ replaces the jar extension and must not end up in the version folder or the
  // file name.
  auto zip = maven_library_path("de.oceanlabs.mcp:mcp_config:1.20.1@zip", std::nullopt, "http://h");
  EXPECT_EQ(zip->relative_path, "de/oceanlabs/mcp/mcp_config/1.20.1/mcp_config-1.20.1.zip");

  auto bad = maven_library_path("only:two", std::nullopt, "http://h");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Invalid library name: only:two");
}

// Both roots lie in the sandbox and do not exist until a test writes into them, so by default a
// resolved library counts as missing and is queued for download.
class LaunchLibrariesTest : public SandboxTest {
 protected:
  fs::path shared_root() const { return root() / "libraries"; }
  fs::path profile_root() const { return root() / "profile" / "libraries"; }
};

TEST_F(LaunchLibrariesTest, RootsPreferExistingFileThenFirstRoot) {
  auto none = resolve_library_file({}, "a/b/1/b-1.jar");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No library roots were available for this profile.");

  // The roots are in order of preference. With no file in either, the first root is the answer, as
  // the place to download to. A file only in the second root is used from there, and once both
  // have it the first wins again.
  const std::vector<fs::path> roots = {profile_root(), shared_root()};
  EXPECT_EQ(*resolve_library_file(roots, "a/b/1/b-1.jar"), profile_root() / "a/b/1/b-1.jar");
  velmora::testing::write_all(shared_root() / "a/b/1/b-1.jar", "x");
  EXPECT_EQ(*resolve_library_file(roots, "a/b/1/b-1.jar"), shared_root() / "a/b/1/b-1.jar");
  velmora::testing::write_all(profile_root() / "a/b/1/b-1.jar", "x");
  EXPECT_EQ(*resolve_library_file(roots, "a/b/1/b-1.jar"), profile_root() / "a/b/1/b-1.jar");
}

TEST_F(LaunchLibrariesTest, PathsFromDocumentsCannotLeaveTheRoots) {
  // The file really exists one level above the root, so a refusal of ../secret.jar cannot be put
  // down to a missing file.
  velmora::testing::write_all(root() / "secret.jar", "secret");
  const std::vector<fs::path> roots = {shared_root()};
  // The rule is stricter than staying inside the root: an empty part as in a//b.jar is refused
  // too, and so are drive letters and backslashes, whichever system the test runs on. The error
  // quotes the path as it was given.
  for (const char* path : {"../secret.jar", "a/../../secret.jar", "/etc/passwd", "C:/x.jar",
                           "a//b.jar", "..\\secret.jar"}) {
    SCOPED_TRACE(path);
    auto resolved = resolve_library_file(roots, path);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), "Library path is not safe: " + std::string(path));
  }
  // Through the whole walk: an artifact path and a Maven name that climb out.
  auto escaping_artifact = resolve_libraries(
      velmora::testing::parse_json(R"({"libraries":[{"name":"a:b:1","downloads":{"artifact":
        {"path":"../../secret.jar","url":"http://h/x.jar"}}}]})"),
      roots, "http://h/");
  ASSERT_FALSE(escaping_artifact.has_value());
  EXPECT_EQ(escaping_artifact.error(), "Library path is not safe: ../../secret.jar");
  // The path built from a name goes through the same check. Group a, artifact .. and version ..
  // give the folder a/../.. and the file name "..-...jar", made of artifact, dash, version and
  // .jar.
  auto escaping_name = resolve_libraries(
      velmora::testing::parse_json(R"({"libraries":[{"name":"a:..:.."}]})"), roots, "http://h/");
  ASSERT_FALSE(escaping_name.has_value());
  EXPECT_EQ(escaping_name.error(), "Library path is not safe: a/../../..-...jar");
}

TEST_F(LaunchLibrariesTest, FinalizeChecksBySizeAndQueuesEachPathOnce) {
  const fs::path right = shared_root() / "right.jar";
  const fs::path wrong = shared_root() / "wrong.jar";
  const fs::path empty = shared_root() / "empty.jar";
  const fs::path unsized = shared_root() / "unsized.jar";
  const fs::path missing = shared_root() / "missing.jar";
  const fs::path folder = shared_root() / "folder.jar";
  const fs::path link = shared_root() / "link.jar";
  velmora::testing::write_all(right, "1234");
  velmora::testing::write_all(wrong, "123");
  velmora::testing::write_all(empty, "");
  velmora::testing::write_all(unsized, "whatever");
  fs::create_directories(folder);
  fs::create_symlink(right, link);

  LibraryList list;
  // The number after the list is the sort position. This entry is added first with position 5 and
  // still comes out after positions 0 to 4.
  upsert_library(list, 5, "k:missing", missing, "http://h/missing", 4);
  upsert_library(list, 0, "k:right", right, "http://h/right", 4);
  upsert_library(list, 1, "k:wrong", wrong, "http://h/wrong", 4);
  upsert_library(list, 2, "k:empty", empty, "http://h/empty", std::nullopt);
  upsert_library(list, 3, "k:unsized", unsized, "", std::nullopt);
  upsert_library(list, 4, "k:folder", folder, "http://h/folder", std::nullopt);
  // Another key with the same path: the file is listed once and fetched once, although this entry
  // brings a checksum that the first did not.
  upsert_library(list, 6, "k:missing-again", missing, "http://h/missing", 4, std::string(40, 'a'));
  upsert_library(list, 7, "k:link", link, "http://h/link", 4);

  std::vector<fs::path> output;
  std::vector<LaunchDownload> downloads;
  PathSet listed, queued;
  ASSERT_TRUE(finalize_libraries(list, output, downloads, listed, queued).has_value());
  // The class path also names files that are still to be fetched, so it is usable only after the
  // downloads are done.
  EXPECT_EQ(output, (std::vector<fs::path>{right, wrong, empty, unsized, folder, missing, link}));
  std::vector<fs::path> fetched;
  for (const auto& d : downloads) fetched.push_back(d.path);
  EXPECT_EQ(fetched, (std::vector<fs::path>{wrong, empty, folder, missing, link}));
  EXPECT_EQ(downloads[0].expected_size, std::optional<std::uint64_t>(4));
  EXPECT_EQ(downloads[0].url, "http://h/wrong");
}

TEST_F(LaunchLibrariesTest, MissingFileWithoutUrlStopsAfterEarlierEntries) {
  LibraryList list;
  upsert_library(list, 0, "k:a", shared_root() / "a.jar", "http://h/a", std::nullopt);
  // A URL of nothing but white space counts as no URL.
  upsert_library(list, 1, "k:b", shared_root() / "b.jar", " \t ", std::nullopt);
  upsert_library(list, 2, "k:c", shared_root() / "c.jar", "http://h/c", std::nullopt);
  std::vector<fs::path> output;
  std::vector<LaunchDownload> downloads;
  PathSet listed, queued;
  auto r = finalize_libraries(list, output, downloads, listed, queued);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Required library file is missing and no download URL was provided: " +
                           (shared_root() / "b.jar").string());
  // A path is put on the class path before its file is checked, so b.jar is already in the output
  // when the error comes. Only a.jar was queued, and c.jar was never reached. After an error the
  // two lists are therefore partly filled.
  EXPECT_EQ(output.size(), 2u);
  EXPECT_EQ(downloads.size(), 1u);
}

TEST_F(LaunchLibrariesTest, RealDocumentClassPathForLinuxAndWindows) {
  auto vanilla = load_version_json(kVanillaFixture);
  ASSERT_TRUE(vanilla.has_value());
  const std::vector<fs::path> roots = {shared_root()};
  struct Case {
    OsDescriptor os;
    std::size_t count;
    const char* wanted;
    const char* unwanted;
  };
  // The counts belong to this exact document and change with the fixture. Windows also gets the
  // x86 natives on its class path, so these entries are chosen by system and not narrowed down to
  // one processor type.
  const Case cases[] = {
      {linux_os("x86_64"), 52, "lwjgl-3.3.1-natives-linux.jar", "lwjgl-3.3.1-natives-windows.jar"},
      {windows_os(), 64, "lwjgl-3.3.1-natives-windows-x86.jar", "lwjgl-3.3.1-natives-linux.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os.name);
    auto files = resolve_libraries(*vanilla, roots, "http://h/", c.os);
    ASSERT_TRUE(files.has_value()) << files.error();
    EXPECT_EQ(files->class_path.size(), c.count);
    EXPECT_TRUE(files->native_jars.empty());  // 1.20.1 ships natives as classified artifacts
    // Nothing has been written to the shared root, so each class path entry must also appear as a
    // download.
    ASSERT_EQ(files->downloads.size(), c.count);
    const auto has = [&](const char* file) {
      return std::any_of(files->class_path.begin(), files->class_path.end(),
                         [&](const fs::path& p) { return p.filename() == file; });
    };
    EXPECT_TRUE(has(c.wanted));
    EXPECT_FALSE(has(c.unwanted));
    EXPECT_FALSE(has("java-objc-bridge-1.1.jar"));
    EXPECT_EQ(files->class_path.front(),
              shared_root() / "com/github/oshi/oshi-core/6.2.2/oshi-core-6.2.2.jar");
    EXPECT_EQ(files->class_path.back(),
              shared_root() / "org/slf4j/slf4j-api/2.0.1/slf4j-api-2.0.1.jar");
    EXPECT_EQ(files->downloads.front().sha1, "54f5efc19bca95d709d9a37d19ffcbba3d21c1a6");
    EXPECT_EQ(files->downloads.front().expected_size, std::optional<std::uint64_t>(947865));
    EXPECT_EQ(
        files->downloads.front().url,
        "https://libraries.minecraft.net/com/github/oshi/oshi-core/6.2.2/oshi-core-6.2.2.jar");
  }
}

// Both asm entries share a key, so only the later 9.6 remains, and it still comes before middle.
// The repeated middle entry is listed once, and the entry whose rule allows only osx is left out.
TEST_F(LaunchLibrariesTest, LoaderLibraryReplacesBaseAtItsOwnPosition) {
  auto files = resolve_libraries(velmora::testing::parse_json(R"({"libraries":[
      {"name":"org.ow2.asm:asm:9.5"},
      {"name":"com.example:middle:1"},
      {"name":"com.example:skipped:1","rules":[{"action":"allow","os":{"name":"osx"}}]},
      {"name":"org.ow2.asm:asm:9.6","url":"https://maven.fabricmc.net/"},
      {"name":"com.example:middle:1"}
    ]})"),
                                 {shared_root()}, "https://libraries.example/");
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(files->class_path,
            (std::vector<fs::path>{shared_root() / "org/ow2/asm/asm/9.6/asm-9.6.jar",
                                   shared_root() / "com/example/middle/1/middle-1.jar"}));
  ASSERT_EQ(files->downloads.size(), 2u);
  // A url on the library itself is a repository base to which the Maven path is added; middle has
  // none and gets the base passed in. Neither states a size, so expected_size stays empty and a
  // later check can only ask whether the file has content.
  EXPECT_EQ(files->downloads[0].url, "https://maven.fabricmc.net/org/ow2/asm/asm/9.6/asm-9.6.jar");
  EXPECT_EQ(files->downloads[1].url, "https://libraries.example/com/example/middle/1/middle-1.jar");
  EXPECT_EQ(files->downloads[0].expected_size, std::nullopt);
}

// The natives map turns a system name into a classifier. The jar for it comes from
// downloads.classifiers if listed there, or else from a Maven path built with that classifier.
// Such jars go to native_jars, to be unpacked, and not on the class path.
TEST_F(LaunchLibrariesTest, LegacyNativesMapsPerSystem) {
  const auto doc = velmora::testing::parse_json(R"({"libraries":[
      {"name":"org.lwjgl.lwjgl:lwjgl-platform:2.9.4",
       "natives":{"linux":"natives-linux","windows":"natives-windows-${arch}"},
       "downloads":{"classifiers":{
         "natives-linux":{"path":"l/lwjgl-platform-2.9.4-natives-linux.jar","url":"http://h/l.jar","size":3},
         "natives-windows-64":{"path":"w/lwjgl-platform-2.9.4-natives-windows-64.jar","url":"http://h/w.jar"}}}},
      {"name":"net.java.jinput:jinput-platform:2.0.5",
       "natives":{"linux":"natives-linux","windows":"natives-windows"}},
      {"name":"com.example:half:1","natives":{"linux":"natives-linux"},
       "downloads":{"classifiers":{"natives-linux":{"path":"h.jar"}}}},
      {"name":"com.example:both:1","natives":{"linux":"natives-linux"},
       "downloads":{"artifact":{"path":"b/both-1.jar","url":"http://h/b.jar"}}}
    ]})");
  const std::vector<fs::path> roots = {shared_root()};

  // The half library lists its classifier with a path but no URL; it is dropped without an error.
  // The both library has an ordinary artifact, which goes on the class path, and its natives jar
  // is added through the Maven path because no classifier entry describes it.
  auto linux = resolve_libraries(doc, roots, "http://base/", linux_os("x86_64"));
  ASSERT_TRUE(linux.has_value()) << linux.error();
  EXPECT_EQ(linux->class_path, (std::vector<fs::path>{shared_root() / "b/both-1.jar"}));
  EXPECT_EQ(linux->native_jars,
            (std::vector<fs::path>{
                shared_root() / "l/lwjgl-platform-2.9.4-natives-linux.jar",
                shared_root() /
                    "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar",
                shared_root() / "com/example/both/1/both-1-natives-linux.jar"}));
  // Class path downloads come first, then natives.
  ASSERT_EQ(linux->downloads.size(), 4u);
  EXPECT_EQ(linux->downloads[0].url, "http://h/b.jar");
  EXPECT_EQ(
      linux->downloads[2].url,
      "http://base/net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar");

  // ${arch} becomes 64 here, which selects natives-windows-64. The half and both libraries name no
  // Windows classifier, so they add no native jar.
  auto windows = resolve_libraries(doc, roots, "http://base/", windows_os());
  ASSERT_TRUE(windows.has_value()) << windows.error();
  EXPECT_EQ(
      windows->native_jars,
      (std::vector<fs::path>{
          shared_root() / "w/lwjgl-platform-2.9.4-natives-windows-64.jar",
          shared_root() /
              "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-windows.jar"}));
}

TEST_F(LaunchLibrariesTest, NoRootsStopsAtTheFirstLibrary) {
  auto files = resolve_libraries(
      velmora::testing::parse_json(R"({"libraries":[{"name":"a:b:1"}]})"), {}, "http://h/");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error(), "No library roots were available for this profile.");
  // Unlike library_key(), which can fall back on a path, the walk has nothing to build a file from
  // here and ends with the error instead of passing over the entry.
  auto bad_name =
      resolve_libraries(velmora::testing::parse_json(R"({"libraries":[{"name":"a:b"}]})"),
                        {shared_root()}, "http://h/");
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error(), "Invalid library name: a:b");
}

// The steps build on each other. With no jar on disk the answer is the 1.20.1-client.jar path; a
// jar under versions is taken while that one is missing; as soon as 1.20.1-client.jar exists it is
// preferred again.
TEST_F(LaunchLibrariesTest, ClientJarAndNativesFolder) {
  const fs::path profile = root() / "profile";
  EXPECT_EQ(client_jar_path(profile, "1.20.1"), profile / "1.20.1-client.jar");
  velmora::testing::write_all(profile / "versions/1.20.1/1.20.1.jar", "jar");
  EXPECT_EQ(client_jar_path(profile, "1.20.1"), profile / "versions/1.20.1/1.20.1.jar");
  velmora::testing::write_all(profile / "1.20.1-client.jar", "jar");
  EXPECT_EQ(client_jar_path(profile, "1.20.1"), profile / "1.20.1-client.jar");
  EXPECT_EQ(natives_dir(profile, "1700000000000-my-profile"),
            profile / "instance/.velmora/natives/1700000000000-my-profile");
  // Asking for the natives folder only computes a path; creating it is left to the extraction.
  EXPECT_FALSE(fs::exists(profile / "instance"));
}

TEST_F(LaunchLibrariesTest, ExtractNativesSkipsFoldersAndMetaInfAndLaterJarsWin) {
  const fs::path first = root() / "first.jar";
  const fs::path second = root() / "second.jar";
  // The entry sub/./../dotted.so contains a parent step but still ends inside the folder, so it is
  // accepted and lands as dotted.so at the top.
  write_zip(first, {{"META-INF/", ""},
                    {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0"},
                    {"linux/", ""},
                    {"linux/x64/liblwjgl.so", "first-lib"},
                    {"shared.so", "from-first"},
                    {"sub/./../dotted.so", "dotted"}});
  write_zip(second, {{"shared.so", "from-second"}});
  const fs::path folder = root() / "natives" / "session";
  // A file left in the folder beforehand must be gone afterwards, so extraction starts from an
  // emptied folder and the game cannot load a library of an earlier launch.
  velmora::testing::write_all(folder / "stale.so", "old launch");

  ASSERT_TRUE(extract_natives({first, second}, folder).has_value());
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), folder).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"dotted.so", "linux/x64/liblwjgl.so", "shared.so"}));
  // Jars are unpacked in the order given and a later one overwrites a file of the same name, so
  // the order of the native jars matters.
  EXPECT_EQ(*util::read_file(folder / "shared.so"), "from-second");
  EXPECT_EQ(*util::read_file(folder / "linux/x64/liblwjgl.so"), "first-lib");
}

TEST_F(LaunchLibrariesTest, ExtractNativesRefusesEntriesThatLeaveTheFolder) {
  // The folder lies two levels below the sandbox root. Both ../escaped.so and a/../../escaped.so
  // would end up in natives, one level up, which is why that place is checked as well as the root.
  const fs::path folder = root() / "natives" / "session";
  for (const char* name : {"../escaped.so", "a/../../escaped.so", "/tmp/velmora-absolute.so",
                           "..\\escaped.so", "C:/escaped.so"}) {
    SCOPED_TRACE(name);
    const fs::path jar = root() / "evil.jar";
    // A harmless entry comes first, so one bad name is enough to make the whole call fail. Whether
    // ok.so was already written is not checked, so callers should not count on an untouched folder
    // after an error.
    write_zip(jar, {{"ok.so", "fine"}, {name, "payload"}});
    auto r = extract_natives({jar}, folder);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Archive contains an unsafe path: " + std::string(name));
    EXPECT_FALSE(fs::exists(root() / "natives" / "escaped.so"));
    EXPECT_FALSE(fs::exists(root() / "escaped.so"));
    EXPECT_FALSE(fs::exists("/tmp/velmora-absolute.so"));
  }
}

TEST_F(LaunchLibrariesTest, ExtractNativesReportsArchiveAndFileErrors) {
  velmora::testing::write_all(root() / "not-a.jar", "plain text, not a zip archive at all");
  auto bad = extract_natives({root() / "not-a.jar"}, root() / "n1");
  ASSERT_FALSE(bad.has_value());
  // Errors are compared as whole strings, so their wording is part of what callers can rely on. A
  // file that is no archive and a file that does not exist give different texts; the second
  // carries the system's error number, 2 for a missing file.
  EXPECT_EQ(bad.error(), "invalid Zip archive: Not a zip archive");

  auto missing = extract_natives({root() / "missing.jar"}, root() / "n2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::launch
