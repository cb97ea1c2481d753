// The Windows SDK headers of the implementation over the system's API. Each
// source of win32/system/ includes the layer's own headers first and this one
// last: the layer's constants are macros of the SDK's names and values, which
// the SDK's definitions then replace; those the SDK spells as enumerators are
// dropped here so that its enums keep their members.
#pragma once

#include "win32/constants.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#undef COINIT_MULTITHREADED
#undef COINIT_APARTMENTTHREADED
#undef COINIT_DISABLE_OLE1DDE
#undef COINIT_SPEED_OVER_MEMORY
#undef CLSCTX_INPROC_SERVER

#include <winsock2.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <dpapi.h>
#include <fwpmu.h>
#include <iphlpapi.h>
#include <lm.h>
#include <netfw.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <ws2tcpip.h>
