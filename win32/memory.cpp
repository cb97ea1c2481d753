// Local, task, NetAPI and LSA blocks from the C allocator, with a table of
// live blocks and their sizes for each; the blocks system calls hand out join
// the tables of their allocators (win32/memory_internal.h).
#include "win32/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "win32/fault.h"
#include "win32/fork_safe_mutex.h"
#include "win32/memory_internal.h"
#include "win32/test_hooks.h"

namespace quillmere::win32 {
namespace {

// A pool's key is the address the caller holds, which can lie past base. A BSTR's key is base + 4,
// for instance, so freeing must go through base and never through the key.
struct Block {
  void* base;        // what the allocator gave
  std::size_t size;  // what the size call reports
  // The system's own free for a block a system call handed out; null: the
  // C allocator's.
  void (*system_free)(void*) = nullptr;
};
using Pool = std::unordered_map<void*, Block>;

// One mutex guards all six pools and both counters.
struct Blocks {
  ForkSafeMutex mutex;
  Pool local;
  Pool task;
  Pool net;
  Pool lsa;
  Pool bstr;
  Pool fwpm;
  // Local blocks freed, and of those still holding a non-zero byte.
  std::size_t local_freed = 0;
  std::size_t local_freed_unwiped = 0;
};

// Never destroyed, so blocks freed by destructors that run at exit still find their tables.
Blocks& blocks() {
  static auto* all = new Blocks();
  return *all;
}
// Made at load (win32/fork_safe_mutex.h).
[[maybe_unused]] Blocks& g_blocks_made_at_load = blocks();

// A zero-filled block of `bytes` entered in `pool` at `offset` bytes past its
// base, with `reported` as its size.
void* allocate(Pool& pool, std::size_t bytes, std::size_t offset, std::size_t reported) {
  // At least one byte is asked for, because calloc may answer null for a size of 0 and that would
  // look like a failure. The recorded size stays 0.
  void* base = std::calloc(1, bytes + offset == 0 ? 1 : bytes + offset);
  if (!base) return nullptr;
  void* memory = static_cast<char*>(base) + offset;
  std::lock_guard lock(blocks().mutex);
  pool[memory] = {base, reported};
  return memory;
}

// False when `memory` is no live block of the pool.
bool release(Pool& pool, void* memory) {
  Block block;
  {
    // The entry is erased before the memory is freed. Afterwards the allocator may give the same
    // address to another thread, whose new entry would be lost. Two threads freeing one block
    // cannot both find it. The free itself runs without the mutex.
    std::lock_guard lock(blocks().mutex);
    auto found = pool.find(memory);
    if (found == pool.end()) return false;
    block = found->second;
    pool.erase(found);
  }
  if (block.system_free) {
    block.system_free(block.base);
  } else {
    std::free(block.base);
  }
  return true;
}

// Finds only the exact address handed out, so a pointer into the middle of a block is unknown, as
// is null, which is never entered. The const_cast serves the key type; the memory is not touched.
std::optional<std::size_t> size_of(const Pool& pool, const void* memory) {
  std::lock_guard lock(blocks().mutex);
  auto found = pool.find(const_cast<void*>(memory));
  if (found == pool.end()) return std::nullopt;
  return found->second.size;
}

// Takes no lock itself; the callers hold the mutex while they use the pool.
Pool& pool_of(testing::Allocator allocator) {
  Blocks& all = blocks();
  switch (allocator) {
    case testing::Allocator::Local:
      return all.local;
    case testing::Allocator::Task:
      return all.task;
    case testing::Allocator::NetApi:
      return all.net;
    case testing::Allocator::Lsa:
      return all.lsa;
    case testing::Allocator::Bstr:
      return all.bstr;
    case testing::Allocator::Fwpm:
      return all.fwpm;
  }
  return all.local;
}

}  // namespace

namespace detail {

// From here on the pool's release frees the block, through free_block or, when that is null,
// std::free. Base and key are the same address. Null is skipped so that an empty result leaves no
// entry.
void adopt_system_block(testing::Allocator allocator, void* memory, std::size_t size,
                        void (*free_block)(void*)) {
  if (!memory) return;
  std::lock_guard lock(blocks().mutex);
  pool_of(allocator)[memory] = {memory, size, free_block};
}

}  // namespace detail

Win32Result<HLOCAL> LocalAlloc(UINT flags, std::size_t bytes) {
  QM_WIN32_FAULT("LocalAlloc");
  // Always zero-filled: LMEM_ZEROINIT costs nothing more here.
  (void)flags;
  // The size recorded is the size asked for, so LocalSize shows no rounding up.
  void* memory = allocate(blocks().local, bytes, 0, bytes);
  if (!memory) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Err(ERROR_NOT_ENOUGH_MEMORY);
  }
  return memory;
}

