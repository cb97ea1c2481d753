// The fault table of a process: the faults armed in-process and those of the
// faults file, which each implementation finds and reads in its own way
// (win32/fault_source.h). A test seam: the shipped programs' table is empty
// for good and reads no file.
#include "win32/fault.h"

#include <charconv>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "win32/fault_source.h"
#include "win32/fork_safe_mutex.h"
#include "win32/standin/text_fields.h"

namespace quillmere::win32 {
#if QUILLMERE_TEST_SEAMS
namespace detail {

std::atomic<int> g_fault_state{kFaultsUnread};

namespace {

constexpr int kFaultsArmed = 2;

struct Fault {
  std::string call;
  std::uint64_t nth = 1;
  std::uint64_t times = 1;
  DWORD code = 0;
  std::optional<int> exit_code;  // end the process instead of failing
  std::function<void()> action;  // run instead of failing
  std::uint64_t uses = 0;
};

ForkSafeMutex g_mutex;
std::vector<Fault> g_faults;  // guarded by g_mutex
std::once_flag g_file_once;

// Decimal, or hexadecimal after "0x" (the form HRESULTs are written in).
bool parse_number(std::string_view text, std::uint64_t& out) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Lines "Call nth code [times]" or "Call nth exit code"; malformed lines are
// ignored.
std::vector<Fault> parse_fault_file(const std::string& content) {
  std::vector<Fault> faults;
  for (std::string_view line : standin::text_lines(content)) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> parts = standin::text_words(line);
    if (parts.size() < 3) continue;
    Fault fault;
    fault.call = std::string(parts[0]);
    std::uint64_t value = 0;
    if (!parse_number(parts[1], fault.nth) || fault.nth == 0) continue;
    if (parts[2] == "exit") {
      if (parts.size() != 4 || !parse_number(parts[3], value)) continue;
      fault.exit_code = static_cast<int>(value);
    } else {
      if (!parse_number(parts[2], value)) continue;
      fault.code = static_cast<DWORD>(value);
      if (parts.size() == 4 && !parse_number(parts[3], fault.times)) continue;
      if (parts.size() > 4) continue;
    }
    faults.push_back(std::move(fault));
  }
  return faults;
}

void load_fault_file() {
  std::string content = read_fault_file();
  std::lock_guard lock(g_mutex);
  for (Fault& fault : parse_fault_file(content)) g_faults.push_back(std::move(fault));
  g_fault_state.store(g_faults.empty() ? kNoFaults : kFaultsArmed, std::memory_order_release);
}

void arm(Fault fault) {
  ensure_faults_loaded();
  std::lock_guard lock(g_mutex);
  g_faults.push_back(std::move(fault));
  g_fault_state.store(kFaultsArmed, std::memory_order_release);
}

}  // namespace

void ensure_faults_loaded() { std::call_once(g_file_once, load_fault_file); }

std::optional<DWORD> take_fault(std::string_view call) {
  ensure_faults_loaded();
  std::vector<std::function<void()>> actions;
  std::optional<DWORD> result;
  {
    std::lock_guard lock(g_mutex);
    for (Fault& fault : g_faults) {
      if (fault.call != call) continue;
      ++fault.uses;
      if (fault.uses < fault.nth || fault.uses - fault.nth >= fault.times) continue;
      if (fault.action) {
        actions.push_back(fault.action);
      } else if (!result) {
        if (fault.exit_code) exit_for_fault(DWORD(*fault.exit_code));
        result = fault.code;
      }
    }
  }
  // Unlocked: an action calls the layer itself.
  for (const auto& action : actions) action();
  return result;
}

}  // namespace detail

namespace testing {

void fail_call(std::string_view call, std::uint64_t nth, DWORD code, std::uint64_t times) {
  detail::Fault fault;
  fault.call = std::string(call);
  fault.nth = nth == 0 ? 1 : nth;
  fault.times = times;
  fault.code = code;
  detail::arm(std::move(fault));
}

void exit_at_call(std::string_view call, std::uint64_t nth, int exit_code) {
  detail::Fault fault;
  fault.call = std::string(call);
  fault.nth = nth == 0 ? 1 : nth;
  fault.exit_code = exit_code;
  detail::arm(std::move(fault));
}

void run_at_call(std::string_view call, std::uint64_t nth, std::function<void()> action,
                 std::uint64_t times) {
  detail::Fault fault;
  fault.call = std::string(call);
  fault.nth = nth == 0 ? 1 : nth;
  fault.times = times;
  fault.action = std::move(action);
  detail::arm(std::move(fault));
}

void clear_faults() {
  detail::ensure_faults_loaded();
  std::lock_guard lock(detail::g_mutex);
  detail::g_faults.clear();
  detail::g_fault_state.store(detail::kNoFaults, std::memory_order_release);
}

}  // namespace testing
#else
namespace detail {
std::atomic<int> g_fault_state{kNoFaults};
std::optional<DWORD> take_fault(std::string_view) { return std::nullopt; }
}  // namespace detail
#endif
}  // namespace quillmere::win32
