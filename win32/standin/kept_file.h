// Record files of closed objects (pipes, desktops), kept under a few names
// of their directory for the next objects of any process: ext4 without a
// journal finds a new file's inode only past every one freed in the last
// minutes, where the rename of a kept file searches nothing. A kept file is
// only ever renamed, never clobbered, and its content is written over by
// its next user, as any record's is.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace quillmere::win32::standin {

inline constexpr int kKeptFiles = 4;

inline std::string kept_path(const std::string& directory, int slot) {
  return directory + "/.kept-" + std::to_string(slot);
}

// Gives a kept file of `directory` the name `path`, when one is kept and the
// name is free.
inline bool take_kept_file(const std::string& directory, const std::string& path) {
  for (int slot = 0; slot < kKeptFiles; ++slot) {
    if (::renameat2(AT_FDCWD, kept_path(directory, slot).c_str(), AT_FDCWD, path.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno != ENOENT) return false;
  }
  return false;
}

// Keeps the closed object's file at `path` instead of removing it; false
// when every kept name is taken.
inline bool keep_file(const std::string& directory, const std::string& path) {
  for (int slot = 0; slot < kKeptFiles; ++slot) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept_path(directory, slot).c_str(),
                    RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace quillmere::win32::standin
