// The profile export: slugs, the folder copy that never follows links, the
// manifest and README bytes, and the command against a real data folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "storage/profile_export.hpp"
#include "test_app.hpp"
#include "util/json.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

TEST(ProfileFolderSlug, MapsFoldsTrimsAndCuts) {
  struct Case {
    std::string in;
    std::string out;
  };
  // With " b" added this maps to 63 letters, a hyphen and a "b", 65 characters in all. The cut to
  // 64 leaves the hyphen at the end, which shows that hyphens are trimmed before the cut and not
  // again after it.
  const std::string letters63(63, 'a');
  // A run of characters outside the kept set becomes one hyphen, so ": " in the first case gives a
  // single one, and the hyphen made from the closing bracket is trimmed. Dots stay but slashes do
  // not, which keeps "../../etc" a single path component. The "Ü" literal is split in two because
  // a hex escape would otherwise swallow the "be" that follows as more hex digits.
  for (const Case& c : std::vector<Case>{
           {"My Pack: 1.20 (Fabric)", "My-Pack-1.20-Fabric"},
           {"1.20.1 Fabric 0.16.9", "1.20.1-Fabric-0.16.9"},
           {"  Survival World!  ", "Survival-World"},
           {"\xC3\x9C"
            "ber Pack",
            "ber-Pack"},
           {"a---b", "a-b"},
           {"---", "profile"},
           {"\xC3\x9C\xC3\x96\xE6\x97\xA5", "profile"},
           {"", "profile"},
           {"Keep_Case.v2", "Keep_Case.v2"},
           {"../../etc", "..-..-etc"},
           {letters63 + " b", letters63 + "-"},
           {std::string(100, 'x'), std::string(64, 'x')},
       }) {
    EXPECT_EQ(profile_folder_slug(c.in), c.out) << c.in;
  }
}

TEST(PortableManifest, ExactLayoutKeysInByteOrder) {
  // The values are given as display name, export time, game version, loader, loader version and
  // profile id. The text has its keys sorted instead, so the two orders differ.
  const std::string text = portable_manifest_text(
      {"Ünïcode \"Pack\"\\", "1700000001", "1.20.1", "fabric", "0.15.11", "my-id"});
  // Non-ASCII letters are written as they are, and only the quotes and the backslash are escaped.
  // There is no line break after the closing brace.
  EXPECT_EQ(text,
            "{\n"
            "  \"display_name\": \"Ünïcode \\\"Pack\\\"\\\\\",\n"
            "  \"exported_at\": \"1700000001\",\n"
            "  \"format\": \"velmora-profile\",\n"
            "  \"format_version\": 1,\n"
            "  \"game_version\": \"1.20.1\",\n"
            "  \"loader_id\": \"fabric\",\n"
            "  \"loader_version\": \"0.15.11\",\n"
            "  \"notes\": \"Copy this folder into another launcher profile, or import it back into "
            "Velmora Client.\",\n"
            "  \"profile_id\": \"my-id\"\n"
            "}");
  const std::string_view readme = export_readme_text();
  // The size pins the whole text cheaply: an edit that changes its length must update this number
  // here and in the export tests below, which use it to check that the README was written in full.
  EXPECT_EQ(readme.size(), 398u);
  EXPECT_EQ(readme.back(), '\n');
  EXPECT_EQ(readme.find('\r'), std::string_view::npos);
  EXPECT_TRUE(readme.starts_with("Velmora Client portable profile\n\nThis folder contains"));
}

class ProfileCopy : public testing::SandboxTest {};

