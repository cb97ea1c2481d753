// The test clock of the test machine's directory: when its file "clock"
// holds a FILETIME in decimal, the clocks read that value and Sleep moves it
// on instead of waiting. The processes of the machine share the value in
// memory (below), which starts from the file. A test seam: the shipped
// programs' clocks are the system's.
#include <charconv>
#include <cstdint>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "win32/system/native.h"
#include "win32/time.h"

namespace quillmere::win32 {
#if QUILLMERE_TEST_SEAMS
namespace {

std::optional<FileTime> parse_clock(std::string text) {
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

// The clock as the machine's processes share it: memory of a section named
// after the test machine's directory, so that a look or a sleep is a memory
// operation, where a test looking every few milliseconds through a long
// deadline would otherwise read and rewrite the file thousands of times. The
// file says what the section starts from; set_test_clock sets both.
struct SharedClock {
  volatile LONG64 state;  // kUnread, kSet or kUnset (kReading while one process reads)
  volatile LONG64 value;
};
constexpr LONG64 kUnread = 0, kReading = 1, kSet = 2, kUnset = 3;

struct MappedClock {
  std::wstring directory;
  SharedClock* clock = nullptr;  // null where the section cannot be had
};

std::mutex g_clocks_mutex;
// Mapped for the life of the process (a test moves through few machines).
std::vector<MappedClock>& mapped_clocks() {
  static auto* clocks = new std::vector<MappedClock>();
  return *clocks;
}

SharedClock* open_shared_clock(const std::wstring& directory) {
  // FNV-1a of the directory's name, case folded as the file system does.
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t unit : directory) {
    hash = (hash ^ std::uint64_t(::towlower(unit))) * 1099511628211ull;
  }
  std::wstring name = L"Local\\quillmere-test-clock-";
  for (int shift = 60; shift >= 0; shift -= 4) {
    name.push_back(L"0123456789abcdef"[(hash >> shift) & 15]);
  }
  // Every process of the test machine, under whatever account or token,
  // moves the same clock.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;GA;;;WD)(A;;GA;;;RC)(A;;GA;;;WR)(A;;GA;;;AC)", SDDL_REVISION_1, &descriptor,
          nullptr)) {
    attributes.lpSecurityDescriptor = descriptor;
  }
  HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                        sizeof(SharedClock), name.c_str());
  if (descriptor) ::LocalFree(descriptor);
  if (!section) return nullptr;
  void* view = ::MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(SharedClock));
  // The handle stays open with the view: Wine drops a section's name with
  // its last handle, though a view still maps it.
  if (!view) ::CloseHandle(section);
  return static_cast<SharedClock*>(view);
}

// The shared clock of the test machine's directory; nullopt outside a test
// machine, a null clock where no section could be had.
std::optional<SharedClock*> shared_clock() {
  auto file = native::test_machine_file(L"clock");
  if (!file) return std::nullopt;
  std::wstring directory = file->substr(0, file->size() - 5);
  std::lock_guard lock(g_clocks_mutex);
  for (const MappedClock& known : mapped_clocks()) {
    if (known.directory == directory) return known.clock;
  }
  mapped_clocks().push_back({directory, open_shared_clock(directory)});
  return mapped_clocks().back().clock;
}

// The shared clock's value, read from the file by the first process to look.
std::optional<FileTime> read_shared(SharedClock& clock) {
  while (true) {
    LONG64 state = ::InterlockedCompareExchange64(&clock.state, kReading, kUnread);
    if (state == kSet) return FileTime(::InterlockedCompareExchange64(&clock.value, 0, 0));
    if (state == kUnset) return std::nullopt;
    if (state == kReading) {
      ::Sleep(0);
      continue;
    }
    auto value = parse_clock(native::read_small_file(*native::test_machine_file(L"clock")));
    if (value) ::InterlockedExchange64(&clock.value, LONG64(*value));
    ::InterlockedExchange64(&clock.state, value ? kSet : kUnset);
    return value;
  }
}

}  // namespace

std::optional<FileTime> native::test_clock() {
  auto shared = shared_clock();
  if (!shared) return std::nullopt;
  if (*shared) return read_shared(**shared);
  return parse_clock(native::read_small_file(*native::test_machine_file(L"clock")));
}

bool native::test_clock_sleep(DWORD milliseconds) {
  auto shared = shared_clock();
  if (!shared) return false;
  if (*shared) {
    if (!read_shared(**shared)) return false;
    // Moved on in one step, so that sleeps in two processes both count.
    ::InterlockedExchangeAdd64(&(*shared)->value, LONG64(milliseconds) * 10000);
    return true;
  }
  if (!test_clock()) return false;
  // Without the section: read and moved on in the file under the clock's
  // lock.
  auto lock_path = native::test_machine_file(L"clock.lock");
  HANDLE lock = lock_path ? ::CreateFileW(lock_path->c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                          : INVALID_HANDLE_VALUE;
  OVERLAPPED whole{};
  bool locked =
      lock != INVALID_HANDLE_VALUE && ::LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole);
  if (auto now = test_clock()) {
    FileTime later = *now + static_cast<FileTime>(milliseconds) * 10000;
    (void)native::write_small_file(*native::test_machine_file(L"clock"),
                                   std::to_string(later) + "\n");
  }
  if (locked) ::UnlockFileEx(lock, 0, 1, 0, &whole);
  if (lock != INVALID_HANDLE_VALUE) ::CloseHandle(lock);
  return true;
}

namespace testing {

void set_test_clock(std::optional<FileTime> time) {
  auto path = native::test_machine_file(L"clock");
  if (!path) return;
  if (!time) {
    ::DeleteFileW(path->c_str());
  } else {
    (void)native::write_small_file(*path, std::to_string(*time) + "\n");
  }
  if (auto shared = shared_clock(); shared && *shared) {
    SharedClock& clock = **shared;
    if (time) ::InterlockedExchange64(&clock.value, LONG64(*time));
    ::InterlockedExchange64(&clock.state, time ? kSet : kUnset);
  }
}

}  // namespace testing
#else
std::optional<FileTime> native::test_clock() { return std::nullopt; }
bool native::test_clock_sleep(DWORD) { return false; }
#endif
}  // namespace quillmere::win32
