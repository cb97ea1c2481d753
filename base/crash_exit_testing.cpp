// Linked into every test program of the Windows build: a crash ends the
// program at once with the exception's code. Left to the system, Wine starts
// its debugger, which cuts the output short and can leave the program's exit
// code 0, so that a crashed test program would count as passed.
#ifdef _WIN32
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI end_with_the_exception(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  std::fprintf(stderr, "unhandled exception 0x%08lx at %p\n", static_cast<unsigned long>(code),
               exception->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

const bool installed = [] {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(end_with_the_exception);
  return true;
}();

}  // namespace
#endif
