// The identity of a file object: the volume it lives on and its file index,
// the pair Windows reports in BY_HANDLE_FILE_INFORMATION / FILE_ID_INFO. It
// stays the same across renames and differs between two distinct objects that
// exist at the same time.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace quillmere::win32 {

struct FileIdentity {
  std::uint64_t volume_serial = 0;  // the host st_dev
  std::uint64_t file_index = 0;     // the host st_ino

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace quillmere::win32

template <>
struct std::hash<quillmere::win32::FileIdentity> {
  std::size_t operator()(const quillmere::win32::FileIdentity& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.volume_serial * 0x9E3779B97F4A7C15ull ^ id.file_index);
  }
};
