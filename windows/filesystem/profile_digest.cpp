/*
 * Reduces a plan to one SHA-256 that depends on what is enforced, not on the order in which it was
 * listed. Targets and missing entries become tagged records with folded path keys, which are
 * sorted, stripped of duplicates and hashed in a fixed byte layout. Changing a tag, the folding,
 * the sort or the layout changes the digests, and stored capability SIDs are keyed by them.
 */
#include "windows/filesystem/profile_digest.h"

#include <cstddef>
#include <tuple>
#include <utility>

#include "base/sha256.h"
#include "policy/path.h"
#include "windows/filesystem/stable_sort.h"

namespace quillmere::windows::filesystem {
namespace {

bool record_less(const ProfileRecord& a, const ProfileRecord& b) {
  // char16_t compares as an unsigned number, and a key sorts before every
  // longer key it begins.
  return std::tie(a.tag, a.key1, a.key2) < std::tie(b.tag, b.key1, b.key2);
}

void feed_u64(Sha256& hasher, std::uint64_t value) {
  std::uint8_t bytes[8];
  // Least significant byte first, whatever the machine's own order: 0x0102 gives 02 01 and six
  // zero bytes.
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(bytes));
}

void feed_key(Sha256& hasher, const std::u16string& key) {
  // The length, in UTF-16 units, keeps neighbouring keys apart: "ab" with "c" and "a" with "bc"
  // would otherwise feed the same bytes.
  feed_u64(hasher, key.size());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(key.size() * 2);
  for (char16_t unit : key) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  hasher.update(std::span<const std::uint8_t>(bytes));
}

std::uint8_t tag_of(TargetKind kind) {
  switch (kind) {
    case TargetKind::ReadRoot:
      return 0;
    case TargetKind::PlatformReadRoot:
      // Shares its tag with the read-only subpath flag record; the stored
      // capability SIDs are keyed by digests made this way.
      return 4;
    case TargetKind::WriteRoot:
      return 1;
    case TargetKind::ReadOnlyInsideWriteRoot:
      return 2;
    case TargetKind::DenyRoot:
      return 3;
  }
  return 3;
}

}  // namespace

std::u16string profile_path_key(const NativeString& path) {
  const NativeString display = policy::native_path_display(path);
  // A name that is not valid Unicode is not folded; its exact units become the key.
  if (!display.is_unicode()) return display.to_utf16();
  return policy::fold_case(display).to_utf16();
}

void sort_profile_records(std::vector<ProfileRecord>& records) {
  stable_sort_records(records, record_less);
}

std::string compute_filesystem_profile_sha256(std::span<const EnforcementTarget> targets,
                                              std::span<const MissingTarget> missing) {
  std::vector<ProfileRecord> records;
  for (const EnforcementTarget& target : targets) {
    std::u16string key = profile_path_key(target.pinned.final_path);
    records.push_back({tag_of(target.kind), key, {}});
    if (target.flags.read_only_subpath) records.push_back({4, key, {}});
    if (target.flags.deny_glob_match) records.push_back({5, key, {}});
    if (target.flags.protected_name) records.push_back({6, key, {}});
  }
  for (const MissingTarget& target : missing) {
    // The tag includes the numeric value of the missing kind, so renumbering that enum changes the
    // digests.
    records.push_back(
        {static_cast<std::uint8_t>(7 + static_cast<std::uint8_t>(target.kind)),
         profile_path_key(target.path),
         target.anchor ? profile_path_key(target.anchor->final_path) : std::u16string()});
  }
  sort_profile_records(records);

  Sha256 hasher;
  // The length 40 counts the 39 characters and the written NUL, which a view made without a length
  // would drop.
  hasher.update(std::string_view("quillmere-windows-filesystem-profile-v1\0", 40));
  const ProfileRecord* previous = nullptr;
  for (const ProfileRecord& record : records) {
    // Equal records are adjacent after sorting, so comparing with the last one hashed is enough. A
    // PlatformReadRoot that is also a read-only subpath yields tag 4 twice and is hashed once.
    if (previous != nullptr && *previous == record) continue;
    previous = &record;
    hasher.update(std::span<const std::uint8_t>(&record.tag, 1));
    feed_key(hasher, record.key1);
    feed_key(hasher, record.key2);
  }
  return to_hex(hasher.finish());
}

}  // namespace quillmere::windows::filesystem
