// The Windows SDK headers of the implementation over the system's API. Each
// source of win32/system/ includes the layer's own headers first and this one
// last (win32/windows_sdk.h says why).
#pragma once

#include "win32/windows_sdk.h"
// After windows.h, which they need.
#include <aclapi.h>
#include <bcrypt.h>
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