Win32Result<std::size_t> LocalSize(HLOCAL memory) {
  QM_WIN32_FAULT("LocalSize");
  auto size = size_of(blocks().local, memory);
  if (!size) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Err(ERROR_INVALID_HANDLE);
  }
  return *size;
}

HLOCAL LocalFree(HLOCAL memory) {
  if (!memory) return nullptr;
  // The audit reads the bytes, so it must come before the release. An empty block counts as wiped.
  // The guard below covers just the counters and ends with this scope, because release takes the
  // same mutex.
  if (auto size = size_of(blocks().local, memory)) {
    const auto* bytes = static_cast<const unsigned char*>(memory);
    bool wiped = std::all_of(bytes, bytes + *size, [](unsigned char b) { return b == 0; });
    std::lock_guard lock(blocks().mutex);
    ++blocks().local_freed;
    if (!wiped) ++blocks().local_freed_unwiped;
  }
  if (!release(blocks().local, memory)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  return nullptr;
}

// Failure is a plain null; no last error is set here, unlike in LocalAlloc.
void* CoTaskMemAlloc(std::size_t bytes) { return allocate(blocks().task, bytes, 0, bytes); }

void CoTaskMemFree(void* memory) {
  if (memory) (void)release(blocks().task, memory);
}

NET_API_STATUS NetApiBufferSize(const void* buffer, DWORD* byte_count) {
  if (auto fault = injected_fault("NetApiBufferSize")) return *fault;
  auto size = size_of(blocks().net, buffer);
  // An unknown buffer and a null byte_count give the same error, and nothing is written in either
  // case.
  if (!size || !byte_count) return ERROR_INVALID_PARAMETER;
  *byte_count = static_cast<DWORD>(*size);
  return ERROR_SUCCESS;
}

NET_API_STATUS NetApiBufferFree(void* buffer) {
  // An injected fault comes before the null check and before the release, so the buffer is still
  // live after it.
  if (auto fault = injected_fault("NetApiBufferFree")) return *fault;
  if (!buffer) return ERROR_SUCCESS;
  return release(blocks().net, buffer) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

NTSTATUS LsaFreeMemory(void* buffer) {
  // The injected number is handed back as an NTSTATUS, so a test must inject a status here and not
  // a Win32 error.
  if (auto fault = injected_fault("LsaFreeMemory")) return static_cast<NTSTATUS>(*fault);
  if (!buffer) return STATUS_SUCCESS;
  return release(blocks().lsa, buffer) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

BSTR SysAllocString(std::u16string_view text) {
  std::size_t bytes = text.size() * sizeof(char16_t);
  // Keeps text plus terminator within what a 32-bit byte count can express.
  if (bytes > 0xFFFFFFFFu - 2) return nullptr;
  // The byte count sits just before the text; the block's key is the text.
  void* memory =
      allocate(blocks().bstr, bytes + sizeof(char16_t), sizeof(std::uint32_t), text.size());
  if (!memory) return nullptr;
  auto count = static_cast<std::uint32_t>(bytes);
  // The count leaves out the terminator. For "ab" it is 4, in a block of 10 bytes: 4 for the
  // count, 4 of text and 2 for the NUL, which the zero fill supplies.
  std::memcpy(static_cast<char*>(memory) - sizeof count, &count, sizeof count);
  auto* out = static_cast<char16_t*>(memory);
  std::memcpy(out, text.data(), bytes);
  return out;
}

void SysFreeString(BSTR text) {
  if (text) (void)release(blocks().bstr, text);
}

UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  std::uint32_t count = 0;
  // Reads the stored count and not the pool, so a NUL inside the text is counted like any other
  // unit. The pointer must be the start of a BSTR: a stored 4 gives 2 units.
  std::memcpy(&count, reinterpret_cast<const char*>(text) - sizeof count, sizeof count);
  return count / sizeof(char16_t);
}

void FwpmFreeMemory0(void** memory) {
  if (!memory || !*memory) return;
  // The pointer is nulled only if the block was released; an unknown one stays as it was.
  if (release(blocks().fwpm, *memory)) *memory = nullptr;
}

Win32Result<BYTE*> fwpm_buffer(std::size_t bytes) {
  void* memory = allocate(blocks().fwpm, bytes, 0, bytes);
  if (!memory) return Err(ERROR_NOT_ENOUGH_MEMORY);
  return static_cast<BYTE*>(memory);
}

Win32Result<BYTE*> net_api_buffer(std::size_t bytes, std::size_t record_bytes) {
  const std::optional<testing::NetBufferFault> fault = detail::take_net_buffer_fault();
  // An offset of 4 from calloc's aligned base is never a multiple of 8. Release still works, since
  // the entry keeps the base.
  std::size_t offset = fault == testing::NetBufferFault::Misaligned ? 4 : 0;
  // Only the recorded size shrinks: records of 24 bytes are reported as 23 while the block keeps
  // its full length. The test for 0 prevents a wrap to a huge size.
  std::size_t reported =
      fault == testing::NetBufferFault::Short && record_bytes > 0 ? record_bytes - 1 : bytes;
  void* memory = allocate(blocks().net, bytes, offset, reported);
  if (!memory) return Err(ERROR_NOT_ENOUGH_MEMORY);
  return static_cast<BYTE*>(memory);
}

Win32Result<BYTE*> lsa_buffer(std::size_t bytes) {
  void* memory = allocate(blocks().lsa, bytes, 0, bytes);
  if (!memory) return Err(ERROR_NOT_ENOUGH_MEMORY);
  return static_cast<BYTE*>(memory);
}

Win32Result<char16_t*> local_string(std::u16string_view text, std::uint32_t* length) {
  const std::optional<testing::LocalStringFault> fault = detail::take_local_string_fault();
  // For "ab" this gives 3 units and 6 bytes. OddSize makes it 7 bytes; NoTerminator makes it 2
  // units and 4 bytes.
  std::size_t units = text.size() + (fault == testing::LocalStringFault::NoTerminator ? 0 : 1);
  std::size_t bytes =
      units * sizeof(char16_t) + (fault == testing::LocalStringFault::OddSize ? 1 : 0);
  QM_ASSIGN_OR_RETURN(HLOCAL memory, LocalAlloc(LPTR, bytes));
  auto* out = static_cast<char16_t*>(memory);
  std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
  // Without room for the terminator this write would land past the block.
  if (units > text.size()) out[text.size()] = u'\0';
  // Follows the units allocated, so under NoTerminator it does not count a NUL.
  if (length) *length = static_cast<std::uint32_t>(units);
  return out;
}

namespace testing {

LocalFreeAudit local_free_audit() {
  // Both counters are read under one lock, so they belong to the same moment.
  std::lock_guard lock(blocks().mutex);
  return {blocks().local_freed, blocks().local_freed_unwiped};
}

void reset_local_free_audit() {
  std::lock_guard lock(blocks().mutex);
  blocks().local_freed = blocks().local_freed_unwiped = 0;
}

std::size_t live_blocks(Allocator allocator) {
  std::lock_guard lock(blocks().mutex);
  // Blocks adopted from system calls are counted too.
  return pool_of(allocator).size();
}

}  // namespace testing
}  // namespace quillmere::win32
