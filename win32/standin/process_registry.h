// The machine root's process registry: what the layer records about the
// processes it starts and about how processes end, keyed by process id and
// start time so that a reused id never finds another process's record.
//
//   <machine root>/processes/<pid>-<start>.start   written by the creator
//                                                  before the process runs
//   <machine root>/processes/<pid>-<start>.exit    the 32-bit exit code, first
//                                                  writer wins
//   <machine root>/processes/<pid>-<start>.values  the next value a sender
//                                                  may place into the process
//
// A process the layer started keeps its exit code and its next value in
// attributes of its start record instead (kExitAttribute, kValuesAttribute):
// no file of its own for either, where a new file costs an inode search.
// The record's content never changes; the files serve the processes the
// layer did not start, and file systems without user attributes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/error.h"
#include "win32/file.h"
#include "win32/standin/token_record.h"

namespace quillmere::win32::standin {

// A process as the layer knows it. The start time has the host's clock-tick
// resolution, so where the host numbers its processes for good (the inode of
// a pidfd on a pidfd file system) that number is part of it too.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start = 0;   // clock ticks since boot, /proc/<pid>/stat field 22
  std::uint64_t serial = 0;  // the pidfd's inode; 0 where the host has none
  bool operator==(const ProcessIdentity&) const = default;
  std::string text() const {
    return std::to_string(pid) + "-" + std::to_string(start) + "-" + std::to_string(serial);
  }
  static std::optional<ProcessIdentity> parse(std::string_view text);
};

// The start time of a live (or not yet reaped) process.
std::optional<std::uint64_t> start_time_of(pid_t pid);
// The identity of the process a pidfd refers to, `pid` its id.
std::optional<ProcessIdentity> identity_of(pid_t pid, int pidfd);
// The host's number for the process of a pidfd, never reused while the host
// runs; 0 where the host has none.
std::uint64_t pidfd_serial(int pidfd);
ProcessIdentity current_identity();

// <machine root>/processes/<identity><suffix>. Neither the directory nor the
// machine root is made here: a reader finds no record without them, the
// registry's writers make the directory on their first record, and an exit
// recorded after its machine was removed is dropped rather than bringing the
// machine root back.
std::string process_record_path(const ProcessIdentity& process, const std::string& suffix);
// <machine root>/processes, made when missing, for a writer outside the
// registry.
Win32Result<std::string> process_record_directory();

// One handle a process finds in its table when it starts.
struct InheritedHandle {
  std::uint64_t value = 0;
  std::uint32_t access = 0;
  std::uint32_t flags = 0;
  std::string kind;
  std::string state;  // hex
  std::vector<std::int64_t> fds;
};

// A program the host runs through its dynamic loader: the host's own image
// of the process is the loader, not the program file.
struct LoadedImage {
  std::string program;  // host path of the program file
  std::string loader;   // host path of the loader that runs it
  bool operator==(const LoadedImage&) const = default;
};

struct StartupRecord {
  std::string command_line;  // UTF-16LE in hex
  std::optional<LoadedImage> image;
  std::int64_t mailbox_fd = -1;
  // Its token; absent in a record of an older layer: the host user's.
  std::optional<TokenRecord> token;
  std::vector<InheritedHandle> handles;
  // The names of the jobs it belongs to, which the processes it starts in
  // turn join.
  std::vector<std::string> jobs;
  // What its start asked of its windows: the desktop (UTF-8), a console of
  // its own, the show state of STARTF_USESHOWWINDOW.
  std::optional<std::string> desktop;
  bool own_console = false;
  std::optional<std::uint32_t> show_window;
};

Win32Result<void> write_startup_record(const ProcessIdentity& process, const StartupRecord& record);
std::optional<StartupRecord> read_startup_record(const ProcessIdentity& process);
// The start record of the nearest ancestor of the process `pid` (started at
// `start`) that has one, walking the parent chain by process id and start
// time: a process the layer did not start (forked by a program that is no
// layer program) has the token of the one it descends from, as every child
// has its parent's on Windows. None when no ancestor has a record (or the
// process has gone).
std::optional<StartupRecord> nearest_recorded_ancestor(pid_t pid, std::uint64_t start);
// This process's record, read once (none for a process the layer did not
// start).
const std::optional<StartupRecord>& own_startup_record();

// On a start record: the exit code and the time it was recorded (the
// 32-bit code, then nanoseconds since 1970 in 64 bits, both little-endian),
// first writer wins, and the next value a sender may place into the process
// (decimal). Short, so that both stay within the record's inode.
inline constexpr char kExitAttribute[] = "user.quillmere.ec";
inline constexpr char kValuesAttribute[] = "user.quillmere.nv";
inline constexpr std::size_t kExitAttributeSize = 12;

// Now, in nanoseconds since 1970: the time an exit attribute records.
inline std::uint64_t realtime_ns() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::uint64_t(now.tv_sec) * 1000000000ull + std::uint64_t(now.tv_nsec);
}

// The exit attribute's value for `code` recorded at `time_ns`.
inline void encode_exit_attribute(DWORD code, std::uint64_t time_ns,
                                  unsigned char (&value)[kExitAttributeSize]) {
  for (int i = 0; i < 4; ++i) value[i] = static_cast<unsigned char>(code >> (8 * i));
  for (int i = 0; i < 8; ++i) value[4 + i] = static_cast<unsigned char>(time_ns >> (8 * i));
}

// Records `code` unless a code is already recorded; true when this call
// recorded it.
bool record_exit_code(const ProcessIdentity& process, DWORD code);
// The same at the record's path, as process_record_path gave it (".exit").
bool record_exit_code_at(const std::string& path, DWORD code);
std::optional<DWORD> recorded_exit_code(const ProcessIdentity& process);
// When the exit was recorded, in nanoseconds since 1970.
std::optional<std::uint64_t> recorded_exit_time(const ProcessIdentity& process);

// Removes the records of processes that have ended, once they are a day
// old; once per machine root and process (the layer calls it when it starts
// a process).
void prune_stale_records();

// Takes the next value a sender may give a handle it places into `process`
// (above every value the process allocates itself).
Win32Result<HandleValue> reserve_incoming_value(const ProcessIdentity& process);

// Texts of UTF-16 as hex of their little-endian units, and back.
std::string utf16_hex(std::u16string_view text);
std::u16string utf16_from_hex(std::string_view hex);

// Ends the current process with `code`, recorded first in full so that
// GetExitCodeProcess sees all 32 bits (the host keeps the low 8).
[[noreturn]] void exit_process(DWORD code);

}  // namespace quillmere::win32::standin
