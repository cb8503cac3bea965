// Modpack profile files: slugs, modpack-meta.json and the installed-pack
// lookup, the overrides copy and the unpacking of hostile archives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "mods/modpack_files.hpp"
#include "small_disk.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using mods::extract_pack_archive;

struct Entry {
  std::string name;
  std::string content;
  bool link = false;
  std::uint64_t claimed = 0;  // not 0: the entry is stored unpacked with this declared size
};

// Writes an archive entry by entry; names go in unchanged, as a hostile
// packer would write them.
void write_zip(const fs::path& file, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    // libzip takes over the copy, but not an empty one.
    void* copy = e.content.empty() ? nullptr : std::malloc(e.content.size());
    if (copy) std::memcpy(copy, e.content.data(), e.content.size());
    zip_source_t* src = zip_source_buffer(z, copy, e.content.size(), copy ? 1 : 0);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(i, 0) << e.name;
    // Tiny entries are stored: a deflate stream per entry would make the
    // 10,000-entry archive cost far more to write than to read.
    if (e.content.size() < 64) zip_set_file_compression(z, i, ZIP_CM_STORE, 0);
    if (e.link) {
      zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
  // libzip will not write two entries of one name; a hostile packer does:
  // names with a "~" get it replaced by "t" in the finished bytes.
  std::string bytes = read_all(file);
  bool patched = false;
  for (const auto& e : entries) {
    const auto at = e.name.find('~');
    if (at == std::string::npos) continue;
    std::string fixed = e.name;
    fixed[at] = 't';
    for (auto pos = bytes.find(e.name); pos != std::string::npos;
         pos = bytes.find(e.name, pos + 1)) {
      bytes.replace(pos, e.name.size(), fixed);
      patched = true;
    }
  }
  if (patched) write_all(file, bytes);
}

// Puts a false uncompressed size into every header of a stored archive: what
// a bomb declares.
void patch_declared_sizes(const fs::path& file, std::uint32_t size) {
  std::string bytes = read_all(file);
  auto put = [&](std::size_t at) { std::memcpy(bytes.data() + at, &size, 4); };
  for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (bytes.compare(i, 4, std::string("PK\3\4", 4)) == 0) put(i + 22);
    if (bytes.compare(i, 4, std::string("PK\1\2", 4)) == 0) put(i + 24);
  }
  write_all(file, bytes);
}

TEST(PackIdSlug, FormsOfNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"12345", "12345"},
      {"Better MC [FORGE]", "better-mc--forge"},
      {"--Pack--", "pack"},
      {"___", "profile"},
      {"", "profile"},
      {"\xC3\x9Cn\xC3\xAF"
       "code",
       "n-code"},
      {"AbC-9", "abc-9"},
      {"\xF0\x9F\x98\x80x", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mods::pack_id_slug(in), want) << in;
}

class ModpackFilesTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    data_dir = data_home() / "com.velmora.client";
    work = data_home() / "work";
    fs::create_directories(work);
  }

  storage::InstalledVersion add_profile(const std::string& id) {
    storage::InstalledVersion v;
    v.id = id;
    v.game_version = "1.20.1";
    v.loader_id = "fabric";
    v.loader_version = "0.15.11";
    v.display_name = id;
    v.installed_at = "1700000000";
    v.install_dir = (data_dir / "minecraft" / "versions" / id).string();
    fs::create_directories(v.install_dir);
    EXPECT_TRUE(storage::upsert_installed_version(data_dir, v));
    return v;
  }

  // Every file below the sandbox that is not inside `inside`.
  std::vector<std::string> files_outside(const fs::path& inside, const std::string& name) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(data_home())) {
      if (e.path().filename() == name && !e.path().string().starts_with(inside.string())) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  fs::path data_dir;
  fs::path work;
};

