// Launch file resolution and downloads against a fake library/asset host:
// cold and warm launches, damaged (wrong size) files fetched again, the
// client jar and asset index rules, a 404, size and SHA-1 mismatches, and
// asset names that try to leave their folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"
#include "launch/launch_downloads.hpp"
#include "launch/launch_files.hpp"
#include "launch/launch_status.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "transfer/transfer.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::launch {
namespace {

namespace fs = std::filesystem;
using velmora::testing::FakeResponse;
using velmora::testing::FakeServer;
using velmora::testing::SandboxTest;

// Gives the digest as lowercase hex, two digits per byte, so a SHA-1 comes out as 40 characters.
// The fixture uses that text both as the published checksum and as the name of an asset object, so
// case and length matter.
std::string sha1_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, then low half: a byte 0x3f becomes "3f". The bytes are unsigned, so the
    // shift stays within 0 to 15 and indexes the digit table correctly.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::shared_ptr<util::HttpClient> client() {
  return *util::HttpClient::build(util::HttpClientOptions{"VelmoraClient/1"});
}

// A small version with a client jar, two class path libraries (one with a
// SHA-1), one legacy natives jar and an asset index of three objects, all
// served by one fake host.
class LaunchFilesTest : public SandboxTest {
 protected:
  // The asset index is served last because it is built from assets_, which the loop above it
  // fills. assets_ is a map keyed by hash, so later code meets the three objects in hash order and
  // not in the order written here.
  void SetUp() override {
    SandboxTest::SetUp();
    serve("/client.jar", "client-jar-bytes");
    serve("/libs/com/example/alpha/1.0/alpha-1.0.jar", "alpha library");
    serve("/libs/com/example/beta/2.0/beta-2.0.jar", "beta library bytes");
    serve("/libs/org/lwjgl/platform/2.9/platform-2.9-natives-linux.jar", "native jar");
    for (const char* body : {"sound one", "texture two", "lang three"}) {
      // An object is addressed by its content: the folder is the first two digits of the hash and
      // the file name is the whole hash. The same rule is used for the local path in object().
      const std::string hash = sha1_hex(body);
      assets_[hash] = body;
      serve("/objects/" + hash.substr(0, 2) + "/" + hash, body);
    }
    serve("/indexes/5.json", asset_index());
  }

  // Records the body as well as serving it, because version_json() takes its sizes and digests
  // from bodies_. Serving a path again therefore changes the published figures too. A test that
  // wants the host to disagree with the metadata calls server_.on directly and leaves bodies_
  // alone.
  void serve(const std::string& path, std::string body) {
    // The copy has to be taken before the body is moved into the response on the next line.
    bodies_[path] = body;
    server_.on("GET", path, FakeResponse::text(std::move(body)));
  }

  // Names the objects minecraft/file0 to file2 in hash order, which tests rely on when they pair
  // file0 with the first hash. Three entries that must be skipped follow: a hash of one character,
  // no hash at all, and a hash that is a path upwards.
  std::string asset_index() const {
    std::string objects;
    int n = 0;
    for (const auto& [hash, body] : assets_) {
      if (!objects.empty()) objects += ",";
      objects += "\"minecraft/file" + std::to_string(n++) + "\":{\"hash\":\"" + hash +
                 "\",\"size\":" + std::to_string(body.size()) + "}";
    }
    // The skipped entries start with a comma, so the text is valid JSON only while assets_ holds
    // at least one object. It ends in the brace of the last entry, then those of "objects" and the
    // document; one test inserts an entry by counting back from there.
    return "{\"objects\":{" + objects +
           ",\"skipped/short\":{\"hash\":\"a\",\"size\":1}"
           ",\"skipped/none\":{\"size\":1}"
           ",\"skipped/escape\":{\"hash\":\"../../../../escape\",\"size\":1}}}";
  }

  std::string url(std::string_view path) const { return server_.url() + std::string(path); }

