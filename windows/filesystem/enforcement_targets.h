// The filesystem objects whose DACLs a launch manages, as the launch's
// filesystem planner lowers them from the effective policy: every existing
// object pinned and classified by what the policy allows there, and every
// object that may be missing recorded with the nearest existing ancestor that
// stands in for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "policy/filesystem_access.h"
#include "windows/contract/acl_contract.h"

namespace quillmere::windows::filesystem {

// Why an object became a target; merged targets carry the OR of both.
struct TargetFlags {
  bool rule_root = false;
  // The platform-minimal System32 directory: pinned for reading only, its
  // DACL never changed.
  bool platform_base = false;
  bool read_only_subpath = false;
  bool deny_glob_match = false;
  bool protected_name = false;

  friend bool operator==(const TargetFlags&, const TargetFlags&) = default;
};

// The values are the ones the profile digest is defined over.
enum class TargetKind : std::uint8_t {
  ReadRoot = 0,
  PlatformReadRoot = 1,
  WriteRoot = 2,
  ReadOnlyInsideWriteRoot = 3,
  DenyRoot = 4,
};

enum class MissingTargetKind : std::uint8_t {
  MissingRoot = 0,
  ReadOnlySubpath = 1,
  ProtectedPath = 2,
};

struct EnforcementTarget {
  PinnedPath pinned;
  TargetFlags flags;
  TargetKind kind = TargetKind::ReadRoot;
};

struct MissingTarget {
  // The requested path, which did not exist at planning time.
  NativeString path;
  // The nearest existing ancestor (the path itself when it exists); none for
  // MissingRoot.
  std::optional<PinnedPath> anchor;
  MissingTargetKind kind = MissingTargetKind::MissingRoot;
};

struct FilesystemEnforcementPlan {
  std::string profile_sha256;
  // Ascending by the native key of their final paths.
  std::vector<EnforcementTarget> targets;
  // By kind, then by path key.
  std::vector<MissingTarget> missing;
  // Keys the profile's guard SID in the capability state.
  NativeString base_path;
};

}  // namespace quillmere::windows::filesystem
