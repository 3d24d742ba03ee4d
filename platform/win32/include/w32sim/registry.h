// The stand-in's registry and the process token that its access checks read: our own
// declarations of the calls the Windows build makes, with the 64-bit Windows widths.
//
// World files:
//   "registry"  one [key] section per key: "path" its full path (root name first, as
//               HKEY_LOCAL_MACHINE\SOFTWARE\Vendor; a remote machine's keys begin "\\srv\"),
//               "owner" its owner's SID, "allow" and "deny" its DACL's entries in order
//               ("<SID>\t<mask>"; a key without either has no DACL: every caller is let in),
//               and "value" per value ("<type>\t<data as hex bytes>\t<name>")
//   "token"     [token] "user" the process's user SID, "group" per group SID, "privilege" per
//               privilege held, "enabled" per privilege enabled when the process starts
//   "identity"  [remote] "machine" per machine whose registry a connection reaches
// Names fold case. A change is saved to the world's directory before the call returns.
#pragma once

#include "w32sim/file.h"
#include "w32sim/system.h"

using LSTATUS = LONG;
using ACCESS_MASK = DWORD;
using SECURITY_INFORMATION = DWORD;
using PSECURITY_DESCRIPTOR = void*;

// The predefined keys, sign-extended as 64-bit Windows hands them out.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<intptr_t>(INT32_MIN));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<intptr_t>(INT32_MIN) + 1);
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<intptr_t>(INT32_MIN) + 2);
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<intptr_t>(INT32_MIN) + 3);
inline HKEY const HKEY_CURRENT_CONFIG =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(INT32_MIN) + 5);

constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;

// Access rights of keys; the generic rights (file.h) map onto them.
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x1;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x2;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x4;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x8;
constexpr ACCESS_MASK KEY_NOTIFY = 0x10;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x20;
constexpr ACCESS_MASK WRITE_DAC = 0x40000;
constexpr ACCESS_MASK WRITE_OWNER = 0x80000;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_WRITE = 0x20006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
// The registry view an open asks for (64-bit or 32-bit): no right, so never checked. The
// stand-in has one view, which both name.
constexpr ACCESS_MASK KEY_WOW64_64KEY = 0x100;
constexpr ACCESS_MASK KEY_WOW64_32KEY = 0x200;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// RegCreateKeyExW's options and dispositions. With REG_OPTION_BACKUP_RESTORE the key opens
// by the backup and restore privileges, whatever its DACL says; the access asked is ignored.
// A key made with REG_OPTION_VOLATILE ("volatile" in the world's file) lives in memory alone: no
// hive file (a save, an unload, a replace, the world's own hive files) receives it or what lies
// beneath it, so the world's reboot drops it.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_OPTION_BACKUP_RESTORE = 4;
// A link key ("link" in the world's file) leads to the native key name of its REG_LINK
// value "SymbolicLinkValue"; opens follow it (at most 32 in one open, else
// ERROR_CANT_RESOLVE_FILENAME) unless they open the last key as a link.
constexpr DWORD REG_OPTION_CREATE_LINK = 2;
constexpr DWORD REG_OPTION_OPEN_LINK = 8;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

W32SIM_API LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM access,
                                 HKEY* result);
W32SIM_API LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD reserved, LPWSTR keyClass,
                                   DWORD options, REGSAM access,
                                   const SECURITY_ATTRIBUTES* security, HKEY* result,
                                   DWORD* disposition);
W32SIM_API LSTATUS RegCloseKey(HKEY key);
// `machine` is "\\name"; the local machine's own name reaches the local registry.
W32SIM_API LSTATUS RegConnectRegistryW(LPCWSTR machine, HKEY key, HKEY* result);
// Sizes count bytes for data and characters (without the terminator on return) for names.
W32SIM_API LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type,
                                    BYTE* data, DWORD* size);
W32SIM_API LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD size);
W32SIM_API LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);
// Subkeys come in the order of their folded names; values in the order they were set.
W32SIM_API LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize,
                                 DWORD* reserved, LPWSTR keyClass, DWORD* classSize,
                                 void* lastWrite);
W32SIM_API LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize,
                                 DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
// Every change is saved when it is made: a flush checks the handle.
W32SIM_API LSTATUS RegFlushKey(HKEY key);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED where it has some); needs DELETE on it.
W32SIM_API LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subkey);