  // Built anew on each call from the current bodies_, so sizes and digests follow whatever serve()
  // last stored. Alpha carries a full artifact block, while beta and the natives jar give only a
  // repository address, once without and once with a trailing slash, and no size or digest. The
  // osx-only library must drop out under the Linux request.
  json::Value version_json() const {
    const auto& alpha = bodies_.at("/libs/com/example/alpha/1.0/alpha-1.0.jar");
    const auto& client_jar = bodies_.at("/client.jar");
    const auto& index = bodies_.at("/indexes/5.json");
    const std::string text =
        R"({
      "id": "1.20.1",
      "downloads": {"client": {"url": ")" +
        url("/client.jar") + R"(", "size": )" + std::to_string(client_jar.size()) +
        R"(, "sha1": ")" + sha1_hex(client_jar) + R"("}},
      "assetIndex": {"id": "5", "url": ")" +
        url("/indexes/5.json") + R"(", "size": )" + std::to_string(index.size()) + R"(},
      "libraries": [
        {"name": "com.example:alpha:1.0",
         "downloads": {"artifact": {"path": "com/example/alpha/1.0/alpha-1.0.jar",
           "url": ")" +
        url("/libs/com/example/alpha/1.0/alpha-1.0.jar") + R"(", "size": )" +
        std::to_string(alpha.size()) + R"(, "sha1": ")" + sha1_hex(alpha) + R"("}}},
        {"name": "com.example:beta:2.0", "url": ")" +
        url("/libs") + R"("},
        {"name": "com.example:mac-only:1", "rules": [{"action": "allow", "os": {"name": "osx"}}]},
        {"name": "org.lwjgl:platform:2.9", "natives": {"linux": "natives-linux"}, "url": ")" +
        url("/libs/") + R"("}
      ]
    })";
    return *json::parse(text);
  }

  // Library lookups have two roots, the profile's own folder first and a shared one second.
  // libraries_url points at a path the fixture does not serve, so a library that wrongly fell back
  // to it instead of using its own address would fail to download.
  LaunchFileRequest request() const {
    LaunchFileRequest r;
    r.profile_dir = root() / "profile";
    r.game_version = "1.20.1";
    r.library_roots = {root() / "profile" / "libraries", root() / "libraries"};
    r.assets_dir = root() / "assets";
    r.libraries_url = url("/unused/");
    r.resources_url = url("/objects/");
    // Fixes the platform instead of taking the host's, which selects the natives-linux classifier
    // and rules out the library allowed only on osx.
    r.os = linux_os("x86_64");
    return r;
  }

  // Missing libraries go to the first root.
  fs::path lib(std::string_view rel) const {
    return root() / "profile/libraries" / std::string(rel);
  }
  fs::path object(const std::string& hash) const {
    return root() / "assets/objects" / hash.substr(0, 2) / hash;
  }

  // Sorted so that the comparison does not depend on the order in which requests arrived.
  // Duplicates are kept, so a file fetched twice shows up as a mismatch.
  std::vector<std::string> requested_paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.path);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the plain list form of the downloader with three workers and a known identity, whose
  // "log-1" the tests look for in the statuses. Passing no vector discards the statuses.
  std::expected<void, std::string> download(const std::vector<LaunchDownloadItem>& items,
                                            std::vector<launch::LaunchStatus>* statuses = nullptr) {
    LaunchIdentity identity{"p1", "Profile One", "log-1"};
    return download_launch_files(*http_, items, 3, identity, [&](const launch::LaunchStatus& s) {
      if (statuses) statuses->push_back(s);
    });
  }

  // Members are destroyed in reverse order, so http_ lets go of its client before the server it
  // talks to is gone.
  FakeServer server_;
  std::shared_ptr<util::HttpClient> http_ = client();
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::string> assets_;
};

// Resolution lists what is missing and download() fetches it; the second resolution then finds
// everything on disk. Six downloads are expected: two class path libraries, one natives jar and
// three assets. The client jar and the index are not among them because resolution has already put
// them in place.
TEST_F(LaunchFilesTest, ColdLaunchFetchesEverythingAndWarmLaunchNothing) {
  auto files = resolve_launch_files(request(), version_json(), *http_);
  ASSERT_TRUE(files.has_value()) << files.error();
  // Only the client jar and the asset index are fetched during resolution.
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{"/client.jar", "/indexes/5.json"}));
  EXPECT_EQ(files->client_jar, root() / "profile/1.20.1-client.jar");
  EXPECT_EQ(*util::read_file(files->client_jar), "client-jar-bytes");
  EXPECT_EQ(files->class_path, (std::vector<fs::path>{lib("com/example/alpha/1.0/alpha-1.0.jar"),
                                                      lib("com/example/beta/2.0/beta-2.0.jar")}));
  EXPECT_EQ(files->native_jars,
            (std::vector<fs::path>{lib("org/lwjgl/platform/2.9/platform-2.9-natives-linux.jar")}));
  // Libraries, then natives, then assets (in key order); unsafe hashes skipped.
  ASSERT_EQ(files->downloads.size(), 6u);
  EXPECT_EQ(files->downloads[0].path, lib("com/example/alpha/1.0/alpha-1.0.jar"));
  EXPECT_EQ(files->downloads[2].path, lib("org/lwjgl/platform/2.9/platform-2.9-natives-linux.jar"));
  for (std::size_t i = 3; i < 6; ++i) {
    const auto& item = files->downloads[i];
    // Assets come in hash order, so the expected digest and address are derived from each item's
    // own file name instead of a fixed list.
    const std::string hash = item.path.filename().string();
    EXPECT_EQ(item.sha1, hash);
    EXPECT_EQ(item.url, url("/objects/") + hash.substr(0, 2) + "/" + hash);
  }

  std::vector<launch::LaunchStatus> statuses;
  ASSERT_TRUE(download(files->downloads, &statuses).has_value());
  for (const auto& [hash, body] : assets_) EXPECT_EQ(*util::read_file(object(hash)), body);
  EXPECT_EQ(*util::read_file(lib("com/example/beta/2.0/beta-2.0.jar")), "beta library bytes");
  ASSERT_FALSE(statuses.empty());
  for (const auto& s : statuses) {
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.phase, "downloading");
    EXPECT_EQ(s.step, "Downloading required files");
    EXPECT_EQ(s.log_id, "log-1");
    // Downloads own the middle half of the launch progress bar: the finished share is mapped to
    // 0.25 + 0.5 * share. With three of six files done the status shows 0.5.
    EXPECT_GE(s.progress, 0.25f);
    EXPECT_LE(s.progress, 0.75f);
  }
  // Exact comparison works here because 0.75 has an exact binary form; the last status must report
  // the whole list as done.
  EXPECT_EQ(statuses.back().progress, 0.75f);

  // Forgets the cold launch's requests so that the empty list below speaks for the warm launch
  // alone.
  server_.clear_requests();
  auto warm = resolve_launch_files(request(), version_json(), *http_);
  ASSERT_TRUE(warm.has_value()) << warm.error();
  EXPECT_TRUE(warm->downloads.empty());
  EXPECT_TRUE(server_.requests().empty());
  // The class path names files whether or not they need fetching; an empty download list must not
  // shorten it.
  EXPECT_EQ(warm->class_path, files->class_path);
}