TEST_F(ProfileCopy, CopiesEverythingButLinksAndSpecialFiles) {
  const fs::path src = root() / "src";
  const fs::path outside = root() / "outside";
  write_all(outside / "secret.txt", "not yours");
  write_all(src / "options.txt", "fov:90");
  // The length is given because the contents begin with a NUL byte: built from the bare literal,
  // the string would be empty. It also shows that the copy is not treating files as text.
  write_all(src / "saves/World/level.dat", std::string("\0\1\2binary", 9));
  write_all(src / "mods/a.jar", "jar");
  // Folders without any file have to appear in the copy as well.
  fs::create_directories(src / "empty/inner");
  // Three kinds of link are tried: to a folder, to a file, and to nothing. None may be copied, and
  // none may make the copy fail.
  fs::create_symlink(outside, src / "linked-saves");
  fs::create_symlink(outside / "secret.txt", src / "mods/link.jar");
  fs::create_symlink(src / "missing", src / "dangling");
  // A plain open of a pipe for reading waits until something opens it for writing, so a copy that
  // treated it as a file could hang here.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  ::chmod((src / "mods/a.jar").c_str(), 0751);

  const fs::path dst = root() / "dst";
  // The old text is longer than the new one, so a copy that wrote over it without cutting the file
  // would leave a visible tail.
  write_all(dst / "options.txt", "old contents that are longer");
  ASSERT_TRUE(copy_dir_recursive(src, dst));

  EXPECT_EQ(read_all(dst / "options.txt"), "fov:90");
  EXPECT_EQ(read_all(dst / "saves/World/level.dat"), std::string("\0\1\2binary", 9));
  EXPECT_EQ(read_all(dst / "mods/a.jar"), "jar");
  // 0751 differs from the mode a newly created file usually gets, so it can only match if the copy
  // carries the source's mode over.
  EXPECT_EQ(fs::status(dst / "mods/a.jar").permissions() & fs::perms::all, fs::perms(0751));
  EXPECT_TRUE(fs::is_directory(dst / "empty/inner"));
  for (const char* absent : {"linked-saves", "mods/link.jar", "dangling", "pipe"}) {
    // symlink_status looks at the name itself. A plain exists() follows links and would report a
    // copied dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / absent))) << absent;
  }
}

// Copying over a folder that holds links at the copy's names (a folder and
// a file pointing elsewhere): the links are replaced, nothing is written
// through them, and same-named files are replaced while others stay.
TEST_F(ProfileCopy, LinksAtTargetNamesAreReplacedNeverWrittenThrough) {
  const fs::path src = root() / "overrides", dst = root() / "instance";
  write_all(src / "config/a.txt", "new a");
  write_all(src / "shaderpacks/x.zip", "zip");
  write_all(src / "options.txt", "opts");
  write_all(dst / "config/a.txt", "old a");
  write_all(dst / "config/b.txt", "b");
  fs::create_directories(root() / "elsewhere");
  write_all(root() / "secret.txt", "secret");
  // Both links stand where the source has a real entry of the same name: this one in place of a
  // folder, the next in place of a file.
  fs::create_directory_symlink(root() / "elsewhere", dst / "shaderpacks");
  fs::create_symlink(root() / "secret.txt", dst / "options.txt");
  ASSERT_TRUE(copy_dir_recursive(src, dst));
  EXPECT_EQ(read_all(dst / "config/a.txt"), "new a");
  // Only the target has b.txt, so it shows that an existing real folder is merged into and not
  // replaced as a whole.
  EXPECT_EQ(read_all(dst / "config/b.txt"), "b");
  EXPECT_FALSE(fs::is_symlink(dst / "shaderpacks"));
  EXPECT_EQ(read_all(dst / "shaderpacks/x.zip"), "zip");
  // Finding x.zip under the target would also work through the link. The empty outside folder
  // proves that it was written to a new, real one.
  EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
  EXPECT_FALSE(fs::is_symlink(dst / "options.txt"));
  EXPECT_EQ(read_all(dst / "options.txt"), "opts");
  EXPECT_EQ(read_all(root() / "secret.txt"), "secret");
}

