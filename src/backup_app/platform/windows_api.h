#pragma once

// The Win32 API for the Windows halves of the platform files (and the Windows tests): the lean
// header set, and no min/max macros over std::min and std::max. Include inside #ifdef _WIN32 only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