// Starts from a complete installation, then harms individual files in different ways and checks
// which ones are fetched again. Beta has no published size, so being present is enough for it to
// be kept.
TEST_F(LaunchFilesTest, DamagedFilesAreFetchedAgainAndRightSizedOnesKept) {
  auto files = resolve_launch_files(request(), version_json(), *http_);
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_TRUE(download(files->downloads).has_value());

  // Map order, so hashes[0] belongs to minecraft/file0 and the queue below can be predicted.
  const auto hashes = [&] {
    std::vector<std::string> out;
    for (const auto& [hash, body] : assets_) out.push_back(hash);
    return out;
  }();
  velmora::testing::write_all(lib("com/example/alpha/1.0/alpha-1.0.jar"), "short");  // wrong size
  velmora::testing::write_all(object(hashes[0]), "");                                // empty
  fs::remove(lib("org/lwjgl/platform/2.9/platform-2.9-natives-linux.jar"));          // missing
  velmora::testing::write_all(root() / "profile/1.20.1-client.jar", "x");            // wrong size
  // Right size, other bytes: launch-time checks look at sizes only.
  velmora::testing::write_all(object(hashes[1]), std::string(assets_[hashes[1]].size(), '#'));
  server_.clear_requests();

  auto again = resolve_launch_files(request(), version_json(), *http_);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The asset index was left alone and still has its published size, so the jar is the only
  // request made while resolving.
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{"/client.jar"}));
  std::vector<fs::path> queued;
  for (const auto& d : again->downloads) queued.push_back(d.path);
  // The order is still libraries, natives, assets, with the intact files left out. The object at
  // hashes[1] is absent although its bytes are wrong, because its size matches.
  EXPECT_EQ(queued,
            (std::vector<fs::path>{lib("com/example/alpha/1.0/alpha-1.0.jar"),
                                   lib("org/lwjgl/platform/2.9/platform-2.9-natives-linux.jar"),
                                   object(hashes[0])}));
  ASSERT_TRUE(download(again->downloads).has_value());
  EXPECT_EQ(*util::read_file(lib("com/example/alpha/1.0/alpha-1.0.jar")), "alpha library");
  EXPECT_EQ(*util::read_file(object(hashes[0])), assets_[hashes[0]]);
  EXPECT_EQ(*util::read_file(root() / "profile/1.20.1-client.jar"), "client-jar-bytes");
}