TEST_F(ModpackFilesTest, MetaFileFormAndInstalledLookup) {
  mods::InstalledModpackMeta meta{"AANobbMI", "v1",        "Pack [1.20.1 Fabric]", "1.0", "1.20.1",
                                  "fabric",   "1700000001"};
  const auto a = add_profile("modpack-a-v1");
  ASSERT_TRUE(mods::write_modpack_meta(a.install_dir, meta));
  EXPECT_EQ(read_all(fs::path(a.install_dir) / "modpack-meta.json"),
            "{\n  \"project_id\": \"AANobbMI\",\n  \"version_id\": \"v1\",\n  \"title\": \"Pack "
            "[1.20.1 Fabric]\",\n"
            "  \"version_number\": \"1.0\",\n  \"game_version\": \"1.20.1\",\n  \"loader_id\": "
            "\"fabric\",\n"
            "  \"installed_at\": \"1700000001\"\n}");
  // A second version of the same pack, a broken file, one without
  // installed_at, one with trailing text, and a plain profile.
  const auto b = add_profile("modpack-a-v2");
  meta.version_id = "v2";
  ASSERT_TRUE(mods::write_modpack_meta(b.install_dir, meta));
  const auto c = add_profile("cf-pack-77-1");
  write_all(
      fs::path(c.install_dir) / "modpack-meta.json",
      R"({"project_id":"77","version_id":"1","title":"t","version_number":"1","game_version":"1.20.1","loader_id":"forge"})");
  const auto d = add_profile("cf-pack-78-1");
  write_all(
      fs::path(d.install_dir) / "modpack-meta.json",
      R"({"project_id":"78","version_id":"1","title":"t","version_number":"1","game_version":"1.20.1","loader_id":"forge","installed_at":"1"} x)");
  const auto e = add_profile("cf-pack-79-1");
  write_all(
      fs::path(e.install_dir) / "modpack-meta.json",
      R"({"project_id":"79","version_id":"1","title":"t","version_number":"1","game_version":"1.20.1","loader_id":"forge","installed_at":"1"})");
  add_profile("plain");
  EXPECT_EQ(mods::installed_modpacks_by_project(data_dir),
            (std::set<std::string>{"79", "AANobbMI"}));
}

TEST_F(ModpackFilesTest, ArchiveCopyLandsInModpacksFolder) {
  const auto p = add_profile("pack");
  write_all(work / "a.mrpack", "archive bytes");
  ASSERT_TRUE(mods::store_modpack_archive(p.install_dir, "My Pack 1.0.mrpack", work / "a.mrpack"));
  EXPECT_EQ(read_all(fs::path(p.install_dir) / "instance" / "modpacks" / "My Pack 1.0.mrpack"),
            "archive bytes");
  EXPECT_FALSE(mods::store_modpack_archive(p.install_dir, "../x.mrpack", work / "a.mrpack"));
  EXPECT_FALSE(fs::exists(fs::path(p.install_dir) / "instance" / "x.mrpack"));
}

TEST_F(ModpackFilesTest, GoodArchiveUnpacksAndASecondUnpackStartsEmpty) {
  write_zip(work / "p.zip",
            {{"manifest.json", "{}"}, {"overrides/", ""}, {"overrides/config/a.txt", "a"}});
  const fs::path out = work / "extract";
  ASSERT_TRUE(extract_pack_archive(work / "p.zip", out));
  EXPECT_EQ(read_all(out / "overrides" / "config" / "a.txt"), "a");
  write_zip(work / "q.zip", {{"modrinth.index.json", "{}"}});
  ASSERT_TRUE(extract_pack_archive(work / "q.zip", out));
  EXPECT_FALSE(fs::exists(out / "manifest.json"));
  EXPECT_TRUE(fs::exists(out / "modrinth.index.json"));
}

TEST_F(ModpackFilesTest, HostileArchivesAreRefusedWithoutEscapes) {
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"zip slip",
       {{"ok.txt", "x"}, {"../evil.txt", "evil"}},
       "invalid Zip archive: Invalid file path"},
      {"deep slip", {{"a/b/../../../evil.txt", "evil"}}, "invalid Zip archive: Invalid file path"},
      {"absolute", {{"/tmp/evil.txt", "evil"}}, "invalid Zip archive: Invalid file path"},
      {"backslash dots", {{"..\\evil.txt", "evil"}}, "invalid Zip archive: Invalid file path"},
      {"drive", {{"C:\\evil.txt", "evil"}}, "invalid Zip archive: Invalid file path"},
      {"symlink then file",
       {{"link", "..", true}, {"link/evil.txt", "evil"}},
       "symbolic links are not allowed"},
      {"duplicate names", {{"a.txt", "1"}, {"a.tx~", "2"}}, "invalid Zip archive: "},
      {"duplicate through separators", {{"a/b.txt", "1"}, {"a\\b.txt", "2"}}, "duplicate entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = work / "hostile.zip";
    const fs::path out = work / "deep" / "extract";
    write_zip(zip, c.entries);
    auto r = extract_pack_archive(zip, out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_TRUE(files_outside(out, "evil.txt").empty());
    EXPECT_FALSE(fs::exists(work / "deep" / "link"));
  }
}

