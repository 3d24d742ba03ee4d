// The Windows build's bundle seam's own helpers, shared by its writer (win/bndfile.cpp) and its
// restore (win/bndrestore.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "w32sim/file.h"

namespace bndwin {

// The name under which Windows opens a path: its restore path in Windows PE, else its long
// form. Throws what the class layer throws.
std::string AddressedPath(const std::string& path);
std::u16string OpenName(const std::string& path);
// The status of the exception being handled: a Windows error mapped, 14 for memory, a system
// status as it is, else a CRITICAL line and 36.
uint32_t StatusOfException();
// Ends a backup-read (`writing` false) or backup-write stream context: 0, or the mapped failure
// with "Bnd: Close data stream failed, os error:%ld ccode:%ld".
uint32_t CloseStreamContext(HANDLE handle, bool writing, void** context);
uint64_t FileTimeOf(const FILETIME& time);
FILETIME FileTimeFrom(uint64_t value);

}  // namespace bndwin