// Each case removes one piece of metadata from a fresh document and expects the exact message for
// it. The final part shows that the client url is demanded only when the jar has to be fetched.
TEST_F(LaunchFilesTest, MetadataTextsForClientJarAndAssetIndex) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string error;
  };
  // Builds an edit that removes one key, from the top level when outer is empty, otherwise from
  // the object stored under outer. If outer is not found the target stays the top level, so the
  // cases name only keys that version_json() writes. The closure keeps its own strings and does
  // not depend on the views passed in.
  const auto drop = [](std::string_view outer, std::string_view key) {
    return [outer = std::string(outer), key = std::string(key)](json::Value& v) {
      json::Value* target = &v;
      if (!outer.empty()) {
        for (auto& m : v.members) {
          if (m.key == outer) target = &m.value;
        }
      }
      std::erase_if(target->members, [&](const json::Member& m) { return m.key == key; });
    };
  };
  const Case cases[] = {
      {"no downloads", drop("", "downloads"), "Missing client jar download metadata"},
      {"no client url",
       [](json::Value& v) {
         for (auto& m : v.members)
           if (m.key == "downloads")
             for (auto& c : m.value.members)
               if (c.key == "client")
                 std::erase_if(c.value.members, [](auto& x) { return x.key == "url"; });
       },
       "Missing client jar download url"},
      {"no asset index", drop("", "assetIndex"), "Missing asset index in version metadata"},
      {"no asset index id", drop("assetIndex", "id"), "Missing asset index id"},
      {"no asset index url", drop("assetIndex", "url"), "Missing asset index url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared for each case, since files from an earlier one could hide the
    // error: a client jar already in place, for example, makes the missing url harmless.
    fs::remove_all(root() / "profile");
    fs::remove_all(root() / "assets");
    json::Value doc = version_json();
    c.edit(doc);
    auto r = resolve_launch_files(request(), doc, *http_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // A client jar of the right size needs no url at all.
  velmora::testing::write_all(root() / "profile/1.20.1-client.jar", "client-jar-bytes");
  json::Value doc = version_json();
  // Reuses the "no client url" edit, so the order of the cases array matters here. The jar written
  // above has the 16 bytes the metadata asks for, and resolution now succeeds.
  cases[1].edit(doc);
  EXPECT_TRUE(resolve_launch_files(request(), doc, *http_).has_value());
}

// The id becomes a file name under assets/indexes, so an id with path parts must be refused before
// anything is written.
TEST_F(LaunchFilesTest, UnsafeAssetIndexIdIsRefused) {
  auto text = json::to_string(version_json());
  // Relies on to_string writing no spaces. The searched text is eight characters long, which is
  // the count replaced below, and the version's own id does not match because its value starts
  // with 1.
  const auto at = text.find("\"id\":\"5\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 8, "\"id\":\"../../escape\"");
  auto r = resolve_launch_files(request(), *json::parse(text), *http_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Asset index id is not safe: ../../escape");
  // Two levels up from assets/indexes is the sandbox root, so this is where the file would have
  // landed.
  EXPECT_FALSE(fs::exists(root() / "escape.json"));
}

// Older games look assets up by name and not by hash. For them the resolver returns named_assets,
// and place_named_assets copies each object to its readable path; a modern index yields no such
// list. The cases also check which folder is handed to the game.
TEST_F(LaunchFilesTest, OldAssetIndexesAreLaidOutUnderTheirNames) {
  const std::string sound = "sound one";
  const std::string hash = sha1_hex(sound);
  const struct {
    const char* name;
    const char* flag;  // index key set to true
    fs::path game_assets;
    fs::path named_root;  // empty: no copies
  } cases[] = {
      {"virtual (legacy)", "virtual", root() / "assets/virtual/5", root() / "assets/virtual/5"},
      {"map_to_resources (pre-1.6)", "map_to_resources", root() / "profile/instance/resources",
       root() / "profile/instance/resources"},
      {"modern", nullptr, root() / "assets", fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "profile");
    fs::remove_all(root() / "assets");
    // The real index form plus a name that tries to leave its folder.
    std::string index = asset_index();
    // Goes in just before the last two braces, so it becomes one more member of "objects". Its
    // hash and size are valid and belong to an object already listed, which leaves the name as the
    // only reason to reject it.
    index.insert(index.size() - 2, ",\"../../../../escape.ogg\":{\"hash\":\"" + hash +
                                       "\",\"size\":" + std::to_string(sound.size()) + "}");
    // Drops the opening brace and puts the flag in front, giving for instance
    // {"virtual":true,"objects":{...}}.
    if (c.flag) index = "{\"" + std::string(c.flag) + "\":true," + index.substr(1);
    // Served through serve() so that version_json() publishes the size of this index and not of
    // the one from SetUp.
    serve("/indexes/5.json", index);

    auto files = resolve_launch_files(request(), version_json(), *http_);
    ASSERT_TRUE(files.has_value()) << files.error();
    EXPECT_EQ(files->game_assets, c.game_assets);
    // The named copies are made from the object store, so the objects have to be downloaded first.
    ASSERT_TRUE(download(files->downloads));
    ASSERT_TRUE(place_named_assets(files->named_assets));
    if (c.named_root.empty()) {
      EXPECT_TRUE(files->named_assets.empty());
      EXPECT_FALSE(fs::exists(root() / "assets/virtual"));
      EXPECT_FALSE(fs::exists(root() / "profile/instance/resources"));
      continue;
    }
    // Three objects, three copies: the entry with the upward path must already be missing from the
    // list, not merely fail when copied.
    EXPECT_EQ(files->named_assets.size(), assets_.size());
    int n = 0;
    for (const auto& [object_hash, body] : assets_) {
      // Counts in hash order, the same way asset_index() numbered the names, so file and body stay
      // paired.
      const fs::path named = c.named_root / "minecraft" / ("file" + std::to_string(n++));
      EXPECT_EQ(util::read_file(named).value_or(""), body) << named;
    }
    EXPECT_FALSE(fs::exists(root() / "escape.ogg"));
    // Four levels up from either named root is the parent of the sandbox root, the place the bad
    // name would reach.
    EXPECT_FALSE(fs::exists(root().parent_path() / "escape.ogg"));
    // A second launch copies nothing again: a changed copy of the right size stays.
    const fs::path first = c.named_root / "minecraft/file0";
    // The size is read before write_all runs, so the replacement has the same length and only its
    // bytes differ.
    velmora::testing::write_all(first, std::string(fs::file_size(first), 'x'));
    ASSERT_TRUE(place_named_assets(files->named_assets));
    EXPECT_EQ(util::read_file(first).value_or(""), std::string(fs::file_size(first), 'x'));
  }
}

// The logging file is fetched during resolution, stored under assets/log_configs, and its path
// takes the place of ${path} in the argument. The later parts cover reuse, a wrong digest, an id
// with path parts, missing metadata and no configuration at all.
TEST_F(LaunchFilesTest, LoggingConfigurationIsFetchedCheckedAndFilledIn) {
  const std::string config = "<Configuration><Appenders/></Configuration>\n";
  serve("/log_configs/client-1.12.xml", config);
  const auto with_logging = [&](const std::string& file_json) {
    std::string text = json::to_string(version_json());
    // Inserts before the document's closing brace. The leading comma is valid because the document
    // already has members.
    text.insert(text.size() - 1,
                R"(,"logging":{"client":{"argument":"-Dlog4j.configurationFile=${path}","file":)" +
                    file_json + R"(,"type":"log4j2-xml"}})");
    return *json::parse(text);
  };
  const auto file_json = [&](const std::string& id, const std::string& sha1) {
    return R"({"id":")" + id + R"(","sha1":")" + sha1 + R"(","size":)" +
           std::to_string(config.size()) + R"(,"url":")" + url("/log_configs/client-1.12.xml") +
           R"("})";
  };
  const fs::path target = root() / "assets/log_configs/client-1.12.xml";

  auto files = resolve_launch_files(
      request(), with_logging(file_json("client-1.12.xml", sha1_hex(config))), *http_);
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(files->logging_argument, "-Dlog4j.configurationFile=" + target.string());
  EXPECT_EQ(util::read_file(target).value_or(""), config);
  // In place: not fetched again.
  server_.clear_requests();
  ASSERT_TRUE(resolve_launch_files(
      request(), with_logging(file_json("client-1.12.xml", sha1_hex(config))), *http_));
  EXPECT_TRUE(std::none_of(server_.requests().begin(), server_.requests().end(), [](const auto& r) {
    return r.path.find("log_configs") != std::string::npos;
  }));

  // A file that is not the published one is not kept.
  fs::remove(target);
  // The file was removed first so that it must be downloaded and checked again. This value has the
  // length of a SHA-1 but does not match the served text.
  const std::string wrong(40, '0');
  auto bad =
      resolve_launch_files(request(), with_logging(file_json("client-1.12.xml", wrong)), *http_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Downloaded file SHA-1 mismatch for " + target.string() + ": expected " +
                             wrong + ", got " + sha1_hex(config) + ".");
  // A failed check must leave nothing behind, or the next launch could take the right-sized file
  // for a good one.
  EXPECT_FALSE(fs::exists(target));

  // An id that names another place, and a block without its file's address.
  bad = resolve_launch_files(request(),
                             with_logging(file_json("../../escape.xml", sha1_hex(config))), *http_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Logging configuration id is not safe: ../../escape.xml");
  bad = resolve_launch_files(request(), with_logging(R"({"id":"client-1.12.xml"})"), *http_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Missing logging configuration download metadata");

  // No logging block, or an empty one: nothing.
  files = resolve_launch_files(request(), version_json(), *http_);
  ASSERT_TRUE(files.has_value());
  // Absent is reported as nullopt and not as an empty string, so the caller can tell that there is
  // no argument to add.
  EXPECT_EQ(files->logging_argument, std::nullopt);
  std::string text = json::to_string(version_json());
  text.insert(text.size() - 1, R"(,"logging":{})");
  files = resolve_launch_files(request(), *json::parse(text), *http_);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->logging_argument, std::nullopt);
}

// Three failing downloads come before a good one, and the good one must still arrive. The call
// then reports a single error, so the size and digest failures are run again alone to see their
// messages.
TEST_F(LaunchFilesTest, FailedFilesDoNotStopTheOthers) {
  const std::string good = "good bytes";
  serve("/good.bin", good);
  serve("/tampered.jar", "tampered!!");  // same length as "original!!"
  serve("/short.bin", "abc");
  // Each item gives size, address, target and SHA-1, where size and SHA-1 may be absent. The
  // tampered file has the expected ten bytes, so only the digest can catch it; the short one has
  // no digest, so only the size can: 3 bytes instead of 5.
  const std::vector<LaunchDownloadItem> items = {
      {std::nullopt, url("/missing.jar"), root() / "out/missing.jar", std::nullopt},
      {10, url("/tampered.jar"), root() / "out/tampered.jar", sha1_hex("original!!")},
      {5, url("/short.bin"), root() / "out/short.bin", std::nullopt},
      {good.size(), url("/good.bin"), root() / "out/good.bin", sha1_hex(good)},
  };
  // A single worker makes the order of failures predictable. The empty callback shows that a
  // caller may do without statuses.
  auto r = download_launch_files(*http_, items, 1, LaunchIdentity{}, {});
  ASSERT_FALSE(r.has_value());
  // One worker: the first failure in list order is the first received.
  EXPECT_EQ(r.error(),
            "HTTP status client error (404 Not Found) for url (" + url("/missing.jar") + ")");
  EXPECT_EQ(*util::read_file(root() / "out/good.bin"), good);
  EXPECT_FALSE(fs::exists(root() / "out/missing.jar"));
  EXPECT_FALSE(fs::exists(root() / "out/tampered.jar"));
  // Data is collected under the target's name with its extension replaced by .part, so a rejected
  // download has to remove that file as well.
  EXPECT_FALSE(fs::exists(root() / "out/tampered.part"));
  EXPECT_FALSE(fs::exists(root() / "out/short.bin"));
  EXPECT_FALSE(fs::exists(root() / "out/short.part"));

  auto tampered = download_launch_files(*http_, {items[1]}, 2, LaunchIdentity{}, {});
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error(), "Downloaded file SHA-1 mismatch for " +
                                  (root() / "out/tampered.jar").string() + ": expected " +
                                  sha1_hex("original!!") + ", got " + sha1_hex("tampered!!") + ".");
  auto short_file = download_launch_files(*http_, {items[2]}, 2, LaunchIdentity{}, {});
  ASSERT_FALSE(short_file.has_value());
  EXPECT_EQ(short_file.error(), "Downloaded file size mismatch for " +
                                    (root() / "out/short.bin").string() +
                                    ": expected 5 bytes, got 3 bytes.");
}

