// The installation an owner's setup marker describes, once it has been read
// back in full (InstalledSetup), the staged runner proven against it
// (InstalledRunner), and the answer of the status read: missing, stale or
// ready.
//
//   QM_ASSIGN_OR_RETURN(SetupStatus status, read_windows_setup_status(options));
//   if (const auto* ready = std::get_if<SetupStatus::Ready>(&status.value))
//     use(*ready->setup);  // every object verified against the marker
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/native_string.h"
#include "win32/file.h"
#include "windows/setup/installation_records.h"

namespace quillmere::windows {

// The decoded setup marker, every field as stored, with the state directory
// it was read from. Only a Ready status and the verification steps hold one.
struct InstalledSetup : SetupMarker {
  NativeString state_directory;

  static InstalledSetup from_marker(NativeString state_directory, SetupMarker marker);

  friend bool operator==(const InstalledSetup&, const InstalledSetup&) = default;
};

// The staged command runner and its manifest, each held open through the
// handle that passed the checks, so that what is started is what was hashed.
struct InstalledRunner {
  NativeString runner_path;
  NativeString manifest_path;
  win32::Handle runner;
  win32::Handle manifest;
};

// Why a present marker is not this user's current installation.
struct SetupStaleReason {
  struct VersionMismatch {
    std::uint32_t expected = kInstallationRecordVersion;
    std::uint32_t actual = 0;
    friend bool operator==(const VersionMismatch&, const VersionMismatch&) = default;
  };
  struct OwnerMismatch {
    std::string expected;  // the current user's SID
    std::string actual;    // the marker's owner_sid
    friend bool operator==(const OwnerMismatch&, const OwnerMismatch&) = default;
  };
  struct AccountIdentityMismatch {
    friend bool operator==(const AccountIdentityMismatch&,
                           const AccountIdentityMismatch&) = default;
  };
  std::variant<VersionMismatch, OwnerMismatch, AccountIdentityMismatch> value;

  friend bool operator==(const SetupStaleReason&, const SetupStaleReason&) = default;
};

struct SetupStatus {
  // No marker for this user.
  struct Missing {
    NativeString marker_path;
  };
  // A marker written for another version, owner or account names.
  struct Stale {
    NativeString marker_path;
    SetupStaleReason reason;
  };
  // A current marker, the whole installation verified against it.
  struct Ready {
    std::unique_ptr<InstalledSetup> setup;
  };
  std::variant<Missing, Stale, Ready> value;

  // "missing", "stale" or "ready".
  std::string_view name() const;
};

}  // namespace quillmere::windows
