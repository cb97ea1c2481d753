// The system's clocks and Sleep, with the test clock of the test machine's
// directory: when its file "clock" holds a FILETIME in decimal, the clocks
// read that value and Sleep moves it on instead of waiting.
#include "win32/time.h"

#include <charconv>
#include <string>

#include "win32/system/native.h"

namespace quillmere::win32 {
namespace {

std::optional<FileTime> test_clock() {
  auto path = native::test_machine_file(L"clock");
  if (!path) return std::nullopt;
  std::string text = native::read_small_file(*path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  FileTime value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool native::test_clock_fixed() { return test_clock().has_value(); }

FileTime GetSystemTimePreciseAsFileTime() {
  if (auto fixed = test_clock()) return *fixed;
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return native::file_time(now);
}

FileTime GetSystemTimeAsFileTime() {
  if (auto fixed = test_clock()) return *fixed;
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return native::file_time(now);
}

std::uint64_t GetTickCount64() {
  if (auto fixed = test_clock()) return *fixed / 10000;
  return ::GetTickCount64();
}

void Sleep(DWORD milliseconds) {
  if (!test_clock()) {
    ::Sleep(milliseconds);
    return;
  }
  // Read and moved on under the clock's lock, so that sleeps in two
  // processes both count.
  auto lock_path = native::test_machine_file(L"clock.lock");
  HANDLE lock = lock_path ? ::CreateFileW(lock_path->c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                          : INVALID_HANDLE_VALUE;
  OVERLAPPED whole{};
  bool locked = lock != INVALID_HANDLE_VALUE &&
                ::LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole);
  if (auto now = test_clock()) {
    FileTime later = *now + static_cast<FileTime>(milliseconds) * 10000;
    (void)native::write_small_file(*native::test_machine_file(L"clock"),
                                   std::to_string(later) + "\n");
  }
  if (locked) ::UnlockFileEx(lock, 0, 1, 0, &whole);
  if (lock != INVALID_HANDLE_VALUE) ::CloseHandle(lock);
}

namespace testing {

void set_test_clock(std::optional<FileTime> time) {
  auto path = native::test_machine_file(L"clock");
  if (!path) return;
  if (!time) {
    ::DeleteFileW(path->c_str());
    return;
  }
  (void)native::write_small_file(*path, std::to_string(*time) + "\n");
}

}  // namespace testing
}  // namespace quillmere::win32
