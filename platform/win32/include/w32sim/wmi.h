// The stand-in's COM basics and its Windows Management Instrumentation: our own declarations of
// the interfaces the Windows build calls, each a prefix of the Windows interface's method table
// in its order (every method up to the last one called), with the 64-bit layouts.
//
// World file "wmi": [service] "state" ("stopped": the service does not answer); one section
// per object, named by its class ("Win32_ComputerSystem"), whose keys are its text
// properties. A query is "SELECT * FROM <class>"; its objects come in file order. Without the
// file the locator class is not registered.
#pragma once

#include "w32sim/system.h"

using BSTR = WCHAR*;
using VARTYPE = uint16_t;
using CIMTYPE = LONG;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    BSTR bstrVal;
    LONG lVal;
    LONGLONG llVal;
    void* byref;
  };
  void* recordInfo;  // the second word of a record's value
};
static_assert(sizeof(VARIANT) == 24 && offsetof(VARIANT, bstrVal) == 8);
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);
// The WMI service does not answer: RPC_S_SERVER_UNAVAILABLE as a COM result.
constexpr HRESULT HRESULT_RPC_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BA);

constexpr DWORD COINIT_MULTITHREADED = 0;
constexpr DWORD CLSCTX_INPROC_SERVER = 1;
constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr LONG WBEM_INFINITE = -1;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD EOAC_NONE = 0;

// {4590F811-1D3A-11D0-891F-00AA004B2E24} and {DC12A687-737F-11CF-884D-00AA004B2E24}.
inline constexpr GUID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr GUID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

// Method tables in Windows' order; objects are released, never deleted through these.
struct IUnknown {
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
struct IWbemClassObject : IUnknown {
  virtual HRESULT GetQualifierSet(void** qualifiers) = 0;
  virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
};
struct IEnumWbemClassObject : IUnknown {
  virtual HRESULT Reset() = 0;
  // `timeout` in milliseconds; WBEM_S_TIMEDOUT where fewer objects came in that time.
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
};
struct IWbemServices : IUnknown {
  virtual HRESULT OpenNamespace(BSTR, LONG, void*, void**, void**) = 0;
  virtual HRESULT CancelAsyncCall(void*) = 0;
  virtual HRESULT QueryObjectSink(LONG, void**) = 0;
  virtual HRESULT GetObject(BSTR, LONG, void*, void**, void**) = 0;
  virtual HRESULT GetObjectAsync(BSTR, LONG, void*, void*) = 0;
  virtual HRESULT PutClass(void*, LONG, void*, void**) = 0;
  virtual HRESULT PutClassAsync(void*, LONG, void*, void*) = 0;
  virtual HRESULT DeleteClass(BSTR, LONG, void*, void**) = 0;
  virtual HRESULT DeleteClassAsync(BSTR, LONG, void*, void*) = 0;
  virtual HRESULT CreateClassEnum(BSTR, LONG, void*, void**) = 0;
  virtual HRESULT CreateClassEnumAsync(BSTR, LONG, void*, void*) = 0;
  virtual HRESULT PutInstance(void*, LONG, void*, void**) = 0;
  virtual HRESULT PutInstanceAsync(void*, LONG, void*, void*) = 0;
  virtual HRESULT DeleteInstance(BSTR, LONG, void*, void**) = 0;
  virtual HRESULT DeleteInstanceAsync(BSTR, LONG, void*, void*) = 0;
  virtual HRESULT CreateInstanceEnum(BSTR, LONG, void*, void**) = 0;
  virtual HRESULT CreateInstanceEnumAsync(BSTR, LONG, void*, void*) = 0;
  virtual HRESULT ExecQuery(BSTR language, BSTR query, LONG flags, void* context,
                            IEnumWbemClassObject** objects) = 0;
};
struct IWbemLocator : IUnknown {
  virtual HRESULT ConnectServer(BSTR nameSpace, BSTR user, BSTR password, BSTR locale, LONG flags,
                                BSTR authority, void* context, IWbemServices** services) = 0;
};

W32SIM_API HRESULT CoInitializeEx(void* reserved, DWORD model);
W32SIM_API void CoUninitialize(void);
W32SIM_API HRESULT CoCreateInstance(const GUID& classId, IUnknown* outer, DWORD context,
                                    const GUID& interfaceId, void** object);
W32SIM_API HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authentication, DWORD authorisation,
                                     WCHAR* principal, DWORD level, DWORD impersonation,
                                     void* identity, DWORD capabilities);
// A random GUID of version 4.
W32SIM_API HRESULT CoCreateGuid(GUID* guid);
W32SIM_API BSTR SysAllocString(LPCWSTR text);
W32SIM_API void SysFreeString(BSTR text);
W32SIM_API void VariantInit(VARIANT* value);
W32SIM_API HRESULT VariantClear(VARIANT* value);
// How many COM objects of the stand-in are alive now.
W32SIM_API uint32_t W32SimComObjectCount(void);
