// Open-file-description locks on bytes of the stand-in's machine-wide
// records (share modes, pipes): they belong to one open of the record, so
// two opens conflict even in one process, and they end with the open's last
// descriptor, also when its process dies.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace quillmere::win32::standin {

// F_RDLCK, F_WRLCK or F_UNLCK on [start, start + length); 0, or -1 with
// errno (EAGAIN when another open holds a conflicting lock and `wait` is
// false).
inline int set_lock(int fd, short type, off_t start, off_t length, bool wait) {
  struct flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

// True when an open description other than `fd`'s holds a lock on the
// `length` bytes from `byte` (a length of 0: to the end of the file).
inline bool held_elsewhere(int fd, off_t byte, off_t length = 1) {
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = byte;
  probe.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// Whether the open record is still the one its path names (the last holder
// of a record may remove it between another's open and its lock).
inline bool still_named(int fd, const std::string& path) {
  struct stat opened, named;
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace quillmere::win32::standin
