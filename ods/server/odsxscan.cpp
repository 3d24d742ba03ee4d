// Object scans: the SCAN request lists the children of a container path in replies of up to
// 1 MiB, asking the container class's driver (or, for the host object, every agent in turn)
// for one object after the other. A scan belongs to the connection that made it and ends with
// it; one made on a task ends before the task's release.
#include <cstddef>
#include <cstring>

#include "dtb/path.h"
#include "dtb/records.h"
#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "odsxcls_int.h"
#include "odsxflt_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kScanTag[] = "Ods: Scan Handle Memory";
constexpr uint32_t kReplyCapacity = 0x100000;

// The record behind a scan handle; the class drivers get it as the pointer variant of the scan
// commands and fill `current`.
struct ODS_SCAN {
  DTBOBJECT current;
  uint8_t scratch[ODS_SCAN_SCRATCH_BYTES];
  SVC_HANDLE driverHandle;
  _tagSYSINS* driver;
  SVC_HANDLE taskHandle;
  _tagODSTSK* task;
  uint32_t index;
  uint32_t flags;
  uint32_t classId;
  uint32_t active;
  _tagDTBPATH path;
  uint32_t pending;  // the last command left an object in `current`
};

static_assert(offsetof(ODS_SCAN, scratch) == offsetof(ODS_SCAN_HEAD, scratch));

uint32_t PinScan(SVC_HANDLE handle, ODS_SCAN** scan) {
  void* record = nullptr;
  const uint32_t status = SvcGetPointerEx(nullptr, 0, ODS_HANDLE_SCAN, handle, &record);
  *scan = static_cast<ODS_SCAN*>(record);
  return status;
}

void UnpinScan(SVC_HANDLE handle, ODS_SCAN** scan) {
  void* record = *scan;
  *scan = nullptr;
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_SCAN, handle, &record));
}

uint32_t Command(ODS_SCAN* scan, uint32_t command) {
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = scan->classId;
  arguments[1].type = SVC_VT_POINTER;
  arguments[1].value.pointer = scan;
  return SvcCallDriver(scan->driver, command, arguments);
}

void EndDriver(ODS_SCAN* scan) {
  if (scan->active == 0) return;
  SUP_IGNORE_STATUS(Command(scan, IOCMD_ODS_SCAN_END));
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, scan->driverHandle,
                                    reinterpret_cast<void**>(&scan->driver)));
  scan->driver = nullptr;
  scan->active = 0;
  scan->pending = 0;
}

// The next agent after the current one, in handle order: 2 when none is left.
uint32_t NextAgent(SVC_HANDLE* handle) {
  SVC_HANDLE at = *handle;
  for (;;) {
    if (SvcGetNextHandle(HANDLE_TYPE_INSTANCE, &at) != SVC_OK || at == 0) {
      return ODS_STATUS_END_OF_SCAN;
    }
    uint32_t type = 0;
    if (SvcGetInstanceTypeByHandle(at, &type) == SVC_OK && type == ODS_AGENT_INSTANCE_TYPE) {
      *handle = at;
      return SVC_OK;
    }
  }
}

// Finds, pins and begins the scan's next driver.
uint32_t BeginDriver(ODS_SCAN* scan) {
  SVC_HANDLE handle = scan->driverHandle;
  uint32_t status = scan->classId == ODS_CLASS_MACHINE ? NextAgent(&handle)
                                                       : PrvGetClassDriver(scan->classId, &handle);
  if (status != SVC_OK) return status;
  void* pinned = nullptr;
  status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &pinned);
  if (status != SVC_OK) return status;
  scan->driverHandle = handle;
  scan->driver = static_cast<_tagSYSINS*>(pinned);
  scan->active = 1;
  status = Command(scan, IOCMD_ODS_SCAN_BEGIN);
  if (status == SVC_OK) scan->index = 1;
  scan->pending = status == SVC_OK ? 1 : 0;
  return status;
}

// A record a driver filled that no reader could take is dropped.
bool WellFormed(const DTBOBJECT& object) {
  return object.classId != 0 && std::memchr(object.name, 0, sizeof object.name) != nullptr;
}

