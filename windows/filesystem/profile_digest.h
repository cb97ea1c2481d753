// The digest of a filesystem profile's shape: the key under which the
// capability state keeps the profile's SIDs, so two launches whose plans have
// the same shape share them. Letter case, record order and repeated records
// do not change it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/filesystem/enforcement_targets.h"

namespace quillmere::windows::filesystem {

// One record of the digest: a tag and two keys.
struct ProfileRecord {
  std::uint8_t tag = 0;
  std::u16string key1;
  std::u16string key2;

  friend bool operator==(const ProfileRecord&, const ProfileRecord&) = default;
};

// The digest key of a path: its native display form as UTF-16, lower-cased
// by full Unicode rules when the units are valid UTF-16, else unchanged.
std::u16string profile_path_key(const NativeString& path);

// Ascending by tag, then key1, then key2 (units compared as unsigned 16-bit
// numbers, a key before any longer key it begins); stable. Insertion sort up
// to 20 records, merge sort above.
void sort_profile_records(std::vector<ProfileRecord>& records);

// 64 lower-case hexadecimal characters.
std::string compute_filesystem_profile_sha256(std::span<const EnforcementTarget> targets,
                                              std::span<const MissingTarget> missing);

}  // namespace quillmere::windows::filesystem
