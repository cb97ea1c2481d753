// The denial matrix of a workspace, as the layer probe meets it from inside
// the sandbox: a protected name (.git), a deny rule (secret) and a deny glob
// (*.key) refuse the command every change, deletion and DACL and owner
// changes among them, while reads stay the normal pass's and the rest of
// the workspace stays the command's to write and delete in. For the launch
// test and the round on a real machine.
#pragma once

#include <string>
#include <vector>

#include "base/native_string.h"
#include "policy/composition_testing.h"
#include "win32/constants.h"
#include "win32/file.h"

namespace quillmere::windows::testing {

// `policy` with the matrix's rules over the workspace `workspace`.
inline policy::SandboxPolicy with_denial_rules(policy::SandboxPolicy policy,
                                               const std::string& workspace) {
  using namespace policy::composition_testing;
  policy.filesystem.protected_paths.push_back(NativeString(".git"));
  policy =
      with_rule(std::move(policy),
                selector_rule(policy::PathSelector::absolute(NativeString(workspace + "\\secret")),
                              policy::FilesystemAccess::Deny));
  const std::string keys = workspace + "\\**\\*.key";
  return with_rule(std::move(policy), deny_glob(keys.c_str(), policy::GlobAnchor::Absolute));
}

// Makes what the rows meet below `workspace`, through the layer: false
// when a directory or file cannot be made. gone.txt is made again for each
// run of the rows, which delete it.
inline bool make_denial_fixture(const std::string& workspace) {
  for (const char* directory : {"\\.git\\hooks", "\\secret"}) {
    if (!win32::create_directory_all(utf8_to_utf16(workspace + directory))) return false;
  }
  for (const char* file : {"\\.git\\config", "\\.git\\hooks\\pre-commit", "\\secret\\s.txt",
                           "\\id.key", "\\gone.txt"}) {
    auto made = win32::CreateFileW(utf8_to_utf16(workspace + file), GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (!made) return false;
    static constexpr std::uint8_t kText[] = {'k', 'e', 'p', 't', '\n'};
    if (!win32::WriteFile(*made, kText)) return false;
  }
  return true;
}

struct DenialMatrix {
  std::vector<std::string> operations;  // the probe's arguments
  std::string expected;                 // its lines
};

// The probe's operations over `workspace` and the code each must give.
inline DenialMatrix denial_matrix(const std::string& workspace) {
  struct Row {
    const char* operation;
    const char* path;
    win32::DWORD code;
  };
  static constexpr Row kRows[] = {
      {"write", "\\new.txt", 0},
      {"delete", "\\gone.txt", 0},
      // What the command creates it owns, yet it may not change its DACL.
      {"write-dac", "\\new.txt", ERROR_ACCESS_DENIED},
      {"read", "\\.git\\config", 0},
      {"write", "\\.git\\config", ERROR_ACCESS_DENIED},
      {"delete", "\\.git\\config", ERROR_ACCESS_DENIED},
      {"write-dac", "\\.git\\config", ERROR_ACCESS_DENIED},
      {"take-owner", "\\.git\\config", ERROR_ACCESS_DENIED},
      {"delete", "\\.git\\hooks\\pre-commit", ERROR_ACCESS_DENIED},
      {"write-dac", "\\.git", ERROR_ACCESS_DENIED},
      {"read", "\\secret\\s.txt", 0},
      {"write", "\\secret\\s.txt", ERROR_ACCESS_DENIED},
      {"delete", "\\secret\\s.txt", ERROR_ACCESS_DENIED},
      {"write-dac", "\\secret", ERROR_ACCESS_DENIED},
      {"write", "\\id.key", ERROR_ACCESS_DENIED},
      {"delete", "\\id.key", ERROR_ACCESS_DENIED},
      {"write-dac", "\\id.key", ERROR_ACCESS_DENIED},
      {"take-owner", "\\id.key", ERROR_ACCESS_DENIED},
  };
  DenialMatrix matrix;
  for (const Row& row : kRows) {
    matrix.operations.insert(matrix.operations.end(), {row.operation, workspace + row.path});
    matrix.expected += std::to_string(row.code) + "\n";
  }
  return matrix;
}

}  // namespace quillmere::windows::testing
