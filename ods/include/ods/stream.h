// The object data stream's procedural client: the calls the task runners and the host scan
// make on a host's object data stream service (service 0x33040404) over a host connection.
// Each call returns 0 or the service's status. Until the service is built the library
// answers 3 to every call.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/ticket.h"

enum : uint32_t {
  ODS_REQUEST_MESSAGE = 5,
  ODS_REQUEST_ALLOCATE_TASK = 6,
  ODS_REQUEST_RELEASE_TASK = 7,
  ODS_REQUEST_RUN_BACKUP_TASK = 8,
  // Messages of request 5.
  ODS_MESSAGE_SNAP_BEGIN = 16,
  ODS_MESSAGE_SNAP_END = 17,
  ODS_MESSAGE_BACKUP_BEGIN = 32,
  ODS_MESSAGE_BACKUP_END = 33,
  ODS_STATUS_END_OF_SCAN = 2,  // the service's end of a scan, returned as 0
};

// Called with each object a scan finds; a non-zero result ends the scan with it.
typedef uint32_t (*ODS_SCAN_CALLBACK)(const void* object, void* user);

// A data-stream task on the host for the catalog's task; the host logs in to the catalog
// with the ticket.
SUP_STATUS EntOdsAllocateTask(SVC_HANDLE connection, const SVC_GUID* job, SVC_HANDLE task,
                              SVC_HANDLE jobHandle, SVC_HANDLE jobLog, uint32_t startTime,
                              const _tagDTBTKT* ticket, SVC_HANDLE* streamTask);
// Ends the data-stream task with the catalog's result.
SUP_STATUS EntOdsReleaseTask(SVC_HANDLE connection, SVC_HANDLE streamTask, uint32_t status);
SUP_STATUS EntOdsRunBackupTask(SVC_HANDLE connection, SVC_HANDLE streamTask, uint32_t flag);
SUP_STATUS EntOdsBackupBegin(SVC_HANDLE connection, SVC_HANDLE streamTask);
SUP_STATUS EntOdsBackupEnd(SVC_HANDLE connection, SVC_HANDLE streamTask);
SUP_STATUS EntOdsSnapBegin(SVC_HANDLE connection, SVC_HANDLE streamTask);
SUP_STATUS EntOdsSnapEnd(SVC_HANDLE connection, SVC_HANDLE streamTask);
SUP_STATUS EntOdsRestoreSelection(SVC_HANDLE connection, SVC_HANDLE streamTask);
SUP_STATUS EntOdsRestoreBegin(SVC_HANDLE connection, SVC_HANDLE streamTask);
SUP_STATUS EntOdsRestoreEnd(SVC_HANDLE connection, SVC_HANDLE streamTask);
SUP_STATUS EntOdsVerifyBegin(SVC_HANDLE connection, SVC_HANDLE streamTask);
SUP_STATUS EntOdsVerifyEnd(SVC_HANDLE connection, SVC_HANDLE streamTask);

// Scans of a host's objects below a catalog path. The callback is handed each found object
// decoded (`_tagDTBOBJECT`), only after its record was checked against the reply: a count or a
// record length beyond the reply, or a name not terminated inside its record, ends the scan
// with 22 before the callback sees that record.
SUP_STATUS EntOdsAllocateScan(SVC_HANDLE connection, uint32_t parameter, SVC_HANDLE* scan);
SUP_STATUS EntOdsScanObjects(SVC_HANDLE connection, SVC_HANDLE scan, uint32_t reserved,
                             const char* path, ODS_SCAN_CALLBACK callback, void* user);
SUP_STATUS EntOdsReleaseScan(SVC_HANDLE connection, SVC_HANDLE scan);
// Hands the host a catalog ticket that its requests on this connection are checked with, as a
// scan outside a job needs.
SUP_STATUS EntOdsAuthenticate(SVC_HANDLE connection, const _tagDTBTKT* ticket);
