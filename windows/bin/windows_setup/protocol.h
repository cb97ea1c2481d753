// The setup program's side of the setup protocol: its command line, the
// request file it reads, the progress file it rewrites at each step, the
// response file it writes and its exit code. The steps of a run get the
// decoded request and a progress callable; their first failure becomes the
// response's outcome.
//
//   quillmere-windows-setup --request C:\t\request.json --response C:\t\response.json
//
//   SetupHelperExit exit = run_setup_helper(arguments, reconcile);
//   // exit.code: 0 or 125; exit.error_line: what goes to standard error
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/function_ref.h"
#include "base/native_string.h"
#include "base/result.h"
#include "win32/file.h"
#include "windows/contract/setup_failure.h"
#include "windows/setup/request.h"

namespace quillmere::windows::setup_program {

inline constexpr std::string_view kSetupHelperName = "quillmere-windows-setup";
inline constexpr int kSetupSuccessExit = 0;
inline constexpr int kSetupFailureExit = 125;
// The largest response written; a request one byte longer than the client
// may write is refused without decoding.
inline constexpr std::size_t kMaxSetupResponseBytes = 1048576;

// The callable the steps report through: (stage, message).
using ProgressSink = FunctionRef<void(SetupStage, std::string_view)>;
// The work of one run.
using ReconcileSetup = FunctionRef<Result<void, SetupFailure>(const SetupRequest&, ProgressSink)>;

// The response path with its extension replaced by "progress" (".progress"
// appended when its last name has none; a leading dot starts no extension).
NativeString progress_path_for(const NativeString& response_path);

// Rewrites the progress file with one line "{Stage}: {message}" at each
// report. A report never fails a run: what cannot be written is dropped.
class ProgressReporter {
 public:
  explicit ProgressReporter(NativeString path) : path_(std::move(path)) {}
  void report(SetupStage stage, std::string_view message) const;
  const NativeString& path() const { return path_; }

 private:
  NativeString path_;
};

// Reads and decodes the request file: at most 1,048,577 bytes read, protocol
// version 1; the failure has stage request.
Result<SetupRequest, SetupFailure> read_setup_request(const NativeString& path);

// The compact response: {"version":1,"outcome":...}, the outcome complete
// when there is no failure. The error is the encoder's text.
Result<std::string, std::string> encode_setup_response(const std::optional<SetupFailure>& failure);

// Opens a file of the protocol for writing at a path the caller chose in its
// own directory: never through a reparse point, the handle proven to name
// exactly the path (so a link in a parent is refused too), an existing file
// truncated only once it passed and only when it has no other name (no hard
// link); with `create_only` an existing file is refused. A file this call created and then refused
// is deleted again. The error is the failure's text.
Result<win32::Handle, std::string> open_protocol_file(const NativeString& path, bool create_only);

struct SetupHelperExit {
  int code = kSetupFailureExit;
  // The line for standard error ("quillmere-windows-setup: ...\n"), or empty.
  std::string error_line;
};

// The program's body. `arguments` are the command-line arguments after the
// program name.
SetupHelperExit run_setup_helper(std::span<const NativeString> arguments, ReconcileSetup reconcile);

}  // namespace quillmere::windows::setup_program
