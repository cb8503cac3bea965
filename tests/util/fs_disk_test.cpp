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

}  // namespace
}  // namespace velmora::util
