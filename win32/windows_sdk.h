// The Windows SDK's core headers, after the layer's constants: the SDK's
// definitions of the same names replace the layer's macros, except those the
// SDK spells as enumerators, which are dropped first so that its enums keep
// their members. Included by the layer's headers that need the system's own
// types on Windows (win32/net.h) and by the implementation over the system.
#pragma once

#ifdef _WIN32

#include "win32/constants.h"

#undef COINIT_MULTITHREADED
#undef COINIT_APARTMENTTHREADED
#undef COINIT_DISABLE_OLE1DDE
#undef COINIT_SPEED_OVER_MEMORY
#undef CLSCTX_INPROC_SERVER

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include <winsock2.h>
#include <windows.h>
// The enumerators dropped above.
#include <objbase.h>

#endif  // _WIN32
