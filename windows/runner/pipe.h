// The three named pipes of one launch (bootstrap report, request, response)
// and the protected objects of the suspended runner: launch-unique names,
// single-instance local-only pipes whose descriptor admits exactly one
// client, read back entry by entry after creation, and the accept that waits
// for exactly the expected client process within a deadline.
//
//   QM_ASSIGN_OR_RETURN(std::string identity, draw_pipe_identity());
//   RunnerPipeNames names = runner_pipe_names(identity);
//   QM_ASSIGN_OR_RETURN(RunnerPipe request, create_runner_pipe(names.request, owner_sid,
//                                                              logon_sid,
//                                                              RunnerPipeDirection::Request));
//   ReadinessChannel ready;
//   QM_RETURN_IF_ERROR(accept_runner_pipe(request, runner_pid, kRunnerPipeAcceptTimeout,
//                                         ready.sender()));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_list.h"
#include "base/error_ref.h"
#include "base/result.h"
#include "win32/file.h"
#include "win32/security.h"
#include "windows/runner/channel.h"

namespace quillmere::windows::runner {

// Which side writes. The report pipe is a Response pipe: the bootstrap
// writes its report into it.
enum class RunnerPipeDirection : std::uint8_t { Request, Response };

// "Request" or "Response".
std::string_view name_of(RunnerPipeDirection direction);
// What the one client may do: FILE_GENERIC_READ for Request; for Response
// write data, write EA, read and write attributes, READ_CONTROL and
// SYNCHRONIZE, but not FILE_APPEND_DATA, which on a pipe would let the
// client create another instance.
inline constexpr win32::DWORD kRequestClientMask = 0x00120089;
inline constexpr win32::DWORD kResponseClientMask = 0x00120192;
win32::DWORD client_access_mask(RunnerPipeDirection direction);

struct RunnerPipeNames {
  std::u16string request;
  std::u16string response;
  friend bool operator==(const RunnerPipeNames&, const RunnerPipeNames&) = default;
};

// The first difference between an expected descriptor and its read-back.
struct DescriptorDifference {
  enum class Kind : std::uint8_t {
    ExpectedInvalid,
    ActualInvalid,
    Owner,
    ProtectedDacl,
    Dacl,  // also a missing or unreadable DACL; displays as "DACL revision"
    AceCount,
    Ace,
  };
  Kind kind = Kind::Dacl;
  std::uint16_t index = 0;  // Ace

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const DescriptorDifference&, const DescriptorDifference&) = default;
};

// The kinds of RunnerPipeError, one row each: name and message (the first {} is the direction).
#define QM_RUNNER_PIPE_ERROR_KINDS(X)                                                              \
  X(Random, "failed to generate a random runner pipe identity: {}")                                \
  X(DescriptorParse, "failed to parse the launch-unique runner pipe descriptor: Windows error {}") \
  X(Create, "failed to create the {} runner pipe: Windows error {}")                               \
  X(DescriptorReadBack, "failed to read back the {} runner pipe descriptor: Windows error {}")     \
  X(DescriptorMismatch, "the {} runner pipe descriptor {} differs after Windows read-back")        \
  X(ConnectThreadHandle, "failed to duplicate the {} connect-thread handle: Windows error {}")     \
  X(ConnectThreadMissing, "the {} connect thread ended before publishing its handle")              \
  X(Connect, "failed to connect the {} runner pipe: Windows error {}")                             \
  X(ConnectTimeout, "timed out waiting for the {} runner pipe")                                    \
  X(ConnectCancel, "failed to cancel the timed-out {} runner pipe connect: Windows error {}")      \
  X(ConnectThreadPanic, "the {} runner pipe connect thread panicked")                              \
  X(ClientPidRead, "failed to query the {} runner pipe client PID: Windows error {}")              \
  X(ClientPidMismatch, "the {} runner pipe client PID {} differs from runner PID {}")

// A plain value without owned resources, so that the accept's threads can
// hand an outcome across by copying it.
struct RunnerPipeError {
  enum class Kind : std::uint8_t { QM_RUNNER_PIPE_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  Kind kind = Kind::Random;
  RunnerPipeDirection direction = RunnerPipeDirection::Request;
  win32::DWORD code = 0;
  DescriptorDifference component;  // DescriptorMismatch
  win32::DWORD expected = 0;       // ClientPidMismatch: the runner's process id
  win32::DWORD actual = 0;         // ClientPidMismatch: the client's

  static RunnerPipeError of(Kind kind, RunnerPipeDirection direction, win32::DWORD code = 0) {
    RunnerPipeError error;
    error.kind = kind;
    error.direction = direction;
    error.code = code;
    return error;
  }