// A file swapped for a link to a private file after its folder was listed
// (the hook makes the swap certain) is not read through the link.
TEST_F(ProfileCopy, AFileSwappedForALinkAfterTheListingIsNotFollowed) {
  const fs::path src = root() / "src";
  write_all(root() / "private.txt", "private");
  write_all(src / "config/settings.json", "{}");
  write_all(src / "config/other.json", "other");
  std::vector<fs::path> swapped;
  // The walk calls the hook with a file's path after listing it and before opening it, so the swap
  // falls exactly between the two steps. Other files pass through untouched.
  set_copy_walk_hook_for_tests([&](const fs::path& file) {
    if (file.filename() != "settings.json") return;
    fs::remove(file);
    fs::create_symlink(root() / "private.txt", file);
    swapped.push_back(file);
  });
  auto copied = copy_dir_recursive(src, root() / "dst");
  // The hook is cleared before the first ASSERT, which may leave the test: it captures local
  // variables by reference and must not outlive them.
  set_copy_walk_hook_for_tests({});
  // The swapped file is left out and the copy goes on; it does not count as a failure.
  ASSERT_TRUE(copied) << copied.error();
  // Without this check the test could pass with a hook that never ran.
  EXPECT_EQ(swapped, std::vector<fs::path>{src / "config/settings.json"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "dst/config/settings.json")));
  EXPECT_EQ(read_all(root() / "dst/config/other.json"), "other");
}

TEST_F(ProfileCopy, SourceThatIsNotAFolderFailsWithTheIoText) {
  // The two errors are kept apart: a source that exists as a file gives the system's text for
  // error 20, a missing one that for error 2.
  write_all(root() / "file", "x");
  auto copied = copy_dir_recursive(root() / "file", root() / "dst");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Not a directory (os error 20)");
  auto missing = copy_dir_recursive(root() / "nothing", root() / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A chain of `depth` folders named "d" below `base`, a file at its end.
fs::path nest(const fs::path& base, std::size_t depth) {
  fs::path p = base;
  for (std::size_t i = 0; i < depth; ++i) p /= "d";
  // write_all creates the folders leading to the file; nothing else here does. The innermost
  // folder is returned so that a test can work out where the file should appear in the copy.
  write_all(p / "deepest.txt", "bottom");
  return p;
}

TEST_F(ProfileCopy, DeepTreesUseFewDescriptorsAndTooDeepOnesAreRefused) {
  // 256 levels are copied with only 40 descriptors to spare: the walk does
  // not keep a folder open per level. 257 are refused with a clear text.
  const fs::path deep = nest(root() / "limit", kMaxCopyDepth);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The limit set below bounds the descriptor numbers, not how many are open, so the highest
  // number in use is needed, not a count.
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit tight = saved;
  // If the highest open descriptor is 9, the limit becomes 49, far too low for one open folder on
  // each of 256 levels. Only the soft limit changes, so the process can raise it again afterwards.
  tight.rlim_cur = static_cast<rlim_t>(highest + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto copied = copy_dir_recursive(root() / "limit", root() / "limit-copy");
  // Restored before the result is checked, because a failing ASSERT would otherwise leave the rest
  // of the test program with the tight limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(copied) << copied.error();
  // The path from the source root to the deepest folder, "d" repeated 256 times, is applied to the
  // copy, so the file must be found at the same depth.
  EXPECT_EQ(
      read_all(root() / "limit-copy" / deep.lexically_relative(root() / "limit") / "deepest.txt"),
      "bottom");

  // One level past the limit. The message names the source root and not the folder where the limit
  // was reached.
  nest(root() / "over", kMaxCopyDepth + 1);
  auto refused = copy_dir_recursive(root() / "over", root() / "over-copy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The folders in " + (root() / "over").string() +
                                 " are nested more than 256 levels deep; they are not copied.");
}

// Both sides have a "mods" folder, so moving the staged one as a whole would lose kept.jar. The
// trees are joined entry by entry: on a clash the staged file wins, and files that only the target
// has stay.
TEST_F(ProfileCopy, MoveTreeMergesIntoExistingFolders) {
  write_all(root() / "stage/mods/new.jar", "new");
  write_all(root() / "stage/mods/same.jar", "imported");
  write_all(root() / "stage/options.txt", "imported options");
  write_all(root() / "target/mods/same.jar", "installed");
  write_all(root() / "target/mods/kept.jar", "kept");
  write_all(root() / "target/options.txt", "installed options");
  ASSERT_TRUE(move_tree_into(root() / "stage", root() / "target"));
  EXPECT_EQ(read_all(root() / "target/mods/new.jar"), "new");
  EXPECT_EQ(read_all(root() / "target/mods/same.jar"), "imported");
  EXPECT_EQ(read_all(root() / "target/mods/kept.jar"), "kept");
  EXPECT_EQ(read_all(root() / "target/options.txt"), "imported options");
}

// The command through the router, with a recording opener.
class ProfileExportCommand : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    data_ = data_home() / "com.velmora.client";
    app_ = std::make_unique<testing::TestApp>(data_);
    // Stands in for the desktop's file manager, so no window opens during the tests and each
    // requested path can be checked.
    platform::set_opener_for_tests(
        [this](const std::string& target) -> std::expected<void, std::string> {
          // Recorded before the failure is decided, so a test with a failing opener can still see
          // which folder was to be opened.
          opened_.push_back(target);
          if (opener_fails_) return std::unexpected("No such file or directory (os error 2)");
          return {};
        });
  }
  void TearDown() override {
    platform::set_opener_for_tests(nullptr);
    app_.reset();
    SandboxTest::TearDown();
  }

  // Creates the profile's folder and adds its entry to the installed list, the two things an
  // export looks up. Without an instance the folder is left empty, for tests that put something
  // else in its place.
  fs::path add_profile(const std::string& id, const std::string& name, bool with_instance = true) {
    const fs::path dir = versions_dir(data_, id);
    fs::create_directories(dir);
    if (with_instance) {
      write_all(dir / "instance/options.txt", "lang:en_us");
      write_all(dir / "instance/mods/sodium.jar", "sodium");
      write_all(dir / "instance/saves/W/level.dat", "level");
      // Has the name of the manifest the export writes itself, so a test can tell whether the
      // fresh one replaced it.
      write_all(dir / "instance/velmora-profile.json", "stale manifest");
      // A link leading out of the profile; the exported folder must not contain it.
      fs::create_symlink(root(), dir / "instance/escape");
    }
    InstalledVersion v{id, "1.20.1", "fabric", "0.15.11", name, "1700000000", dir.string()};
    // EXPECT and not ASSERT, since GoogleTest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(update_installed_versions(
        data_, [&](InstalledVersions& s) -> std::expected<UpdateOutcome, std::string> {
          s.versions.push_back(v);
          return UpdateOutcome::Save;
        }));
    return dir;
  }

  // The id is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  testing::CallOutcome export_profile(const std::string& id) {
    return testing::call_command(*app_, "export_installed_profile",
                                 R"({"profileId":")" + id + "\"}");
  }

  // Gives an empty path when the answer is not JSON or has no "path", so the caller's own
  // comparison fails instead of the read.
  static fs::path answered_path(const testing::CallOutcome& out) {
    auto v = json::parse(out.text);
    EXPECT_TRUE(v) << out.text;
    return v && v->find("path") ? fs::path(v->find("path")->s) : fs::path();
  }

  fs::path data_;
  std::unique_ptr<testing::TestApp> app_;
  std::vector<std::string> opened_;
  bool opener_fails_ = false;
};