// Hives: a key tree saved to a file of our own format (the save's formats all write it),
// restored over a key, loaded as a key of its own beneath HKEY_LOCAL_MACHINE or HKEY_USERS
// (written back to its file when unloaded), or replaced at the next start. Saving needs the
// backup privilege enabled, the others the restore privilege (ERROR_PRIVILEGE_NOT_HELD). A
// save never writes over a file (ERROR_ALREADY_EXISTS); a file that is not a whole hive is
// ERROR_BADDB. A replace keeps the hive's data in `oldFile` and marks the key with its new
// file ("replacement") and that old file ("replaced"): the world's reboot (file.h) moves the
// hive's file to the old file and the new file in its place.
constexpr DWORD REG_STANDARD_FORMAT = 1;
constexpr DWORD REG_LATEST_FORMAT = 2;
constexpr DWORD REG_NO_COMPRESSION = 4;
constexpr DWORD REG_FORCE_RESTORE = 8;
W32SIM_API LSTATUS RegSaveKeyW(HKEY key, LPCWSTR file, const SECURITY_ATTRIBUTES* security);
W32SIM_API LSTATUS RegRestoreKeyW(HKEY key, LPCWSTR file, DWORD flags);
W32SIM_API LSTATUS RegLoadKeyW(HKEY key, LPCWSTR subkey, LPCWSTR file);
W32SIM_API LSTATUS RegUnLoadKeyW(HKEY key, LPCWSTR subkey);
W32SIM_API LSTATUS RegReplaceKeyW(HKEY key, LPCWSTR subkey, LPCWSTR newFile, LPCWSTR oldFile);

// How many keys are open now: handles that RegCloseKey has not closed.
W32SIM_API uint32_t W32SimOpenKeyCount(void);

// The single-byte forms of the Windows 95 family: names in code page 1252, and string data
// (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) as its bytes, a byte per character. The value
// enumeration gives names, types and sizes only.
W32SIM_API LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD options, REGSAM access,
                                 HKEY* result);
W32SIM_API LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subkey, DWORD reserved, LPSTR keyClass,
                                   DWORD options, REGSAM access,
                                   const SECURITY_ATTRIBUTES* security, HKEY* result,
                                   DWORD* disposition);
W32SIM_API LSTATUS RegConnectRegistryA(LPCSTR machine, HKEY key, HKEY* result);
W32SIM_API LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                                    DWORD* size);
W32SIM_API LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD size);
W32SIM_API LSTATUS RegDeleteValueA(HKEY key, LPCSTR name);
W32SIM_API LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize,
                                 DWORD* reserved, LPSTR keyClass, DWORD* classSize,
                                 void* lastWrite);
W32SIM_API LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize,
                                 DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
W32SIM_API LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subkey);
// The hive calls' single-byte forms, as their wide ones with the files named in code page 1252.
W32SIM_API LSTATUS RegSaveKeyA(HKEY key, LPCSTR file, const SECURITY_ATTRIBUTES* security);
W32SIM_API LSTATUS RegLoadKeyA(HKEY key, LPCSTR subkey, LPCSTR file);
W32SIM_API LSTATUS RegReplaceKeyA(HKEY key, LPCSTR subkey, LPCSTR newFile, LPCSTR oldFile);

// Security descriptors, access lists and SIDs in their binary forms.
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  ACL* Sacl;
  ACL* Dacl;
};
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
static_assert(sizeof(ACL) == 8 && sizeof(ACE_HEADER) == 4 && sizeof(ACCESS_ALLOWED_ACE) == 12);
static_assert(sizeof(SECURITY_DESCRIPTOR) == 40 && offsetof(SECURITY_DESCRIPTOR, Dacl) == 32);
static_assert(sizeof(TOKEN_USER) == 16 && sizeof(TOKEN_PRIVILEGES) == 16);

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD ACL_REVISION = 2;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
constexpr WORD SE_DACL_PRESENT = 0x4;
constexpr WORD SE_DACL_DEFAULTED = 0x8;
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

constexpr DWORD TOKEN_QUERY = 0x8;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x20;
constexpr int32_t TokenUser = 1;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;

// The process's pseudo handle and its token, which CloseHandle (file.h) closes.
W32SIM_API HANDLE GetCurrentProcess(void);
W32SIM_API BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
W32SIM_API BOOL GetTokenInformation(HANDLE token, int32_t informationClass, LPVOID buffer,
                                    DWORD size, DWORD* returned);
// Privileges by name ("SeBackupPrivilege"); the world's token holds some of them.
W32SIM_API BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, LUID* luid);
W32SIM_API BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* state,
                                      DWORD size, TOKEN_PRIVILEGES* previous, DWORD* returned);

W32SIM_API BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
W32SIM_API BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl,
                                          BOOL defaulted);
W32SIM_API BOOL InitializeAcl(ACL* acl, DWORD size, DWORD revision);
W32SIM_API BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, ACCESS_MASK mask, PSID sid);
W32SIM_API DWORD GetLengthSid(PSID sid);
// A SID of `count` (at most 8) subauthorities from the given ones, which FreeSid frees.
W32SIM_API BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count,
                                         DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                                         DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid);
W32SIM_API LPVOID FreeSid(PSID sid);
W32SIM_API BOOL IsValidSid(PSID sid);
// "S-1-..." to a binary SID in `sid` of `size` bytes.
W32SIM_API BOOL W32SimSidFromText(LPCSTR text, PSID sid, DWORD size);
// Replaces the key's owner and DACL where `information` names them; a null DACL that is
// present leaves the key without one. Needs WRITE_DAC (WRITE_OWNER for the owner).
W32SIM_API LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                                     PSECURITY_DESCRIPTOR descriptor);
