// The Removable Storage service's object database as the stand-in keeps it: sessions, the ids
// of the objects of one type in a container, and one object's information record. The world
// file "ntms" holds one section per object, named "object {GUID}":
//   type        the object type (a number)
//   container   the GUID of the object holding it; none: the top level
//   name        its name; description  its description
//   state       its operational state (NTMS_READY when absent); enabled  "0" when disabled
// Each call is logged under its name and takes its armed fault first.
//
// The database's export and import ("NTMSAPI.dll" with the service "NtmsSvc",
// W32SimAddNtmsService): the data folder is the value "NtmsData" of HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Control\NTMS", default "%SystemRoot%\System32\NtmsData", and the
// export is its folder "Export", which holds the file "ntmsdb.exp": the "ntms" file's objects
// in the world's file format.
#pragma once

#include "w32sim/service.h"
#include "w32sim/system.h"

constexpr DWORD ERROR_OBJECT_NOT_FOUND = 4312;
constexpr DWORD NTMS_OBJECTNAME_LENGTH = 64;
constexpr DWORD NTMS_DESCRIPTION_LENGTH = 127;
// Operational states.
constexpr DWORD NTMS_READY = 0;
constexpr DWORD NTMS_NEEDS_SERVICE = 20;
constexpr DWORD NTMS_NOT_PRESENT = 21;

// The information record of the 64-bit layout: the common head, then the type's own part,
// which the stand-in leaves zero.
struct NTMS_OBJECTINFORMATIONW {
  DWORD dwSize;
  DWORD dwType;
  SYSTEMTIME Created;
  SYSTEMTIME Modified;
  GUID ObjectGuid;
  BOOL Enabled;
  DWORD dwOperationalState;
  WCHAR szName[NTMS_OBJECTNAME_LENGTH];
  WCHAR szDescription[NTMS_DESCRIPTION_LENGTH];
  alignas(8) BYTE Info[960];
};
static_assert(sizeof(NTMS_OBJECTINFORMATIONW) == 1408 &&
              offsetof(NTMS_OBJECTINFORMATIONW, ObjectGuid) == 40 &&
              offsetof(NTMS_OBJECTINFORMATIONW, dwOperationalState) == 60 &&
              offsetof(NTMS_OBJECTINFORMATIONW, szName) == 64 &&
              offsetof(NTMS_OBJECTINFORMATIONW, Info) == 448);

// A session with the service; INVALID_HANDLE_VALUE (last error set) when none is opened.
W32SIM_API HANDLE OpenNtmsSessionW(LPCWSTR server, LPCWSTR application, DWORD options);
W32SIM_API DWORD CloseNtmsSession(HANDLE session);
// The ids of the objects of `type` in `container` (null: the top level) into `ids`, `*count`
// of them on entry; ERROR_INSUFFICIENT_BUFFER with the count needed in `*count` when they do
// not fit.
W32SIM_API DWORD EnumerateNtmsObject(HANDLE session, const GUID* container, GUID* ids, DWORD* count,
                                     DWORD type, DWORD options);
// The object's record; its size field must be the record's and its type the object's.
W32SIM_API DWORD GetNtmsObjectInformationW(HANDLE session, const GUID* id,
                                           NTMS_OBJECTINFORMATIONW* information);

// Writes the database into the export folder, made where it is missing, replacing its file;
// ERROR_SERVICE_NOT_ACTIVE while "NtmsSvc" does not run.
W32SIM_API DWORD ExportNtmsDatabase(HANDLE session);
// Replaces the database with the export folder's file: ERROR_FILE_NOT_FOUND without it,
// ERROR_INVALID_DATA for one that is not an export; ERROR_SERVICE_NOT_ACTIVE while the service
// does not run.
W32SIM_API DWORD ImportNtmsDatabase(HANDLE session);
// For tests: the service "NtmsSvc" running and "NTMSAPI.dll" in the system folder with the
// session, export and import calls; 0 or the save's error.
W32SIM_API DWORD W32SimAddNtmsService(void);
