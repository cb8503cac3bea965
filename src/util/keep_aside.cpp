#include "util/keep_aside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.hpp"

namespace velmora::util {

namespace fs = std::filesystem;

namespace {

// Enough for years of kept copies; past it something is wrong with the folder.
constexpr int kMaxNames = 10000;

// rename() without replacing `to`: 0, or the errno (EEXIST when taken).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a file is linked under the new name
  // (which fails when the name is taken) and then unlinked; a folder is
  // renamed once the name is seen free (a rename never replaces a folder
  // that holds anything).
  std::error_code ec;
  const auto status = fs::symlink_status(to, ec);
  if (status.type() != fs::file_type::not_found) return EEXIST;
  if (!fs::is_directory(fs::symlink_status(from, ec))) {
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
      const int err = errno;
      ::unlink(to.c_str());
      return err;
    }
    return 0;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::expected<fs::path, std::string> keep_aside(const fs::path& path, std::string_view tag) {
  const std::string base = path.filename().string() + "." + std::string(tag);
  for (int n = 1; n <= kMaxNames; ++n) {
    const fs::path target = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    const int err = rename_no_replace(path, target);
    if (err == 0) return target;
    if (err != EEXIST && err != ENOTEMPTY) return std::unexpected(io_error_text(err));
  }
  return std::unexpected(io_error_text(EEXIST));
}

}  // namespace velmora::util