TEST_F(ProfileExportCommand, WritesTheFolderUnderDownloadsAndOpensIt) {
  const fs::path downloads = root() / "dl";
  fs::create_directories(downloads);
  set_env("XDG_DOWNLOAD_DIR", downloads.string());
  add_profile("p1", "My Pack");

  auto out = export_profile("p1");
  ASSERT_TRUE(out.ok) << out.text;
  const fs::path target = answered_path(out);
  EXPECT_EQ(target.parent_path(), downloads / "Velmora Profiles");
  const std::string name = target.filename().string();
  // The rest of the name is the time of the export, which this test does not control, so only the
  // slug and its hyphen are compared.
  ASSERT_TRUE(name.starts_with("My-Pack-")) << name;
  EXPECT_EQ(opened_, std::vector<std::string>{target.string()});

  EXPECT_EQ(read_all(target / "options.txt"), "lang:en_us");
  EXPECT_EQ(read_all(target / "mods/sodium.jar"), "sodium");
  EXPECT_EQ(read_all(target / "saves/W/level.dat"), "level");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "escape")));
  EXPECT_EQ(read_all(target / "README.txt"), export_readme_text());
  const std::string manifest = read_all(target / "velmora-profile.json");
  EXPECT_TRUE(manifest.starts_with("{\n  \"display_name\": \"My Pack\",\n  \"exported_at\": \""));
  // The copied instance had a stale manifest of the same name, so this ending shows that the
  // export's own manifest is written after the copy.
  EXPECT_TRUE(manifest.ends_with("  \"profile_id\": \"p1\"\n}"));
  // Nothing half-made is left beside it.
  std::vector<std::string> entries;
  // A temporary folder left over from building the export would show up here as a second entry.
  for (const auto& e : fs::directory_iterator(downloads / "Velmora Profiles")) {
    entries.push_back(e.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{name});
}

