// The system's own printf-style formatter (UTF-8 in, UTF-8 out), with handles, addresses,
// status codes, GUIDs and dates among its conversions.
#pragma once

#include <cstdarg>

#include "sup/base.h"

// Each returns the number of bytes the whole output needs, terminator included.
SUP_EXPORT uint32_t Txtprintf(const char* format, ...);
SUP_EXPORT uint32_t Txtsprintf(char* buffer, const char* format, ...);
SUP_EXPORT uint32_t Txtsnprintf(char* buffer, uint32_t size, const char* format, ...);
SUP_EXPORT uint32_t Txtvsprintf(char* buffer, const char* format, va_list args);
SUP_EXPORT uint32_t Txtvsnprintf(char* buffer, uint32_t size, const char* format, va_list args);
