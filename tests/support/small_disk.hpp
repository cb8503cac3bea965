// A small file system of its own for tests of a full or read-only disk: a
// tmpfs of a chosen size mounted on a folder, which a test fills to leave a
// chosen number of bytes, frees again, or turns read-only. Mounting needs
// root (as CI runs); without it the test is skipped with the reason.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace velmora::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on `folder` (created when missing).
  SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::string("cannot mount a small file system here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted (for GTEST_SKIP).
  const std::string& error() const { return error_; }
  const std::filesystem::path& folder() const { return folder_; }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(folder_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Takes space until about `leave` bytes remain (rounded to the page size).
  bool fill(std::uint64_t leave = 0) {
    free_filler();
    const std::uint64_t available = free_bytes();
    if (available <= leave) return true;
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(available - leave));
    ::close(fd);
    return rc == 0;
  }
  // Gives the space taken by fill() back.
  void free_filler() { ::unlink(filler().c_str()); }

  // Remounts read-only (true) or writable again (false).
  bool set_read_only(bool read_only) {
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", flags, nullptr) == 0;
  }

 private:
  std::filesystem::path filler() const { return folder_ / ".filler"; }

  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace velmora::testing
