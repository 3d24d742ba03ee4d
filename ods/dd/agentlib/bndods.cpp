// The bundle engine's data stream: the data stream service's put, get and flush of an object.
#include "bnd.h"
#include "ods/classdrv.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace {

uint32_t Put(void* object, uint32_t length, const void* data) {
  return OdsClsReadPutData(static_cast<_tagODSOBJECT*>(object), 0, length, data);
}

uint32_t Get(void* object, uint32_t length, void* destination) {
  return OdsClsWriteGetData(static_cast<_tagODSOBJECT*>(object), length, destination);
}

uint32_t Flush(void* object) {
  return OdsClsReadFlushData(static_cast<_tagODSOBJECT*>(object));
}

// Finds the driver of classId, hands it the command with two arguments in fixed order (shared as a
// number, then the object pointer) and gives the driver back. BndOpenObject and BndCloseObject
// send their lock and unlock this way.
uint32_t CallClass(uint32_t classId, uint32_t command, uint32_t shared, void* object) {
  _tagSYSINS* driver = nullptr;
  uint32_t status = OdsClsGetClassEx(nullptr, 0, classId, &driver);
  if (status != SVC_OK) return status;
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = shared;
  arguments[1].type = SVC_VT_POINTER;
  arguments[1].value.pointer = object;
  status = SvcCallDriver(driver, command, arguments);
  // Put back whether or not the command succeeded; its own status is dropped so that the caller
  // sees the command's.
  SUP_IGNORE_STATUS(OdsClsPutClassEx(nullptr, 0, classId, &driver));
  return status;
}

// Initialized by position, so the order must stay that of the structure's fields.
constexpr BND_STREAM_CALLS kDataStream{Put, Get, Flush, CallClass};

}  // namespace

const BND_STREAM_CALLS* BndDataStreamCalls() {
  return &kDataStream;
}
