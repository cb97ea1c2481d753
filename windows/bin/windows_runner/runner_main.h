// The runner program's entry: bootstrap mode behind its switch, otherwise
// normal mode, from the two pipe arguments to the last frame, with the exit
// code of every ending and the standard-error line of every failure that
// cannot be reported on a pipe.
//
//   std::uint32_t code = runner_main(arguments, [](std::string_view line) { ... });
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/function_ref.h"
#include "base/native_string.h"
#include "win32/file.h"
#include "windows/bin/windows_runner/authentication.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner_program {

// Receives each standard-error line, its line end included.
using StandardErrorSink = FunctionRef<void(std::string_view)>;

// Every argument of the program, its name first; the exit code.
std::uint32_t runner_main(std::span<const NativeString> arguments,
                          StandardErrorSink standard_error);

// Normal mode on the arguments after the program name.
std::uint32_t run_normal_mode(std::span<const NativeString> arguments,
                              StandardErrorSink standard_error);

// 125 once the failed frame is written, else the error's exit category
// (with the standard-error line).
std::uint32_t report_authentication_failure(const win32::Handle& response_pipe,
                                            const RunnerAuthenticationError& error,
                                            StandardErrorSink standard_error);

// 0xCF000000 + category * 65536 + code for the variants that carry a
// Windows code of at most 0xFFFF; the exit category otherwise.
std::uint32_t unreported_exit_code(const RunnerAuthenticationError& error);

// The failed frame, or the standard-error line when it cannot be written.
void report_spawn_failure(const win32::Handle& response_pipe,
                          const runner::WindowsRunnerFailure& failure,
                          StandardErrorSink standard_error);

// A spawn request naming the other provisioned account.
runner::WindowsRunnerFailure account_mismatch_failure();

}  // namespace quillmere::windows::runner_program
