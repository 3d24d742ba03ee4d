// The Windows layer's internals: text across the Windows boundary, and the module loading its
// functions share.
#pragma once

#include <string>

#include "sup/trace.h"
#include "winapi.h"

namespace oswin {

// UTF-8 to UTF-16 for a Windows call; 36 for text that is not UTF-8. Units without their pair
// pass both ways, as the kernel's converters encode them.
uint32_t WideFromUtf8(const char* text, std::u16string* out);
// A Windows display text into `buffer` of `size` bytes, whole characters only, terminated.
void Utf8FromWide(const WCHAR* text, char* buffer, uint32_t size);

// Trace classes of the Windows functions' lines.
enum : uint32_t { TRACE_VSS = 216 };

// Loads the DLL at `path` with LoadLibraryExW's `flags` (the NT family) or LoadLibraryA (the
// Windows 95 family), writing the failure line under `traceClass`; 0, 36 or 40.
uint32_t LoadModule(TRACE_MESSAGE traceClass, const char* path, DWORD flags, HMODULE* module);

}  // namespace oswin
