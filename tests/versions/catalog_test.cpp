// The version catalog: text helpers, metadata records, the eight-document
// build, loader builds for one game version, and the catalog commands.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/app_handle.hpp"
#include "core/network.hpp"
#include "core/status_cell.hpp"
#include "fakes/fake_server.hpp"
#include "test_app.hpp"
#include "test_sandbox.hpp"
#include "versions/catalog.hpp"
#include "versions/catalog_commands.hpp"
#include "versions/catalog_state.hpp"
#include "versions/maven_metadata.hpp"

namespace velmora::versions {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using OptText = std::optional<std::string>;
using Texts = std::vector<std::string>;

// ---- text helpers -----------------------------------------------------------------------------

TEST(CatalogTextTest, MavenMetadataVersions) {
  EXPECT_EQ(maven_metadata_versions(
                "<versioning><versions><version>  47.1.0 \n</version><version></version>"
                "<version>47.2.0</versions>"),
            Texts{"47.1.0"});
  EXPECT_EQ(maven_metadata_versions("<metadata><latest>9</latest><release>9</release><versions>"
                                    "<version>2</version><version>1</version><version>2</version>"
                                    "</versions></metadata>"),
            (Texts{"2", "1", "2"}));
  EXPECT_EQ(maven_metadata_versions("<version>\u00a0 1.0\u2003</version>"), Texts{"1.0"});
  EXPECT_TRUE(maven_metadata_versions("no elements here").empty());
  EXPECT_TRUE(maven_metadata_versions("</version><version>").empty());
}

TEST(CatalogTextTest, LoaderVersionGameVersion) {
  const std::pair<std::string, OptText> cases[] = {
      {"1.20.1-47.1.106", "1.20.1"},
      {"1.7.10-10.13.4.1614-1.7.10", "1.7.10"},
      {"1.20.1", std::nullopt},
      {"20.4.237", "1.20.4"},
      {"21.1.77", "1.21.1"},
      {"20.2.3-beta", "1.20.2"},
      {"21", std::nullopt},
      {"1", std::nullopt},
      {"47.1", "1.47.1"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(loader_version_game_version(text), expected) << text;
  }
}

TEST(CatalogTextTest, PromotionsDedupAndLastStable) {
  ForgePromotions promos;
  promos.promos = {{"1.8-latest", "11.14.4.1577"},  {"1.20.1-recommended", "47.1.0"},
                   {"1.20.1-latest", "47.2.0"},     {"nodash", "x"},
                   {"1.10-latest", "12.18.3.2511"}, {"1.2-latest", "1.0"}};
  EXPECT_EQ(forge_promo_game_versions(promos), (Texts{"1.10", "1.2", "1.20.1", "1.8"}));
  EXPECT_TRUE(forge_promo_game_versions(ForgePromotions{}).empty());

  EXPECT_EQ(dedup_strings({"b", "a", "b", "c", "a"}), (Texts{"b", "a", "c"}));

  const std::vector<LoaderVersion> fabric = {
      {"0.16.10", "", true}, {"0.16.9", "", true}, {"0.16.8", "", false}};
  EXPECT_EQ(last_stable_loader_version(fabric), OptText("0.16.9"));
  EXPECT_EQ(last_stable_loader_version({{"a", "", false}}), std::nullopt);
  EXPECT_EQ(last_stable_loader_version({}), std::nullopt);

  EXPECT_TRUE(is_stable_build_text("47.1.0"));
  EXPECT_FALSE(is_stable_build_text("20.4.80-beta"));
  EXPECT_FALSE(is_stable_build_text("1.0-alpha.2"));
  EXPECT_TRUE(is_stable_build_text("1.0-BETA"));  // case-sensitive
}

// ---- metadata records
// ----------------------------------------------------------------------------

TEST(CatalogRecordsTest, LoaderEntriesInBothForms) {
  auto entries = json::from_text<std::vector<FabricLoaderEntry>>(
      R"([{"loader":{"version":"0.16.10","stable":true},"intermediary":{"version":"x"}},)"
      R"({"separator":".","build":9,"maven":"m","version":"0.16.9","stable":true},)"
      R"({"version":"0.16.8"}])");
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].loader.version, "0.16.10");
  EXPECT_TRUE((*entries)[0].loader.stable);
  EXPECT_EQ((*entries)[1].loader.version, "0.16.9");
  EXPECT_TRUE((*entries)[1].loader.stable);
  EXPECT_FALSE((*entries)[2].loader.stable);  // no "stable" key

