// The wall clock of the permission model: whole Unix seconds, 0 for any time
// before 1970. Grants are issued and their expiry checked against a Clock, so
// tests can fix the second they run at.
//
//   ManualClock clock(1767225600);
//   auto grant = PermissionGrant::issue(request, set, scope, expiry, clock);
#pragma once

#include <cstdint>

#include "win32/time.h"

namespace quillmere::permissions {

class Clock {
 public:
  // Whole seconds since 1970-01-01 00:00:00 UTC, fractions discarded; 0
  // when the clock reads earlier.
  virtual std::uint64_t unix_seconds() const = 0;

 protected:
  ~Clock() = default;
};

// The system clock (GetSystemTimePreciseAsFileTime).
const Clock& system_clock();

// Unix seconds of a FILETIME; 0 before the Unix epoch.
constexpr std::uint64_t unix_seconds_from_file_time(win32::FileTime time) {
  if (time < win32::kUnixEpochFileTime) return 0;
  return (time - win32::kUnixEpochFileTime) / 10'000'000u;
}

// A clock that reads what it was last set to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t seconds = 0) : seconds_(seconds) {}
  std::uint64_t unix_seconds() const override { return seconds_; }
  void set(std::uint64_t seconds) { seconds_ = seconds; }

 private:
  std::uint64_t seconds_;
};

}  // namespace quillmere::permissions
