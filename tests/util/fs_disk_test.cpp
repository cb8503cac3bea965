// A write that fails on a full or read-only disk says so in the launcher's
// words, naming the folder; other failures keep the system's text.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "small_disk.hpp"
#include "test_sandbox.hpp"
#include "util/fs.hpp"

namespace velmora::util {
namespace {

using testing::SandboxTest;
using testing::SmallDisk;

TEST(DiskWords, NameTheFolderForFullAndReadOnlyDisksOnly) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::string where = folder.string();
  struct Case {
    int err;
    std::string text;
  };
  const Case cases[] = {
      {ENOSPC, "The disk holding " + where + " is full: free some space and try again."},
      {EDQUOT, "The disk holding " + where + " is full: free some space and try again."},
      {EROFS, "The disk holding " + where + " is read-only: make it writable and try again."},
      {EIO, io_error_text(EIO)},
      {EACCES, io_error_text(EACCES)},
  };
  for (const auto& c : cases) {
    // A file below the folder is named by its folder.
    EXPECT_EQ(write_error_text(folder / "missing-file.json", c.err), c.text) << c.err;
    EXPECT_EQ(write_error_text(folder, std::error_code(c.err, std::generic_category())), c.text);
  }
}

class FullDiskTest : public SandboxTest {};

TEST_F(FullDiskTest, AStoreWriteOnAFullOrReadOnlyDiskSaysSoAndKeepsTheOldCopy) {
  SmallDisk disk(root() / "disk", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  const auto file = disk.folder() / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "old"));
  ASSERT_TRUE(disk.fill(0));
  auto full = write_file_atomic(file, std::string(64 * 1024, 'x'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "The disk holding " + disk.folder().string() +
                              " is full: free some space and try again.");
  EXPECT_EQ(read_file(file).value_or(""), "old");
  disk.free_filler();
  ASSERT_TRUE(disk.set_read_only(true));
  auto read_only = write_file_atomic(file, "new");
  ASSERT_FALSE(read_only);
  EXPECT_NE(read_only.error().find("is read-only"), std::string::npos) << read_only.error();
  EXPECT_EQ(read_file(file).value_or(""), "old");
  // Nothing half-written is left beside the store.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(disk.folder())) ++entries;
  EXPECT_EQ(entries, 1u);
}

std::size_t entries_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// A copy that runs out of room says so in the launcher's words (not as an
// input/output error), leaves no part of itself and keeps the old file.
TEST_F(FullDiskTest, ACopyOnAFullDiskSaysSoAndLeavesNothing) {
  SmallDisk disk(root() / "disk", 2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  const auto source = root() / "client.jar";
  const std::string bytes(512 * 1024, 'j');
  ASSERT_TRUE(write_file_atomic(source, bytes));
  const auto folder = disk.folder() / "versions";
  std::filesystem::create_directories(folder);
  const auto target = folder / "1.20.1.jar";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  // Room for a part of the copy only.
  ASSERT_TRUE(disk.fill(128 * 1024));
  auto copied = copy_file_checked(source, target);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(),
            "The disk holding " + folder.string() + " is full: free some space and try again.");
  EXPECT_EQ(read_file(target).value_or(""), "old");
  EXPECT_EQ(entries_in(folder), 1u) << "no partial copy beside the target";
  EXPECT_FALSE(same_size_file(target, source));

  disk.free_filler();
  ASSERT_TRUE(copy_file_checked(source, target));
  EXPECT_EQ(read_file(target).value_or(""), bytes);
  EXPECT_TRUE(same_size_file(target, source));
  EXPECT_EQ(entries_in(folder), 1u);

  ASSERT_TRUE(disk.set_read_only(true));
  auto read_only = copy_file_checked(source, folder / "other.jar");
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error(), "The disk holding " + folder.string() +
                                   " is read-only: make it writable and try again.");
  // Folders that cannot be made on it say so too.
  auto made = create_dir_all(folder / "a" / "b");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("is read-only"), std::string::npos) << made.error();
}

TEST_F(FullDiskTest, ACopyOfAMissingOrFolderSourceFailsWithoutATarget) {
  const auto target = root() / "out" / "x.jar";
  std::filesystem::create_directories(target.parent_path());
  auto missing = copy_file_checked(root() / "nope.jar", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), io_error_text(ENOENT));
  auto folder = copy_file_checked(root(), target);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), io_error_text(EISDIR));
  EXPECT_EQ(entries_in(target.parent_path()), 0u);
}

}  // namespace
}  // namespace velmora::util
