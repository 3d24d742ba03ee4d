// The stand-in's calls on key security beyond registry.h: a key's security read back in the
// self-relative form, the parts of descriptors and access lists, security set through a key's
// kernel object name ("MACHINE\SOFTWARE\..."), and whole key trees deleted.
#pragma once

#include "w32sim/registry.h"

// A descriptor as one block: offsets from its start instead of pointers.
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);

constexpr WORD SE_SELF_RELATIVE = 0x8000;
constexpr int32_t SE_FILE_OBJECT = 1;
constexpr int32_t SE_REGISTRY_KEY = 4;
constexpr DWORD MAXDWORD = 0xFFFFFFFF;

// The owner and DACL that `information` names, self-relative; `*size` is the room and comes
// back as the bytes needed (ERROR_INSUFFICIENT_BUFFER where the room is less). Needs
// READ_CONTROL.
W32SIM_API LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                                     PSECURITY_DESCRIPTOR descriptor, DWORD* size);
// Both forms of descriptor.
W32SIM_API BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner,
                                           BOOL* defaulted);
W32SIM_API BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present,
                                          ACL** dacl, BOOL* defaulted);
W32SIM_API BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner,
                                           BOOL defaulted);
W32SIM_API BOOL GetAce(ACL* acl, DWORD index, LPVOID* ace);
// Appends whole entries of `length` bytes (`start` MAXDWORD: after the last).
W32SIM_API BOOL AddAce(ACL* acl, DWORD revision, DWORD start, LPVOID aces, DWORD length);
// SE_REGISTRY_KEY alone; the name is the root's kernel prefix and the key's path. Opens the
// key with WRITE_OWNER and WRITE_DAC as `information` needs, as a caller's open would.
W32SIM_API DWORD SetNamedSecurityInfoW(LPWSTR name, int32_t type, SECURITY_INFORMATION information,
                                       PSID owner, PSID group, ACL* dacl, ACL* sacl);
// A file's security (SE_FILE_OBJECT, backup.h): the descriptor of its backup stream, allocated
// with LocalAlloc, with its parts pointed into it (any pointer may be null). Setting it with
// SetNamedSecurityInfoW gives the file the owner's uid (ERROR_ACCESS_DENIED where this machine
// refuses, ERROR_INVALID_OWNER for a SID no uid stands for) and the mode of the DACL's allow
// entries for its owner, group and Everyone (a generic right counts as its read, write and
// execute bits). OWNER RIGHTS names the owner, and so do the token's user and the world's SID of
// this machine's user on a file the process owns, as for a new file (file.h).
W32SIM_API DWORD GetNamedSecurityInfoW(LPCWSTR name, int32_t type, SECURITY_INFORMATION information,
                                       PSID* owner, PSID* group, ACL** dacl, ACL** sacl,
                                       PSECURITY_DESCRIPTOR* descriptor);
// Deletes the subkey with every key below it, deepest first (a null subkey:
// ERROR_INVALID_PARAMETER).
W32SIM_API LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subkey);
