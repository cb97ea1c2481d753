// The validated description of the command one sandboxed launch runs: the
// program, its arguments, an optional working directory, its environment
// specification, the mode of each standard stream and the timeout policy.
//
//   QM_ASSIGN_OR_RETURN(CommandArgv argv, CommandSpec::new_program(NativeString("cmd.exe")));
//   QM_ASSIGN_OR_RETURN(argv, CommandSpec::add_args(std::move(argv), args));
//   CommandSpec spec(std::move(argv));
//   QM_ASSIGN_OR_RETURN(spec, CommandSpec::set_working_directory(std::move(spec),
//   NativeString("build"))); spec.stdin_mode = StdioMode::Inherit;
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/command_error.h"
#include "policy/environment.h"

namespace quillmere::policy {

// Whether the text, written as UTF-16, holds a zero unit: exactly when it
// holds U+0000 (a surrogate pair is never zero).
bool contains_nul_wide(const NativeString& text);
// EmptyProgram or ProgramContainsNul; a program of spaces only is accepted.
Result<void, CommandSpecError> check_program(const NativeString& program);
// ArgumentContainsNul; an empty argument is valid.
Result<void, CommandSpecError> check_argument(const NativeString& argument);

enum class StdioMode : uint8_t { Inherit, Null, Pipe };

std::string_view name_of(StdioMode mode);

// A duration of whole seconds and nanoseconds below one second.
struct TimeoutDuration {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;  // under 1,000,000,000

  static constexpr TimeoutDuration from_millis(uint64_t milliseconds) {
    return {milliseconds / 1000, static_cast<uint32_t>(milliseconds % 1000) * 1'000'000u};
  }

  friend bool operator==(const TimeoutDuration&, const TimeoutDuration&) = default;
  friend auto operator<=>(const TimeoutDuration&, const TimeoutDuration&) = default;
};

class TimeoutPolicy {
 public:
  enum class Kind : uint8_t { BackendDefault, Limit, Disabled };

  static constexpr TimeoutPolicy backend_default() {
    return TimeoutPolicy(Kind::BackendDefault, {});
  }
  static constexpr TimeoutPolicy limit(TimeoutDuration duration) {
    return TimeoutPolicy(Kind::Limit, duration);
  }
  static constexpr TimeoutPolicy disabled() { return TimeoutPolicy(Kind::Disabled, {}); }

  constexpr TimeoutPolicy() = default;
  constexpr Kind kind() const { return kind_; }
  // Meaningful for Limit only.
  constexpr TimeoutDuration duration() const { return duration_; }

  friend bool operator==(const TimeoutPolicy&, const TimeoutPolicy&) = default;

 private:
  constexpr TimeoutPolicy(Kind kind, TimeoutDuration duration) : kind_(kind), duration_(duration) {}

  Kind kind_ = Kind::BackendDefault;
  TimeoutDuration duration_;
};

// A program and its arguments, the input of a CommandSpec.
struct CommandArgv {
  NativeString program;
  std::vector<NativeString> args;
};

class CommandSpec {
 public:
  // A copy of the program, checked with check_program, and no arguments.
  static Result<CommandArgv, CommandSpecError> new_program(const NativeString& program);
  // Appends copies of the arguments in order; the first holding a NUL
  // fails with ArgumentContainsNul.
  static Result<CommandArgv, CommandSpecError> add_args(CommandArgv argv,
                                                        std::span<const NativeString> args);
  // Fails with EmptyWorkingDirectory, WorkingDirectoryContainsNul or
  // WorkingDirectoryParentTraversal; the path is otherwise kept as written
  // and replaces any earlier one.
  static Result<CommandSpec, CommandSpecError> set_working_directory(CommandSpec spec,
                                                                     NativeString path);
  static CommandSpec set_environment(CommandSpec spec, EnvironmentSpec environment);

  // No working directory, environment base Core without filters or
  // overrides, stdin Null, stdout and stderr Pipe, the backend's timeout.
  explicit CommandSpec(CommandArgv argv)
      : program_(std::move(argv.program)), args_(std::move(argv.args)) {}

  const NativeString& program() const { return program_; }
  const std::vector<NativeString>& args() const { return args_; }
  const std::optional<NativeString>& working_directory() const { return working_directory_; }
  const EnvironmentSpec& environment() const { return environment_; }

  // Plain settings the owner may overwrite at any time. (Named with a
  // suffix since stdin, stdout and stderr are macros in some C libraries.)
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  TimeoutPolicy timeout = TimeoutPolicy::backend_default();

 private:
  NativeString program_;
  std::vector<NativeString> args_;
  std::optional<NativeString> working_directory_;
  EnvironmentSpec environment_ = EnvironmentSpec::core();
};

}  // namespace quillmere::policy
