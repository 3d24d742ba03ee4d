// The catalog link: signals to the catalog and the drive's task, the calls they make, and the
// records they carry (dcsxsig.cpp, dcsxsigrec.cpp).
#pragma once

#include <cstdint>

#include "dcs/media.h"
#include "dcs/record.h"
#include "dtb/records.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/variant.h"

// ---- Signals to the catalog and the task (dcsxsig.cpp) ----
// Each goes through the drive's catalog context with the device lock dropped; "skipped" ones
// answer 0 without a context.
uint32_t PrvSig_BeginRead(_tagDCSDEV* device);
uint32_t PrvSig_EndRead(_tagDCSDEV* device, const uint64_t* bytes);
uint32_t PrvSig_BeginWrite(_tagDCSDEV* device);
uint32_t PrvSig_EndWrite(_tagDCSDEV* device, const uint64_t* bytes);
uint32_t PrvSig_Overwrite(_tagDCSDEV* device);
uint32_t PrvSig_CheckOverwrite(_tagDCSDEV* device);
uint32_t PrvSig_Format(_tagDCSDEV* device);
uint32_t PrvSig_Import(_tagDCSDEV* device);
uint32_t PrvSig_GetMediaFlags(_tagDCSDEV* device, uint32_t* flags);
uint32_t PrvSig_SetMediaFlags(_tagDCSDEV* device, uint32_t flags);
uint32_t PrvSig_DeviceCleaned(_tagDCSDEV* device);
uint32_t PrvSig_SetDeviceThroughput(_tagDCSDEV* device, uint32_t kilobytesPerSecond);
uint32_t PrvSig_DeviceAllocated(_tagDCSDEV* device);
uint32_t PrvSig_DeviceReleased(_tagDCSDEV* device);
uint32_t PrvSig_MoveElement(_tagDCSDEV* device, uint32_t destination, uint32_t source);
uint32_t PrvSig_DeviceStatusInvalid(_tagDCSDEV* device, uint32_t status);
uint32_t PrvSig_DeviceStatusObjectId(_tagDCSDEV* device, uint32_t flag, const SVC_GUID* media);
uint32_t PrvSig_ElementStatusObjectId(_tagDCSDEV* device, uint32_t flag, uint32_t element,
                                      const SVC_GUID* media);
// The loader element's object gets the 72-byte element status record (property 0x20010a04).
uint32_t PrvSig_ElementStatus(_tagDCSDEV* device, uint32_t element, const uint8_t* record);

// The catalog calls the signals make, behind one table as the allocation's are: the client
// calls by default, a recording catalog in tests. Null puts the client's calls back.
struct DCS_SIGNAL_CALLS {
  uint32_t (*controlObject)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t code,
                            SVC_VARIANT* variants);
  uint32_t (*newMedia)(SVC_HANDLE view, uint32_t signal, const DCSMED* media);
  uint32_t (*putProperty)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                          uint32_t length, uint32_t options, const void* bytes);
  uint32_t (*elementObject)(SVC_HANDLE view, const SVC_GUID* loaderId, uint32_t element,
                            SVC_GUID* elementId);
  uint32_t (*mapMediaUniqueId)(SVC_HANDLE view, const SVC_GUID* uniqueId, SVC_GUID* mediaId);
  uint32_t (*taskSignal)(SVC_HANDLE view, DTBTSK_SIG* record);
};
const DCS_SIGNAL_CALLS& PrvDcsSignalCalls();
void PrvDcsSetSignalCalls(const DCS_SIGNAL_CALLS* calls);

// Seconds the stream moved data since it opened, kept with the data rate (dcsxpump.cpp).
uint32_t PrvDcsActiveSeconds(_tagDCSDEV* device);