TEST_F(ProfileExportCommand, SameSecondExportMergesIntoTheSameFolder) {
  fs::create_directories(home() / "Downloads");
  const fs::path dir = add_profile("p1", "Twice");
  // The fixed clock gives both exports the same second and so the same name, "Twice-1700000005".
  // Calling the function directly, not through the router, is what allows the clock to be
  // replaced.
  ExportEnvironment env{data_, [] { return std::string("1700000005"); },
                        [](const std::string&) -> std::expected<void, std::string> { return {}; }};
  auto first = export_installed_profile(env, "p1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, home() / "Downloads/Velmora Profiles/Twice-1700000005");
  // One file is added to the finished export and one changed in the profile: the second export
  // must keep the first and refresh the other.
  write_all(*first / "extra.txt", "added by the user");
  write_all(dir / "instance/options.txt", "changed");
  auto second = export_installed_profile(env, "p1");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_all(*second / "options.txt"), "changed");
  EXPECT_EQ(read_all(*second / "extra.txt"), "added by the user");
  EXPECT_EQ(read_all(*second / "README.txt").size(), 398u);
}

TEST_F(ProfileExportCommand, FallsBackToTheDataFolderWithoutDownloads) {
  // No Downloads folder is created and no XDG_DOWNLOAD_DIR is set in this test, which is what
  // selects the fallback.
  add_profile("p1", "No Downloads");
  auto out = export_profile("p1");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(answered_path(out).parent_path(), data_ / "exports" / "Velmora Profiles");
}

TEST_F(ProfileExportCommand, FailureTexts) {
  add_profile("bare", "Bare", false);
  const fs::path file_instance = add_profile("file", "File", false);
  // Something named "instance" exists, so the "does not have an instance folder yet" text does not
  // apply, and the copy reports the system's error instead.
  write_all(file_instance / "instance", "a file, not a folder");

  struct Case {
    const char* id;
    const char* text;
  };
  for (const Case& c : {Case{"nobody", "Installed profile was not found."},
                        Case{"bare", "This profile does not have an instance folder yet."},
                        Case{"file", "Not a directory (os error 20)"}}) {
    auto out = export_profile(c.id);
    EXPECT_FALSE(out.ok) << c.id;
    EXPECT_EQ(out.text, c.text) << c.id;
  }
  // A failed export must not open anything.
  EXPECT_TRUE(opened_.empty());
  // The failed copy left nothing behind.
  EXPECT_TRUE(fs::is_empty(data_ / "exports" / "Velmora Profiles"));

  // An empty data folder path means that no list can be found, so even an id that exists elsewhere
  // is unknown. The export ends before it needs the opener, so the null one is never called.
  ExportEnvironment no_data{{}, [] { return std::string("1"); }, nullptr};
  auto unknown = export_installed_profile(no_data, "file");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Installed profile was not found.");
}

TEST_F(ProfileExportCommand, OpenerFailureStillAnswersTheFinishedFolder) {
  // No file manager (xdg-open exits non-zero): the export is still done.
  add_profile("p1", "Opener");
  opener_fails_ = true;
  auto out = export_profile("p1");
  ASSERT_TRUE(out.ok) << out.text;
  ASSERT_EQ(opened_.size(), 1u);
  // The answer names the same folder that the opener was given, so the user can still find the
  // export by hand.
  EXPECT_EQ(answered_path(out).string(), opened_[0]);
  EXPECT_EQ(read_all(answered_path(out) / "README.txt").size(), 398u);

  // The failed opener is logged, not answered.
  std::vector<std::string> logged;
  // The last member receives log lines. The opener's error must arrive there, exactly once and
  // with the folder's path, while the call itself succeeds.
  ExportEnvironment env{data_, [] { return std::string("1700000009"); },
                        [](const std::string&) -> std::expected<void, std::string> {
                          return std::unexpected(std::string("xdg-open exited with status 3"));
                        },
                        [&](const std::string& line) { logged.push_back(line); }};
  auto exported = export_installed_profile(env, "p1");
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(logged,
            std::vector<std::string>{"Could not open the exported profile folder " +
                                     exported->string() + ": xdg-open exited with status 3"});
}

