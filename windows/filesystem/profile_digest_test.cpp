#include "windows/filesystem/profile_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quillmere::windows::filesystem {
namespace {

EnforcementTarget target(const char* final_path, TargetKind kind, TargetFlags flags = {}) {
  EnforcementTarget out;
  out.pinned.final_path = NativeString(final_path);
  out.kind = kind;
  out.flags = flags;
  return out;
}

MissingTarget missing(const char* path, MissingTargetKind kind, const char* anchor = nullptr) {
  MissingTarget out;
  out.path = NativeString(path);
  out.kind = kind;
  if (anchor != nullptr) {
    out.anchor.emplace();
    out.anchor->final_path = NativeString(anchor);
  }
  return out;
}

std::vector<EnforcementTarget> fixed_targets(bool upper) {
  std::vector<EnforcementTarget> targets;
  targets.push_back(target(upper ? "\\\\?\\C:\\READ" : "\\\\?\\C:\\Read", TargetKind::ReadRoot));
  targets.push_back(target("\\\\?\\C:\\Work", TargetKind::WriteRoot, {.rule_root = true}));
  targets.push_back(target("\\\\?\\C:\\Work\\RO", TargetKind::ReadOnlyInsideWriteRoot,
                           {.read_only_subpath = true}));
  targets.push_back(target("\\\\?\\C:\\Windows\\System32", TargetKind::PlatformReadRoot,
                           {.rule_root = true, .platform_base = true}));
  targets.push_back(
      target("\\\\?\\C:\\Work\\Secret", TargetKind::DenyRoot, {.deny_glob_match = true}));
  targets.push_back(target("\\\\?\\C:\\Work\\.git", TargetKind::ReadOnlyInsideWriteRoot,
                           {.protected_name = true}));
  return targets;
}

std::vector<MissingTarget> fixed_missing() {
  std::vector<MissingTarget> out;
  out.push_back(missing("D:\\Gone", MissingTargetKind::MissingRoot));
  out.push_back(missing("C:\\Work\\.hg", MissingTargetKind::ProtectedPath, "\\\\?\\C:\\Work"));
  return out;
}

// The vectors were computed apart from this code, from the record layout.
TEST(ProfileDigest, FixedVectors) {
  EXPECT_EQ(compute_filesystem_profile_sha256(fixed_targets(false), fixed_missing()),
            "4cf2bd583c83317fb0406b8e06ad6579b931d073efdfe7b738386c68e8f35731");
  EXPECT_EQ(compute_filesystem_profile_sha256({}, {}),
            "227b23efd818fd5b252854dccda05e9479439de008e8a8be9cb3f70b621e966c");
  // A key that is not valid UTF-16 keeps its units, letter case included.
  const NativeString lone = NativeString::from_utf16(u"C:\\A\xD800X");
  const NativeString lone_lower = NativeString::from_utf16(u"c:\\a\xD800x");
  std::vector<EnforcementTarget> one(1);
  one[0].pinned.final_path = lone;
  EXPECT_EQ(compute_filesystem_profile_sha256(one, {}),
            "1241a9648b7dd1e3e241ea8b0cce5e1be3b5b05cf815cdf5504cf400e4bae14b");
  one[0].pinned.final_path = lone_lower;
  EXPECT_EQ(compute_filesystem_profile_sha256(one, {}),
            "57953905c39b9abb9e470764d080cf083c0f401eb0a482899acdc4124749a38f");
}

TEST(ProfileDigest, OrderRepetitionAndLetterCaseDoNotChangeIt) {
  const std::string expected =
      compute_filesystem_profile_sha256(fixed_targets(false), fixed_missing());
  std::vector<EnforcementTarget> targets = fixed_targets(true);
  std::reverse(targets.begin(), targets.end());
  targets.push_back(target("\\\\?\\C:\\Work", TargetKind::WriteRoot));
  std::vector<MissingTarget> gaps = fixed_missing();
  std::reverse(gaps.begin(), gaps.end());
  gaps.push_back(missing("d:\\GONE", MissingTargetKind::MissingRoot));
  EXPECT_EQ(compute_filesystem_profile_sha256(targets, gaps), expected);
}

TEST(ProfileDigest, ShapeChangesChangeIt) {
  const std::string base = compute_filesystem_profile_sha256(fixed_targets(false), fixed_missing());
  // A missing root that comes to exist: its record goes, a target's comes.
  std::vector<EnforcementTarget> targets = fixed_targets(false);
  targets.push_back(target("\\\\?\\D:\\Gone", TargetKind::ReadRoot));
  std::vector<MissingTarget> gaps = fixed_missing();
  gaps.erase(gaps.begin());
  EXPECT_NE(compute_filesystem_profile_sha256(targets, gaps), base);
  // Another anchor for the same missing path.
  gaps = fixed_missing();
  gaps[1].anchor->final_path = NativeString("\\\\?\\C:\\");
  EXPECT_NE(compute_filesystem_profile_sha256(fixed_targets(false), gaps), base);
}

// Insertion sort below the limit, merge sort above: one order either way.
TEST(ProfileDigest, SortOrderAroundTheInsertionLimit) {
  for (std::size_t count : {19u, 20u, 21u, 64u}) {
    std::vector<ProfileRecord> records;
    for (std::size_t i = 0; i < count; ++i) {
      // Shared prefixes, high units and repeats.
      std::u16string key = u"c:\\k";
      key.append(i % 4, static_cast<char16_t>(i % 3 == 0 ? 0xFFFF : u'a' + i % 5));
      records.push_back(
          {static_cast<std::uint8_t>((count - i) % 3), key, i % 2 == 0 ? std::u16string() : key});
    }
    std::vector<ProfileRecord> expected = records;
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return std::tie(a.tag, a.key1, a.key2) < std::tie(b.tag, b.key1, b.key2);
    });
    sort_profile_records(records);
    EXPECT_EQ(records, expected) << count << " records";
  }
}

}  // namespace
}  // namespace quillmere::windows::filesystem
