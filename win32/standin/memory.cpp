// Local and task blocks from the host's allocator, with a table of live
// blocks and their sizes.
#include "win32/memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "win32/fault.h"

namespace quillmere::win32 {
namespace {

struct Blocks {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> local;
  std::unordered_map<void*, std::size_t> task;
  std::optional<testing::LocalStringFault> next_string_fault;
};

Blocks& blocks() {
  static auto* all = new Blocks();
  return *all;
}

void* allocate(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

}  // namespace

Win32Result<HLOCAL> LocalAlloc(UINT flags, std::size_t bytes) {
  QM_WIN32_FAULT("LocalAlloc");
  void* memory = allocate(bytes);
  if (!memory) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Err(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (flags & LMEM_ZEROINIT) std::memset(memory, 0, bytes);
  std::lock_guard lock(blocks().mutex);
  blocks().local[memory] = bytes;
  return memory;
}

Win32Result<std::size_t> LocalSize(HLOCAL memory) {
  QM_WIN32_FAULT("LocalSize");
  std::lock_guard lock(blocks().mutex);
  auto found = blocks().local.find(memory);
  if (found == blocks().local.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Err(ERROR_INVALID_HANDLE);
  }
  return found->second;
}

HLOCAL LocalFree(HLOCAL memory) {
  if (!memory) return nullptr;
  {
    std::lock_guard lock(blocks().mutex);
    if (blocks().local.erase(memory) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return memory;
    }
  }
  std::free(memory);
  return nullptr;
}

void* CoTaskMemAlloc(std::size_t bytes) {
  void* memory = allocate(bytes);
  if (!memory) return nullptr;
  std::lock_guard lock(blocks().mutex);
  blocks().task[memory] = bytes;
  return memory;
}

void CoTaskMemFree(void* memory) {
  if (!memory) return;
  {
    std::lock_guard lock(blocks().mutex);
    if (blocks().task.erase(memory) == 0) return;
  }
  std::free(memory);
}

Win32Result<char16_t*> local_string(std::u16string_view text, std::uint32_t* length) {
  std::optional<testing::LocalStringFault> fault;
  {
    std::lock_guard lock(blocks().mutex);
    fault = std::exchange(blocks().next_string_fault, std::nullopt);
  }
  std::size_t units = text.size() + (fault == testing::LocalStringFault::NoTerminator ? 0 : 1);
  std::size_t bytes =
      units * sizeof(char16_t) + (fault == testing::LocalStringFault::OddSize ? 1 : 0);
  QM_ASSIGN_OR_RETURN(HLOCAL memory, LocalAlloc(LPTR, bytes));
  auto* out = static_cast<char16_t*>(memory);
  std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
  if (units > text.size()) out[text.size()] = u'\0';
  if (length) *length = static_cast<std::uint32_t>(units);
  return out;
}

namespace testing {

void corrupt_next_local_string(LocalStringFault fault) {
  std::lock_guard lock(blocks().mutex);
  blocks().next_string_fault = fault;
}

}  // namespace testing
}  // namespace quillmere::win32
