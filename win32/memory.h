// System allocations: the memory some Windows calls hand out for the caller
// to free (LocalFree, CoTaskMemFree), with the size each block was given, so
// that callers can check what a call handed them (LocalSize).
//
//   char16_t* text = nullptr;
//   QM_RETURN_IF_ERROR(ConvertSidToStringSidW(sid, &text));
//   LocalPtr<char16_t> owned(text);
//   QM_ASSIGN_OR_RETURN(std::size_t bytes, LocalSize(owned.get()));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "win32/constants.h"
#include "win32/error.h"

namespace quillmere::win32 {

using UINT = std::uint32_t;
using HLOCAL = void*;
using BYTE = std::uint8_t;

// A fixed block of `bytes` (LMEM_MOVEABLE is not kept: the callers take fixed
// memory). A block of 0 bytes is a valid, distinct block.
Win32Result<HLOCAL> LocalAlloc(UINT flags, std::size_t bytes);
// The size the block was given; ERROR_INVALID_HANDLE for memory that is no
// live local block.
Win32Result<std::size_t> LocalSize(HLOCAL memory);
// Null once freed, as Windows returns; the block itself (ERROR_INVALID_HANDLE
// in the last error) when it was no live local block. Null frees nothing.
HLOCAL LocalFree(HLOCAL memory);

// The task allocator; CoTaskMemFree of null or of an unknown block does nothing.
void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* memory);

struct LocalDeleter {
  void operator()(void* memory) const { (void)LocalFree(memory); }
};
template <class T>
using LocalPtr = std::unique_ptr<T, LocalDeleter>;

struct CoTaskMemDeleter {
  void operator()(void* memory) const { CoTaskMemFree(memory); }
};
template <class T>
using CoTaskMemPtr = std::unique_ptr<T, CoTaskMemDeleter>;

// The buffers the account calls hand out (NetApiBufferFree) and those of the
// local security authority (LsaFreeMemory), likewise with recorded sizes.
using NET_API_STATUS = DWORD;
// ERROR_INVALID_PARAMETER for memory that is no live NetAPI buffer.
NET_API_STATUS NetApiBufferSize(const void* buffer, DWORD* byte_count);
// Null frees nothing; memory that is no live NetAPI buffer is
// ERROR_INVALID_PARAMETER and stays as it is.
NET_API_STATUS NetApiBufferFree(void* buffer);
// STATUS_SUCCESS for null; STATUS_INVALID_PARAMETER for memory that is no
// live LSA block.
NTSTATUS LsaFreeMemory(void* buffer);

// Automation strings (BSTR): UTF-16 units after a 32-bit byte count, with a
// terminating NUL; a null BSTR is the empty string. The caller frees what a
// call hands out with SysFreeString.
using BSTR = char16_t*;
// Null when the allocation fails.
BSTR SysAllocString(std::u16string_view text);
// Null frees nothing; memory that is no live BSTR is left alone.
void SysFreeString(BSTR text);
// The length in units (0 for null).
UINT SysStringLen(BSTR text);

// The filtering platform's allocations (the objects its GetByKey calls hand
// out). FwpmFreeMemory0 frees the block and nulls the pointer; null frees
// nothing, memory that is no live block is left alone.
void FwpmFreeMemory0(void** memory);
// A zero-filled block of `bytes`, for the layer's calls.
Win32Result<BYTE*> fwpm_buffer(std::size_t bytes);

// A zero-filled NetAPI buffer of `bytes`, for the layer's calls, whose fixed
// records take the first `record_bytes`; the faults below apply here.
Win32Result<BYTE*> net_api_buffer(std::size_t bytes, std::size_t record_bytes);
// A zero-filled LSA block of `bytes`.
Win32Result<BYTE*> lsa_buffer(std::size_t bytes);

// A local block holding `text` and its terminating NUL, as the string calls
// hand out; `length`, when given, receives the length with the NUL in
// characters. The faults below apply here.
Win32Result<char16_t*> local_string(std::u16string_view text, std::uint32_t* length = nullptr);

namespace testing {
// The blocks of one allocator still live, so that tests can see that a
// caller freed everything it was handed.
enum class Allocator { Local, Task, NetApi, Lsa, Bstr, Fwpm };
std::size_t live_blocks(Allocator allocator);

// How the next string that a call hands out in a local block goes wrong, so
// that the callers' size checks can be reached: a block of an odd size (one
// byte more), or one without the terminating NUL.
enum class LocalStringFault { OddSize, NoTerminator };
void corrupt_next_local_string(LocalStringFault fault);
// How the next NetAPI buffer goes wrong, for the callers' layout checks: its
// recorded size one byte short of its fixed records, or its records at an
// address that is not 8-byte aligned.
enum class NetBufferFault { Short, Misaligned };
void corrupt_next_net_buffer(NetBufferFault fault);
// The local blocks freed since the last reset, and how many of them still
// held a non-zero byte: callers wipe the secrets a call handed them first.
struct LocalFreeAudit {
  std::size_t freed = 0;
  std::size_t freed_unwiped = 0;
};
LocalFreeAudit local_free_audit();
void reset_local_free_audit();
}  // namespace testing

}  // namespace quillmere::win32