  std::string display() const;
  std::string debug() const;
  // Random: the generator's error ("unexpected situation"); the others none.
  std::optional<ErrorRef> source() const;
  friend bool operator==(const RunnerPipeError&, const RunnerPipeError&) = default;
};

std::string_view name_of(RunnerPipeError::Kind kind);

template <class T>
using RunnerPipeResult = Result<T, RunnerPipeError>;

// 16 bytes of ProcessPrng as 32 lower-case hex digits.
RunnerPipeResult<std::string> draw_pipe_identity();
// "\\.\pipe\Quillmere-runner-{identity}-request" and "...-response".
RunnerPipeNames runner_pipe_names(std::string_view identity);
// "\\.\pipe\Quillmere-bootstrap-{identity}-report".
std::u16string report_pipe_name(std::string_view identity);

// "O:{owner}D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{owner})(A;;{mask};;;{client})".
std::u16string runner_pipe_sddl(std::string_view owner_sid, std::string_view client_sid,
                                RunnerPipeDirection direction);
// "O:{owner}D:P(A;;0x001fffff;;;SY)(A;;0x001fffff;;;BA)(A;;0x001fffff;;;{owner})".
std::u16string runner_object_sddl(std::string_view owner_sid);

// The server end of one pipe. The handle is shared with the accept's
// connect thread only while that thread runs; the pipe closes with the last
// holder.
class RunnerPipe {
 public:
  RunnerPipe(win32::Handle handle, RunnerPipeDirection direction, std::u16string name)
      : handle_(std::make_shared<win32::Handle>(std::move(handle))),
        direction_(direction),
        name_(std::move(name)) {}

  const win32::Handle& handle() const { return *handle_; }
  const std::shared_ptr<win32::Handle>& shared_handle() const { return handle_; }
  RunnerPipeDirection direction() const { return direction_; }
  const std::u16string& name() const { return name_; }

 private:
  std::shared_ptr<win32::Handle> handle_;
  RunnerPipeDirection direction_;
  std::u16string name_;
};

// Creates the pipe, reads its descriptor back and compares it with the one
// asked for; no pipe is left behind on any failure.
RunnerPipeResult<RunnerPipe> create_runner_pipe(std::u16string_view name,
                                                std::string_view owner_sid,
                                                std::string_view client_sid,
                                                RunnerPipeDirection direction);

// What acl_entry_count yields for a DACL: the bytes in use and the entry
// count, from GetAclInformation.
struct AclExtent {
  const win32::BYTE* start = nullptr;
  const win32::BYTE* end = nullptr;
  std::uint32_t count = 0;
};
std::optional<AclExtent> acl_entry_count(win32::SecurityView dacl);
bool compare_acl_entries(win32::SecurityView expected, win32::SecurityView actual,
                         std::uint16_t index, const AclExtent& expected_extent,
                         const AclExtent& actual_extent);
// The first check that fails between an expected pipe descriptor and its
// read-back, or none when they agree.
std::optional<DescriptorDifference> compare_pipe_descriptors(win32::SecurityView expected,
                                                             win32::SecurityView actual);

// The accept of one server pipe by one expected client process.
inline constexpr std::chrono::seconds kRunnerPipeAcceptTimeout{15};

// A signal without content: the worker's connect thread is about to connect.
using ReadinessChannel = Channel<std::monostate>;

// Waits in ConnectNamedPipe on a connect thread of its own until a client
// connects and proves to be `expected_process_id`, or `timeout` has passed
// since the readiness signal (measured on the layer's clock). Returns only
// once the connect thread has ended, or, should it stay blocked past every
// means of ending it, after a bounded wait that leaves it to end on its own
// (it then holds the pipe until it does).
RunnerPipeResult<void> accept_runner_pipe(const RunnerPipe& pipe, win32::DWORD expected_process_id,
                                          std::chrono::nanoseconds timeout,
                                          ReadinessChannel::Sender ready);

namespace testing {
// Connect threads of this process still running.
int live_connect_threads();
// CancelSynchronousIo calls the accepts of this process have made.
int connect_cancels();
// The hooks, in the test programs only (pipe_seams.h). Runs on each connect
// thread after it has published its handle and before it calls
// ConnectNamedPipe (none: nothing), so that tests can make it late.
void set_connect_thread_pause(std::function<void()> pause);
// Runs in create_runner_pipe between the creation and the read-back, so that
// tests can change what the read-back finds.
void set_pipe_created_hook(std::function<void(const win32::Handle&)> hook);
}  // namespace testing

}  // namespace quillmere::windows::runner
