#pragma once

// The system's Windows header, as every unit that calls the Windows API takes it: without its
// rarely used parts and without its min and max macros, which would break std::min and
// std::max. Only for Windows builds.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
