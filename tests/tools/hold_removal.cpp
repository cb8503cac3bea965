// Preloaded into the launcher by the self-update tests: the first file or
// folder removed below VELMORA_HOLD_REMOVAL_UNDER is removed, then the file
// VELMORA_HOLD_REMOVAL_MARK is made and the removing thread waits for good,
// so that the test can kill the process right there.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

std::string full_path(int dirfd, const char* path) {
  if (path[0] == '/' || dirfd == AT_FDCWD) return path;
  char dir[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  if (::readlink(link.c_str(), dir, sizeof dir - 1) < 0) return path;
  return std::string(dir) + "/" + path;
}

// Called after a removal: holds the thread when it removed the first entry
// below the watched folder.
int after(int result, const std::string& path) {
  const char* under = ::getenv("VELMORA_HOLD_REMOVAL_UNDER");
  const char* mark = ::getenv("VELMORA_HOLD_REMOVAL_MARK");
  if (result != 0 || under == nullptr || mark == nullptr ||
      path.rfind(std::string(under) + "/", 0) != 0) {
    return result;
  }
  const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  for (;;) ::pause();
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  return after(real(dirfd, path, flags), full_path(dirfd, path));
}

extern "C" int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  return after(real(path), path);
}

extern "C" int rmdir(const char* path) {
  static auto real = next<int (*)(const char*)>("rmdir");
  return after(real(path), path);
}

extern "C" int remove(const char* path) {
  static auto real = next<int (*)(const char*)>("remove");
  return after(real(path), path);
}