TEST_F(ModpackFilesTest, NotAZipAndMissingArchiveGiveClearTexts) {
  write_all(work / "html.zip", "<html>not found</html>");
  auto r = extract_pack_archive(work / "html.zip", work / "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid Zip archive: ")) << r.error();
  auto missing = extract_pack_archive(work / "none.zip", work / "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST_F(ModpackFilesTest, EntryCountAndUnpackedSizeAreBounded) {
  std::vector<Entry> many;
  for (int i = 0; i < 10000; ++i) many.push_back({"f/" + std::to_string(i) + ".txt", "x"});
  write_zip(work / "many.zip", many);
  // Within the default bound it unpacks; a tighter bound refuses it whole.
  ASSERT_TRUE(extract_pack_archive(work / "many.zip", work / "m"));
  EXPECT_TRUE(fs::exists(work / "m" / "f" / "9999.txt"));
  auto refused = extract_pack_archive(work / "many.zip", work / "m2", {5000, 1u << 30});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("too many entries (10000, at most 5000)"), std::string::npos);
  EXPECT_FALSE(fs::exists(work / "m2" / "f"));

  // A declared 2 GB entry against a 1 GiB bound: refused before writing.
  write_zip(work / "bomb.zip", {{"big.bin", std::string(1024, 'z')}});
  patch_declared_sizes(work / "bomb.zip", 2000000000u);
  auto bomb = extract_pack_archive(work / "bomb.zip", work / "b", {100, 1u << 30});
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().find("unpacked size exceeds"), std::string::npos) << bomb.error();
  EXPECT_FALSE(fs::exists(work / "b" / "big.bin"));
  // Real bytes count too, whatever the headers claim.
  write_zip(work / "real.zip",
            {{"a.bin", std::string(5000, 'a')}, {"b.bin", std::string(5000, 'b')}});
  auto real = extract_pack_archive(work / "real.zip", work / "r", {100, 8000});
  ASSERT_FALSE(real);
  EXPECT_NE(real.error().find("unpacked size exceeds 8000 bytes"), std::string::npos);
}

// Sizes the headers lie about: an entry is read no further than it
// declares and refused when it holds more or less; the small bomb (three
// entries of zeros declaring 1,024 bytes each) writes no more than that.
TEST_F(ModpackFilesTest, ForgedSizesAndASmallBombAreRefused) {
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    std::uint32_t declared;
    const char* error_part;
  };
  const std::string zeros(8u << 20, '\0');
  const std::vector<Case> cases = {
      {"bomb: 3 x 8 MiB of zeros declaring 1,024 bytes",
       {{"mods/a.jar", zeros}, {"mods/b.jar", zeros}, {"mods/c.jar", zeros}},
       1024,
       "entry mods/a.jar is longer than its declared size"},
      {"declares more than it holds",
       {{"big.bin", std::string(1 << 20, 'x')}},
       3u << 20,
       "entry big.bin is shorter than its declared size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = work / "forged.zip";
    const fs::path out = work / "forged";
    write_zip(zip, c.entries);
    patch_declared_sizes(zip, c.declared);
    EXPECT_LT(fs::file_size(zip), 1u << 20);
    auto r = extract_pack_archive(zip, out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    // What was unpacked before the refusal is gone with the folder.
    EXPECT_FALSE(fs::exists(out));
  }
}

// The free space of the disk bounds an unpacking as the cap does, counted in
// the whole blocks each file and folder takes, not in declared bytes; a
// refusal names the disk and leaves nothing.
TEST_F(ModpackFilesTest, UnpackingMustFitTheDisksFreeSpaceInBlocks) {
  write_zip(work / "p.zip", {{"a.bin", std::string(5000, 'a')}, {"b.bin", std::string(5000, 'b')}});
  const std::string full =
      "The disk holding " + (work / "x").string() + " is full: free some space and try again.";
  // 5000 bytes take two blocks of 4096.
  auto refused = extract_pack_archive(work / "p.zip", work / "x", {100, 1u << 30, 16383, 4096});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), full);
  EXPECT_FALSE(fs::exists(work / "x"));
  EXPECT_TRUE(extract_pack_archive(work / "p.zip", work / "y", {100, 1u << 30, 16384, 4096}));
  EXPECT_EQ(read_all(work / "y" / "b.bin"), std::string(5000, 'b'));

  // 200 files of 10 bytes in one folder: 2,000 bytes declared, 201 blocks.
  std::vector<Entry> small;
  for (int i = 0; i < 200; ++i) small.push_back({"config/f" + std::to_string(i), "0123456789"});
  write_zip(work / "small.zip", small);
  auto blocks =
      extract_pack_archive(work / "small.zip", work / "x", {1000, 1u << 30, 200 * 4096, 4096});
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error(), full);
  EXPECT_FALSE(fs::exists(work / "x"));
  EXPECT_TRUE(
      extract_pack_archive(work / "small.zip", work / "z", {1000, 1u << 30, 201 * 4096, 4096}));
}