// A 503 on the first request must lead to a second try, with a status in between that names the
// file and the reason.
TEST_F(LaunchFilesTest, AFileThatFailsOnceIsRetriedAndTheStatusSaysSo) {
  const std::string body = "library bytes";
  int requests = 0;
  server_.on("GET", "/flaky.jar", [&](const velmora::testing::RecordedRequest&) {
    // Only the first request is answered with an error; from the second on the real body is
    // returned.
    return ++requests == 1 ? FakeResponse::text("busy", 503) : FakeResponse::text(body);
  });
  const std::vector<LaunchDownloadItem> items = {
      {body.size(), url("/flaky.jar"), root() / "out/flaky.jar", sha1_hex(body)}};
  std::vector<launch::LaunchStatus> statuses;
  ASSERT_TRUE(download(items, &statuses).has_value());
  EXPECT_EQ(*util::read_file(root() / "out/flaky.jar"), body);
  const auto retry =
      std::find_if(statuses.begin(), statuses.end(),
                   [](const launch::LaunchStatus& s) { return s.phase == "retrying"; });
  ASSERT_NE(retry, statuses.end());
  // The number is that of the attempt about to start, so the first failure announces attempt 2.
  EXPECT_EQ(retry->step,
            "Retrying download of flaky.jar (attempt 2 of 3) after: HTTP status server error "
            "(503 Service Unavailable) for url (" +
                url("/flaky.jar") + ")");
  EXPECT_EQ(retry->log_id, "log-1");
  EXPECT_TRUE(retry->active);
  EXPECT_GE(retry->progress, 0.25f);
  // Once the retry succeeds the phase returns to "downloading", and the list still ends at the top
  // of the band.
  EXPECT_EQ(statuses.back().phase, "downloading");
  EXPECT_FLOAT_EQ(statuses.back().progress, 0.75f);
}

