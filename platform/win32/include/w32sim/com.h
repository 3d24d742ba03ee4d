// COM's apartments and security, as the stand-in keeps them: each thread joins one apartment
// kind, as often as it likes and leaves it as often; the process sets its security once.
#pragma once

#include "w32sim/registry.h"
#include "w32sim/wmi.h"

constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);

using LPCOLESTR = const WCHAR*;
using LPOLESTR = WCHAR*;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;

// Joins the calling thread to an apartment: S_OK the first time, S_FALSE again for the same
// kind, RPC_E_CHANGED_MODE for the other kind. CoUninitialize leaves once (declared in wmi.h).

// The process's COM security. A descriptor, where given, must carry a DACL. RPC_E_TOO_LATE once
// it was set. `authenticationServices` -1 lets COM choose.
W32SIM_API HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor,
                                        LONG authenticationServices, void* services, void* reserved,
                                        DWORD level, DWORD impersonation, void* authenticationList,
                                        DWORD capabilities, void* reserved3);

// For tests: the calling thread's apartment joins (0 outside one) and whether it is
// single-threaded.
W32SIM_API uint32_t W32SimApartmentDepth(BOOL* singleThreaded);
// For tests: whether the process's COM security is set, its levels, and the SIDs its DACL
// allows, as text, one per line ("S-1-5-18\n..."; empty for no descriptor). FALSE when unset.
W32SIM_API BOOL W32SimComSecurity(DWORD* level, DWORD* impersonation, char* sids, DWORD size);
