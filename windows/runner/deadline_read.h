// Reads from a pipe that give up at a deadline: before each read the pipe is
// peeked, at least every 2 ms on the layer's clock and at once when the pipe
// becomes readable, until bytes are waiting, the writer has gone, or the
// deadline has passed, so that a peer that connects
// and then neither writes nor closes cannot hold the reading thread.
//
//   DeadlinePipeReader reader(report_pipe, deadline_after_ms(15000));
//   auto frame = read_runner_frame(reader);  // LengthRead with Windows error 1460 on expiry
#pragma once

#include <cstdint>

#include "win32/file.h"
#include "windows/runner/protocol.h"

namespace quillmere::windows::runner {

// The layer's monotonic clock `milliseconds` from now.
std::uint64_t deadline_after_ms(std::uint64_t milliseconds);

class DeadlinePipeReader final : public RunnerByteSource {
 public:
  DeadlinePipeReader(const win32::Handle& pipe, std::uint64_t deadline_ms)
      : pipe_(pipe), deadline_ms_(deadline_ms) {}
  // 0 once the writer has gone; ERROR_TIMEOUT past the deadline; the peek's
  // or the read's own error otherwise.
  win32::Win32Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  const win32::Handle& pipe_;
  std::uint64_t deadline_ms_;
};

// Whether a frame read ended because its deadline passed.
bool timed_out(const RunnerFrameError& error);

}  // namespace quillmere::windows::runner
