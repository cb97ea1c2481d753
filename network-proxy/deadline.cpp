#include "network-proxy/deadline.h"

#include <limits>

namespace quillmere::network_proxy {

std::optional<Clock::duration> clock_duration(const policy::TimeoutDuration& limit) {
  using Rep = Clock::duration::rep;
  constexpr Rep kPerSecond =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  constexpr uint64_t kMaxSeconds =
      static_cast<uint64_t>(std::numeric_limits<Rep>::max() / kPerSecond);
  if (limit.seconds > kMaxSeconds) return std::nullopt;
  Rep whole = static_cast<Rep>(limit.seconds) * kPerSecond;
  Rep part =
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(limit.nanoseconds))
          .count();
  Rep total = 0;
  if (__builtin_add_overflow(whole, part, &total)) return std::nullopt;
  return Clock::duration(total);
}

Deadline deadline_after(Clock::time_point now, Clock::duration limit) {
  Clock::duration::rep sum = 0;
  if (__builtin_add_overflow(now.time_since_epoch().count(), limit.count(), &sum))
    return std::nullopt;
  return Clock::time_point(Clock::duration(sum));
}

Deadline deadline_after(Clock::time_point now, const policy::TimeoutDuration& limit) {
  std::optional<Clock::duration> duration = clock_duration(limit);
  if (!duration) return std::nullopt;
  return deadline_after(now, *duration);
}

}  // namespace quillmere::network_proxy
