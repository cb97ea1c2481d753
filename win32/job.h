// Job objects: a group of processes ended together, with limits, accounting
// and kill-on-close.
//
//   QM_ASSIGN_OR_RETURN(Handle job, CreateJobObjectW(nullptr, std::nullopt));
//   JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
//   limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
//   QM_RETURN_IF_ERROR(SetInformationJobObject(job, JobObjectExtendedLimitInformation,
//                                              as_bytes(limits)));
//
// A process joins a job at its creation (the job list of its attribute
// list, win32/process.h) or through AssignProcessToJobObject; the processes
// it starts through the layer join its jobs too. When the last handle of a
// kill-on-close job closes (also when the process holding it dies) every
// member ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/security.h"

namespace quillmere::win32 {

enum JOBOBJECTINFOCLASS {
  JobObjectBasicAccountingInformation = 1,
  JobObjectBasicLimitInformation = 2,
  JobObjectBasicUIRestrictions = 4,
  JobObjectExtendedLimitInformation = 9,
};

// The records in the x64 layout the callers read and write.
struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
  std::int64_t PerProcessUserTimeLimit;
  std::int64_t PerJobUserTimeLimit;
  DWORD LimitFlags;
  std::uint64_t MinimumWorkingSetSize;
  std::uint64_t MaximumWorkingSetSize;
  DWORD ActiveProcessLimit;
  std::uint64_t Affinity;
  DWORD PriorityClass;
  DWORD SchedulingClass;
};
struct IO_COUNTERS {
  std::uint64_t ReadOperationCount, WriteOperationCount, OtherOperationCount;
  std::uint64_t ReadTransferCount, WriteTransferCount, OtherTransferCount;
};
struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
  JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
  IO_COUNTERS IoInfo;
  std::uint64_t ProcessMemoryLimit;
  std::uint64_t JobMemoryLimit;
  std::uint64_t PeakProcessMemoryUsed;
  std::uint64_t PeakJobMemoryUsed;
};
struct JOBOBJECT_BASIC_UI_RESTRICTIONS {
  DWORD UIRestrictionsClass;
};
struct JOBOBJECT_BASIC_ACCOUNTING_INFORMATION {
  std::int64_t TotalUserTime;
  std::int64_t TotalKernelTime;
  std::int64_t ThisPeriodTotalUserTime;
  std::int64_t ThisPeriodTotalKernelTime;
  DWORD TotalPageFaultCount;
  DWORD TotalProcesses;
  DWORD ActiveProcesses;
  DWORD TotalTerminatedProcesses;
};
static_assert(sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION) == 64);
static_assert(offsetof(JOBOBJECT_BASIC_LIMIT_INFORMATION, LimitFlags) == 16);
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
static_assert(sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION) == 48);
static_assert(offsetof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION, ActiveProcesses) == 40);

// The bytes of a record, for the calls below.
template <class T>
std::span<const BYTE> as_bytes(const T& record) {
  return std::span(reinterpret_cast<const BYTE*>(&record), sizeof record);
}
template <class T>
std::span<BYTE> as_writable_bytes(T& record) {
  return std::span(reinterpret_cast<BYTE*>(&record), sizeof record);
}

// An unnamed job with default security (a name is ERROR_NOT_SUPPORTED).
Win32Result<Handle> CreateJobObjectW(const SecurityAttributes* security,
                                     std::optional<std::u16string_view> name);

// A process started through CreateProcessWithLogonW is in a job of the
// secondary logon service's and in none of its caller's. A process in a
// job starts its children in it unless the job has
// JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, or has JOB_OBJECT_LIMIT_BREAKAWAY_OK
// and the start asks CREATE_BREAKAWAY_FROM_JOB (asked of a job without it:
// ERROR_ACCESS_DENIED). A process that stays in a job cannot join one more
// (its job list, AssignProcessToJobObject) when either sets user-interface
// restrictions: ERROR_ACCESS_DENIED.
namespace testing {
// Whether the stand-in's secondary logon job has
// JOB_OBJECT_LIMIT_BREAKAWAY_OK (it has unless told otherwise); false
// where the machine decides (Windows).
bool set_secondary_logon_breakaway(bool allowed);
}  // namespace testing

// Extended limits (144 bytes; of the limit flags the stand-in acts on
// kill-on-close), basic limits (64) and user-interface restrictions (4, only
// JOB_OBJECT_UILIMIT_* bits). A record of another size is
// ERROR_BAD_LENGTH; needs JOB_OBJECT_SET_ATTRIBUTES.
Win32Result<void> SetInformationJobObject(const Handle& job, JOBOBJECTINFOCLASS information_class,
                                          std::span<const BYTE> information);
// The same classes and basic accounting (48 bytes: total, active and
// terminated process counts); a smaller buffer is ERROR_BAD_LENGTH. Needs
// JOB_OBJECT_QUERY. An empty `job` names the caller's own (immediate) job;
// a caller in none gets ERROR_INVALID_HANDLE on the stand-in.
Win32Result<void> QueryInformationJobObject(const Handle& job, JOBOBJECTINFOCLASS information_class,
                                            std::span<BYTE> information, DWORD* return_length);

// Ends every member with `exit_code` (JOB_OBJECT_TERMINATE); an empty job
// succeeds.
Win32Result<void> TerminateJobObject(const Handle& job, DWORD exit_code);
// Needs JOB_OBJECT_ASSIGN_PROCESS and a process handle with
// PROCESS_TERMINATE and PROCESS_SET_QUOTA rights held in full (the stand-in
// asks for PROCESS_TERMINATE).
Win32Result<void> AssignProcessToJobObject(const Handle& job, const Handle& process);
// Whether the process is a member of the job; the process handle needs
// PROCESS_QUERY_LIMITED_INFORMATION, the job JOB_OBJECT_QUERY. An empty
// `job`: whether the process is in any job.
Win32Result<bool> IsProcessInJob(const Handle& process, const Handle& job);

}  // namespace quillmere::win32
