/*
 * Exercises write_protected_file_durably on a fake machine whose Windows calls can be made to
 * fail, or to end the process, at a chosen use. The write helper of the fixture fixes owner,
 * descriptor and failure labels, so a test varies just the contents, the target or the injected
 * fault. Faults are placed by call name and count, which ties the tests to the order of calls
 * inside the write: chain opens, staged creation, write, flush, move, read-back. Each test then
 * looks at the error returned, at the directory's contents, or at both.
 */
#include "windows/bin/windows_setup/durable_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "windows/bin/windows_setup/windows_setup_testing.h"

namespace quillmere::windows::setup_program {
namespace {

using Code = SetupFailureCode;
using windows::testing::kOwner;

const NativeString kTarget("C:\\t\\setup.json");
// C:\, C:\t: the chain of the target's directory, opened once by the write
// and again by each creation attempt just before its own CreateFileW.
constexpr int kChainOpens = 2;

class DurableWriteTest : public testing::SetupMachine {
 protected:
  // Every write here is of a protected file.
  void SetUp() override {
    QM_SKIP_WITHOUT_PROTECTED_DACLS();
    SetupMachine::SetUp();
  }
  // The failure labels stay those of the setup marker whatever the target, so a write to another
  // path still reports MarkerAcl or MarkerWrite.
  SetupStep<void> write(std::string_view contents, const NativeString& target = kTarget) {
    return write_protected_file_durably(target, kOwner, ProtectedDescriptor::owner_only(), contents,
                                        kSetupMarkerWrite);
  }
  // The CreateFileW use that creates the staged file of `attempt` (from 0).
  static int staged_creation(int attempt) {
    // The write's own chain check makes opens 1 and 2; each attempt then makes two more chain
    // opens and its creation. Attempt 0 therefore creates at use 5 (2 + 1 * 3) and attempt 1 at
    // use 8 (2 + 2 * 3). A change in how often the chain is opened must be matched in kChainOpens,
    // or the faults hit the wrong call.
    return kChainOpens + (attempt + 1) * (kChainOpens + 1);
  }
};

TEST_F(DurableWriteTest, WritesExactlyTheContentsWithTheDescriptorAndLeavesNothingStaged) {
  // The empty text in the middle replaces a longer file, and a longer text then replaces the empty
  // one, so neither a leftover tail nor a skipped empty write would pass.
  for (std::string_view contents : {std::string_view("{\"version\":1}"), std::string_view(""),
                                    std::string_view("{\"version\":2,\"longer\":true}")}) {
    auto written = write(contents);
    ASSERT_TRUE(written) << written.error().detail;
    EXPECT_EQ(host_contents("t/setup.json"), contents);
    EXPECT_EQ(names_in("t"), std::vector<std::string>{"setup.json"});
    // READ_CONTROL is the right that reading a security descriptor needs; the file's data is not
    // opened here.
    auto opened = win32::CreateFileW(kTarget.to_utf16(), READ_CONTROL, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(verify_protected_dacl(*opened, kTarget, kOwner, ProtectedDescriptor::owner_only()));
  }
}

TEST_F(DurableWriteTest, FailuresBeforeTheMoveKeepTheOldTargetAndDeleteTheStagedFile) {
  struct Case {
    const char* call;
    int nth;
    Code code;
    // Empty where the failure carries no Windows error code, as for the random name generation.
    std::optional<std::uint32_t> native;
    // Compared as a prefix, because some messages go on with text that varies: the creation
    // failure names the staged file, whose name is random.
    std::string detail;
  } cases[] = {
      {"ProcessPrng", 1, Code::MarkerWrite, std::nullopt,
       "failed to generate staged completed setup marker name: unexpected situation"},
      {"WriteFile", 1, Code::MarkerWrite, ERROR_ACCESS_DENIED,
       "failed to write staged completed setup marker C:\\t\\setup.json: Access is denied. (os "
       "error 5)"},
      {"FlushFileBuffers", 1, Code::MarkerWrite, ERROR_ACCESS_DENIED,
       "failed to flush staged completed setup marker C:\\t\\setup.json: Access is denied. (os "
       "error 5)"},
      {"MoveFileExW", 1, Code::MarkerWrite, ERROR_ACCESS_DENIED,
       "failed to atomically replace completed setup marker C:\\t\\setup.json"},
      // A creation failure other than an existing name.
      {"CreateFileW", staged_creation(0), Code::MarkerAcl, ERROR_ACCESS_DENIED,
       "failed to create protected setup file C:\\t\\"},
  };
  // Gives each case an old file to lose. The calls made here do not count towards a case's nth,
  // which starts when its fault is set.
  ASSERT_TRUE(write("old"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    win32::testing::fail_call(c.call, c.nth, ERROR_ACCESS_DENIED);
    auto written = write("new contents");
    // Cleared before the checks, so that a fault which was not reached cannot strike the next
    // case.
    win32::testing::clear_faults();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().stage, SetupStage::Marker);
    EXPECT_EQ(written.error().code, c.code);
    EXPECT_EQ(written.error().native_code, c.native);
    EXPECT_TRUE(written.error().detail.starts_with(c.detail)) << written.error().detail;
    EXPECT_EQ(host_contents("t/setup.json"), "old");
    EXPECT_EQ(names_in("t"), std::vector<std::string>{"setup.json"});
  }
}

// By the time the descriptor is read back, the move has already replaced the old file. Deleting
// the written file then empties the target path, so neither "old" nor "new" remains: a missing
// file is preferred to one whose descriptor is unproven.
TEST_F(DurableWriteTest, AFailedReadBackAfterTheMoveLeavesNoFileAtTheTarget) {
  ASSERT_TRUE(write("old"));
  // The second descriptor read is the one after the move (the first checks
  // the new staged file).
  win32::testing::fail_call("GetSecurityInfo", 2, ERROR_ACCESS_DENIED);
  auto written = write("new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            SetupFailure::windows(SetupStage::Marker, Code::MarkerAcl, ERROR_ACCESS_DENIED,
                                  "failed to read back protected file DACL from "
                                  "C:\\t\\setup.json"));
  EXPECT_TRUE(names_in("t").empty());
}

// The chain check covers the directories above the target, not the target itself, so a directory
// standing there is first noticed by the move. The one name left is that directory; the staged
// file is gone.
TEST_F(DurableWriteTest, ATargetThatIsADirectoryFailsAtTheMove) {
  ASSERT_TRUE(win32::create_directory_all(u"C:\\t\\setup.json"));
  auto written = write("new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, Code::MarkerWrite);
  EXPECT_EQ(written.error().detail,
            "failed to atomically replace completed setup marker C:\\t\\setup.json");
  EXPECT_EQ(names_in("t"), std::vector<std::string>{"setup.json"});
}

TEST_F(DurableWriteTest, ExistingStagedNamesAreSkippedUpToSixteenTimes) {
  // One collision and fifteen both leave an attempt that succeeds; sixteen use up the last one,
  // whose creation is CreateFileW use 50 (2 + 16 * 3).
  for (int collisions : {1, kStagedNameAttempts - 1, kStagedNameAttempts}) {
    SCOPED_TRACE(collisions);
    for (int attempt = 0; attempt < collisions; ++attempt) {
      win32::testing::fail_call("CreateFileW", staged_creation(attempt), ERROR_FILE_EXISTS);
    }
    auto written = write("contents");
    win32::testing::clear_faults();
    if (collisions < kStagedNameAttempts) {
      ASSERT_TRUE(written) << written.error().detail;
      continue;
    }
    ASSERT_FALSE(written);
    // Running out of names is a write failure without a Windows code, although each attempt failed
    // with ERROR_FILE_EXISTS.
    EXPECT_EQ(written.error(),
              SetupFailure::plain(SetupStage::Marker, Code::MarkerWrite,
                                  "failed to reserve a unique staged completed setup marker name "
                                  "after 16 cryptographic attempts"));
  }
}

TEST_F(DurableWriteTest, AParentLinkFailsBeforeAnyStagedFileExists) {
  ASSERT_TRUE(win32::create_directory_all(u"C:\\t\\real"));
  std::filesystem::create_directory_symlink(host("t/real"), host("t/bin"));
  auto written = write("contents", NativeString("C:\\t\\bin\\runner-manifest.json"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, Code::MarkerAcl);
  EXPECT_TRUE(written.error().detail.starts_with("setup directory chain is unsafe at C:\\t\\bin: "))
      << written.error().detail;
  // The link's destination is checked, since a write that followed the link would have left its
  // staged file there.
  EXPECT_TRUE(names_in("t/real").empty());
}

// A crash between the durable steps, in a child: the target holds the old
// file or the new one, each complete.
TEST_F(DurableWriteTest, ACrashLeavesTheOldOrTheNewFileComplete) {
  struct Case {
    const char* call;
    int nth;
    // What the target must hold after the exit; a staged file left beside it is not checked.
    std::string_view expected;
  } cases[] = {
      {"MoveFileExW", 1, "old"},
      // The descriptor read after the move.
      {"GetSecurityInfo", 2, "new complete contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Rewritten for each case, because the child works on the same files and the second case
    // leaves the new contents behind. Exit code 7 proves the chosen call was reached; a write that
    // ran to its end would exit with 0.
    write_host("t/setup.json", "old");
    EXPECT_EXIT(
        {
          win32::testing::exit_at_call(c.call, c.nth, 7);
          (void)write("new complete contents");
          std::exit(0);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(host_contents("t/setup.json"), c.expected);
  }
}

}  // namespace
}  // namespace quillmere::windows::setup_program