// The host and the metadata disagree here: the digest comes from bodies_, while the reply is set
// directly on the server. Both bodies are 16 bytes long, so the size check passes and the digest
// has to decide.
TEST_F(LaunchFilesTest, ClientJarWithWrongDigestIsNotPutInPlace) {
  bodies_["/client.jar"] = "client-jar-bytes";
  server_.on("GET", "/client.jar", FakeResponse::text("client-jar-BYTES"));  // same size
  auto r = resolve_launch_files(request(), version_json(), *http_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Downloaded file SHA-1 mismatch for " +
                                    (root() / "profile/1.20.1-client.jar").string()))
      << r.error();
  EXPECT_FALSE(fs::exists(root() / "profile/1.20.1-client.jar"));
}

// Passing a sink to resolve_launch_files hands over each missing file as it is found, and
// LaunchDownloads starts on it at once. The two fake handlers prove the overlap by making the jar
// wait for a library.
TEST_F(LaunchFilesTest, DownloadsStartWhileResolutionGoesOn) {
  // The client jar is answered only once a library has been asked for (or
  // after 10 s): the libraries must be on their way while the jar is fetched.
  std::mutex mutex;
  std::condition_variable asked;
  bool library_asked = false;
  bool library_before_jar = false;
  const std::string alpha_path = "/libs/com/example/alpha/1.0/alpha-1.0.jar";
  // Sets the flag under the mutex and notifies after releasing it, so the woken jar handler does
  // not run straight into a held lock.
  server_.on("GET", alpha_path, [&](const velmora::testing::RecordedRequest&) {
    {
      std::lock_guard lock(mutex);
      library_asked = true;
    }
    asked.notify_all();
    return FakeResponse::text(bodies_.at(alpha_path));
  });
  server_.on("GET", "/client.jar", [&](const velmora::testing::RecordedRequest&) {
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, which lets the library handler set its flag. The predicate is
    // checked before sleeping, so a library asked for earlier counts too. On timeout the result is
    // false, and the test fails instead of hanging.
    library_before_jar =
        asked.wait_for(lock, std::chrono::seconds(10), [&] { return library_asked; });
    return FakeResponse::text("client-jar-bytes");
  });

  std::vector<launch::LaunchStatus> statuses;
  std::vector<fs::path> heard;
  LaunchDownloads downloads(*http_, root() / "profile", LaunchIdentity{"p1", "One", "log-1"},
                            [&](const launch::LaunchStatus& s) { statuses.push_back(s); });
  auto files = resolve_launch_files(request(), version_json(), *http_,
                                    [&](const LaunchDownloadItem& item) {
                                      heard.push_back(item.path);
                                      downloads.add(item);
                                    });
  ASSERT_TRUE(files.has_value()) << files.error();
  // Every status waits for the whole list, so progress never runs backwards.
  EXPECT_TRUE(statuses.empty());
  // finish() marks the list as complete and waits for the downloads. The statuses and the flag are
  // inspected only after it returns.
  ASSERT_TRUE(downloads.finish().has_value());
  EXPECT_TRUE(library_before_jar);

  // The sink heard exactly the list, in its order.
  std::vector<fs::path> listed;
  for (const auto& d : files->downloads) listed.push_back(d.path);
  EXPECT_EQ(heard, listed);
  EXPECT_EQ(heard.size(), 6u);
  for (const auto& [hash, body] : assets_) EXPECT_EQ(*util::read_file(object(hash)), body);
  EXPECT_EQ(*util::read_file(lib("com/example/alpha/1.0/alpha-1.0.jar")), "alpha library");
  ASSERT_FALSE(statuses.empty());
  float last = 0.0f;
  for (const auto& s : statuses) {
    EXPECT_EQ(s.phase, "downloading");
    EXPECT_EQ(s.log_id, "log-1");
    // Statuses that carry a byte total are left out of the ordering check; the others must not
    // fall, and the last of them must reach 0.75.
    if (s.total_bytes == std::nullopt) {  // completions count up over the whole list
      EXPECT_GE(s.progress, last);
      last = s.progress;
    }
  }
  EXPECT_EQ(last, 0.75f);
}

