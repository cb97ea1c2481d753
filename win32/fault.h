// Faults on demand: any call of the layer can be made to fail with a chosen
// Windows error at its n-th use, so that tests reach every failure path. A
// test seam (cmake/quillmere.cmake): in the shipped programs no fault is
// ever armed and the testing:: functions below are not there.
//
// In-process (uses are counted from the moment the fault is armed):
//   win32::testing::fail_call("MoveFileExW", /*nth=*/2, ERROR_ACCESS_DENIED);
// In a child process: the file "<machine root>/faults", read once when the
// process first enters the layer, one fault a line:
//   MoveFileExW 2 5        the 2nd use fails with error 5
//   INetFwRules::Add 1 0x80070005   the 1st add fails with E_ACCESSDENIED
//   FlushFileBuffers 1 exit 3   the 1st use ends the process with exit code 3
// (uses counted from the start of the process; '#' starts a comment).
//
// Every call of the layer starts with QM_WIN32_FAULT("CallName"); when no
// fault is armed the check is one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "win32/error.h"

namespace quillmere::win32 {

namespace detail {
// 0: the faults file is still to be read; 1: nothing armed; 2: armed.
inline constexpr int kFaultsUnread = 0;
inline constexpr int kNoFaults = 1;
extern std::atomic<int> g_fault_state;
std::optional<DWORD> take_fault(std::string_view call);
}  // namespace detail

// The injected error of this use of the call, if one is due.
inline std::optional<DWORD> injected_fault(std::string_view call) {
  if (detail::g_fault_state.load(std::memory_order_acquire) == detail::kNoFaults) [[likely]] {
    return std::nullopt;
  }
  return detail::take_fault(call);
}

namespace testing {

// The nth use (1-based) of `call` from now fails with `code`; `times` further
// uses after it fail as well when larger than 1.
void fail_call(std::string_view call, std::uint64_t nth, DWORD code, std::uint64_t times = 1);
// The nth use of `call` from now ends the process at once with `exit_code`,
// as a crash between two durable steps would.
void exit_at_call(std::string_view call, std::uint64_t nth, int exit_code);
// The nth use of `call` from now, and each of `times` - 1 uses after it,
// first runs `action` on the calling thread (no lock of the layer held), as
// another process acting at that moment would; the call then goes on.
void run_at_call(std::string_view call, std::uint64_t nth, std::function<void()> action,
                 std::uint64_t times = 1);
// Disarms every in-process fault.
void clear_faults();
// Writes the faults file of the current machine root for child processes;
// `lines` as described above. An empty text removes the file.
void write_fault_file(std::string_view lines);

}  // namespace testing
}  // namespace quillmere::win32

// At the entry of a layer call returning Win32Result<...>.
#define QM_WIN32_FAULT(call_name)                                                  \
  do {                                                                             \
    if (auto qm_fault_ = ::quillmere::win32::injected_fault(call_name)) {          \
      ::quillmere::win32::SetLastError(*qm_fault_);                                \
      return ::quillmere::Err(static_cast<::quillmere::win32::DWORD>(*qm_fault_)); \
    }                                                                              \
  } while (0)
