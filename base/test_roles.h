// The roles a test program can be started again in, as a child of one of
// its own tests: each registers a name and a body at start-up, and the test
// programs' main runs the body named by --quillmere-role=NAME instead of the
// tests. win32/child_role_testing.h starts such children and gives them
// their arguments.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillmere::testing {

// A role's body; its return is the child's exit code.
using TestRole = int (*)();

inline constexpr std::string_view kRoleFlag = "--quillmere-role=";

inline std::map<std::string, TestRole, std::less<>>& test_roles() {
  static std::map<std::string, TestRole, std::less<>> roles;
  return roles;
}

// Registers `body` as `name`; true, so that a namespace-scope constant can
// hold the registration.
inline bool register_test_role(std::string_view name, TestRole body) {
  test_roles().emplace(std::string(name), body);
  return true;
}

}  // namespace quillmere::testing
