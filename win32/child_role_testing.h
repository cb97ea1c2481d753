// Children of the tests: this test program started again through the layer
// in a role that its test file registers (QM_TEST_ROLE), with the role's
// arguments on its command line, so that one test speaks the same way to
// another process on Windows and on the stand-in. The child's exit code is
// the role's return; a byte-wide conversation runs over its standard input
// and standard error (the test framework writes to standard output). The
// child inherits the environment, and so the test machine.
//
//   QM_TEST_ROLE(HoldLock) {  // the child: `arguments` are what the test gave
//     bool held = ...;
//     answer_parent(held ? 'y' : 'n');  // then waits for the word to go on
//     return 0;
//   }
//   RoleChild child("HoldLock", {path});
//   ASSERT_EQ(child.answer(), 'y');
//   EXPECT_EQ(child.finish(), 0);  // or child.kill(), as a crash would end it
//
//   EXPECT_EQ(run_role("Crash", {path, u"3"}), 3);  // started, waited for
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "base/test_roles.h"
#include "win32/command_line.h"
#include "win32/environment.h"
#include "win32/file.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace quillmere::win32::testing_child {

// What a child reports when it could not be started, or its end not read.
inline constexpr int kNoExitCode = -1;

// A child's argument that is a number (a use of a call, a crash point, an
// access mask), as its parent wrote it in decimal; none for any other text.
inline std::optional<std::uint64_t> number_argument(std::u16string_view argument) {
  const std::string text = utf16_to_utf8_lossy(argument);
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return number;
}

class RoleChild {
 public:
  explicit RoleChild(std::string_view role, std::vector<std::u16string> arguments = {}) {
    SecurityAttributes inheritable;
    inheritable.inherit_handle = true;
    auto to_child = CreatePipe(&inheritable, 0);
    auto from_child = CreatePipe(&inheritable, 0);
    if (!to_child || !from_child) return;
    // Role names are ASCII.
    const std::string flag_text = std::string(::quillmere::testing::kRoleFlag) + std::string(role);
    const std::u16string flag(flag_text.begin(), flag_text.end());
    arguments.insert(arguments.begin(), {module_file_name().value_or(u""), flag});
    // Only the child's own ends reach it: another child holding them would
    // keep this one's conversation open after it has gone.
    const HandleValue inherited[] = {to_child->read.value(), from_child->write.value()};
    ProcThreadAttributeList attributes;
    std::size_t size = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (!InitializeProcThreadAttributeList(&attributes, 1, 0, &size)) return;
    StartupInfoEx startup;
    startup.lpAttributeList = &attributes;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = &to_child->read;
    startup.StartupInfo.hStdError = &from_child->write;
    std::optional<Win32Result<ProcessInformation>> child;
    if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited)) {
      child = CreateProcessW(std::nullopt, join_command_line(arguments), nullptr, nullptr, true,
                             CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, std::nullopt,
                             startup);
    }
    (void)DeleteProcThreadAttributeList(attributes);
    if (!child || !*child) return;
    process_ = std::move((*child)->hProcess);
    process_id_ = (*child)->dwProcessId;
    // The child's ends are the child's: once it has gone, reads here end.
    to_child->read.reset();
    from_child->write.reset();
    to_child_ = std::move(to_child->write);
    from_child_ = std::move(from_child->read);
  }
  ~RoleChild() { kill(); }
  RoleChild(const RoleChild&) = delete;
  RoleChild& operator=(const RoleChild&) = delete;

  bool started() const { return process_id_ != 0; }
  DWORD process_id() const { return process_id_; }

  // The child's next byte, 0 once it has ended without one.
  std::uint8_t answer() {
    std::uint8_t byte = 0;
    if (!process_.valid()) return 0;
    auto read = ReadFile(from_child_, std::span(&byte, 1));
    return read && *read == 1 ? byte : 0;
  }
  // Tells the child to go on (its conversation ends: a child waiting for
  // the word goes on, one that answers is not heard), and waits until it
  // has ended: its exit code.
  int finish() {
    if (!process_.valid()) return exit_code_;
    std::uint8_t order = 'c';
    (void)WriteFile(to_child_, std::span(&order, 1));
    to_child_.reset();
    from_child_.reset();
    return wait();
  }
  // Ends the child at once, as a crash would.
  void kill() {
    if (!process_.valid()) return;
    (void)TerminateProcess(process_, 9);
    (void)wait();
  }

 private:
  int wait() {
    (void)WaitForSingleObject(process_, INFINITE);
    auto code = GetExitCodeProcess(process_);
    if (code) exit_code_ = static_cast<int>(*code);
    process_.reset();
    return exit_code_;
  }

  Handle process_;
  Handle to_child_;
  Handle from_child_;
  DWORD process_id_ = 0;
  int exit_code_ = kNoExitCode;
};

// Runs `role` in a child to its end: its exit code, kNoExitCode when it
// could not be started. Nobody hears the child: its answer_parent() goes on
// at once.
inline int run_role(std::string_view role, std::vector<std::u16string> arguments = {}) {
  return RoleChild(role, std::move(arguments)).finish();
}

// The child's side: the arguments its parent gave.
inline std::vector<std::u16string> role_arguments() {
  std::vector<std::u16string> arguments = split_command_line(GetCommandLineW());
  arguments.erase(arguments.begin(),
                  arguments.begin() + std::min<std::size_t>(2, arguments.size()));
  return arguments;
}
// Sends `byte` to the parent, then waits for its word to go on.
inline void answer_parent(std::uint8_t byte) {
  auto out = GetStdHandle(STD_ERROR_HANDLE);
  auto in = GetStdHandle(STD_INPUT_HANDLE);
  if (!out || !in) std::_Exit(1);
  (void)WriteFile(*out, std::span(&byte, 1));
  std::uint8_t order = 0;
  (void)ReadFile(*in, std::span(&order, 1));
}

}  // namespace quillmere::win32::testing_child

// Defines the role `name` of this test program, run by RoleChild(#name, ...)
// and run_role(#name, ...): the block that follows, with
// `std::span<const std::u16string> arguments`, returns the exit code.
#define QM_TEST_ROLE(name)                                                          \
  static int qm_test_role_##name(std::span<const std::u16string> arguments);        \
  [[maybe_unused]] static const bool qm_test_role_registered_##name =               \
      ::quillmere::testing::register_test_role(#name, [] {                          \
        const auto arguments = ::quillmere::win32::testing_child::role_arguments(); \
        return qm_test_role_##name(arguments);                                      \
      });                                                                           \
  static int qm_test_role_##name([[maybe_unused]] std::span<const std::u16string> arguments)
