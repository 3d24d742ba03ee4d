// The stand-in's native registry calls of ntdll.dll, which the Windows build binds at run time:
// keys by their native names ("\Registry\Machine\SOFTWARE\...", "\Registry\User\..."), link
// keys among them (registry.h).
#pragma once

#include "w32sim/registry.h"

using NTSTATUS = LONG;
using USHORT = uint16_t;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;

struct UNICODE_STRING {
  USHORT Length;  // bytes, no terminator
  USHORT MaximumLength;
  LPWSTR Buffer;
};
struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  UNICODE_STRING* ObjectName;
  ULONG Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};

// A key handle of these calls is a registry key of registry.h; RootDirectory must be null.
W32SIM_API NTSTATUS NtCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                                ULONG titleIndex, UNICODE_STRING* keyClass, ULONG options,
                                ULONG* disposition);
W32SIM_API NTSTATUS NtSetValueKey(HANDLE key, UNICODE_STRING* name, ULONG titleIndex, ULONG type,
                                  void* data, ULONG size);
W32SIM_API NTSTATUS NtDeleteKey(HANDLE key);
W32SIM_API NTSTATUS NtClose(HANDLE handle);
W32SIM_API void RtlInitUnicodeString(UNICODE_STRING* target, LPCWSTR source);
