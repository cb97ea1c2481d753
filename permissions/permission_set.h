// The capabilities of a launch plan or a grant: filesystem operations on
// paths, network and local-IPC endpoints, child programs; and the set that
// holds them, each list free of duplicates and sorted, so that two sets built
// in any order are equal and serialise alike.
//
//   PermissionSet set;
//   QM_ASSIGN_OR_RETURN(auto network, NetworkCapability::make("network://enabled"));
//   set = PermissionSet::with_network(std::move(set), std::move(network));
//   set.is_subset_of(request.capabilities());
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "permissions/error.h"
#include "policy/filesystem_access.h"

namespace quillmere::policy {
class ComposedSandbox;
}

namespace quillmere::permissions {

using policy::FilesystemAccess;

// "read", "write", "deny".
std::string_view text_of(FilesystemAccess access);

// The text check: not empty once Unicode white space is trimmed from both
// ends, and no NUL anywhere. The text is kept as given.
bool is_valid_text(std::string_view text);
// Exactly 64 lower-case hex digits.
bool is_valid_digest(std::string_view text);

struct FilesystemCapability {
  FilesystemAccess operation = FilesystemAccess::Read;
  // An absolute path, or a marker ("filesystem://unrestricted", "selector:...", "glob:...").
  std::string path;

  static Result<FilesystemCapability, PermissionModelError> make(FilesystemAccess operation,
                                                                 std::string path);

  // By operation (Read, Write, Deny), then by path bytes.
  friend bool operator==(const FilesystemCapability&, const FilesystemCapability&) = default;
  friend std::strong_ordering operator<=>(const FilesystemCapability&,
                                          const FilesystemCapability&) = default;
};

struct NetworkCapability {
  // A domain pattern, "unix:" or "pipe:" and an address, or a marker.
  std::string endpoint;

  static Result<NetworkCapability, PermissionModelError> make(std::string endpoint);

  friend bool operator==(const NetworkCapability&, const NetworkCapability&) = default;
  friend std::strong_ordering operator<=>(const NetworkCapability&,
                                          const NetworkCapability&) = default;
};

struct ProcessCapability {
  std::string program;

  friend bool operator==(const ProcessCapability&, const ProcessCapability&) = default;
  friend std::strong_ordering operator<=>(const ProcessCapability&,
                                          const ProcessCapability&) = default;
};

struct PreflightPlan;
struct LoweringInputs;
struct ToolIdentity;

struct PermissionSet {
  // Each sorted ascending and duplicate-free when built by the inserts below
  // (a set read back from a store file is kept as read).
  std::vector<FilesystemCapability> filesystem;
  std::vector<NetworkCapability> network;
  std::vector<ProcessCapability> child_processes;

  // An equal entry already present drops the new one; never fails.
  static PermissionSet with_filesystem(PermissionSet set, FilesystemCapability entry);
  static PermissionSet with_network(PermissionSet set, NetworkCapability entry);
  static PermissionSet with_child_process(PermissionSet set, ProcessCapability entry);

  // Every entry of each list has an equal one in the same list of other.
  bool is_subset_of(const PermissionSet& other) const;

  // The request of a launch plan; defined with PreflightPlan in launch_plan.h.
  static Result<PreflightPlan, LaunchAdapterError> from_launch_plan(
      LoweringInputs inputs, const policy::ComposedSandbox& composed, const ToolIdentity& identity);

  friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

}  // namespace quillmere::permissions