// A parsed index is kept and reused while the file looks unchanged, judged by size and
// modification time. The test first changes the bytes but not those marks, then changes the time
// as well, and tells from the download list which contents were used.
TEST_F(LaunchFilesTest, AnUnchangedAssetIndexIsNotReadAgainAndAChangedOneIs) {
  auto files = resolve_launch_files(request(), version_json(), *http_);
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_TRUE(download(files->downloads).has_value());
  const fs::path index = root() / "assets/indexes/5.json";
  const auto original = *util::read_file(index);
  const auto hashes = [&] {
    std::vector<std::string> out;
    for (const auto& [hash, body] : assets_) out.push_back(hash);
    return out;
  }();
  // With one object missing, the two readings of the index give different results: one download
  // from the kept parse, none from the changed file.
  fs::remove(object(hashes[0]));

  // Same bytes count, same file, same modification time: the kept parse
  // answers (the bytes now are not even JSON).
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  {
    // Opening for both reading and writing does not truncate or replace the file, so it stays the
    // same file with the same length while every byte is overwritten.
    std::fstream out(index, std::ios::in | std::ios::out | std::ios::binary);
    out << std::string(original.size(), '#');
  }
  // Writing moved the modification time, so the saved times are put back to the nanosecond.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
  auto kept = resolve_launch_files(request(), version_json(), *http_);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  ASSERT_EQ(kept->downloads.size(), 1u);
  EXPECT_EQ(kept->downloads[0].path, object(hashes[0]));

  // A changed file is read again: here without the missing object, padded to
  // the published size so that it is not fetched again.
  std::string changed = original;
  const auto entry = changed.find("\"minecraft/file0\"");
  const auto next = changed.find("\"minecraft/file1\"");
  ASSERT_NE(entry, std::string::npos);
  ASSERT_NE(next, std::string::npos);
  // Blanks everything from file0 up to file1, including the comma between them. Spaces are allowed
  // there in JSON, so the index stays valid and keeps its published length.
  changed.replace(entry, next - entry, std::string(next - entry, ' '));
  ASSERT_EQ(assets_.begin()->first, hashes[0]);  // file0 is the first hash
  velmora::testing::write_all(index, changed);
  // One second later than before: the size is still the same, so the time is what shows the
  // change.
  const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), later, 0), 0);
  auto reread = resolve_launch_files(request(), version_json(), *http_);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_TRUE(reread->downloads.empty());
  EXPECT_EQ(*util::read_file(index), changed);
}

// Shows the mapping with fixed numbers: a share of 0 gives 0.25, 0.5 gives 0.5, and 1.5 is held at
// 0.75 where the plain formula would give 1.0.
TEST_F(LaunchFilesTest, StatusesFollowTheDownloadBand) {
  EXPECT_EQ(launch_download_status(LaunchIdentity{}, 0.0f, 0, std::nullopt).progress, 0.25f);
  EXPECT_EQ(launch_download_status(LaunchIdentity{}, 0.5f, 10, 20).progress, 0.5f);
  EXPECT_EQ(launch_download_status(LaunchIdentity{}, 1.5f, 0, std::nullopt).progress, 0.75f);
  const auto s = launch_download_status(LaunchIdentity{"p", "P", "l"}, 0.5f, 10, 20);
  EXPECT_EQ(s.profile_id, "p");
  EXPECT_EQ(s.display_name, "P");
  EXPECT_EQ(s.downloaded_bytes, 10u);
  EXPECT_EQ(s.total_bytes, std::optional<std::uint64_t>(20));
  EXPECT_EQ(s.pid, std::nullopt);
  EXPECT_EQ(s.error, std::nullopt);
}