  auto quilt = json::from_text<std::vector<QuiltLoaderEntry>>(
      R"([{"loader":{"version":"0.26.0"}},{"version":"0.26.1-beta.1"}])");
  ASSERT_TRUE(quilt.has_value());
  EXPECT_EQ((*quilt)[1].loader.version, "0.26.1-beta.1");

  EXPECT_EQ(
      json::from_text<std::vector<FabricLoaderEntry>>(R"([{"foo":1}])").error(),
      "data did not match any variant of untagged enum FabricLoaderEntry at line 1 column 10");
  EXPECT_EQ(json::from_text<std::vector<QuiltLoaderEntry>>(R"([{"loader":3}])").error(),
            "data did not match any variant of untagged enum QuiltLoaderEntry at line 1 column 13");
}

// ---- documents of the fake services
// ----------------------------------------------------------------

std::string manifest_json(const std::vector<std::pair<std::string, std::string>>& versions) {
  std::string items;
  int day = 10;
  for (const auto& [id, type] : versions) {
    if (!items.empty()) items += ",";
    items += R"({"id":")" + id + R"(","type":")" + type +
             R"(","url":"https://piston-meta.mojang.com/v1/packages/abc/)" + id +
             R"(.json","time":"2023-06-12T13:25:51+00:00","releaseTime":"2023-06-)" +
             std::to_string(day--) + R"(T13:25:51+00:00","sha1":"abc","complianceLevel":1})";
  }
  return R"({"latest":{"release":"1.20.1","snapshot":"23w31a"},"versions":[)" + items + "]}";
}

std::string maven_metadata(const Texts& versions) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n  <groupId>g</groupId>\n"
      "  <versioning>\n    <latest>x</latest>\n    <versions>\n";
  for (const auto& v : versions) out += "      <version>" + v + "</version>\n";
  return out + "    </versions>\n  </versioning>\n</metadata>\n";
}

// Every service of the catalog pointed at one fake server, online.
class CatalogServices : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    for (const char* name :
         {"VELMORA_MOJANG_META_URL", "VELMORA_FABRIC_META_URL", "VELMORA_QUILT_META_URL",
          "VELMORA_FORGE_MAVEN_URL", "VELMORA_FORGE_FILES_URL", "VELMORA_NEOFORGE_MAVEN_URL"}) {
      set_env(name, server.url());
    }
    set_online(true);
    server.on("GET", "/mc/game/version_manifest_v2.json",
              FakeResponse::json(manifest_json({{"23w31a", "snapshot"},
                                                {"1.20.1", "release"},
                                                {"b1.7.3", "old_beta"},
                                                {"1.19.4", "release"}})));
    server.on(
        "GET", "/v2/versions/game",
        FakeResponse::json(
            R"([{"version":"23w31a","stable":false},{"version":"1.20.1","stable":true},{"version":"1.20.1","stable":true}])"));
    server.on(
        "GET", "/v2/versions/loader",
        FakeResponse::json(
            R"([{"version":"0.16.10","stable":true},{"version":"0.16.9","stable":true},{"version":"0.16.8","stable":false}])"));
    server.on("GET", "/v3/versions/game", FakeResponse::json(R"([{"version":"1.20.1"}])"));
    server.on("GET", "/v3/versions/loader",
              FakeResponse::json(R"([{"version":"0.26.0"},{"version":"0.26.1-beta.1"}])"));
    server.on(
        "GET", "/net/minecraftforge/forge/promotions_slim.json",
        FakeResponse::json(
            R"({"homepage":"h","promos":{"1.8-latest":"a","1.20.1-recommended":"b","1.20.1-latest":"c","nodash":"d"}})"));
    server.on(
        "GET", "/net/minecraftforge/forge/maven-metadata.xml",
        FakeResponse::text(maven_metadata({"1.20-46.0.14", "1.20.1-47.0.1-beta", "1.20.1-47.1.106",
                                           "1.7.10-10.13.4.1614-1.7.10", "nodash"})));
    server.on("GET", "/releases/net/neoforged/neoforge/maven-metadata.xml",
              FakeResponse::text(maven_metadata({"20.4.237", "20.4.238-beta", "21", "20.2.86",
                                                 "1.20.1-47.1.7", "20.4.80-beta", "21.0.1"})));
  }

  void set_online(bool online) {
    set_env("VELMORA_PROBE_TARGETS",
            "127.0.0.1:" + std::to_string(online ? server.port() : testing::closed_local_port()));
    core::reset_probe_cache_for_tests();
  }

  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }

  FakeServer server;
};