// Fills the reply from 32 on: 0 when it is full, 2 when the scan is complete, else a failure.
uint32_t LclScanRead(ODS_SCAN* scan, uint8_t* packet, uint32_t* at, uint32_t* count) {
  for (;;) {
    if (scan->active == 0) {
      const uint32_t status = BeginDriver(scan);
      if (status != SVC_OK) {
        EndDriver(scan);
        if (scan->classId == ODS_CLASS_MACHINE && status != ODS_STATUS_END_OF_SCAN) continue;
        return status;
      }
    }
    if (scan->pending != 0) {
      if (WellFormed(scan->current)) {
        // The reply's last byte stays free: a record that would reach it opens the next reply.
        uint32_t next = *at;
        if (OdsPutScanRecord(&scan->current, kReplyCapacity - 1, packet, &next) != SVC_OK) {
          return SVC_OK;
        }
        if (PrvCheckObjectFilter(scan->task, &scan->path, &scan->current) == SVC_OK) {
          *at = next;
          ++*count;
        }
      }
      std::memset(&scan->current, 0, sizeof scan->current);
      scan->pending = 0;
    }
    const uint32_t status = Command(scan, IOCMD_ODS_SCAN_NEXT);
    if (status == SVC_OK) {
      ++scan->index;
      scan->pending = 1;
      continue;
    }
    EndDriver(scan);
    if (scan->classId != ODS_CLASS_MACHINE) return status;
  }
}

uint32_t LclScanClose(SVC_HANDLE handle) {
  ODS_SCAN* scan = nullptr;
  const uint32_t status = PinScan(handle, &scan);
  if (status != SVC_OK) return status;
  EndDriver(scan);
  UnpinScan(handle, &scan);
  return SVC_OK;
}

uint32_t PrvAllocateScanHandle(SVC_HANDLE connection, SVC_HANDLE task, SVC_HANDLE* handle) {
  *handle = 0;
  SVC_HANDLE made = 0;
  void* memory = nullptr;
  uint32_t status = SvcAllocateHandle(ODS_HANDLE_SCAN, sizeof(ODS_SCAN), kScanTag, &made, &memory);
  if (status != SVC_OK) return status;
  auto* scan = new (memory) ODS_SCAN{};
  scan->taskHandle = task;
  if (task != 0) status = PrvGetOdsTaskEx(task, &scan->task);
  if (status == SVC_OK && connection != 0) {
    status = SvcSetOwner(ODS_HANDLE_SCAN, made, ODS_OWNER_CONNECTION, connection);
  }
  if (status == SVC_OK) status = SvcSetHandleReady(ODS_HANDLE_SCAN, made);
  if (status != SVC_OK) {
    if (scan->task != nullptr) SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &scan->task));
    SUP_IGNORE_STATUS(SvcReleaseHandle(ODS_HANDLE_SCAN, made));
    return status;
  }
  *handle = made;
  return SVC_OK;
}

// The reply: the handle and count at 24 and 28, the records from 32.
uint32_t Reply(SVC_HANDLE connection, uint8_t** packet, SVC_HANDLE scan, uint32_t count,
               uint32_t at) {
  ODS_SCAN_REPLY reply{scan, count, at - ODS_SCAN_REPLY_FIXED_BYTES};
  uint32_t length = 0;
  uint32_t capacity = kReplyCapacity;
  if (connection != 0) SUP_IGNORE_STATUS(SvcGetConnectionBuffer(connection, &capacity, packet));
  uint32_t status = OdsPutReply_SCAN(&reply, capacity, *packet, &length);
  if (status == SVC_OK) status = SvcSetCommandLength(*packet, length);
  return status;
}

// A first read starts afresh on the request's path; a next read goes on where the last reply
// stopped. The records stand in the reply whatever the status.
uint32_t Fill(uint8_t* packet, const ODS_SCAN_REQUEST& request, bool first, uint32_t* at,
              uint32_t* count) {
  ODS_SCAN* scan = nullptr;
  uint32_t status = PinScan(request.scan, &scan);
  if (status != SVC_OK) return status;
  if (first) {
    EndDriver(scan);
    const SVC_HANDLE task = scan->taskHandle;
    _tagODSTSK* pinned = scan->task;
    std::memset(static_cast<void*>(scan), 0, sizeof *scan);
    scan->taskHandle = task;
    scan->task = pinned;
    std::memcpy(&scan->path, &request.path, EntGetPathLength(&request.path));
    scan->flags = request.flags;
    const _tagDTBCOMP* last = nullptr;
    status = EntGetPathComponentPtr(&scan->path, scan->path.count - 1, &last);
    if (status == SVC_OK) scan->classId = last->classId;
  }
  if (status == SVC_OK) status = LclScanRead(scan, packet, at, count);
  UnpinScan(request.scan, &scan);
  return status;
}

