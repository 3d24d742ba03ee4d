// The device controller's client calls as the library ships them while the node has no
// device controller to ask: each answers 3 and writes nothing. Test programs link the
// stand-in's forwarding in their place. Comparing positions needs no service and is served.
#include "dcs/device.h"
#include "sup/status.h"

// Answers the device controller's allocation, media, loader, session and data calls with the
// single status SVC_NOT_HANDLED. The functions here look at no argument, call nothing and keep no
// state, so they may be called in any order. The parameters are unnamed because none is read, but
// their types still have to match the declared ones so that callers link to these definitions. A
// caller has to test the status before it uses an output, because the memory behind an output
// pointer still holds what it held before the call.
SUP_STATUS EntDcsAllocateDevice(SVC_HANDLE, const SVC_GUID*, SVC_HANDLE, uint32_t, SVC_HANDLE*) {
  return SVC_NOT_HANDLED;
}
// The handle behind the last pointer is not set, so after this answer there is nothing to open or
// release.
SUP_STATUS EntDcsAllocateDeviceEx(SVC_HANDLE, const SVC_GUID*, SVC_HANDLE, uint32_t, SVC_HANDLE*) {
  return SVC_NOT_HANDLED;
}
// A release gets the same answer as an allocation, so cleanup code that checks its statuses sees a
// nonzero result here too.
SUP_STATUS EntDcsReleaseDevice(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsReleaseDeviceEx(SVC_HANDLE, uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsBindLoaderDevices(SVC_HANDLE, const SVC_GUID*, SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsAllocateLoader(SVC_HANDLE, const SVC_GUID*, SVC_HANDLE, SVC_HANDLE*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsReleaseLoaderEx(SVC_HANDLE, uint32_t) {
  return SVC_NOT_HANDLED;
}
// The answer is the same for any handle, so it says nothing about the connection; a nonzero status
// must not be read as "dead".
SUP_STATUS EntDcsIsConnectionDead(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsMarkConnectionDead(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsAllocateStreamBuffer(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsReleaseStreamBuffer(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsOpenDevice(SVC_HANDLE, uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsOpenDeviceEx(SVC_HANDLE, uint32_t, const SVC_GUID*, uint32_t*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsCloseDevice(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsLockMedia(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsUnlockMedia(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsMountMedia(SVC_HANDLE, SVC_GUID*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsDismountMedia(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
// The identifier and both words stay as they were, so none of the three can be used after this
// status.
SUP_STATUS EntDcsIdentifyElement(SVC_HANDLE, uint32_t, uint32_t, SVC_GUID*, uint32_t*, uint32_t*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsEjectMedia(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsEraseMedia(SVC_HANDLE, uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsRetensionMedia(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsMoveMedia(SVC_HANDLE, uint32_t, uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsDoesDeviceNeedCleaning(SVC_HANDLE, uint32_t*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsCleanDevice(SVC_HANDLE, uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsSetPosition(SVC_HANDLE, const DCS_POSITION*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsInitializeLoader(SVC_HANDLE, uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsQueueEjectMedia(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsPhyOpenDevice(SVC_HANDLE, uint32_t, SVC_GUID*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsPhyCloseDevice(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
// The count is not set to zero. A caller that skips the status would take its own old value for a
// count.
SUP_STATUS EntDcsGetConnectedCount(SVC_HANDLE, uint32_t*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsCheckMediaNotChanged(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsLtfWriteContinuationHeader(SVC_HANDLE, uint32_t, DCS_POSITION*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsLtfSeekContinuationHeader(SVC_HANDLE, DCS_POSITION*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsLtfBeginSession(SVC_HANDLE, uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsLtfEndSession(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsPadToBlockPosition(SVC_HANDLE, uint32_t) {
  return SVC_NOT_HANDLED;
}
// No byte of the buffer is read, and neither the written count nor the position is updated. A loop
// that advances by the returned count must therefore stop on the status.
SUP_STATUS EntDcsWriteToDevice(SVC_HANDLE, uint32_t, uint32_t, const void*, uint32_t*,
                               DCS_POSITION*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsFormatMedia(SVC_HANDLE, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                             const char*, const char*, const SVC_GUID*, const char*, const char*,
                             const SVC_GUID*, SVC_GUID*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsGetMediaParameters(SVC_HANDLE, DCSMED*) {
  return SVC_NOT_HANDLED;
}
// The callback is not called and the context pointer is not used. Seeing no alerts here differs
// from asking a device that has none: only the status tells the two apart.
SUP_STATUS EntDcsEnumTapeAlerts(SVC_HANDLE, uint32_t, DCS_TAPE_ALERT_CALLBACK, void*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsCopyMedia(SVC_HANDLE, SVC_HANDLE, const SVC_GUID*, uint32_t, const SVC_GUID*,
                           uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsIdentifyMedia(SVC_HANDLE, SVC_GUID*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsBindPhyMediaId(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsGetElementStatus(SVC_HANDLE, uint32_t, uint32_t*, uint32_t*, uint32_t, uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsSetLoaderInitState(SVC_HANDLE, uint32_t, uint32_t) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsImportMedia(SVC_HANDLE, SVC_HANDLE, SVC_HANDLE, const SVC_GUID*, const char*,
                             const char*, const SVC_GUID*, uint32_t, uint32_t, char*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsRestoreDatabase(SVC_HANDLE, SVC_HANDLE, const SVC_GUID*, uint32_t, const char*,
                                 const char*, uint32_t, char*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsRunRstVerTask(SVC_HANDLE, const SVC_GUID*, SVC_HANDLE, SVC_HANDLE, SVC_HANDLE,
                               uint32_t, const _tagDTBTKT*, uint32_t, const SVC_GUID*,
                               const SVC_GUID*) {
  return SVC_NOT_HANDLED;
}
// This call takes no handle and still is not served. The buffer does not even get a terminating
// zero, so it must not be printed after this status.
SUP_STATUS EntDcsGetPhysicalFormatString(uint32_t, uint32_t, char*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS EntDcsGetLogicalFormatString(uint32_t, uint32_t, char*) {
  return SVC_NOT_HANDLED;
}
