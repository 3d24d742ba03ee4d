// The object data stream's client calls as the library ships them while there is no data
// stream service to ask: each answers 3 and writes nothing. Test programs link the stand-in's
// forwarding in their place.
#include "ods/stream.h"
#include "sup/status.h"

SUP_STATUS EntOdsAllocateTask(SVC_HANDLE, const SVC_GUID*, SVC_HANDLE, SVC_HANDLE, SVC_HANDLE,
                              uint32_t, const _tagDTBTKT*, SVC_HANDLE*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsReleaseTask(SVC_HANDLE, SVC_HANDLE, uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsRunBackupTask(SVC_HANDLE, SVC_HANDLE, uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsBackupBegin(SVC_HANDLE, SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsBackupEnd(SVC_HANDLE, SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsSnapBegin(SVC_HANDLE, SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsSnapEnd(SVC_HANDLE, SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsRestoreSelection(SVC_HANDLE, SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsRestoreBegin(SVC_HANDLE, SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsRestoreEnd(SVC_HANDLE, SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsVerifyBegin(SVC_HANDLE, SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsVerifyEnd(SVC_HANDLE, SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsAllocateScan(SVC_HANDLE, uint32_t, SVC_HANDLE*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsScanObjects(SVC_HANDLE, SVC_HANDLE, uint32_t, const char*, ODS_SCAN_CALLBACK,
                             void*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsReleaseScan(SVC_HANDLE, SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntOdsAuthenticate(SVC_HANDLE, const _tagDTBTKT*) {
  return SVC_NOT_HANDLED;
}
