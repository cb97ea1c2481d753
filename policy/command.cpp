/*
 * Builds a command description in steps, checking the program, each argument and the working
 * directory, and refusing bad input with a CommandSpecError instead of repairing it. The builders
 * take the value by copy or move and return it, so after a failure a moved-in value is lost; a
 * caller who still needs it must pass a copy.
 */
#include "policy/command.h"

#include "policy/path.h"

namespace quillmere::policy {
namespace {

using Kind = CommandSpecError::Kind;

}  // namespace

// WTF-8 writes U+0000 as a zero byte, and no other code point (a
// supplementary one included) holds a zero byte.
bool contains_nul_wide(const NativeString& text) {
  return text.wtf8().find('\0') != std::string::npos;
}

Result<void, CommandSpecError> check_program(const NativeString& program) {
  if (program.empty()) return Err(CommandSpecError::of(Kind::EmptyProgram));
  if (contains_nul_wide(program)) return Err(CommandSpecError::of(Kind::ProgramContainsNul));
  return {};
}

Result<void, CommandSpecError> check_argument(const NativeString& argument) {
  if (contains_nul_wide(argument)) return Err(CommandSpecError::of(Kind::ArgumentContainsNul));
  return {};
}

std::string_view name_of(StdioMode mode) {
  switch (mode) {
    case StdioMode::Inherit:
      return "Inherit";
    case StdioMode::Null:
      return "Null";
    case StdioMode::Pipe:
      return "Pipe";
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "Pipe";
}

Result<CommandArgv, CommandSpecError> CommandSpec::new_program(const NativeString& program) {
  QM_RETURN_IF_ERROR(check_program(program));
  return CommandArgv{program, {}};
}

Result<CommandArgv, CommandSpecError> CommandSpec::add_args(CommandArgv argv,
                                                            std::span<const NativeString> args) {
  argv.args.reserve(argv.args.size() + args.size());
  for (const NativeString& argument : args) {
    // Stops at the first bad argument. Those already appended vanish with the local argv, so no
    // partly extended list gets out.
    QM_RETURN_IF_ERROR(check_argument(argument));
    argv.args.push_back(argument);
  }
  return argv;
}

Result<CommandSpec, CommandSpecError> CommandSpec::set_working_directory(CommandSpec spec,
                                                                         NativeString path) {
  if (path.empty()) return Err(CommandSpecError::of(Kind::EmptyWorkingDirectory));
  if (contains_nul_wide(path)) return Err(CommandSpecError::of(Kind::WorkingDirectoryContainsNul));
  // Runs after the NUL check, so a path with both faults reports the NUL. The path is moved into
  // the error only once it has been examined.
  if (path_has_parent_traversal(path))
    return Err(CommandSpecError::parent_traversal(std::move(path)));
  spec.working_directory_ = std::move(path);
  return spec;
}

CommandSpec CommandSpec::set_environment(CommandSpec spec, EnvironmentSpec environment) {
  spec.environment_ = std::move(environment);
  return spec;
}

}  // namespace quillmere::policy