// On a disk that really fills up, small files fail where their bytes reach
// the disk, at the close: the unpacking fails in the disk's words, however
// much free space was counted before, and leaves nothing behind.
TEST_F(ModpackFilesTest, SmallFilesThatDoNotFitFailTheUnpackingAndLeaveNothing) {
  SmallDisk disk(root() / "disk", 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  std::vector<Entry> small;
  for (int i = 0; i < 300; ++i)
    small.push_back({"overrides/config/f" + std::to_string(i), std::string(200, 'c')});
  write_zip(work / "small.zip", small);
  const std::string full = "The disk holding " + (disk.folder() / "x").string() +
                           " is full: free some space and try again.";
  // Room for the 60,000 declared bytes, not for the 300 blocks.
  ASSERT_TRUE(disk.fill(512 * 1024));
  struct Case {
    const char* label;
    mods::ExtractLimits limits;
  } cases[] = {
      {"counted from the disk", {}},
      {"counted as if it fitted", {20000, std::uint64_t{4} << 30, std::uint64_t{1} << 40, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = extract_pack_archive(work / "small.zip", disk.folder() / "x", c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), full);
    EXPECT_FALSE(fs::exists(disk.folder() / "x"));
  }
  disk.free_filler();
  ASSERT_TRUE(extract_pack_archive(work / "small.zip", disk.folder() / "x"));
  EXPECT_EQ(read_all(disk.folder() / "x" / "overrides" / "config" / "f299"), std::string(200, 'c'));
}

// A crash during a pack install leaves its work folder and the unregistered
// profile it was building: the next start removes both when their writer is
// gone, and leaves a live install's and a registered profile alone.
TEST_F(ModpackFilesTest, StaleWorkFoldersAndHalfBuiltPacksGoAtStart) {
  const fs::path data = work / "data";
  // A process id that is surely gone: a child that has exited and been reaped.
  const pid_t gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }();
  const auto work_of = [&](pid_t pid, const std::string& profile) {
    const fs::path w = data / "tmp" / ("velmora-pack-" + std::to_string(pid) + "-abc" + profile);
    write_all(w / "extract" / "modrinth.index.json", "{}");
    write_all(w / mods::kPackWorkProfileFile, profile);
    write_all(storage::versions_dir(data, profile) / "instance" / "mods" / "a.jar", "jar");
    return w;
  };
  const fs::path crashed = work_of(gone, "modpack-crashed");
  const fs::path live = work_of(::getpid(), "modpack-live");
  const fs::path done = work_of(gone, "modpack-done");
  // This process's id on a folder last written long before it started: a
  // dead writer's id handed out again (a fresh pid namespace starts from 1).
  const fs::path reused = work_of(::getpid(), "modpack-reused");
  fs::last_write_time(reused, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  storage::InstalledVersion v;
  v.id = "modpack-done";
  v.install_dir = storage::versions_dir(data, "modpack-done").string();
  ASSERT_TRUE(storage::upsert_installed_version(data, v));
  write_all(data / "minecraft" / "modpack-kept" / "modpack-crashed" / "saves" / "w", "world");

  EXPECT_EQ(mods::remove_stale_pack_work(data), 3u);
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_FALSE(fs::exists(storage::versions_dir(data, "modpack-reused")));
  EXPECT_FALSE(fs::exists(storage::versions_dir(data, "modpack-crashed")));
  EXPECT_FALSE(fs::exists(done));
  EXPECT_TRUE(fs::exists(storage::versions_dir(data, "modpack-done")));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(storage::versions_dir(data, "modpack-live")));
  EXPECT_TRUE(fs::exists(data / "minecraft" / "modpack-kept" / "modpack-crashed" / "saves" / "w"));
}

}  // namespace
}  // namespace velmora::testing
