// The system volume agent's calls of the replication service's backup interface, as its library
// exports them.
#pragma once

#include <cstdint>

#include "w32sim/win32.h"

namespace svl {

using FrsInitialize = DWORD (*)(void* completion, DWORD flags, void** context);
using FrsGetSets = DWORD (*)(void* context);
using FrsEnumSets = DWORD (*)(void* context, DWORD index, void** set);
using FrsIsSysvol = DWORD (*)(void* context, void* set, BOOL* isSysvol);
using FrsGetPaths = DWORD (*)(void* context, void* set, DWORD* pathBytes, WCHAR* paths,
                              DWORD* filterBytes, WCHAR* filters);
using FrsDestroy = DWORD (*)(void** context, DWORD flags, DWORD* keyLength, DWORD* keySize,
                             WCHAR* key);

struct FrsCalls {
  FrsInitialize initialize;
  FrsGetSets getSets;
  FrsEnumSets enumSets;
  FrsIsSysvol isSysvol;
  FrsGetPaths getPaths;
  FrsDestroy destroy;
};

// The six calls, bound at first use: 0, or 40 with its line for a library that lacks one.
[[nodiscard]] uint32_t BindFrsCalls(FrsCalls* calls);

}  // namespace svl
