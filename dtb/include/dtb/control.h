// Control requests of a client view: running, pausing, continuing and stopping objects and
// their schedules, opening an object for editing in a server view of its own, saving and
// closing it, object locks, and the local runs of script and report objects.
//
// Request bodies (after the 20-byte header, little-endian; "view" the u64 server view id):
//   CONTROL_OBJECT (12), 512 bytes: 0 reserved; 4 view; 12 object id; 28 u32 control code;
//     32 20 variants of 24 bytes (u32 type, u32 reserved, 16-byte value). Reply: the 20
//     variants, which replace the caller's.
//   LOCK_UNLOCK_OBJECT (13), 28 bytes: 0 u32 operation (0 get lock, 1 get lock held by this
//     connection, 2 lock, 3 unlock); 4 view; 12 object id. Reply (516): 0 u32 locked flag;
//     4 holder's user name (256); 260 holder's node name (256).
#pragma once

#include "sup/base.h"
#include "sup/stream.h"
#include "sup/variant.h"

enum : uint32_t {
  DTB_REQUEST_LOCK_UNLOCK_OBJECT = 13,
  DTB_CONTROL_VARIANT_COUNT = 20,
  DTB_CTL_ELEMENT_OBJECT_ID = 0x30003,
  DTB_CTL_RUN = 0x40000,
  DTB_CTL_STOP = 0x40001,
  DTB_CTL_PAUSE = 0x40002,
  DTB_CTL_CONTINUE = 0x40003,
  DTB_CTL_OPEN = 0x40004,
  DTB_CTL_CLOSE = 0x40005,
  DTB_CTL_SAVE = 0x40006,
  DTB_CTL_PAUSE_SCHEDULE = 0x40007,
  DTB_CTL_CONTINUE_SCHEDULE = 0x40008,
  DTB_CTL_RUN_SCHEDULE = 0x40009,
  DTB_LOCK_OP_GET = 0,
  DTB_LOCK_OP_GET_OWN = 1,
  DTB_LOCK_OP_LOCK = 2,
  DTB_LOCK_OP_UNLOCK = 3,
  DTB_LOCK_HOLDER_BYTES = 256,
  DTB_SCRIPT_HIVE = 0xF08,  // a script or report object's text
  DTB_SCRIPT_HIVE_MODE = 5,
  // Phases of a report print's callback.
  DTB_PRINT_PHASE_START = 1,
  DTB_PRINT_PHASE_END = 2,
  DTB_PRINT_PHASE_PROGRESS = 3,
  DTB_PRINT_PHASE_PERCENT = 4,  // the data's 32-bit value is the share done, in percent
};

// Called with the phase, a text variant (a null pointer for the end) and the user data; a
// non-zero answer stops the print.
typedef uint32_t (*DTB_PRINT_CALLBACK)(uint32_t phase, const SVC_VARIANT* text, void* user);

// A report object's settings (property 0x20010C01): the object the report covers, the
// detail level (1 details, 2 summary), copies and the page range. Stored as 32 bytes,
// little-endian: 0 base object id (16); 16 u32 report type; 20 u32 copies; 24 u32 first page;
// 28 u32 last page. No value is checked: a print takes them as they are.
struct _tagDTBPRP_REPORT {
  SVC_GUID baseObjectId;
  uint32_t reportType;
  uint32_t copies;
  uint32_t startPage;
  uint32_t endPage;
};

enum : uint32_t {
  DTB_PROPERTY_REPORT = 0x20010C01,
  DTB_PROPERTY_REPORT_BYTES = 32,
};

// Decodes the stored record field by field; 36 unless exactly its 32 bytes are given.
SUP_STATUS DtbDecodeReportSettings(const uint8_t* bytes, uint32_t size, _tagDTBPRP_REPORT* record);
SUP_STATUS DtbEncodeReportSettings(const _tagDTBPRP_REPORT* record, uint32_t size, uint8_t* bytes);

