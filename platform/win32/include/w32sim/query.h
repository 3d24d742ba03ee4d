// The stand-in's indexing service client (query.dll): our own declaration of the catalog state
// call the Windows build binds by name, over the world's indexing catalogs.
//
// World file "contentindex": one section per catalog, named by its name:
//   "location"  the folder that holds the catalog's "catalog.wci" directory
//   "state"     1 stopped, 2 read-only, 4 writable (default), 8 not queried
//   "polls"     how many state reports a requested state takes before it shows (default 0: at
//               once); "pending" and "wait" keep a change on its way
//   "unknown"   how many state reports answer 16 (not known yet) before the state shows
//   "result"    per scripted answer, hex: the next call answers it instead of acting, in order
// The indexing service "cisvc" must run, else every call answers CI_E_NOT_RUNNING. While it runs,
// a catalog that is writable or not queried holds the files of its "catalog.wci" tree in use
// (ERROR_SHARING_VIOLATION); read-only and stopped catalogs leave them free. The library loads
// only where the world's "modules" list "<systemRoot>\System32\query.dll" (W32SimAddCatalog).
#pragma once

#include "w32sim/win32.h"

constexpr DWORD CICAT_STOPPED = 0x1;
constexpr DWORD CICAT_READONLY = 0x2;
constexpr DWORD CICAT_WRITABLE = 0x4;
constexpr DWORD CICAT_NO_QUERY = 0x8;
constexpr DWORD CICAT_GET_STATE = 0x10;

constexpr HRESULT CI_E_NOT_FOUND = static_cast<HRESULT>(0x80041815);
constexpr HRESULT CI_E_TIMEOUT = static_cast<HRESULT>(0x8004181F);
constexpr HRESULT CI_E_NOT_RUNNING = static_cast<HRESULT>(0x80041820);

// Asks the catalog `catalog` of `machine` ("." or null: this one) for `state`, or with
// CICAT_GET_STATE for a report alone; `*oldState` receives the state before the call. A state
// other than the five above, or another machine, gives E_INVALIDARG; a catalog the world lacks
// CI_E_NOT_FOUND.
W32SIM_API HRESULT SetCatalogState(LPCWSTR catalog, LPCWSTR machine, DWORD state, DWORD* oldState);

// For tests and world builders: a catalog of that name over `location` in `state`, the library
// and the service "cisvc" (running) listed where they are not yet.
W32SIM_API DWORD W32SimAddCatalog(LPCWSTR name, LPCWSTR location, DWORD state);
// A catalog's script: how many reports a change takes, how many reports answer 16 first, and
// the answers the next calls give in order (replacing any left); ERROR_INVALID_PARAMETER for a
// catalog the world lacks.
W32SIM_API DWORD W32SimScriptCatalog(LPCWSTR name, DWORD polls, DWORD unknown,
                                     const HRESULT* answers, DWORD count);
// A catalog's current state, 0 for one the world lacks.
W32SIM_API DWORD W32SimCatalogState(LPCWSTR name);