uint32_t Read(SVC_HANDLE connection, uint8_t** packet, const ODS_SCAN_REQUEST& request,
              bool first) {
  uint32_t status = SVC_OK;
  if (first && (request.path.count == 0 || EntGetPathLength(&request.path) > ODS_PATH_MAX_BYTES)) {
    status = SVC_BAD_ARGUMENT;
  }
  // The whole reply must fit the connection's buffer.
  if (status == SVC_OK && connection == 0) status = SVC_BAD_ARGUMENT;
  if (status == SVC_OK) status = SvcResizeConnectionBuffer(connection, kReplyCapacity, packet);
  uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
  uint32_t count = 0;
  if (status == SVC_OK) status = Fill(*packet, request, first, &at, &count);
  const uint32_t replied = Reply(connection, packet, request.scan, count, at);
  return status != SVC_OK ? status : replied;
}

}  // namespace

uint32_t PrvReleaseScanHandle(SVC_HANDLE handle) {
  SUP_IGNORE_STATUS(LclScanClose(handle));
  void* record = nullptr;
  const uint32_t status = SvcSetHandleNotReady(ODS_HANDLE_SCAN, handle, &record);
  if (status == SVC_NOT_READY) return SVC_OK;
  if (status != SVC_OK) return status;
  auto* scan = static_cast<ODS_SCAN*>(record);
  if (scan->task != nullptr) SUP_IGNORE_STATUS(PrvPutOdsTaskEx(scan->taskHandle, &scan->task));
  return SvcReleaseHandle(ODS_HANDLE_SCAN, handle);
}

uint32_t PrvReleaseScansOfTask(SVC_HANDLE task) {
  SVC_HANDLE at = 0;
  while (SvcGetNextHandle(ODS_HANDLE_SCAN, &at) == SVC_OK && at != 0) {
    ODS_SCAN* scan = nullptr;
    if (PinScan(at, &scan) != SVC_OK) continue;
    const bool ours = scan->taskHandle == task;
    UnpinScan(at, &scan);
    if (ours) SUP_IGNORE_STATUS(PrvReleaseScanHandle(at));
  }
  return SVC_OK;
}

uint32_t OdsClsUpdateConfigPageEx(void* record, uint32_t a, uint32_t b, uint32_t c) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  auto* scan = static_cast<ODS_SCAN*>(record);
  scan->current.otherInfo[0] = static_cast<uint32_t>(scan->driverHandle);
  scan->current.otherInfo[1] = a;
  scan->current.otherInfo[2] = b;
  scan->current.otherInfo[3] = c;
  return SVC_OK;
}

const _tagDTBPATH* OdsClsGetScanPath(const void* scan) {
  return scan != nullptr ? &static_cast<const ODS_SCAN*>(scan)->path : nullptr;
}

_tagODSTSK* OdsClsGetScanTask(const void* scan) {
  return scan != nullptr ? static_cast<const ODS_SCAN*>(scan)->task : nullptr;
}

uint32_t OdsClsUpdateConfigPage(void* scan, uint32_t b, uint32_t c) {
  return OdsClsUpdateConfigPageEx(scan, 0, b, c);
}

uint32_t PrvRpl_ODS_SCAN(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  ODS_SCAN_REQUEST request{};
  uint32_t status = OdsGetRequest_SCAN(packet, length, &request);
  if (status != SVC_OK) return status;
  switch (request.operation) {
    case ODS_SCAN_ALLOCATE: {
      SVC_HANDLE scan = 0;
      status = PrvAllocateScanHandle(connection, request.task, &scan);
      const uint32_t replied = Reply(connection, &packet, scan, 0, ODS_SCAN_REPLY_FIXED_BYTES);
      return status != SVC_OK ? status : replied;
    }
    case ODS_SCAN_FIRST:
      return Read(connection, &packet, request, true);
    case ODS_SCAN_NEXT:
      return Read(connection, &packet, request, false);
    case ODS_SCAN_CLOSE:
      status = LclScanClose(request.scan);
      break;
    case ODS_SCAN_RELEASE:
      status = PrvReleaseScanHandle(request.scan);
      request.scan = 0;
      break;
    default:
      status = SVC_NOT_HANDLED;
      break;
  }
  const uint32_t replied = Reply(connection, &packet, request.scan, 0, ODS_SCAN_REPLY_FIXED_BYTES);
  return status != SVC_OK ? status : replied;
}
