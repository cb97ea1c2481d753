/*
 * Checks the path mapping against a real directory tree on the host, in both directions. The
 * fixture builds a machine, has its C: drive laid out and adds one mixed-case directory with a
 * file. The tests then pass Windows paths to resolve_path and compare the host path, the existence
 * flags or the error code, and a last test maps host paths back with to_windows_path. Expected C:
 * paths are built from the fixture's machine, so its root may lie anywhere on the host.
 */
#include "win32/standin/path_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/native_string.h"
#include "win32/standin/machine_root.h"
#include "win32/testing/test_machine.h"

namespace quillmere::win32::standin {
namespace {

class PathMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This call lays out the drive, so it comes before the mkdir, which needs the drive's
    // directory to exist already.
    ASSERT_TRUE(drive_c().has_value());
    ASSERT_EQ(::mkdir(machine.drive_c("Mixed").c_str(), 0755), 0);
    // The temporary stream closes at the end of the statement, so the file is on disk before a
    // test body runs.
    std::ofstream(machine.drive_c("Mixed/File.txt")) << "x";
  }
  TestMachine machine;
};

TEST_F(PathMapTest, CreatesTheDriveLayout) {
  struct stat st;
  for (const char* directory : {"ProgramData", "Windows", "Windows/System32", "Users"}) {
    EXPECT_EQ(::stat(machine.drive_c(directory).c_str(), &st), 0) << directory;
  }
  // A drive laid out before the system directory was part of the layout
  // gains it.
  TestMachine older;
  // Creating only Users\Public leaves a drive that exists but lacks Windows\System32. The
  // drive_c() call below takes no machine: it acts on this newer one while the fixture's is still
  // alive.
  std::filesystem::create_directories(older.drive_c("Users/Public"));
  ASSERT_TRUE(drive_c().has_value());
  EXPECT_EQ(::stat(older.drive_c("Windows/System32").c_str(), &st), 0);
}

TEST_F(PathMapTest, MapsWindowsPathsToHostPaths) {
  struct Case {
    std::u16string windows;
    std::string host;  // "C/" stands for the drive_c directory
    bool exists;
  };
  // A component found on disk takes its on-disk spelling and a missing one keeps the caller's:
  // c:/programdata/X gives ProgramData but X. Surplus ".." stops at the drive root, and trailing
  // dots and spaces fall away.
  const Case cases[] = {
      {u"C:\\ProgramData\\x", "C/ProgramData/x", false},
      {u"c:/programdata/X", "C/ProgramData/X", false},
      {u"C:\\MIXED\\file.TXT", "C/Mixed/File.txt", true},
      {u"\\\\?\\C:\\Mixed", "C/Mixed", true},
      {u"\\\\.\\c:\\Mixed\\..\\Windows", "C/Windows", true},
      {u"C:\\..\\..\\Windows\\.\\", "C/Windows", true},
      {u"C:\\Windows. . ", "C/Windows", true},
      {u"C:\\", "C", true},
      {u"\\\\?\\C:\\", "C", true},
      {u"Z:\\", "/", true},
      {u"Z:\\tmp", "/tmp", true},
      {u"z:/tmp/../tmp//absent", "/tmp/absent", false},
  };
  for (const Case& c : cases) {
    auto host = resolve_path(c.windows);
    ASSERT_TRUE(host.has_value()) << utf16_to_utf8_lossy(c.windows);
    // "C/Windows" becomes the drive_c path plus "/Windows", and a bare "C" the drive_c path alone.
    // Z: rows start with "/" and are compared unchanged.
    std::string expected = c.host.starts_with("C") ? machine.drive_c() + c.host.substr(1) : c.host;
    EXPECT_EQ(host->path, expected) << utf16_to_utf8_lossy(c.windows);
    EXPECT_EQ(host->exists, c.exists) << utf16_to_utf8_lossy(c.windows);
  }
}