TEST_F(ProfileExportCommand, AProfileOrInstanceFolderThatIsALinkIsNotFollowed) {
  // The outside world behind either link stays out of the export.
  const fs::path outside = root() / "outside";
  write_all(outside / "instance/secret.txt", "not part of the profile");
  // Here the profile's folder is real and only the instance inside it is a link.
  const fs::path instance_link = add_profile("instance-link", "Instance link", false);
  fs::create_symlink(outside / "instance", instance_link / "instance");
  const fs::path profile_link = add_profile("profile-link", "Profile link", false);
  // The folder is still empty, so a plain remove is enough to free its name for the link. The
  // outside folder has a valid "instance" of its own, so only the check on the profile folder can
  // stop this export.
  fs::remove(profile_link);
  fs::create_directory_symlink(outside, profile_link);
  // Each kind of link has its own text, so a refusal for the wrong reason fails the test.
  for (const auto& [id, text] : {std::pair{"instance-link", kInstanceLinkText},
                                 std::pair{"profile-link", kProfileFolderLinkText}}) {
    SCOPED_TRACE(id);
    auto out = export_profile(id);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, text);
  }
  EXPECT_TRUE(opened_.empty());
  // Either state is accepted: the export folder was never made, or it was made and left empty.
  EXPECT_FALSE(fs::exists(data_ / "exports" / "Velmora Profiles") &&
               !fs::is_empty(data_ / "exports" / "Velmora Profiles"));
  // Nor does the copy itself follow a source folder that is a link.
  auto copied = copy_dir_recursive(instance_link / "instance", root() / "copy");
  ASSERT_FALSE(copied);
  // The link leads to a real folder, yet the copy reports it as not a directory: the link itself
  // is judged, not its target.
  EXPECT_EQ(copied.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(root() / "copy" / "secret.txt"));
}

// "Open folder" after an export: the exported folder opens; nothing outside
// the export roots does, whatever path the page sends.
TEST_F(ProfileExportCommand, OpensOnlyExportedFolders) {
  add_profile("p1", "Shown");
  auto out = export_profile("p1");
  ASSERT_TRUE(out.ok) << out.text;
  const fs::path target = answered_path(out);
  // The export has already opened the folder once; clearing the record leaves only what the
  // command under test opens.
  opened_.clear();
  // The path goes through json::quote, so whatever it contains reaches the command as one string.
  auto open = [&](const std::string& path) {
    return testing::call_command(*app_, "open_profile_export_folder",
                                 R"({"path":)" + json::quote(path) + "}");
  };
  auto shown = open(target.string());
  ASSERT_TRUE(shown.ok) << shown.text;
  EXPECT_EQ(opened_, std::vector<std::string>{target.string()});

  opened_.clear();
  fs::create_directories(root() / "elsewhere");
  // Some of these exist and lie close to an export: the export root itself by way of "..", a
  // folder inside an export, and a folder above the root. Others are missing, relative or empty.
  // Only a folder directly below an export root may open.
  for (const std::string& path :
       {(root() / "elsewhere").string(), (target / "..").string(), (target / "mods").string(),
        (target.parent_path() / "missing").string(), (target / ".." / ".." / "..").string(),
        std::string("relative/Velmora Profiles/x"), std::string()}) {
    auto refused = open(path);
    EXPECT_FALSE(refused.ok) << path;
    // The text is the same in every case, so the answer does not tell whether a refused path
    // exists.
    EXPECT_EQ(refused.text, "That export folder was not found.") << path;
  }
  EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace velmora::storage
