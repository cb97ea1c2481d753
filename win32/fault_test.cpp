// Fault injection in this process and, through the machine root, in a child
// process (this test program started again in one of the roles below).
#include "win32/fault.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/native_string.h"
#include "base/wine_testing.h"
#include "win32/child_role_testing.h"
#include "win32/environment.h"
#include "win32/file.h"
#include "win32/file_testing.h"
#include "win32/process.h"
#include "win32/random.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/testing/test_machine.h"
#include "win32/time.h"

namespace quillmere::win32 {
namespace {

using testing::kShareAll;
using testing_child::run_role;

// A file of the test machine, where this process and its children meet.
std::u16string machine_file(std::u16string_view name) {
#ifdef _WIN32
  return get_environment_variable(standin::TestMachine::kVariable).value_or(u"") + u"\\" +
         std::u16string(name);
#else
  return u"C:\\ProgramData\\" + std::u16string(name);
#endif
}

// The children of the tests below. Exit statuses: the Windows error of the
// failed call, 0 for success, 100 for a mismatch.
QM_TEST_ROLE(CreateAndFlush) {
  auto file = CreateFileW(machine_file(u"child.txt"), GENERIC_WRITE, kShareAll, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!file) return int(file.error());
  auto flushed = FlushFileBuffers(*file);
  return flushed ? 0 : int(flushed.error());
}

QM_TEST_ROLE(OpenWithSidFaults) {
  // A file whose access is checked at every open, under a fault armed for
  // every use of ConvertStringSidToSidW by the faults file.
  auto made = CreateFileW(machine_file(u"checked.txt"), GENERIC_WRITE, kShareAll, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!made) return int(made.error());
  auto opened = CreateFileW(machine_file(u"checked.txt"), GENERIC_READ | READ_CONTROL, kShareAll,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!opened) return int(opened.error());
  auto own = ConvertStringSidToSidW(u"S-1-1-0");
  return own ? 100 : int(own.error());
}

// Given the time the machine's clock must read.
QM_TEST_ROLE(ReadClock) {
  if (arguments.size() != 1) return 100;
  return utf8_to_utf16(std::to_string(GetSystemTimePreciseAsFileTime())) == arguments[0] ? 0 : 100;
}

// Given the milliseconds to sleep.
QM_TEST_ROLE(SleepFor) {
  if (arguments.size() != 1) return 100;
  auto milliseconds = testing_child::number_argument(arguments[0]);
  if (!milliseconds) return 100;
  Sleep(static_cast<DWORD>(*milliseconds));
  return 0;
}

TEST(FaultTest, FailsTheNthUseInProcess) {
  standin::TestMachine machine;
  testing::fail_call("GetFileAttributesW", 2, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(GetFileAttributesW(u"C:\\ProgramData").has_value());
  auto second = GetFileAttributesW(u"C:\\ProgramData");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(GetFileAttributesW(u"C:\\ProgramData").has_value());

  // Uses of other calls do not count; `times` extends the failure.
  testing::fail_call("ProcessPrng", 1, ERROR_NOT_ENOUGH_MEMORY, 2);
  std::uint8_t bytes[4];
  EXPECT_TRUE(GetFileAttributesW(u"C:\\ProgramData").has_value());
  EXPECT_EQ(ProcessPrng(bytes).error(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ProcessPrng(bytes).error(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(ProcessPrng(bytes).has_value());

  testing::fail_call("MoveFileExW", 1, ERROR_SHARING_VIOLATION);
  testing::clear_faults();
  EXPECT_EQ(MoveFileExW(u"C:\\absent", u"C:\\other", 0).error(), ERROR_FILE_NOT_FOUND);
}

TEST(FaultTest, RunsAnActionAtTheNthUseAndTheCallGoesOn) {
  standin::TestMachine machine;
  int runs = 0;
  // The action may use the layer itself.
  testing::run_at_call(
      "GetFileAttributesW", 2,
      [&] {
        ++runs;
        EXPECT_EQ(MoveFileExW(u"C:\\absent", u"C:\\other", 0).error(), ERROR_FILE_NOT_FOUND);
      },
      2);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(GetFileAttributesW(u"C:\\ProgramData").has_value());
  EXPECT_EQ(runs, 2);
  testing::clear_faults();
}

TEST(FaultTest, FailsAndEndsChildProcessesThroughTheMachineRoot) {
  standin::TestMachine machine;
  testing::write_fault_file("CreateFileW 1 5\n");
  EXPECT_EQ(run_role("CreateAndFlush"), 5);
  // The parent, which wrote the file, is not affected by it.
  EXPECT_TRUE(CreateFileW(machine_file(u"parent.txt"), GENERIC_WRITE, kShareAll, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL)
                  .has_value());
  testing::write_fault_file(
      "# crash between the write and the flush\nFlushFileBuffers 1 exit 42\n");
  EXPECT_EQ(run_role("CreateAndFlush"), 42);
  testing::write_fault_file("CreateFileW 1 0x20  # codes may be written in hex\n");
  EXPECT_EQ(run_role("CreateAndFlush"), 32);
  testing::write_fault_file("");
  EXPECT_EQ(run_role("CreateAndFlush"), 0);
}

// The layer's own SIDs (access checks, default descriptors, the token's
// groups) do not pass through the call's fault point: a fault meant for the
// caller's SID parsing neither reaches nor crashes them.
TEST(FaultTest, AFaultedSidCallLeavesTheLayersOwnChecksAlone) {
  standin::TestMachine machine;
  testing::write_fault_file("ConvertStringSidToSidW 1 201 1000000\n");
  EXPECT_EQ(run_role("OpenWithSidFaults"), 201);
  testing::write_fault_file("");
}

TEST(RandomTest, QueuedBytesComeFirstAndFaultsBeforeThem) {
  testing::queue_random_bytes({1, 2, 3});
  testing::queue_random_bytes({4, 5});
  std::uint8_t two[2];
  ASSERT_TRUE(ProcessPrng(two));
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 2);
  // A fault takes nothing from the queue.
  testing::fail_call("ProcessPrng", 1, ERROR_GEN_FAILURE);
  EXPECT_EQ(ProcessPrng(two).error(), ERROR_GEN_FAILURE);
  // The rest of the queue, then the generator's own bytes.
  std::uint8_t many[64] = {};
  ASSERT_TRUE(ProcessPrng(many));
  EXPECT_EQ(many[0], 3);
  EXPECT_EQ(many[1], 4);
  EXPECT_EQ(many[2], 5);
  bool any_other = false;
  for (std::size_t i = 3; i < sizeof many; ++i) any_other = any_other || many[i] != 0;
  EXPECT_TRUE(any_other);
  testing::queue_random_bytes({9});
  testing::clear_random_bytes();
  ASSERT_TRUE(ProcessPrng(many));
  EXPECT_FALSE(many[0] == 9 && many[1] == 0 && many[2] == 0 && many[3] == 0);
}

TEST(TimeTest, TheTestClockReachesChildProcesses) {
  standin::TestMachine machine;
  FileTime before = GetSystemTimePreciseAsFileTime();
  EXPECT_GT(before, kUnixEpochFileTime + 10000000ull * 3600 * 24 * 365 * 50);
  const FileTime fixed = kUnixEpochFileTime + 10000000ull * 1700000000;
  testing::set_test_clock(fixed);
  EXPECT_EQ(GetSystemTimePreciseAsFileTime(), fixed);
  EXPECT_EQ(run_role("ReadClock", {utf8_to_utf16(std::to_string(fixed))}), 0);
  testing::set_test_clock(std::nullopt);
  EXPECT_GE(GetSystemTimePreciseAsFileTime(), before);
}

// A thread that found no clock on a machine root still sees a clock this
// process sets there at once, and a clock another process set on another
// root before this thread looked at it.
TEST(TimeTest, AThreadThatFoundNoClockSeesOneSetHereOrOnAnotherRoot) {
  const FileTime fixed = kUnixEpochFileTime + 10000000ull * 1700000000;
  constexpr int kReads = 4;
  std::promise<void> asked[kReads];
  std::promise<FileTime> read[kReads];
  std::thread reader([&] {
    for (int i = 0; i < kReads; ++i) {
      asked[i].get_future().wait();
      read[i].set_value(GetSystemTimePreciseAsFileTime());
    }
  });
  auto read_on_the_thread = [&](int i) {
    asked[i].set_value();
    return read[i].get_future().get();
  };
  {
    standin::TestMachine machine;
    EXPECT_NE(read_on_the_thread(0), fixed);
    testing::set_test_clock(fixed);
    EXPECT_EQ(read_on_the_thread(1), fixed);
    testing::set_test_clock(std::nullopt);
    EXPECT_NE(read_on_the_thread(2), fixed);
  }
  standin::TestMachine other;
  std::ofstream(other.root() + "/clock") << fixed + 1 << "\n";
  EXPECT_EQ(read_on_the_thread(3), fixed + 1);
  reader.join();
}

// A 15 s deadline polled in 10 ms sleeps runs in test time: every sleep
// moves the machine's clock on at once, sleeps in other processes too.
TEST(TimeTest, SleepsMoveTheTestClockOn) {
  standin::TestMachine machine;
  const FileTime fixed = kUnixEpochFileTime + 10000000ull * 1700000000;
  testing::set_test_clock(fixed);
  std::uint64_t start = GetTickCount64();
  EXPECT_EQ(start, fixed / 10000);
  int sleeps = 0;
  while (GetTickCount64() - start < 15000) {
    Sleep(10);
    ++sleeps;
  }
  EXPECT_EQ(sleeps, 1500);
  EXPECT_EQ(GetSystemTimePreciseAsFileTime(), fixed + 15000 * 10000ull);
  EXPECT_EQ(run_role("SleepFor", {u"250"}), 0);
  EXPECT_EQ(GetTickCount64(), start + 15250);
  testing::set_test_clock(std::nullopt);
  // The machine's monotonic clock, really waited on; Windows's moves in
  // steps of its timer tick (up to 16 ms), and each of the two reads may
  // lag its own step.
#ifdef _WIN32
  constexpr std::uint64_t kTick = 2 * 16;
#else
  constexpr std::uint64_t kTick = 0;
#endif
  std::uint64_t before = GetTickCount64();
  Sleep(20);
  EXPECT_GE(GetTickCount64() + kTick, before + 20);
}

TEST(RandomTest, FillsTheWholeBuffer) {
  std::vector<std::uint8_t> a(64, 0), b(64, 0);
  ASSERT_TRUE(ProcessPrng(a).has_value());
  ASSERT_TRUE(ProcessPrng(b).has_value());
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
}

TEST(EnvironmentTest, VariablesUseTheSizeProtocol) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"QM_TEST_VALUE", u"wert\u00e4").has_value());
  std::vector<char16_t> small(5);
  EXPECT_EQ(GetEnvironmentVariableW(u"QM_TEST_VALUE", small).value(), 6u);
  std::vector<char16_t> fits(6);
  EXPECT_EQ(GetEnvironmentVariableW(u"QM_TEST_VALUE", fits).value(), 5u);
  EXPECT_EQ(std::u16string(fits.data()), u"wert\u00e4");
  EXPECT_EQ(get_environment_variable(u"QM_TEST_VALUE").value(), u"wert\u00e4");
  ASSERT_TRUE(SetEnvironmentVariableW(u"QM_TEST_VALUE", std::nullopt).has_value());
  EXPECT_EQ(GetEnvironmentVariableW(u"QM_TEST_VALUE", fits).error(), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(SetEnvironmentVariableW(u"A=B", u"x").error(), ERROR_INVALID_PARAMETER);
}

TEST(EnvironmentTest, ProcessPathsComeBackAsWindowsPaths) {
  std::u16string directory = current_directory().value();
  EXPECT_EQ(directory.substr(1, 2), u":\\");
  std::vector<char16_t> buffer(2);
  EXPECT_EQ(GetCurrentDirectoryW(buffer).value(), directory.size() + 1);

  std::u16string module = module_file_name().value();
  EXPECT_EQ(module.substr(1, 2), u":\\");
  std::vector<char16_t> tiny(4);
  EXPECT_EQ(GetModuleFileNameW(nullptr, tiny).value(), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(tiny.data(), 3), module.substr(0, 3));
  // Cut short with its NUL, as Windows does since Vista; Wine leaves the
  // NUL out, as XP did.
  if (!quillmere::testing::running_under_wine()) {
    EXPECT_EQ(tiny[3], u'\0');
  }
#ifdef _WIN32
  EXPECT_TRUE(module.ends_with(u"\\quillmere_win32_test.exe")) << utf16_to_utf8_lossy(module);
#else
  // The stand-in's host paths are on Z:.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(directory.substr(0, 3), u"Z:\\");
  EXPECT_EQ(module.substr(0, 3), u"Z:\\");
  EXPECT_TRUE(module.ends_with(u"\\quillmere_win32_test")) << utf16_to_utf8_lossy(module);
  // An address inside a shared library names that library.
  std::u16string library = module_file_name(reinterpret_cast<const void*>(&::getpid)).value();
  EXPECT_NE(library.find(u"libc"), std::u16string::npos) << utf16_to_utf8_lossy(library);
  EXPECT_EQ(GetCurrentProcessId(), DWORD(::getpid()));
#endif
}

TEST(ErrorTest, TextsCarryTheCode) {
  EXPECT_EQ(windows_error_text(ERROR_LOCK_VIOLATION), "Windows error 33");
  // The text is the system's own message (Wine words its table otherwise);
  // the stand-in's table gives Windows's wording.
  EXPECT_EQ(os_error_text(ERROR_ACCESS_DENIED),
            system_message(ERROR_ACCESS_DENIED) + " (os error 5)");
#ifndef _WIN32
  EXPECT_EQ(system_message(ERROR_ACCESS_DENIED), "Access is denied.");
#endif
  EXPECT_EQ(system_message(0xDEAD), "Unknown error (0xdead)");
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), static_cast<HRESULT>(0x80070005u));
  // Every code the layer returns has its system message.
  for (DWORD code : {ERROR_NO_MORE_FILES, ERROR_SHARING_VIOLATION, ERROR_UNKNOWN_REVISION,
                     ERROR_NONE_MAPPED, ERROR_ALLOTTED_SPACE_EXCEEDED, ERROR_NOT_A_REPARSE_POINT,
                     ERROR_UNABLE_TO_REMOVE_REPLACED, ERROR_UNABLE_TO_MOVE_REPLACEMENT,
                     ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, ERROR_PRIVILEGE_NOT_HELD}) {
    // Wine's message table has no text for this one.
    if (code == ERROR_NOT_A_REPARSE_POINT && quillmere::testing::running_under_wine()) continue;
    EXPECT_FALSE(system_message(code).starts_with("Unknown error")) << code;
  }
}

}  // namespace
}  // namespace quillmere::win32