// What a report print is given: the report's settings first (its script receives the base
// object's id and the report type; the printer stream takes copies and pages), then the
// printer stream's options.
struct _tagDTBRPTOPT {
  _tagDTBPRP_REPORT report;
  uint32_t streamOptions;
};

// CONTROL_OBJECT with the code; the reply's variants replace the caller's 20.
SUP_STATUS EntControlObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t code,
                            SVC_VARIANT* variants);

// Reads the object first: a script or report object runs on this machine on a thread of its
// own (its failures stay there), any other gets the run control code.
SUP_STATUS EntRunObject(SVC_HANDLE view, const SVC_GUID* objectId);
SUP_STATUS EntStopObject(SVC_HANDLE view, const SVC_GUID* objectId);
// Sends the status as variant 0, also when it is 0.
SUP_STATUS EntStopObjectWithCcode(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t status);
SUP_STATUS EntPauseObject(SVC_HANDLE view, const SVC_GUID* objectId);
SUP_STATUS EntContinueObject(SVC_HANDLE view, const SVC_GUID* objectId);
SUP_STATUS EntRunObjectSchedule(SVC_HANDLE view, const SVC_GUID* objectId);
SUP_STATUS EntPauseObjectSchedule(SVC_HANDLE view, const SVC_GUID* objectId);
SUP_STATUS EntContinueObjectSchedule(SVC_HANDLE view, const SVC_GUID* objectId);

// The single form for each id in order; the first failure ends the loop and is returned.
SUP_STATUS EntRunObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds);
SUP_STATUS EntStopObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds);
SUP_STATUS EntPauseObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds);
SUP_STATUS EntContinueObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds);
SUP_STATUS EntRunObjectScheduleEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds);
SUP_STATUS EntPauseObjectScheduleEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds);
SUP_STATUS EntContinueObjectScheduleEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds);

// Written on success.
SUP_STATUS EntGetTargetObjectId(SVC_HANDLE view, const SVC_GUID* objectId, SVC_GUID* targetId);
// The object of a loader's element by its element number (drives from 0, slots from 100,
// import/export ports from 1300), as the loader's class answers it; written on success.
SUP_STATUS EntGetElementObjectId(SVC_HANDLE view, const SVC_GUID* loaderId, uint32_t element,
                                 SVC_GUID* elementId);

// A view attached to the server view the object was opened in; written on success.
SUP_STATUS EntOpenObject(SVC_HANDLE view, const SVC_GUID* objectId, SVC_HANDLE* objectView);
// 36 for a view that was not opened with EntOpenObject.
SUP_STATUS EntSaveObject(SVC_HANDLE objectView);
// Closes the object's server view through the parent view; 36 for a view that was not opened
// with EntOpenObject. The object view is released in either case.
SUP_STATUS EntCloseObject(SVC_HANDLE view, SVC_HANDLE objectView);

// Prints a report object on this machine into a printer stream. Status 66 (stopped by the
// callback or the script) is reported as 0.
SUP_STATUS EntPrintReport(SVC_HANDLE view, const SVC_GUID* reportId, _tagDTBRPTOPT* reportOptions,
                          const SVC_PRINTER_SETUP* printer, DTB_PRINT_CALLBACK callback,
                          void* user);

SUP_STATUS EntLockObject(SVC_HANDLE view, const SVC_GUID* objectId);
SUP_STATUS EntUnlockObject(SVC_HANDLE view, const SVC_GUID* objectId);
// The outputs may be null; the names are cut to the sizes given. Written on success.
SUP_STATUS EntGetObjectLock(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t* locked,
                            uint32_t userSize, char* user, uint32_t nodeSize, char* node);
// The same for the lock held by this connection.
SUP_STATUS EntGetObjectLockByConn(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t* locked,
                                  uint32_t userSize, char* user, uint32_t nodeSize, char* node);