enum : uint32_t {
  DCS_SIG_RECORD_BYTES = 228,
  DCS_SIG_STATUS_RECORD_BYTES = 2272,  // device and element status, property 0x60010a03
  DCS_SIG_ELEMENT_RECORD_BYTES = 72,   // element status part, property 0x20010a04
  DCS_SIG_PROPERTY_DEVICE_STATUS = 0x60010a03,
  DCS_SIG_PROPERTY_ELEMENT_STATUS = 0x20010a04,
  DCS_SIG_RETRY_MS = 3000,     // a task answering 1055 is asked again after this
  DCS_SIG_REPORT_MS = 180000,  // and the wait is reported this often
  DCS_SIG_TRACE_ICR = 110,
  DCS_SIG_TRACE_WRITE = 307,
  // Task signal codes.
  DCS_SIG_RV_GET_FLAGS = 32,
  DCS_SIG_RV_ALLOCATE_STREAM = 33,
  DCS_SIG_RV_RELEASE_STREAM = 34,
  DCS_SIG_RV_DEVICE_END = 35,
  DCS_SIG_RV_NEXT_ITEM = 36,
  DCS_SIG_RV_SET_OBJECT = 37,
  DCS_SIG_RV_OBJECT_FAILED = 38,
  DCS_SIG_RV_OBJECT_COMPLETE = 39,
  DCS_SIG_END_OF_DATA = 48,
  DCS_SIG_END_OF_MEDIA = 49,
  DCS_SIG_UPDATE_POSITION = 50,
  DCS_SIG_DEVICE_ERROR = 51,
  DCS_SIG_BOOT_RESULT = 52,
  DCS_SIG_ICR_GET_FLAGS = 64,
  DCS_SIG_ICR_IMPORTED = 65,
  DCS_SIG_ICR_COPIED = 66,
  DCS_SIG_ICR_SOURCE_END = 67,
  DCS_SIG_ICR_FINISHED = 68,
  DCS_SIG_ICR_MEDIA_CHANGE = 69,
  DCS_SIG_ICR_OBJECT_BEGIN = 80,
  DCS_SIG_ICR_OBJECT_END = 81,
  DCS_SIG_ARCHIVE = 112,
};

// What the restore and verify task's signals carry (codes 32 to 39).
struct DCS_SIG_RESTORE {
  SVC_HANDLE task;
  SVC_GUID firstId;
  SVC_GUID host;
  SVC_GUID device;
  SVC_GUID thirdId;
  SVC_GUID object;
  SVC_GUID stream;
  uint32_t slot;
  uint32_t dataRate;
  uint64_t itemValue;
  uint64_t bytesDone;
  uint32_t status;  // codes 35 and 38
};

// The answer to a next-group-item signal (36); an invalid object id means no more items.
struct DCS_SIG_ITEM {
  SVC_GUID host;
  SVC_HANDLE hostTask;
  SVC_GUID object;
  uint64_t position;
  uint32_t flags;
  uint32_t value;
  uint64_t value64;
};

// What the import, copy and catalog restore signals carry (codes 64 to 81).
struct DCS_SIG_ICR {
  SVC_HANDLE task;
  SVC_GUID device;
  uint32_t dataRate;
  uint32_t status;    // 67, 68, 81
  SVC_GUID object;    // 65, 66
  uint64_t offset;    // 65, 66: the object-end offset value
  SVC_GUID media;     // 69: the new medium; 66: the target medium
  uint32_t endFlags;  // 81 (bit 1: first object restored)
  // The copied object (66).
  SVC_GUID targetDevice;
  uint32_t phyStrId;
  uint64_t targetPosition;
  uint32_t sessionTime;
  uint32_t tag45;
  uint32_t tag44;
  uint32_t tag7;
  SVC_GUID instanceId;
};

// Task signal records in their 228 bytes, little-endian, every other byte zero.
void PrvSigPutRestore(uint32_t code, const DCS_SIG_RESTORE& fields, uint8_t* record);
void PrvSigPutIcr(uint32_t code, const DCS_SIG_ICR& fields, uint8_t* record);
// The answers: 33's stream id, 36's item, every answer's task flags.
SVC_GUID PrvSigGetStream(const uint8_t* record);
void PrvSigGetItem(const uint8_t* record, DCS_SIG_ITEM* item);
uint32_t PrvSigGetTaskFlags(const uint8_t* record);
// A device or element status record: kind 3 (invalid; the name for 4054), 7 or 8.
void PrvSigPutDeviceStatus(uint32_t kind, uint32_t status, const SVC_GUID* media, const char* name,
                           uint8_t* record);
// Sends a built record to the task on the view; on 0 the answer replaces the record. A trace
// class other than 0 traces it first.
uint32_t PrvSigSendTaskRecord(SVC_HANDLE view, uint32_t traceClass, uint8_t* record);
// Traces a built record in the class, as it is about to be sent: its code, task, the ids of its
// root, current object and device, and its device stream.
void PrvSigTraceTaskRecord(uint32_t traceClass, const uint8_t* record);
