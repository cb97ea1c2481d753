// For the layer's tests on Windows: a child that is this test program
// started again under a gtest filter naming its role, with an order in an
// environment variable and a byte-wide conversation over its standard
// input and standard error (the test framework writes to standard output).
//
//   RoleChild child(u"LockChild.Hold", u"QM_LOCK_HOLD", u"1");
//   ASSERT_EQ(child.answer(), 'y');  // the child's side: answer_parent('y')
//   child.kill();
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win32/command_line.h"
#include "win32/environment.h"
#include "win32/file.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace quillmere::win32::testing_child {

class RoleChild {
 public:
  RoleChild(std::u16string_view role, std::u16string_view variable, std::u16string_view order) {
    SecurityAttributes inheritable;
    inheritable.inherit_handle = true;
    auto to_child = CreatePipe(&inheritable, 0);
    auto from_child = CreatePipe(&inheritable, 0);
    if (!to_child || !from_child) return;
    (void)SetEnvironmentVariableW(variable, order);
    const std::vector<std::u16string> arguments{module_file_name().value_or(u""),
                                                u"--gtest_filter=" + std::u16string(role)};
    StartupInfo startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = &to_child->read;
    startup.hStdError = &from_child->write;
    auto child = CreateProcessW(std::nullopt, join_command_line(arguments), nullptr, nullptr, true,
                                CREATE_NO_WINDOW, nullptr, std::nullopt, startup);
    (void)SetEnvironmentVariableW(variable, std::nullopt);
    if (!child) return;
    process_ = std::move(child->hProcess);
    process_id_ = child->dwProcessId;
    // The child's ends are the child's: once it has gone, reads here end.
    to_child->read.reset();
    from_child->write.reset();
    to_child_ = std::move(to_child->write);
    from_child_ = std::move(from_child->read);
  }
  ~RoleChild() { kill(); }
  DWORD process_id() const { return process_id_; }
  RoleChild(const RoleChild&) = delete;
  RoleChild& operator=(const RoleChild&) = delete;

  // The child's next byte, 0 once it has ended without one.
  std::uint8_t answer() {
    std::uint8_t byte = 0;
    if (!process_.valid()) return 0;
    auto read = ReadFile(from_child_, std::span(&byte, 1));
    return read && *read == 1 ? byte : 0;
  }
  // Tells the child to go on, and waits until it has ended.
  void finish() {
    if (!process_.valid()) return;
    std::uint8_t order = 'c';
    (void)WriteFile(to_child_, std::span(&order, 1));
    (void)WaitForSingleObject(process_, INFINITE);
    process_.reset();
  }
  // Ends the child at once, as a crash would.
  void kill() {
    if (!process_.valid()) return;
    (void)TerminateProcess(process_, 9);
    (void)WaitForSingleObject(process_, INFINITE);
    process_.reset();
  }

 private:
  Handle process_;
  Handle to_child_;
  Handle from_child_;
  DWORD process_id_ = 0;
};

// The child's side: its order, absent when the program runs as a test of its
// own.
inline std::optional<std::u16string> role_order(std::u16string_view variable) {
  auto order = get_environment_variable(variable);
  if (!order) return std::nullopt;
  return *order;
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

#endif  // _WIN32