TEST_F(PathMapTest, RefusesBadPathsWithWindowsCodes) {
  struct Case {
    std::u16string path;
    DWORD code;
  };
  const Case cases[] = {
      {u"", ERROR_PATH_NOT_FOUND},
      {u"C:\\a<b", ERROR_INVALID_NAME},
      {u"C:\\a|b\\c", ERROR_INVALID_NAME},
      {u"C:\\a?", ERROR_INVALID_NAME},
      {u"C:\\a:stream", ERROR_INVALID_NAME},
      {std::u16string(u"C:\\a\0b", 6), ERROR_INVALID_NAME},
      {u"Q:\\x", ERROR_PATH_NOT_FOUND},
      {u"\\\\?\\Q:\\x", ERROR_PATH_NOT_FOUND},
      {u"\\\\?\\foo\\bar", ERROR_BAD_PATHNAME},
      {u"\\\\?\\C:\\a\\..\\b", ERROR_INVALID_NAME},
      {u"\\\\?\\C:\\a/b", ERROR_INVALID_NAME},
      {u"\\\\?\\C:\\a\\\\b", ERROR_INVALID_NAME},
      {u"\\\\.\\", ERROR_BAD_PATHNAME},
      {u"\\\\.\\NUL", ERROR_FILE_NOT_FOUND},
      {u"\\\\server\\share\\x", ERROR_BAD_NETPATH},
      {u"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH},
  };
  for (const Case& c : cases) {
    auto host = resolve_path(c.path);
    ASSERT_FALSE(host.has_value()) << utf16_to_utf8_lossy(c.path);
    EXPECT_EQ(host.error(), c.code) << utf16_to_utf8_lossy(c.path);
  }
}

TEST_F(PathMapTest, TellsMissingFileFromMissingPath) {
  auto file = resolve_path(u"C:\\Mixed\\absent");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(missing_path_error(*file), ERROR_FILE_NOT_FOUND);
  auto directory = resolve_path(u"C:\\absent\\x");
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(missing_path_error(*directory), ERROR_PATH_NOT_FOUND);
  // File.txt exists but is no directory, so what is missing counts as the path, not the file.
  auto below_file = resolve_path(u"C:\\Mixed\\File.txt\\x");
  ASSERT_TRUE(below_file.has_value());
  EXPECT_FALSE(below_file->exists);
  EXPECT_EQ(missing_path_error(*below_file), ERROR_PATH_NOT_FOUND);
}

TEST_F(PathMapTest, PrefersTheExactSpellingAndKeepsNewNamesAsWritten) {
  // A case-sensitive host directory may hold two spellings.
  std::ofstream(machine.drive_c("Mixed/file.txt")) << "y";
  auto exact = resolve_path(u"C:\\Mixed\\file.txt");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->name, "file.txt");
  // FILE.TXT now matches two files when case is ignored, so only existence and the written name
  // are checked, not which file is chosen.
  auto folded = resolve_path(u"C:\\Mixed\\FILE.TXT");
  ASSERT_TRUE(folded.has_value());
  EXPECT_TRUE(folded->exists);
  EXPECT_EQ(folded->name_as_written, "FILE.TXT");
  auto fresh = resolve_path(u"C:\\mixed\\NewName");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->path, machine.drive_c("Mixed/NewName"));
}

TEST_F(PathMapTest, FoldsBeyondAscii) {
  ASSERT_EQ(::mkdir(machine.drive_c("Mixed/Ärger").c_str(), 0755), 0);
  // Both the first letter and the rest differ in case, so folding ASCII alone would not find the
  // directory.
  auto host = resolve_path(u"C:\\mixed\\äRGER");
  ASSERT_TRUE(host.has_value());
  EXPECT_TRUE(host->exists);
  EXPECT_EQ(host->path, machine.drive_c("Mixed/Ärger"));
}

TEST_F(PathMapTest, ResolvesRelativeFormsAgainstTheCurrentDirectory) {
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(machine.drive_c("Mixed").c_str()), 0);
  auto relative = resolve_path(u"file.txt");
  auto rooted = resolve_path(u"\\Windows");
  auto drive_relative = resolve_path(u"Z:tmp");
  // The current directory belongs to the whole process, so it is restored before the results are
  // checked: a failing ASSERT returns at once and would leave later tests in this machine's tree.
  ASSERT_EQ(::chdir(saved), 0);
  ASSERT_TRUE(relative.has_value() && rooted.has_value() && drive_relative.has_value());
  EXPECT_EQ(relative->path, machine.drive_c("Mixed/File.txt"));
  EXPECT_EQ(rooted->path, machine.drive_c("Windows"));
  // The current directory is on C:, so Z:tmp starts from the root of Z:.
  EXPECT_EQ(drive_relative->path, "/tmp");
}

TEST_F(PathMapTest, ReservesThePipeNamespace) {
  auto pipe = resolve_path(u"\\\\.\\pipe\\quillmere-report");
  ASSERT_TRUE(pipe.has_value());
  EXPECT_TRUE(pipe->is_pipe);
  EXPECT_EQ(pipe->path, machine.root() + "/pipe/quillmere-report");
}

TEST_F(PathMapTest, MapsHostPathsToWindowsPaths) {
  EXPECT_EQ(to_windows_path("/"), u"Z:\\");
  EXPECT_EQ(to_windows_path("/home/a/p"), u"Z:\\home\\a\\p");
  EXPECT_EQ(to_windows_path("/home//a/"), u"Z:\\home\\a");
  EXPECT_EQ(to_windows_path(machine.drive_c()), u"C:\\");
  EXPECT_EQ(to_windows_path(machine.drive_c("ProgramData/q")), u"C:\\ProgramData\\q");
  // A sibling whose name merely starts like drive_c stays on Z:.
  EXPECT_EQ(to_windows_path(machine.drive_c() + "x")[0], u'Z');
  // The byte 0xFF never occurs in UTF-8, so it comes back as U+FFFD and the result no longer leads
  // to the same host file.
  EXPECT_EQ(to_windows_path("/tmp/\xff"), u"Z:\\tmp\\\xFFFD");
}

}  // namespace
}  // namespace quillmere::win32::standin
