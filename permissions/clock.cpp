/*
 * Supplies one shared Clock, built on first use, whose readings are the precise system time cut to
 * whole Unix seconds.
 */
#include "permissions/clock.h"

namespace quillmere::permissions {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t unix_seconds() const override {
    return unix_seconds_from_file_time(win32::GetSystemTimePreciseAsFileTime());
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace quillmere::permissions