const CatalogLoader& loader(const VersionCatalog& c, std::string_view id) {
  for (const auto& l : c.loaders) {
    if (l.id == id) return l;
  }
  throw std::runtime_error("no loader");
}

class CatalogBuildTest : public CatalogServices {};

TEST_F(CatalogBuildTest, MergesTheEightDocuments) {
  auto built = build_version_catalog();
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto& c = *built;
  EXPECT_EQ(c.latest_release, OptText("1.20.1"));
  EXPECT_EQ(c.latest_snapshot, OptText("23w31a"));
  ASSERT_EQ(c.game_versions.size(), 4u);
  EXPECT_EQ(c.game_versions[0],
            (CatalogGameVersion{"23w31a", "snapshot", false, "2023-06-10T13:25:51+00:00"}));
  EXPECT_EQ(c.game_versions[2],
            (CatalogGameVersion{"b1.7.3", "old_beta", false, "2023-06-8T13:25:51+00:00"}));
  EXPECT_TRUE(c.game_versions[3].stable);

  std::vector<std::string> ids;
  for (const auto& l : c.loaders) ids.push_back(l.id + "/" + l.name);
  EXPECT_EQ(ids, (Texts{"vanilla/Vanilla", "fabric/Fabric", "forge/Forge", "neoforge/NeoForge",
                        "quilt/Quilt"}));
  EXPECT_EQ(loader(c, "vanilla"), (CatalogLoader{"vanilla", "Vanilla", std::nullopt, {}}));
  // Fabric: last stable in list order, game versions unfiltered with repeats.
  EXPECT_EQ(loader(c, "fabric").latest_stable, OptText("0.16.9"));
  EXPECT_EQ(loader(c, "fabric").supported_game_versions, (Texts{"23w31a", "1.20.1", "1.20.1"}));
  EXPECT_EQ(loader(c, "forge").supported_game_versions, (Texts{"1.20.1", "1.8"}));
  EXPECT_EQ(loader(c, "forge").latest_stable, OptText("nodash"));
  EXPECT_EQ(loader(c, "neoforge").supported_game_versions,
            (Texts{"1.20.4", "1.20.2", "1.20.1", "1.21.0"}));
  EXPECT_EQ(loader(c, "neoforge").latest_stable, OptText("21.0.1"));
  EXPECT_EQ(loader(c, "quilt").latest_stable, OptText("0.26.0"));
  EXPECT_EQ(loader(c, "quilt").supported_game_versions, Texts{"1.20.1"});
  EXPECT_EQ(server.requests().size(), 8u);
}

TEST_F(CatalogBuildTest, NeoForgeAndFabricEdgeDocuments) {
  server.on(
      "GET", "/releases/net/neoforged/neoforge/maven-metadata.xml",
      FakeResponse::text(maven_metadata({"20.4.237", "20.4.238-beta", "21", "1.20.1-47.1.7"})));
  server.on("GET", "/v2/versions/loader",
            FakeResponse::json(
                R"([{"version":"0.16.8"},{"loader":{"version":"0.16.7","stable":false}}])"));
  server.on("GET", "/net/minecraftforge/forge/promotions_slim.json",
            FakeResponse::json(R"({"promos":{}})"));
  auto built = build_version_catalog();
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(loader(*built, "neoforge").supported_game_versions, (Texts{"1.20.4", "1.20.1"}));
  EXPECT_EQ(loader(*built, "neoforge").latest_stable, OptText("1.20.1-47.1.7"));
  EXPECT_EQ(loader(*built, "fabric").latest_stable, std::nullopt);
  EXPECT_TRUE(loader(*built, "forge").supported_game_versions.empty());
}

