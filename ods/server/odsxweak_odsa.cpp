// Fallbacks until the owning files land; integration removes this file.
#include "odsx_int.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

// Sets the packet's length to a bare header, so the reply carries no body for a request that
// nothing handled.
uint32_t NotYet(uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, ODS_HEADER_ONLY_REPLY_BYTES));
  return SVC_NOT_HANDLED;
}

}  // namespace

// Being weak, this definition gives way at link time to an ordinary one with the same signature,
// without a duplicate symbol error.
__attribute__((weak)) uint32_t PrvRpl_ODS_OBJECT(_tagSYSINS*, SVC_HANDLE, uint32_t,
                                                 uint8_t* packet) {
  return NotYet(packet);
}

__attribute__((weak)) uint32_t PrvRpl_ODS_READ_OBJECT(_tagSYSINS*, SVC_HANDLE, uint32_t,
                                                      uint8_t* packet) {
  return NotYet(packet);
}

// When odsxwrite.cpp is linked in, its ordinary definition is used instead of this one.
__attribute__((weak)) uint32_t PrvRpl_ODS_WRITE_OBJECT(_tagSYSINS*, SVC_HANDLE, uint32_t,
                                                       uint8_t* packet) {
  return NotYet(packet);
}

__attribute__((weak)) uint32_t PrvReleaseObjectHandle(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}

// Does real work, unlike its neighbours: it enumerates the task's object handles with
// LclHandleCleanup as the callback.
__attribute__((weak)) uint32_t PrvReleaseObjectsOfTask(SVC_HANDLE task) {
  return SvcEnumHandlesEx(ODS_HANDLE_OBJECT, ODS_HANDLE_TASK, task, LclHandleCleanup);
}

__attribute__((weak)) uint32_t PrvReleaseScanHandle(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}

extern "C" __attribute__((weak)) uint32_t OdsClsAddFilterMessage(SVC_VARIANT*) {
  return SVC_NOT_HANDLED;
}

extern "C" __attribute__((weak)) uint32_t OdsClsRemoveFilterMessage(SVC_VARIANT*) {
  return SVC_NOT_HANDLED;
}
