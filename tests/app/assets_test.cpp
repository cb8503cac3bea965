/*
 * Checks how request paths are resolved to compressed assets, how file extensions map to MIME
 * types, and what the built application context holds. The asset tests mostly run on a small
 * in-memory table: contents are Brotli-compressed, identical ones share one body, and the
 * resulting records are passed to serve_asset or asset_lookup, which hand back decompressed bytes.
 * serve_asset falls back to the home document, while asset_lookup accepts exact paths only. The
 * table holds raw pointers into its builder, so the builder has to outlive each lookup.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/assets.hpp"
#include "app/context.hpp"

namespace velmora::app {
namespace {

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // Brotli reports 0 when it cannot give an upper bound, so a plain size estimate stands in for
  // it.
  if (size == 0) size = data.size() + 64;
  std::string out(size, '\0');
  // size goes in as the buffer's capacity and comes back as the number of bytes written, which is
  // why out is trimmed afterwards. The check is an EXPECT because a fatal ASSERT can only be used
  // in a function returning void.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table built the way the generator builds it: paths sorted, each
// distinct content compressed once and shared.
class TestTable {
 public:
  explicit TestTable(std::vector<std::pair<std::string, std::string>> files) {
    // Pairs sort by path first, byte by byte, so "/versions.txt" comes before
    // "/versions/__next._full.txt" because "." is lower than "/".
    std::sort(files.begin(), files.end());
    for (auto& [path, content] : files) {
      paths_.push_back(path);
      auto it = std::find(contents_.begin(), contents_.end(), content);
      // contents_ and bodies_ grow in step, so one index fits both. For new content the index
      // equals the old size, which is the slot the pushes below fill. With the site() data,
      // "/versions.txt" stores body 9 and "/versions/__next._full.txt" finds it and reuses 9.
      std::size_t index = static_cast<std::size_t>(it - contents_.begin());
      if (it == contents_.end()) {
        contents_.push_back(content);
        bodies_.push_back(brotli(content));
      }
      body_of_.push_back(index);
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      const std::string& body = bodies_[body_of_[i]];
      records_.push_back(
          {paths_[i], reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    }
    // Taken only after the last push_back, since growth of records_ would move the array and leave
    // this pointer dangling.
    table_ = {records_.data(), records_.size(), nullptr, 0};
  }
  const AssetTable& table() const { return table_; }
  std::size_t distinct_bodies() const { return bodies_.size(); }
  // The path must be in the table, because the search result is dereferenced without a check for
  // end().
  const AssetRecord& record(std::string_view path) const {
    return *std::find_if(records_.begin(), records_.end(),
                         [&](const AssetRecord& r) { return r.path == path; });
  }

 private:
  // Records point at the bytes inside bodies_. A deque keeps its elements in place on push_back,
  // whereas a growing vector would move the strings, and short ones carry their characters inside
  // the object.
  std::deque<std::string> paths_, contents_, bodies_;  // stable addresses
  std::vector<std::size_t> body_of_;
  std::vector<AssetRecord> records_;
  AssetTable table_{};
};

const std::string kIndex = "<!doctype html><html lang=\"en\"><body>home</body></html>";
const std::string kVersions = "<!doctype html><html lang=\"en\"><body>versions</body></html>";
const std::string kSetting = "<!doctype html><html lang=\"en\"><body>setting</body></html>";
const std::string kFull = "0:{\"b\":\"build\",\"route\":\"/versions\"}\n";

// The returned temporary is constructed directly in the caller's variable, so the internal
// pointers stay right; a copy would still point into its source. The icon is given an explicit
// length because its first byte is NUL and a plain literal would end there.
TestTable site() {
  return TestTable({
      {"/index.html", kIndex},
      {"/versions.html", kVersions},
      {"/setting.html", kSetting},
      {"/versions.txt", kFull},
      {"/versions/__next._full.txt", kFull},
      {"/docs/index.html", "<p>docs</p>"},
      {"/caf\xC3\xA9 menu.txt", "accented"},
      {"/bad\xEF\xBF\xBD.txt", "replaced"},
      {"/assets/app.js", "console.log(1)"},
      {"/assets/app.css", "body{}"},
      {"/favicon.ico", std::string("\0\0\1\0", 4)},
  });
}

struct ServeCase {
  const char* request;
  const char* answered_by;
};

// For "/setting/?tab=java" the query goes, then one trailing slash, and "/setting" is answered by
// "/setting.html". "/setting//" still ends in a slash after that step, matches nothing and gets
// the home page.
TEST(ServeAsset, FollowsTheServingOrder) {
  TestTable t = site();
  const ServeCase cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/versions", "/versions.html"},
      {"/setting", "/setting.html"},
      {"/setting/", "/setting.html"},
      {"/setting?tab=java", "/setting.html"},
      {"/setting/?tab=java", "/setting.html"},
      {"/versions.txt", "/versions.txt"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/caf%C3%A9%20menu.txt", "/caf\xC3\xA9 menu.txt"},
      {"/%73etting", "/setting.html"},
      {"/no/such/page", "/index.html"},
      {"/bedrock", "/index.html"},
      {"/bad%FF.txt", "/bad\xEF\xBF\xBD.txt"},  // invalid UTF-8 becomes U+FFFD
      {"/bad%FF%FE.txt", "/index.html"},        // one U+FFFD per invalid byte
      {"/100%", "/index.html"},                 // a lone "%" stays
      {"/setting//", "/index.html"},            // only one trailing "/" is dropped
  };
  for (const auto& c : cases) {
    std::string error;
    auto served = serve_asset(t.table(), c.request, &error);
    ASSERT_TRUE(served.has_value()) << c.request << ": " << error;
    // Unknown paths also succeed through the fallback, so only the answering path tells a real
    // match from the home page.
    EXPECT_EQ(served->path, c.answered_by) << c.request;
  }
}

TEST(ServeAsset, AnswersDecompressedBodiesWithFittingTypes) {
  TestTable t = site();
  auto home = serve_asset(t.table(), "/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->body, kIndex);
  EXPECT_EQ(home->mime, "text/html");

  auto setting = serve_asset(t.table(), "/setting/");
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->body, kSetting);

  auto script = serve_asset(t.table(), "/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime, "text/javascript");
  EXPECT_EQ(script->body, "console.log(1)");

  auto icon = serve_asset(t.table(), "/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->body, std::string("\0\0\1\0", 4));  // binary bodies survive intact
  EXPECT_EQ(icon->mime, "image/vnd.microsoft.icon");

  auto payload = serve_asset(t.table(), "/versions.txt");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->mime, "text/plain");
}

TEST(ServeAsset, SharedBodiesAreStoredOnceAndServeTheSameBytes) {
  TestTable t = site();
  EXPECT_EQ(t.distinct_bodies(), 10u);  // 11 paths, the full payload twice
  // Compares the addresses of the compressed bodies, which proves sharing rather than mere
  // equality.
  EXPECT_EQ(t.record("/versions.txt").body, t.record("/versions/__next._full.txt").body);
  auto a = serve_asset(t.table(), "/versions.txt");
  auto b = serve_asset(t.table(), "/versions/__next._full.txt");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, kFull);
  EXPECT_EQ(a->body, b->body);
}

TEST(ServeAsset, FailsOnlyWithoutHomeDocument) {
  TestTable t({{"/versions.html", kVersions}});
  std::string error;
  EXPECT_FALSE(serve_asset(t.table(), "/missing", &error));
  EXPECT_EQ(error, "asset not found: /missing");
  // The error names "/index.html" because "/" is turned into that path before the lookup, whereas
  // "/missing" above is reported as requested.
  EXPECT_FALSE(serve_asset(t.table(), "/", &error));
  EXPECT_EQ(error, "asset not found: /index.html");
  // What exists is still served.
  auto versions = serve_asset(t.table(), "/versions", &error);
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->body, kVersions);

  AssetTable empty{nullptr, 0, nullptr, 0};
  EXPECT_FALSE(serve_asset(empty, "/"));
}

// No ".html" is appended, no leading slash added, no case folded and no fallback used. "/zzz"
// sorts after every path in the table and "" before them all, which covers both ends of a search.
TEST(AssetLookup, IsExact) {
  TestTable t = site();
  EXPECT_EQ(asset_lookup(t.table(), "/index.html"), kIndex);
  EXPECT_FALSE(asset_lookup(t.table(), "/versions"));
  EXPECT_FALSE(asset_lookup(t.table(), "index.html"));
  EXPECT_FALSE(asset_lookup(t.table(), "/INDEX.HTML"));
  EXPECT_FALSE(asset_lookup(t.table(), "/zzz"));
  EXPECT_FALSE(asset_lookup(t.table(), ""));
}

// The path matches, but the bytes are not a valid Brotli stream, so the lookup must come back
// empty instead of returning partial output.
TEST(AssetLookup, CorruptBodyIsNotServed) {
  static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  AssetRecord records[] = {{"/index.html", garbage, sizeof garbage}};
  AssetTable table{records, 1, nullptr, 0};
  EXPECT_FALSE(asset_lookup(table, "/index.html"));
}

// Extensions match regardless of case, as "/a/b.JS" shows. Only a dot in the last path segment
// counts, so "/dir.d/file" gets the same default type as a name with no dot.
TEST(MimeForPath, KnownTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/a/b.JS", "text/javascript"},
      {"/x.css", "text/css"},
      {"/media/logo.png", "image/png"},
      {"/media/banner.webp", "image/webp"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/media/sound.mp3", "audio/mpeg"},
      {"/icon.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/setting/__next._full.txt", "text/plain"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_for_path(path), mime) << path;
}

TEST(AppContext, IdentityAndMainWindow) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.identifier, "com.velmora.client");
  EXPECT_EQ(ctx.package.product_name, "Velmora Client");
  EXPECT_EQ(ctx.package.version, "1.6.2");
  EXPECT_EQ(std::tie(ctx.package.major, ctx.package.minor, ctx.package.patch),
            std::make_tuple(1, 6, 2));
  EXPECT_EQ(ctx.package.package_name, "Velmora-Client");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowConfig* main = ctx.window("main");
  // Fatal, because main is dereferenced below and window() yields null for an unknown label.
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Velmora Client");
  EXPECT_EQ(std::tie(main->width, main->height), std::make_tuple(1280, 700));
  EXPECT_EQ(std::tie(main->min_width, main->min_height), std::make_tuple(1100, 720));
  EXPECT_FALSE(main->decorations);
  EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable &&
              main->center);
  EXPECT_EQ(ctx.window("other"), nullptr);
  EXPECT_TRUE(ctx.updater.active);
  // Compares addresses: the context must refer to the embedded table itself, not to a copy.
  EXPECT_EQ(ctx.assets, &embedded_assets());
}

// The exact count makes any added or removed permission fail here until the number is updated as
// well.
TEST(AppContext, GrantsTheThirtySevenShellOperationsOnly) {
  AppContext ctx = build_app_context();
  auto& p = ctx.permissions;
  EXPECT_EQ(p.size(), 37u);
  // Sorting a copy brings equal entries together, since adjacent_find only compares neighbours.
  auto sorted = p;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "duplicate permission";
  auto granted = [&](const char* name) { return std::find(p.begin(), p.end(), name) != p.end(); };
  for (const char* control :
       {"window:close", "window:maximize", "window:minimize", "window:unmaximize",
        "window:toggle-maximize", "window:start-dragging", "window:is-maximized", "event:listen",
        "event:unlisten"}) {
    EXPECT_TRUE(granted(control)) << control;
  }
  for (const char* refused :
       {"window:set-title", "window:set-size", "fs:read-file", "shell:open"}) {
    EXPECT_FALSE(granted(refused)) << refused;
  }
}

}  // namespace
}  // namespace velmora::app