TEST_F(CatalogBuildTest, FirstFailureInJoinOrderWins) {
  auto slow_manifest = FakeResponse::text("down", 503);
  slow_manifest.delay = std::chrono::milliseconds(300);
  server.on("GET", "/mc/game/version_manifest_v2.json", slow_manifest);
  server.on("GET", "/releases/net/neoforged/neoforge/maven-metadata.xml",
            FakeResponse::text("gone", 404));
  EXPECT_EQ(build_version_catalog().error(),
            "HTTP status server error (503 Service Unavailable) for url (" + server.url() +
                "/mc/game/version_manifest_v2.json)");
}

TEST_F(CatalogBuildTest, DocumentFaultsGiveDecodeTexts) {
  server.on("GET", "/v3/versions/game", FakeResponse::json(R"([{"version":"1.20.1"},{"v":"x"}])"));
  EXPECT_EQ(build_version_catalog().error(),
            "error decoding response body: missing field `version` at line 1 column 31");
  server.on("GET", "/v3/versions/game", FakeResponse::json(R"([])"));
  server.on("GET", "/net/minecraftforge/forge/promotions_slim.json",
            FakeResponse::json(R"({"promos":{},"promos":{}})"));
  EXPECT_EQ(build_version_catalog().error(),
            "error decoding response body: duplicate field `promos` at line 1 column 21");
}

TEST_F(CatalogBuildTest, FetchTextIsLossyAndFollowsCharset) {
  server.on("GET", "/utf8", FakeResponse::text("<version>1.0\xff</version>"));
  auto latin = FakeResponse::text("caf\xe9");
  latin.content_type = "text/plain; charset=ISO-8859-1";
  server.on("GET", "/latin", latin);
  auto client = *util::HttpClient::build(util::HttpClientOptions{"VelmoraClient/1"});
  EXPECT_EQ(fetch_text(client, server.url() + "/utf8").value_or("failed"),
            "<version>1.0\xef\xbf\xbd</version>");
  EXPECT_EQ(*fetch_text(client, server.url() + "/latin"), "caf\xc3\xa9");
}

TEST(CatalogWorkerTest, AbnormalEndIsReportedWithItsLabel) {
  auto worker = spawn_fetch_worker<int>(
      []() -> std::expected<int, std::string> { throw std::runtime_error("boom"); });
  EXPECT_EQ(join_fetch_worker(worker, "Forge metadata").error(), "Forge metadata worker panicked");
  auto ok = spawn_fetch_worker<int>([]() -> std::expected<int, std::string> { return 7; });
  EXPECT_EQ(join_fetch_worker(ok, "x").value_or(-1), 7);
}

// ---- loader builds for one game version -------------------------------------------------------

class CatalogLoaderVersionsTest : public CatalogServices {};

TEST_F(CatalogLoaderVersionsTest, EachLoaderFromItsSource) {
  server.on(
      "GET", "/v2/versions/loader/1.20.1",
      FakeResponse::json(
          R"([{"loader":{"version":"0.16.10","stable":true}},{"loader":{"version":"0.16.8"}}])"));
  server.on("GET", "/v3/versions/loader/1.20.1",
            FakeResponse::json(R"([{"loader":{"version":"0.26.1-beta.1"}},{"version":"0.26.0"}])"));
  EXPECT_EQ(*fetch_loader_versions("fabric", "1.20.1"),
            (std::vector<LoaderVersion>{{"0.16.10", "1.20.1", true}, {"0.16.8", "1.20.1", false}}));
  EXPECT_EQ(
      *fetch_loader_versions("quilt", "1.20.1"),
      (std::vector<LoaderVersion>{{"0.26.1-beta.1", "1.20.1", false}, {"0.26.0", "1.20.1", true}}));
  // The dash must follow the game version directly.
  EXPECT_EQ(*fetch_loader_versions("forge", "1.20"),
            (std::vector<LoaderVersion>{{"1.20-46.0.14", "1.20", true}}));
  EXPECT_EQ(*fetch_loader_versions("forge", "1.20.1"),
            (std::vector<LoaderVersion>{{"1.20.1-47.0.1-beta", "1.20.1", false},
                                        {"1.20.1-47.1.106", "1.20.1", true}}));
  EXPECT_EQ(*fetch_loader_versions("neoforge", "1.20.4"),
            (std::vector<LoaderVersion>{{"20.4.237", "1.20.4", true},
                                        {"20.4.238-beta", "1.20.4", false},
                                        {"20.4.80-beta", "1.20.4", false}}));
  EXPECT_TRUE(fetch_loader_versions("neoforge", "1.99")->empty());
}