// Names of the files created in a watched folder, read after the fact (the
// kernel queues the events while the call runs).
class CreatedFiles {
 public:
  // The watch has to be in place before the call under test, since earlier events are not queued.
  // It covers direct children of the folder only, not those of subfolders. Non-blocking mode lets
  // names() stop when the queue is empty.
  explicit CreatedFiles(const fs::path& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Creation events stay queued even if the file is deleted again, which is how a temporary
    // probe file can be seen afterwards.
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~CreatedFiles() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Reading takes the events off the queue, so a second call returns only names created since the
  // first.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // The kernel writes event structures into this buffer, so it needs their alignment for the
    // cast below.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      // An empty queue gives -1 here because the descriptor does not block, and that is the normal
      // end of the loop.
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0) out.emplace_back(e->name);
        // Events vary in length: a fixed header followed by len bytes of name, padding included.
        // With a len of 32, for example, the next event starts 32 bytes after the end of this
        // header.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// The items are bound for the libraries folder, yet the speed test must write in the profile
// folder passed to launch_download_workers. Watching both folders shows where the probe file was
// made and that it was removed afterwards.
TEST_F(LaunchFilesTest, TheDiskProbeRunsInTheProfileFolder) {
  // Results are remembered within the process, so without this a probe from an earlier test could
  // answer and no file would be created.
  transfer::forget_disk_probes_for_tests();
  const fs::path profile = root() / "versions" / "p";
  const fs::path libraries = root() / "libraries" / "com" / "example";
  fs::create_directories(profile);
  fs::create_directories(libraries);
  CreatedFiles in_profile(profile);
  CreatedFiles in_libraries(libraries);
  ASSERT_TRUE(in_profile.ok() && in_libraries.ok());
  const std::vector<LaunchDownloadItem> items = {
      {std::nullopt, "http://x/a", libraries / "a.jar", std::nullopt},
      {std::nullopt, "http://x/b", libraries / "b.jar", std::nullopt}};
  EXPECT_GE(launch_download_workers(items, profile), 1u);
  const std::string probe = ".velmora-disk-probe.tmp";
  const auto made = in_profile.names();
  EXPECT_NE(std::find(made.begin(), made.end(), probe), made.end());
  EXPECT_TRUE(in_libraries.names().empty());
  EXPECT_FALSE(fs::exists(profile / probe));
}

// The disk is measured once: a second profile on the same disk takes the
// first figure; a folder on another disk (tmpfs, when the sandbox is not on
// it) is measured anew.
TEST_F(LaunchFilesTest, EachDiskIsProbedOnce) {
  transfer::forget_disk_probes_for_tests();
  const fs::path first = root() / "versions" / "a";
  const fs::path second = root() / "versions" / "b";
  fs::create_directories(first);
  fs::create_directories(second);
  const std::string probe = ".velmora-disk-probe.tmp";
  // Sets up a fresh watch for each call and reports whether the probe file was created. A figure
  // must come back either way, measured or remembered.
  const auto probed_in = [&](const fs::path& dir) {
    CreatedFiles created(dir);
    EXPECT_TRUE(created.ok());
    EXPECT_TRUE(transfer::disk_write_probe_seconds(dir).has_value());
    const auto made = created.names();
    return std::find(made.begin(), made.end(), probe) != made.end();
  };
  EXPECT_TRUE(probed_in(first));
  EXPECT_FALSE(probed_in(second));
  EXPECT_FALSE(probed_in(first));
  struct stat sandbox {
  }, shm{};
  // The part with a second disk runs only when /dev/shm is writable and has another device number
  // than the sandbox; otherwise it is skipped without failing.
  if (::stat(root().c_str(), &sandbox) == 0 && ::stat("/dev/shm", &shm) == 0 &&
      sandbox.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0) {
    // This folder lies outside the sandbox, so it carries the process id to keep parallel runs
    // apart and is removed by hand below.
    const fs::path other = fs::path("/dev/shm") / ("velmora-probe-" + std::to_string(::getpid()));
    fs::create_directories(other);
    EXPECT_TRUE(probed_in(other));
    fs::remove_all(other);
  }
}

// A launch that needs no downloads should not pay for measuring the disk. The probe is therefore
// expected to wait until a file is added, and finish() must succeed with nothing queued.
TEST_F(LaunchFilesTest, LaunchWithNothingMissingRunsNoDiskProbe) {
  auto cold = resolve_launch_files(request(), version_json(), *http_);
  ASSERT_TRUE(cold.has_value()) << cold.error();
  ASSERT_TRUE(download(cold->downloads).has_value());
  const fs::path profile = root() / "profile";
  // Watching starts after the cold launch, so the files that launch created do not count.
  CreatedFiles created(profile);
  ASSERT_TRUE(created.ok());
  LaunchDownloads downloads(*http_, profile, LaunchIdentity{}, {});
  auto warm = resolve_launch_files(request(), version_json(), *http_,
                                   [&](const LaunchDownloadItem& item) { downloads.add(item); });
  ASSERT_TRUE(warm.has_value()) << warm.error();
  EXPECT_TRUE(downloads.finish().has_value());
  EXPECT_TRUE(created.names().empty());
}

// The libraries address gains a trailing slash while the resources address is passed on as given.
// Assets go to the app's shared data folder and not into the profile folder.
TEST_F(LaunchFilesTest, RequestFromSettings) {
  set_env("VELMORA_LIBRARIES_URL", "http://libs.example");
  set_env("VELMORA_RESOURCES_URL", "http://res.example");
  velmora::testing::TestApp app(data_home() / "com.velmora.client");
  auto r = launch_file_request(app, root() / "p", "1.20.1", {root() / "l"});
  EXPECT_EQ(r.libraries_url, "http://libs.example/");
  EXPECT_EQ(r.resources_url, "http://res.example");
  EXPECT_EQ(r.assets_dir, data_home() / "com.velmora.client/minecraft/assets");
  EXPECT_EQ(r.os.name, "linux");
}

}  // namespace
}  // namespace velmora::launch
