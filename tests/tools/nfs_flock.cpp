// Preloaded into the launcher by the self-update tests: flock() as NFS (and
// SMB since Linux 5.5) emulates it, a byte-range lock over the whole file
// owned by the open file, which conflicts with the byte-range locks of other
// open files of the same file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

extern "C" int flock(int fd, int operation) {
  struct flock request {};
  request.l_type = (operation & LOCK_UN) != 0   ? F_UNLCK
                   : (operation & LOCK_EX) != 0 ? F_WRLCK
                                                : F_RDLCK;
  request.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  return ::fcntl(fd, (operation & LOCK_NB) != 0 ? F_OFD_SETLK : F_OFD_SETLKW, &request);
}
