// Record files of closed objects (pipes, desktops), kept under a few names
// of their directory for the next objects of any process: ext4 without a
// journal finds a new file's inode only past every one freed in the last
// minutes, where the rename of a kept file searches nothing. A kept file is
// only ever renamed, never clobbered, and its content is written over by
// its next user, as any record's is.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "win32/standin/file_host.h"

namespace quillmere::win32::standin {

inline constexpr int kKeptFiles = 4;

inline std::string kept_path(const std::string& directory, int slot) {
  return directory + "/.kept-" + std::to_string(slot);
}

// Renames the file at `path` to the first free kept name of its directory
// (`keep`), or the first kept file to `path` while that name is free.
inline bool rename_through_kept(const std::string& path, bool keep) {
  const std::string directory = parent_of(path);
  for (int slot = 0; slot < kKeptFiles; ++slot) {
    const std::string kept = kept_path(directory, slot);
    const std::string& from = keep ? path : kept;
    const std::string& to = keep ? kept : path;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    // The next slot only past a taken kept name, or a missing kept file.
    if (errno != (keep ? EEXIST : ENOENT)) return false;
  }
  return false;
}

// Gives a kept file of its directory the name `path`, when one is kept and
// the name is free.
inline bool take_kept_file(const std::string& path) { return rename_through_kept(path, false); }

// The closed object's file at `path` is kept for a later object, or removed
// when every kept name is taken.
inline void keep_or_remove(const std::string& path) {
  if (!rename_through_kept(path, true)) ::unlink(path.c_str());
}

}  // namespace quillmere::win32::standin
