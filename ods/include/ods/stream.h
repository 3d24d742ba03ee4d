// The object data stream's procedural client: the calls the task runners, the device
// controller and the host scans make on a host's object data stream service (service
// 0x33040404, "ods/protocol.h") over a connection to the host. Each call builds one request in
// the connection's I/O buffer, submits it and reads the reply in place; it returns 0 or the
// first failing status of the kernel or the service, and writes its out-parameters only on 0.
// A reply shorter than its layout or whose counts run past it gives 36.
#pragma once

#include <cstdint>

#include "dtb/path.h"
#include "ods/protocol.h"
#include "sup/base.h"
#include "sup/iobuf.h"
#include "sup/ticket.h"

enum : uint32_t {
  // Messages of request 5.
  ODS_MESSAGE_SNAP_BEGIN = 16,
  ODS_MESSAGE_SNAP_END = 17,
  ODS_MESSAGE_BACKUP_BEGIN = 32,
  ODS_MESSAGE_BACKUP_END = 33,
  ODS_MESSAGE_RESTORE_BEGIN = 48,
  ODS_MESSAGE_RESTORE_END = 49,
  ODS_MESSAGE_VERIFY_BEGIN = 64,
  ODS_MESSAGE_VERIFY_END = 65,
  ODS_MESSAGE_RESTORE_SELECTION = 80,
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

// A task the host makes for a caller outside a job (the device controller's restore and
// verify): the host logs in with the ticket; `view` is the caller's catalog view, whose
// server-side handle travels. A view that cannot be pinned gives its status, nothing sent.
SUP_STATUS EntOdsAllocateDummyTask(SVC_HANDLE connection, SVC_HANDLE view, const _tagDTBTKT* ticket,
                                   SVC_HANDLE* streamTask);
SUP_STATUS EntOdsReleaseDummyTask(SVC_HANDLE connection, SVC_HANDLE streamTask);

// Objects of a host: task 0 makes the object a private task of its own on the host.
SUP_STATUS EntOdsAllocateObject(SVC_HANDLE connection, SVC_HANDLE streamTask, SVC_HANDLE* object);
SUP_STATUS EntOdsOpenObject(SVC_HANDLE connection, SVC_HANDLE object, uint32_t mode, uint32_t flags,
                            uint32_t compType, uint32_t argument, const _tagDTBPATH* path);
SUP_STATUS EntOdsCloseObject(SVC_HANDLE connection, SVC_HANDLE object, uint32_t flags);
SUP_STATUS EntOdsReleaseObject(SVC_HANDLE connection, SVC_HANDLE object);

// An object's buffers, the I/O buffers exchanged whole with the connection (no copy). A
// reader loops until the status is not 0; 3085 ends the object.
// ReadBuffer: on 0 *buffer is the filled one and the connection keeps the caller's former one;
// on a failure the caller keeps its buffer.
SUP_STATUS EntOdsReadBuffer(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer);
// GetReadBuffer hands out the connection's own buffer holding the reply and keeps the
// connection reserved until PutReadBuffer gives a buffer back (on the same thread).
SUP_STATUS EntOdsGetReadBuffer(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer);
SUP_STATUS EntOdsPutReadBuffer(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO* buffer);
// WriteBuffer: the caller's buffer holds SYSDATA at 60 and the data at 92 of its packet and
// goes to the host as it is; *buffer is the caller's own again afterwards, whatever the
// status. A header out of bounds or data beyond the buffer's capacity gives 36, nothing sent.
SUP_STATUS EntOdsWriteBuffer(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer);
// GetWriteBuffer hands out the connection's buffer for the caller to fill, the connection
// reserved; PutWriteBuffer sends it with the length 92 + cmpSize (nothing when cmpSize is 0)
// and ends the reservation in every case.
SUP_STATUS EntOdsGetWriteBuffer(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer);
SUP_STATUS EntOdsPutWriteBuffer(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO* buffer);

// Scans of a host's objects below a catalog path (a display path's text, taken apart at "/"
// and "\"). Each reply is checked whole before the callback sees one of its records: a count
// or a record beyond the reply, or a name not terminated inside its record, gives 36. The
// callback is handed each found object decoded (`_tagDTBOBJECT`); its own non-zero result ends
// the scan and is returned, 2 included. A reply that asks for more but holds no record ends
// the scan with 36.
SUP_STATUS EntOdsAllocateScan(SVC_HANDLE connection, SVC_HANDLE streamTask, SVC_HANDLE* scan);
SUP_STATUS EntOdsScanObjects(SVC_HANDLE connection, SVC_HANDLE scan, uint32_t reserved,
                             const char* path, ODS_SCAN_CALLBACK callback, void* user);
// The same below a catalog path record, whose components keep their classes: the host's
// agents are chosen by the classes, which a display path's text does not carry. 36 for a
// record longer than a scan request holds.
SUP_STATUS EntOdsScanObjectsEx(SVC_HANDLE connection, SVC_HANDLE scan, uint32_t reserved,
                               const _tagDTBPATH* path, ODS_SCAN_CALLBACK callback, void* user);
SUP_STATUS EntOdsReleaseScan(SVC_HANDLE connection, SVC_HANDLE scan);
// Hands the host a catalog ticket that its requests on this connection are checked with, as a
// scan outside a job needs: the node's ticket check (SvcAuthenticateConnection).
SUP_STATUS EntOdsAuthenticate(SVC_HANDLE connection, const _tagDTBTKT* ticket);
