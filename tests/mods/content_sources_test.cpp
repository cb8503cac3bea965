// Content types, sources, loader names, the stores' records read from real
// answers, the best-build choices and the relevance ranking.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes/fake_server.hpp"
#include "mods/api_fetch.hpp"
#include "mods/content_search.hpp"
#include "mods/content_sources.hpp"
#include "mods/curseforge.hpp"
#include "mods/modrinth.hpp"
#include "mods/smart_optimizer.hpp"
#include "test_sandbox.hpp"

namespace velmora::testing {
namespace {

using namespace velmora::mods;

// Returns the file as raw text, because reading that text is what the tests are about. A missing
// file gives an empty string, which then fails in the JSON reader.
std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(VELMORA_SHARED_FIXTURES) + "/peer-content/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Needs the sandbox for its environment variables but no fake stores: most tests call functions
// directly, and the one that needs a server starts its own.
class ContentSourcesTest : public SandboxTest {};

// One file's answer ({"data": file}), as GET /v1/mods/{id}/files/{file} gives.
struct OneFile {
  CurseForgeFile data;
};
// Lets json::from_text read a OneFile. The field is marked as required, so an answer without
// "data" is an error and not an empty file.
json::Result decode(const json::Value& v, OneFile& out) {
  return json::StructReader("OneFile").required("data", out.data).read(v);
}

TEST_F(ContentSourcesTest, ContentTypesSourcesAndLoaders) {
  // Outer blanks are cut off and capitals are lowered before the comparison.
  EXPECT_EQ(parse_content_type("  ResourcePack \t"), "resourcepack");
  // Close matches are refused too: the plural forms, the empty text and a name with a blank
  // inside.
  for (const char* bad : {"mods", "shaders", "", "mod pack"}) {
    EXPECT_EQ(parse_content_type(bad).error(), "Unsupported content type.") << bad;
  }
  set_env("VELMORA_CURSEFORGE_API_KEY", std::nullopt);
  EXPECT_EQ(check_content_source("CurseForge").error(),
            "CurseForge is not configured for this launcher build.");
  EXPECT_TRUE(check_content_source("MODRINTH").has_value());
  // Source names are compared without regard to case but are not trimmed, unlike content types, so
  // the leading blank makes this an unknown source.
  EXPECT_EQ(check_content_source(" modrinth").error(), "This content source is not available yet.");
  // A key made of blanks counts as no key, and blanks around a real key are cut off.
  set_env("VELMORA_CURSEFORGE_API_KEY", " \t ");
  EXPECT_FALSE(curseforge_api_key().has_value());
  set_env("VELMORA_CURSEFORGE_API_KEY", " key ");
  EXPECT_EQ(curseforge_api_key(), "key");
  EXPECT_TRUE(check_content_source("CURSEFORGE").has_value());
  // A line break inside the key is not removed by trimming and cannot stand in a header, so
  // building the headers fails. A tab in the same place is allowed and kept.
  set_env("VELMORA_CURSEFORGE_API_KEY", "a\nb");
  EXPECT_EQ(curseforge_headers().error(), "failed to parse header value");
  set_env("VELMORA_CURSEFORGE_API_KEY", "a\tb");
  EXPECT_EQ(curseforge_headers()->front().second, "a\tb");

  EXPECT_EQ(loader_display_name("neoforge"), "NeoForge");
  EXPECT_EQ(loader_display_name("NeoForge"), "NeoForge");
  // An unknown loader is shown under the name it came with.
  EXPECT_EQ(loader_display_name("liteloader"), "liteloader");
  // Unlike the display name, this check does respect case, so callers have to pass the lower-case
  // form.
  EXPECT_FALSE(is_modded_loader("Fabric"));
  // The store mixes loaders, game versions and other words in one list. The loaders are picked out
  // in lower case, and the second "fabric" is dropped as a duplicate.
  EXPECT_EQ(curseforge_file_loaders({"1.20.1", "Fabric", "Client", "Quilt", "fabric"}),
            (std::vector<std::string>{"fabric", "quilt"}));
  EXPECT_EQ(numeric_game_versions({"1.20.1", "Fabric", "", "Client", "1.19"}),
            (std::vector<std::string>{"1.20.1", "1.19"}));
}

TEST_F(ContentSourcesTest, CurseForgeUrls) {
  set_env("VELMORA_CURSEFORGE_API_URL", "http://cf.test");
  set_env("VELMORA_CURSEFORGE_CDN_URL", "http://cdn.test");
  // Of these values, the game version and the loader, second and third, are the ones that show up
  // in the URLs below.
  storage::InstalledVersion fabric{"p", "1.20.1", "fabric", "0", "P", "0", "/x"};
  storage::InstalledVersion forge{"p", "1.20.1", "forge", "0", "P", "0", "/x"};
  // The blanks around the search text are cut off and the one inside becomes a plus sign.
  EXPECT_EQ(
      *curseforge_search_url(fabric, "  Quick Lamps ", "mod", std::nullopt),
      "http://cf.test/v1/mods/search?gameId=432&classId=6&pageSize=50&searchFilter=Quick+Lamps"
      "&gameVersion=1.20.1&modLoaderType=4");
  // A modpack search with a text leaves out the game version and the loader, so packs for other
  // versions are found as well.
  EXPECT_EQ(
      *curseforge_search_url(forge, "skyblock", "modpack", std::nullopt),
      "http://cf.test/v1/mods/search?gameId=432&classId=4471&pageSize=50&searchFilter=skyblock");
  // Without a text the filter is left out, and game version and loader narrow the list of modpacks
  // instead.
  EXPECT_EQ(*curseforge_search_url(forge, "", "modpack", std::nullopt),
            "http://cf.test/v1/mods/"
            "search?gameId=432&classId=4471&pageSize=50&gameVersion=1.20.1&modLoaderType=1");
  // This function expects a type that has already been through parse_content_type, so the capital
  // letter is refused here.
  EXPECT_EQ(curseforge_search_url(fabric, "x", "Mod", std::nullopt).error(),
            "Unsupported content type.");

  CurseForgeFile f;
  f.id = 2005;
  f.file_name = "lamps-1.2.jar";
  // The id is split at the thousands: 2005 gives 2 and 5, without zeros in front of the 5. In the
  // same way 4567890 gives 4567 and 890.
  EXPECT_EQ(curseforge_download_url(f), "http://cdn.test/files/2/5/lamps-1.2.jar");
  f.id = 4567890;
  f.file_name = "x.jar";
  EXPECT_EQ(curseforge_download_url(f), "http://cdn.test/files/4567/890/x.jar");
  // An address given by the store takes precedence over the one worked out from the id.
  f.download_url = "https://edge/x.jar";
  EXPECT_EQ(curseforge_download_url(f), "https://edge/x.jar");
}

TEST_F(ContentSourcesTest, ModrinthVersionQueriesAndEncodedPaths) {
  set_env("VELMORA_MODRINTH_API_URL", "http://mr.test/v2");
  storage::InstalledVersion forge{"p", "1.20.1", "forge", "0", "P", "0", "/x"};
  storage::InstalledVersion neo{"p", "1.21.1", "neoforge", "0", "P", "0", "/x"};
  // For shaders the loader is left out of the query, while the mod query below has it.
  EXPECT_EQ(*modrinth_project_versions_url("abc", forge, "shader"),
            "http://mr.test/v2/project/abc/version?game_versions=%5B%221.20.1%22%5D");
  EXPECT_EQ(*modrinth_project_versions_url("abc", neo, "mod"),
            "http://mr.test/v2/project/abc/"
            "version?game_versions=%5B%221.21.1%22%5D&loaders=%5B%22neoforge%22%5D");
  // Ids from outside stay one path segment.
  EXPECT_EQ(*modrinth_project_versions_url("a/../b?x", neo, "shader"),
            "http://mr.test/v2/project/a%2F..%2Fb%3Fx/version?game_versions=%5B%221.21.1%22%5D");
  // Percent encoding leaves dots as they are, so this id would still mean the parent folder in a
  // URL. It is refused instead of encoded.
  EXPECT_FALSE(modrinth_project_versions_url("..", neo, "mod").has_value());
}

TEST_F(ContentSourcesTest, RealAnswersReadIntoTheRecords) {
  auto search = json::from_text<CurseForgeProjectsResponse>(fixture_text("cf-search-jei.json"));
  ASSERT_TRUE(search.has_value()) << search.error();
  // Stops the test here if the list has another size, because the lines below read its first
  // element.
  ASSERT_EQ(search->data.size(), 1u);
  EXPECT_EQ(search->data[0].id, 238222u);
  EXPECT_EQ(search->data[0].authors.at(0).name, "mezz");
  EXPECT_TRUE(search->data[0].logo.has_value());

  auto project = json::from_text<CurseForgeProjectResponse>(fixture_text("cf-mod-jei.json"));
  ASSERT_TRUE(project.has_value()) << project.error();
  EXPECT_EQ(project->data.latest_files.size(), 11u);

  auto file = json::from_text<OneFile>(fixture_text("cf-file-jei-4644453.json"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->data.sha1, "480813d80c8a32cc3d05950250f9b3390a1d931d");
  EXPECT_EQ(file->data.release_type, 2);

  auto hits = json::from_text<ModrinthSearchResponse>(fixture_text("mr-search-chunky.json"));
  ASSERT_TRUE(hits.has_value()) << hits.error();
  EXPECT_EQ(hits->hits.size(), 2u);

  auto versions = json::from_text<std::vector<ModrinthVersion>>(
      fixture_text("mr-versions-chunky-fabric-1.21.1.json"));
  ASSERT_TRUE(versions.has_value()) << versions.error();
  const auto& v = versions->at(0);
  EXPECT_EQ(v.dependencies.at(0).project_id, "P7dR8mSH");
  // The dependency names a project but no version, so the installer has to choose the fitting
  // build itself.
  EXPECT_FALSE(v.dependencies.at(0).version_id.has_value());
  EXPECT_EQ(v.files.at(0).sha1, "2b68d2bd507cd9f45fdd637ba32e8a47de6bda35");
  // A SHA-512 has 512 bits, which makes 512 / 4 = 128 hex digits.
  EXPECT_EQ(v.files.at(0).sha512->size(), 128u);

  // Geyser has only betas: the best is still one of them.
  auto betas = json::from_text<std::vector<ModrinthVersion>>(
      fixture_text("mr-versions-geyser-fabric-betas.json"));
  ASSERT_TRUE(betas.has_value()) << betas.error();
  EXPECT_EQ(pick_best_modrinth_version(*betas)->version_type, "beta");
}

TEST_F(ContentSourcesTest, FaultyRecordsAreRefusedWithTheReadersTexts) {
  // The first two cases belong together: a logo may be left out, but one that is there must be
  // complete. Without a logo the reader gets as far as the next missing field, latestFilesIndexes.
  struct Case {
    std::string body;
    std::string starts;
  } cases[] = {
      {R"({"data":[{"id":1,"name":"n","slug":"s","summary":"","downloadCount":1,"authors":[],"logo":{},"categories":[],"latestFiles":[],"latestFilesIndexes":[]}]})",
       "missing field `thumbnailUrl`"},
      {R"({"data":[{"id":1,"name":"n","slug":"s","summary":"","downloadCount":1,"authors":[],"categories":[],"latestFiles":[]}]})",
       "missing field `latestFilesIndexes`"},
      {R"({"data":[],"data":[]})", "duplicate field `data`"},
      {R"({"data":[{"id":1.0,"name":"n"}]})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"data":"x"})", "invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<CurseForgeProjectsResponse>(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    // Compares the start alone, because the reader's messages can go on after the part that
    // matters here.
    EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
  }
  // The release type is held in eight bits, so 255 is the largest value and 256 is refused rather
  // than cut down to 0.
  auto file = json::from_text<CurseForgeFile>(
      R"({"id":1,"displayName":"d","fileName":"f","releaseType":256,"fileDate":"x","gameVersions":[]})");
  EXPECT_TRUE(file.error().starts_with("invalid value: integer `256`")) << file.error();
  // Dependencies may be missing and then read as an empty list, and a null download address is
  // accepted.
  auto no_deps = json::from_text<CurseForgeFile>(
      R"({"id":1,"displayName":"d","fileName":"f","releaseType":7,"fileDate":"x","gameVersions":[],"downloadUrl":null})");
  ASSERT_TRUE(no_deps.has_value());
  EXPECT_TRUE(no_deps->dependencies.empty());
  auto version = json::from_text<ModrinthVersion>(
      R"({"id":"a","project_id":"p","name":"n","version_number":"1"})");
  EXPECT_TRUE(version.error().starts_with("missing field `version_type`")) << version.error();
  // The primary flag has no default, so a file record without it is refused.
  auto file_mr = json::from_text<ModrinthFile>(R"({"url":"u","filename":"f"})");
  EXPECT_TRUE(file_mr.error().starts_with("missing field `primary`"));
  EXPECT_TRUE(
      json::from_text<ModrinthSearchResponse>("{}").error().starts_with("missing field `hits`"));
}

TEST_F(ContentSourcesTest, BestBuildChoices) {
  // Fills in just the three values that the choice of a CurseForge file is tested on.
  auto cf = [](std::uint8_t type, std::string date, std::uint64_t id) {
    CurseForgeFile f;
    f.id = id;
    f.release_type = type;
    f.file_date = std::move(date);
    return f;
  };
  // The release type goes before the date: type 1 from January wins over type 2 from May. With
  // equal types the later date wins, as the next line shows.
  EXPECT_EQ(pick_best_curseforge_file({cf(2, "2024-05", 1), cf(1, "2024-01", 2)})->id, 2u);
  EXPECT_EQ(pick_best_curseforge_file({cf(1, "2024-05", 1), cf(1, "2024-01", 2)})->id, 1u);
  // With type and date equal, the file with the higher id is chosen.
  EXPECT_EQ(pick_best_curseforge_file({cf(1, "2024-05", 1), cf(1, "2024-05", 2)})->id, 2u);
  // Type 4 ranks behind type 3 even though its date is ten years later.
  EXPECT_EQ(pick_best_curseforge_file({cf(3, "2020", 1), cf(4, "2030", 2)})->id, 1u);
  EXPECT_EQ(pick_best_curseforge_file({}).error(),
            "No compatible mod build was found for this profile.");

  auto mr = [](std::string id, std::string type, std::optional<std::string> date,
               bool featured = false) {
    ModrinthVersion v;
    v.id = std::move(id);
    v.version_type = std::move(type);
    v.date_published = std::move(date);
    v.featured = featured;
    return v;
  };
  // The beta has the latest date but loses to the releases. Of those, b has no date and ranks
  // behind c, which has one.
  EXPECT_EQ(
      pick_best_modrinth_version({mr("a", "beta", "2024-05-01"), mr("b", "release", std::nullopt),
                                  mr("c", "release", "2024-01-01")})
          ->id,
      "c");
  // Type and date are equal in the three builds, so the featured mark decides.
  EXPECT_EQ(pick_best_modrinth_version({mr("a", "release", "2024-01-01"),
                                        mr("b", "release", "2024-01-01", true),
                                        mr("c", "release", "2024-01-01")})
                ->id,
            "b");
  // The type is compared with its case: "Release" is not taken as a release and ranks behind an
  // alpha, in spite of its later date.
  EXPECT_EQ(pick_best_modrinth_version({mr("a", "alpha", "1"), mr("b", "Release", "2")})->id, "a");

  auto file = [](std::string name, bool primary) {
    return ModrinthFile{"u/" + name, name, primary, {}, {}};
  };
  // For a modpack the primary file wins over one with the .mrpack ending that is not primary.
  EXPECT_EQ(
      pick_modrinth_file({file("pack.mrpack", false), file("pack.zip", true)}, "modpack")->filename,
      "pack.zip");
  // For a mod neither of the two is a jar. The first one is then taken, and the primary mark on
  // the second does not change that.
  EXPECT_EQ(pick_modrinth_file({file("a.zip", false), file("b.zip", true)}, "mod")->filename,
            "a.zip");
  EXPECT_EQ(pick_modrinth_file({}, "mod").error(),
            "No downloadable mod file was found for this build.");
  // A pack that names both loaders is taken as a Fabric pack, although quilt-loader is written
  // first here.
  EXPECT_EQ(modrinth_pack_loader({{"quilt-loader", "2"}, {"fabric-loader", "1"}}),
            std::make_pair(std::string("fabric"), std::string("1")));
  EXPECT_FALSE(modrinth_pack_loader({{"minecraft", "1.20.1"}}).has_value());
}

TEST_F(ContentSourcesTest, RelevanceScoresAndOrder) {
  // The points of the rules that match are added up. The full name scores 1,238,000 in the first
  // check and the single word "lamps" 173,000 in the second, so an exact title stands far ahead.
  const std::vector<std::string> cats{"decoration"};
  EXPECT_EQ(relevance_score("Quick Lamps", "Quick Lamps", "quick-lamps", "lampmaker", cats),
            210000 + 190000 + 185000 + 170000 + 95000 + 88000 + 82000 + 62000 + 38000 + 34000 +
                22000 + 2 * 4000 + 2 * 5000 + 24000 + 20000);
  EXPECT_EQ(relevance_score("lamps", "Quick Lamps", "quick-lamps", "lampmaker", cats),
            38000 + 34000 + 26000 + 22000 + 4000 + 5000 + 24000 + 20000);
  // A query of nothing but blanks scores 0.
  EXPECT_EQ(relevance_score("   ", "Quick Lamps", "quick-lamps", "x", cats), 0);
  // Letters outside ASCII separate words instead of belonging to them, so the first letter is
  // lost.
  EXPECT_EQ(search_tokens("über"), std::vector<std::string>{"ber"});
  // A repeated token counts twice; "lamp" counts inside "lamps" and "lamp-ish".
  EXPECT_EQ(relevance_score("lamp lamp", "a lamp thing", "zzz", "", {}), 2 * 4000 + 20000);
  // The match inside the category adds 500, far less than the 4,000 for the title, and the total
  // is 80,500.
  EXPECT_EQ(relevance_score("lamp", "Quick Lamps", "zzz", "", {"lamp-ish"}),
            34000 + 22000 + 4000 + 500 + 20000);
  // The second variant is in lower case without the blank. For "lamps" it would equal the query
  // itself, so one variant is left.
  EXPECT_EQ(query_variants("Quick Lamps"), (std::vector<std::string>{"Quick Lamps", "quicklamps"}));
  EXPECT_EQ(query_variants("lamps"), std::vector<std::string>{"lamps"});
  EXPECT_TRUE(query_variants("  ").empty());

  std::vector<ContentSearchResult> list(3);
  list[0].title = "beta2";
  list[1].title = "Beta";
  list[2].title = "alpha";
  // The query matches none of the titles, so the order falls to the title without regard to case.
  // A plain comparison of bytes would put "Beta" before "alpha".
  sort_search_results("zzz", list);
  EXPECT_EQ(list[0].title, "alpha");
  EXPECT_EQ(list[1].title, "Beta");
  EXPECT_EQ(list[2].title, "beta2");
}

TEST_F(ContentSourcesTest, SmartOptimizerChoiceBySize) {
  // Collects the slugs in the order they were picked, so the checks below cover the order as well
  // as the choice.
  auto slugs = [](std::uint64_t t, std::uint64_t m) {
    std::vector<std::string> out;
    for (const auto& mod : pick_smart_optimizer_mods(t, m)) out.push_back(mod.slug);
    return out;
  };
  EXPECT_EQ(slugs(8, 16384),
            (std::vector<std::string>{"sodium", "lithium", "entityculling", "immediatelyfast"}));
  EXPECT_EQ(slugs(12, 32768), (std::vector<std::string>{"sodium", "lithium", "immediatelyfast"}));
  // This smallest pair is the one case here with ferrite-core, and the one without
  // immediatelyfast.
  EXPECT_EQ(slugs(2, 4096),
            (std::vector<std::string>{"sodium", "lithium", "ferrite-core", "entityculling"}));
  EXPECT_EQ(slugs(16, 12289),
            (std::vector<std::string>{"sodium", "lithium", "entityculling", "immediatelyfast"}));
  EXPECT_FLOAT_EQ(smart_optimizer_progress(0.5f, 1, 3), 0.991f);
  // Even when the mod's own progress is at 1.0, the total stays below 1.
  EXPECT_FLOAT_EQ(smart_optimizer_progress(1.0f, 2, 3), 0.996f);
}

TEST_F(ContentSourcesTest, StoreAnswersAboveTheCapAreRefusedUnread) {
  // One byte over the cap, announced by Content-Length or streamed chunked
  // in small pieces; an answer of exactly the cap is still read. The cases
  // use a cap of 4,000 bytes; the real one (32 MiB) is checked once.
  FakeServer server;
  // The body is blank and would not parse, but fetch_body returns the text unread by the JSON
  // reader, so its length is what matters.
  FakeResponse sized = FakeResponse::json(std::string(4001, ' '));
  FakeResponse chunked = sized;
  // Without an announced length the cap can be applied only while reading: eight pieces of 500
  // bytes reach exactly 4,000, and the ninth brings the one byte too many.
  chunked.no_content_length = true;
  chunked.drip_chunk = 500;
  server.on("GET", "/sized", sized);
  server.on("GET", "/chunked", chunked);
  // 3,998 blanks and the two brackets make exactly 4,000 bytes.
  server.on("GET", "/cap", FakeResponse::json(std::string(3998, ' ') + "[]"));
  server.on("GET", "/huge", FakeResponse::json(std::string(kMaxApiAnswerBytes + 1, ' ')));
  auto client = util::HttpClient::build({});
  ASSERT_TRUE(client);
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    const std::string url = server.url() + path;
    auto body = fetch_body(**client, get_request(url), 4000);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(),
              "The answer from " + url + " is larger than 4000 bytes; it was not read.");
  }
  auto at_cap = fetch_body(**client, get_request(server.url() + "/cap"), 4000);
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->size(), 4000u);
  // No cap is passed here, so the default applies, and the message gives it as 32 MiB instead of
  // in bytes.
  auto huge = fetch_record<std::vector<std::string>>(**client, get_request(server.url() + "/huge"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(),
            "The answer from " + server.url() + "/huge is larger than 32 MiB; it was not read.");
  // Status errors keep the client's text.
  auto missing = fetch_body(**client, get_request(server.url() + "/none"));
  EXPECT_EQ(missing.error(),
            "HTTP status client error (404 Not Found) for url (" + server.url() + "/none)");
}

}  // namespace
}  // namespace velmora::testing
