#include "win32/time.h"

#include <windows.h>

namespace quillmere::win32 {
namespace {

FileTime from(const ::FILETIME& time) {
  return (FileTime{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

}  // namespace

FileTime GetSystemTimePreciseAsFileTime() {
  ::FILETIME time;
  ::GetSystemTimePreciseAsFileTime(&time);
  return from(time);
}

FileTime GetSystemTimeAsFileTime() {
  ::FILETIME time;
  ::GetSystemTimeAsFileTime(&time);
  return from(time);
}

}  // namespace quillmere::win32
