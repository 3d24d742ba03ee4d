// The stand-in's volume quota calls of ntdll.dll, which the Windows build binds at run time, on a
// handle of a volume opened as "\\.\C:" or "\\.\Volume{GUID}" (CreateFileW).
//
// A volume has quotas where its "volumeset" section says "quotas=yes": its flags then carry
// FILE_VOLUME_QUOTAS. Its entries are the section of the world's "quotas" file named as its
// "volumeset" section ("{GUID}"), one key per user in the volume's order:
//   "<SID>=<used>,<threshold>,<limit>,<change time>"  (decimal; -1 for no threshold or limit,
//   the change time a file time)
//
// An entry as the calls take and give it, little-endian, each starting 8-aligned:
//    0 u32 offset of the next entry from this one's start, 0 for the last
//    4 u32 SID length (8 + 4 x its sub-authorities, at most 68)
//    8 i64 change time   16 i64 used   24 i64 threshold   32 i64 limit
//   40     the SID (revision 1, sub-authority count, 6-byte authority, 4-byte sub-authorities)
#pragma once

#include "w32sim/native.h"

constexpr DWORD FILE_VOLUME_QUOTAS = 0x20;
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
constexpr DWORD W32SIM_QUOTA_ENTRY_BYTES = 40;
constexpr DWORD W32SIM_QUOTA_LARGEST_SID = 68;
// A limit of this value in a set removes the user's entry.
constexpr LONGLONG W32SIM_QUOTA_REMOVE = -2;

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    void* Pointer;
  };
  uintptr_t Information;
};
using BOOLEAN = BYTE;

// Entries from the handle's place in the volume's list (its start with `restart`), as many
// whole ones as fit (one with `single`), the last one's next offset 0; Information the bytes
// written, each entry padded to 8. STATUS_BUFFER_TOO_SMALL when the next entry does not fit,
// STATUS_NO_MORE_ENTRIES after the last; STATUS_INVALID_DEVICE_REQUEST for a volume without
// quotas; a SID list or a start SID is not taken (STATUS_INVALID_PARAMETER).
W32SIM_API NTSTATUS NtQueryQuotaInformationFile(HANDLE volume, IO_STATUS_BLOCK* io, void* buffer,
                                                ULONG length, BOOLEAN single, void* sidList,
                                                ULONG sidListLength, void* startSid,
                                                BOOLEAN restart);
// Sets the threshold and limit of each entry of the chain (a new user's entry is added with
// nothing used), the change time now; a limit of W32SIM_QUOTA_REMOVE removes the entry. The
// chain is checked whole first, each entry and next offset within `length`, 8-aligned, its SID
// whole: else STATUS_INVALID_PARAMETER and nothing set. The handle must have been opened for
// writing (else STATUS_ACCESS_DENIED).
W32SIM_API NTSTATUS NtSetQuotaInformationFile(HANDLE volume, IO_STATUS_BLOCK* io, void* buffer,
                                              ULONG length);
