#include "windows/runner/deadline_read.h"

#include <algorithm>

#include "win32/constants.h"
#include "win32/pipe.h"
#include "win32/time.h"

namespace quillmere::windows::runner {

std::uint64_t deadline_after_ms(std::uint64_t milliseconds) {
  return win32::GetTickCount64() + milliseconds;
}

win32::Win32Result<std::size_t> DeadlinePipeReader::read(std::span<std::uint8_t> buffer) {
  while (true) {
    auto waiting = win32::PeekNamedPipe(pipe_);
    if (!waiting) {
      if (waiting.error() == ERROR_BROKEN_PIPE) return std::size_t{0};
      return Err(waiting.error());
    }
    if (*waiting > 0) {
      auto got =
          win32::ReadFile(pipe_, buffer.first(std::min<std::size_t>(buffer.size(), *waiting)));
      if (!got) {
        if (got.error() == ERROR_BROKEN_PIPE) return std::size_t{0};
        return Err(got.error());
      }
      return static_cast<std::size_t>(*got);
    }
    std::uint64_t now = win32::GetTickCount64();
    if (now >= deadline_ms_) return Err(win32::DWORD{ERROR_TIMEOUT});
    win32::wait_for_pipe_data(pipe_, win32::DWORD(std::min<std::uint64_t>(2, deadline_ms_ - now)));
  }
}

bool timed_out(const RunnerFrameError& error) {
  bool read = error.kind == RunnerFrameError::Kind::LengthRead ||
              error.kind == RunnerFrameError::Kind::PayloadRead;
  return read && error.io_error.kind == RunnerIoError::Kind::Os &&
         error.io_error.code == ERROR_TIMEOUT;
}

}  // namespace quillmere::windows::runner
