// When the layer made or first saw each socket, as the TCP table's creation
// time gives it: one small file per socket inode in the machine root
// ("sockets/<inode>"), so that every process of the machine reads the same.
#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include "win32/time.h"

namespace quillmere::win32::standin {

// The clock of GetProcessTimes: the boot time plus the time since boot, so
// that a socket is never older than the process that made it. Cut to the
// resolution of process start times, so that a process started after the
// socket never reads as older than it.
FileTime creation_clock_now();

// The socket's creation time: its record, else `now` recorded. The first
// writer wins, so every reader of every thread and process agrees.
FileTime creation_time_of(std::uint64_t inode, FileTime now);

// Removes the socket's record.
void forget_socket_record(std::uint64_t inode);

// Removes, at most once a minute per process and machine, the records of
// sockets that are gone: not in what `present` lists (asked for only when a
// pruning is due, as listing the sockets is costly) and older than ten
// minutes, so that one made and not yet connected keeps its own.
void prune_socket_records(const std::function<std::set<std::uint64_t>()>& present, FileTime now);

}  // namespace quillmere::win32::standin