TEST_F(CatalogLoaderVersionsTest, VanillaAndUnsupportedMakeNoRequest) {
  EXPECT_EQ(*fetch_loader_versions("vanilla", "1.20.1"),
            (std::vector<LoaderVersion>{{"1.20.1", "1.20.1", true}}));
  for (const char* id : {"Forge", "NEOFORGE", "fabric ", "", "optifine"}) {
    EXPECT_EQ(fetch_loader_versions(id, "1.20.1").error(), "Unsupported loader") << id;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CatalogLoaderVersionsTest, GameVersionIsOneEscapedPathSegment) {
  (void)fetch_loader_versions("fabric", "1.20 Pre-Release 1/../x?y");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v2/versions/loader/1.20%20Pre-Release%201%2F..%2Fx%3Fy");
  EXPECT_EQ(server.requests()[0].query, "");
  // A failed fetch passes the client's text on unchanged.
  EXPECT_EQ(fetch_loader_versions("quilt", "9.9").error(),
            "HTTP status client error (404 Not Found) for url (" + server.url() +
                "/v3/versions/loader/9.9)");
}

TEST_F(CatalogLoaderVersionsTest, DotSegmentsAreRefusedWithoutARequest) {
  // ".." would be collapsed into /v2/versions/loader itself.
  for (const char* loader : {"fabric", "quilt", "forge"}) {
    EXPECT_EQ(fetch_loader_versions(loader, "..").error(), R"(Invalid game version: "..")");
    EXPECT_EQ(fetch_loader_versions(loader, ".").error(), R"(Invalid game version: ".")");
    EXPECT_EQ(fetch_loader_versions(loader, "").error(), R"(Invalid game version: "")");
  }
  EXPECT_TRUE(server.requests().empty());
  // Dots inside a longer segment stay as they are.
  (void)fetch_loader_versions("fabric", "...");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v2/versions/loader/...");
}

// ---- state and commands -------------------------------------------------------------------------

class CatalogCommandsTest : public CatalogServices {
 protected:
  testing::CallOutcome call(core::CommandHandler h, const std::string& name,
                            std::string_view args = "{}") {
    return testing::call_handler(app, h, name, args);
  }
  core::Cell<versions::VersionCatalogState>& cell() { return app.states().catalog->state; }

  // Waits (bounded) until the state is no longer loading.
  versions::VersionCatalogState settled() {
    for (int i = 0; i < 500; ++i) {
      auto s = cell()->snapshot();
      if (s && !s->loading) return *s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "catalog still loading";
    return *cell()->snapshot();
  }

  void store(std::shared_ptr<const VersionCatalog> c, bool loading = false, OptText error = {}) {
    ASSERT_TRUE(
        versions::set_version_catalog_state(cell(), {std::move(c), loading, std::move(error)}));
  }

  static std::shared_ptr<const VersionCatalog> catalog_of(std::vector<CatalogGameVersion> games) {
    auto c = std::make_shared<VersionCatalog>();
    c->latest_release = "1.20.1";
    c->game_versions = std::move(games);
    c->loaders = {{"vanilla", "Vanilla", std::nullopt, {}},
                  {"fabric", "Fabric", "0.16.9", {"1.20.1", "23w31a"}},
                  {"forge", "Forge", "47.1.0", {"1.19.4"}},
                  {"neoforge", "NeoForge", std::nullopt, {}},
                  {"quilt", "Quilt", "0.26.0", {"23w31a"}}};
    return c;
  }

  testing::TestApp app{data_home()};
};

TEST_F(CatalogCommandsTest, StartupLoadGoesFromLoadingToLoaded) {
  store(nullptr, true);
  EXPECT_EQ(call(&cmd_get_version_catalog_overview, "get_version_catalog_overview").text,
            R"({"overview":null,"loading":true,"error":null})");
  start_catalog_startup_thread(cell());
  const auto state = settled();
  ASSERT_TRUE(state.catalog) << state.error.value_or("");
  EXPECT_FALSE(state.error);
  const auto overview = call(&cmd_get_version_catalog_overview, "get_version_catalog_overview");
  EXPECT_EQ(
      overview.text,
      R"({"overview":{"latest_release":"1.20.1","latest_snapshot":"23w31a","default_game_version":"1.20.1","loaders":[)"
      R"({"id":"vanilla","name":"Vanilla","latest_stable":null},{"id":"fabric","name":"Fabric","latest_stable":"0.16.9"},)"
      R"({"id":"forge","name":"Forge","latest_stable":"nodash"},{"id":"neoforge","name":"NeoForge","latest_stable":"21.0.1"},)"
      R"({"id":"quilt","name":"Quilt","latest_stable":"0.26.0"}]},"loading":false,"error":null})");
  const auto cached = call(&cmd_get_cached_version_catalog, "get_cached_version_catalog");
  EXPECT_TRUE(cached.text.starts_with(
      R"({"catalog":{"latest_release":"1.20.1","latest_snapshot":"23w31a","game_versions":[{"id":"23w31a","kind":"snapshot","stable":false,"release_time":"2023-06-10T13:25:51+00:00"},)"))
      << cached.text;
  EXPECT_NE(
      cached.text.find(
          R"({"id":"quilt","name":"Quilt","latest_stable":"0.26.0","supported_game_versions":["1.20.1"]}]},"loading":false,"error":null})"),
      std::string::npos)
      << cached.text;
}

TEST_F(CatalogCommandsTest, OfflineStartupStoresTheOfflineMessage) {
  set_online(false);
  store(nullptr, true);
  catalog_startup_thread(cell());
  EXPECT_EQ(
      call(&cmd_get_version_catalog_overview, "get_version_catalog_overview").text,
      R"({"overview":null,"loading":false,"error":"You appear to be offline. Connect to the internet to load the version catalog. Local play is still available for installed profiles that already have their files."})");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CatalogCommandsTest, DefaultGameVersion) {
  const std::pair<std::vector<CatalogGameVersion>, std::string> cases[] = {
      {{{"23w31a", "snapshot", false, "t"},
        {"1.20.1", "release", true, "t"},
        {"1.19", "release", true, "t"}},
       R"("1.20.1")"},
      {{{"23w31a", "snapshot", false, "t"}, {"b1.7", "old_beta", false, "t"}}, R"("23w31a")"},
      {{}, "null"},
  };
  for (const auto& [games, expected] : cases) {
    store(catalog_of(games));
    const auto text = call(&cmd_get_version_catalog_overview, "x").text;
    EXPECT_NE(text.find(R"("default_game_version":)" + expected + ","), std::string::npos) << text;
  }
}

TEST_F(CatalogCommandsTest, GameVersionsAndLoadersForOneVersion) {
  EXPECT_EQ(call(&cmd_get_catalog_game_versions, "get_catalog_game_versions").text, "[]");
  EXPECT_EQ(
      call(&cmd_get_available_loaders, "get_available_loaders", R"({"gameVersion":"1.20.1"})").text,
      R"([{"id":"vanilla","name":"Vanilla","latest_stable":null}])");
  store(catalog_of({{"23w31a", "snapshot", false, "a"},
                    {"1.20.1", "release", true, "b"},
                    {"b1.7.3", "old_beta", false, "c"},
                    {"rd-1", "Snapshot", false, "d"}}),
        true, "old error");
  EXPECT_EQ(
      call(&cmd_get_catalog_game_versions, "get_catalog_game_versions").text,
      R"([{"id":"23w31a","kind":"snapshot","stable":false,"release_time":"a"},{"id":"1.20.1","kind":"release","stable":true,"release_time":"b"}])");
  EXPECT_EQ(
      call(&cmd_get_available_loaders, "get_available_loaders", R"({"gameVersion":"23w31a"})").text,
      R"([{"id":"vanilla","name":"Vanilla","latest_stable":null},{"id":"fabric","name":"Fabric","latest_stable":"0.16.9"},{"id":"quilt","name":"Quilt","latest_stable":"0.26.0"}])");
  EXPECT_EQ(
      call(&cmd_get_available_loaders, "get_available_loaders", R"({"gameVersion":"1.2"})").text,
      R"([{"id":"vanilla","name":"Vanilla","latest_stable":null}])");
  const auto missing = call(&cmd_get_available_loaders, "get_available_loaders", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `gameVersion` for command `get_available_loaders`: command "
            "get_available_loaders missing required key gameVersion");
}

TEST_F(CatalogCommandsTest, RefreshWhileLoadingStartsNothing) {
  store(nullptr, true);
  const auto answer = call(&cmd_refresh_version_catalog, "refresh_version_catalog");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "null");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(cell()->snapshot()->loading);

  set_online(false);
  const auto offline = call(&cmd_refresh_version_catalog, "refresh_version_catalog");
  EXPECT_FALSE(offline.ok);
  EXPECT_EQ(offline.text, core::offline_action_message("refresh Minecraft versions"));
}

TEST_F(CatalogCommandsTest, FailedRefreshKeepsTheOldCatalogAndSuccessClearsTheError) {
  const auto old = catalog_of({{"1.19.4", "release", true, "t"}});
  store(old);
  server.on("GET", "/v2/versions/game", FakeResponse::text("down", 500));
  auto slow = FakeResponse::json(manifest_json({{"1.20.1", "release"}}));
  slow.delay = std::chrono::milliseconds(200);
  server.on("GET", "/mc/game/version_manifest_v2.json", slow);
  ASSERT_EQ(call(&cmd_refresh_version_catalog, "refresh_version_catalog").text, "null");
  // The old catalog and error stay while the refresh runs.
  auto running = cell()->snapshot();
  EXPECT_TRUE(running->loading);
  EXPECT_EQ(running->catalog, old);
  auto failed = settled();
  EXPECT_EQ(failed.catalog, old);
  const std::string error = "HTTP status server error (500 Internal Server Error) for url (" +
                            server.url() + "/v2/versions/game)";
  EXPECT_EQ(failed.error, OptText(error));
  const auto overview = call(&cmd_get_version_catalog_overview, "x").text;
  EXPECT_NE(overview.find(R"("default_game_version":"1.19.4")"), std::string::npos);
  EXPECT_TRUE(overview.ends_with(R"("loading":false,"error":")" + error + R"("})")) << overview;

  server.on("GET", "/v2/versions/game", FakeResponse::json(R"([{"version":"1.20.1"}])"));
  ASSERT_EQ(call(&cmd_refresh_version_catalog, "refresh_version_catalog").text, "null");
  auto ok = settled();
  ASSERT_TRUE(ok.catalog);
  EXPECT_NE(ok.catalog, old);
  EXPECT_EQ(ok.catalog->game_versions.size(), 1u);
  EXPECT_FALSE(ok.error);
}

TEST_F(CatalogCommandsTest, LoaderVersionsCommand) {
  EXPECT_EQ(call(&cmd_get_loader_versions, "get_loader_versions",
                 R"({"loader":"vanilla","gameVersion":"1.20.1"})")
                .text,
            R"([{"id":"1.20.1","game_version":"1.20.1","stable":true}])");
  const auto unsupported = call(&cmd_get_loader_versions, "get_loader_versions",
                                R"({"loader":"Forge","gameVersion":"1.20.1"})");
  EXPECT_FALSE(unsupported.ok);
  EXPECT_EQ(unsupported.text, "Unsupported loader");
  set_online(false);
  const auto offline = call(&cmd_get_loader_versions, "get_loader_versions",
                            R"({"loader":"vanilla","gameVersion":"1.20.1"})");
  EXPECT_FALSE(offline.ok);
  EXPECT_EQ(offline.text, core::offline_action_message("load compatible loaders"));
}

TEST_F(CatalogCommandsTest, BrokenStateIsUnavailable) {
  cell()->mark_broken();
  for (auto [handler, name] : {std::pair{&cmd_get_version_catalog_overview, "a"},
                               std::pair{&cmd_get_cached_version_catalog, "b"},
                               std::pair{&cmd_get_catalog_game_versions, "c"},
                               std::pair{&cmd_refresh_version_catalog, "d"}}) {
    const auto out = call(handler, name);
    EXPECT_FALSE(out.ok) << name;
    EXPECT_EQ(out.text, "Version catalog state is unavailable") << name;
  }
  const auto loaders = call(&cmd_get_available_loaders, "e", R"({"gameVersion":"1"})");
  EXPECT_EQ(loaders.text, "Version catalog state is unavailable");
}

}  // namespace
}  // namespace velmora::versions
