// A small tree for the tests of the opens by handle (pinned and protected),
// and the path texts both must treat alike: the same kind of refusal (each
// vocabulary names it the same) or success.
//
//   C:\ProgramData\q\d\f          a directory and a file in it
//   C:\ProgramData\q\file-link    a link to d\f
//   C:\ProgramData\q\dir-link     a link to d
//   C:\ProgramData\q\via          a link to d, reached as via\f
//
// On Windows C: is the test machine's own directory (on_test_machine), made
// afresh for each test and removed after it. Where the links cannot be made
// (Wine makes none), the cases that need them do not run and the test says
// so.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/file.h"
#include "win32/testing/test_machine.h"

namespace quillmere::windows::testing {

class OpenPathTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win32::create_directory_all(on_machine(u"C:\\ProgramData\\q\\d")));
    ASSERT_TRUE(win32::CreateFileW(on_machine(u"C:\\ProgramData\\q\\d\\f"), GENERIC_WRITE, 0,
                                   nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
    std::error_code failed;
    std::filesystem::create_symlink(host("d/f"), host("file-link"), failed);
    if (!failed) std::filesystem::create_directory_symlink(host("d"), host("dir-link"), failed);
    if (!failed) std::filesystem::create_directory_symlink(host("d"), host("via"), failed);
    links_ = !failed;
    if (failed && !quillmere::testing::running_under_wine()) {
      FAIL() << "cannot make the tree's links: " << failed.message();
    }
  }
  std::filesystem::path host(const std::string& below) const {
    return win32::standin::host_path(machine_, "C:\\ProgramData\\q\\" + below);
  }
  // A test's path on the test machine's C:, and its text in a message.
  static std::u16string on_machine(std::u16string_view path) {
    return win32::standin::on_test_machine(path);
  }
  static NativeString on_machine(std::string_view path) {
    return NativeString(win32::standin::on_test_machine(path));
  }
  // Whether the tree has its links; a test whose cases need them skips
  // after the rest with this reason when it has none.
  bool links() const { return links_; }
  static constexpr std::string_view kNoLinks =
      "Wine creates no symbolic links, so the link cases did not run";
  // The same for the path-text cases, of which Wine also answers the share
  // of an unknown server otherwise.
  bool all_path_cases() const { return links_ && !quillmere::testing::running_under_wine(); }
  static constexpr std::string_view kNotAllPathCases =
      "Wine creates no symbolic links and answers a share of an unknown server with 3 (it has "
      "no network redirector), so those cases did not run";

  win32::standin::TestMachine machine_;

 private:
  bool links_ = false;
};

struct OpenPathCase {
  std::u16string path;
  // The variant both vocabularies name; empty for a path that opens.
  std::string_view kind;
  std::uint32_t code = 0;
  // Whether the case needs the tree's links.
  bool link = false;
};

// "\\?\C:\ProgramData\q\d\f": the real location of via\f.
inline constexpr std::string_view kViaFinalPath = "\\\\?\\C:\\ProgramData\\q\\d\\f";

inline const OpenPathCase kOpenPathCases[] = {
    // Refused from the text alone.
    {u"C:work", "Relative"},
    {u"\\work", "Relative"},
    {u"work", "Relative"},
    {u"C:\\a\\..\\b", "ParentTraversal"},
    {u"\\\\?\\C:\\ProgramData\\q\\..\\q\\d", "ParentTraversal"},
    {std::u16string(u"C:\\ProgramData\\q\\d") + u'\0' + u"x", "Nul"},
    // Refused by Windows: not found, path not found, no such share here.
    {u"C:\\ProgramData\\q\\missing", "Open", 2},
    {u"C:\\ProgramData\\q\\gone\\f", "Open", 3},
    {u"\\\\server\\share\\f", "Open", 53},
    // A link at the leaf, to a file or a directory whose target exists.
    {u"C:\\ProgramData\\q\\file-link", "ReparsePoint", 0, true},
    {u"C:\\ProgramData\\q\\dir-link", "ReparsePoint", 0, true},
    // A link in a parent directory: the final path names the real location.
    {u"C:\\ProgramData\\q\\via\\f", "FinalPathMismatch", 0, true},
    // Other accepted spellings of the same objects. (8.3 short names do not
    // exist here: that case is Windows-only.)
    {u"C:\\ProgramData\\q\\d", ""},
    {u"c:\\programdata\\Q\\D", ""},
    {u"\\\\?\\C:\\ProgramData\\q\\d", ""},
    {u"\\\\.\\C:\\ProgramData\\q\\d", ""},
    {u"C:\\ProgramData\\q\\.\\d", ""},
    {u"C:\\ProgramData\\q\\d\\f", ""},
    {u"C:\\PROGRAMDATA\\q\\d\\F", ""},
};

// Runs every case through `open` (a path to a Result): the refusals must
// name the kind, the path as given, the code and, for a mismatch, the real
// location; the other paths must open. The link cases run only where the
// tree has its links.
template <class Open>
void expect_open_path_cases(Open open, bool links) {
  for (const OpenPathCase& c : kOpenPathCases) {
    if (c.link && !links) continue;
    // Wine has no network redirector: a share of an unknown server is a
    // path not found (3) there.
    if (c.code == ERROR_BAD_NETPATH && quillmere::testing::running_under_wine()) continue;
    NativeString path = NativeString::from_utf16(win32::standin::on_test_machine(c.path));
    SCOPED_TRACE(path.display());
    auto opened = open(path);
    if (c.kind.empty()) {
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().variant_name(), c.kind);
    EXPECT_EQ(opened.error().path, path);
    EXPECT_EQ(opened.error().code, c.code);
    EXPECT_EQ(opened.error().final_path,
              c.kind == "FinalPathMismatch"
                  ? NativeString(win32::standin::on_test_machine(kViaFinalPath))
                  : NativeString());
  }
}

}  // namespace quillmere::windows::testing
