// Linux OS layer: the operations that have no meaning on Linux and answer fixed statuses.
// Disk and partition enumerations find nothing and opening fails, so the reads and writes
// behind them are never reached.
#include "kernel_int.h"
#include "sup/osd.h"
#include "sup/status.h"

uint32_t OsdCreateProgramGroup(const char*, uint32_t) {
  return SVC_OK;
}
uint32_t OsdDeleteProgramGroup(const char*, uint32_t, uint32_t) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdCreateProgramGroupItem(const char*, const char*, const char*, const char*, uint32_t) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdDeleteProgramGroupItem(const char*, const char*, uint32_t) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdBiosRead(void) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdBiosWrite(void) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdBiosReadBootSector(uint32_t, uint32_t, void*) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdBiosWriteBootSector(uint32_t, uint32_t, const void*) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdBiosGetDiskGeometry(void) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdFindFirstDisk(void*) {
  return SVC_NOT_FOUND;
}
uint32_t OsdFindNextDisk(void*) {
  return SVC_NOT_FOUND;
}
uint32_t OsdFindDiskClose(void*) {
  return SVC_OK;
}
uint32_t OsdGetDiskInfo(void*, void*) {
  return SVC_OK;
}
uint32_t OsdOpenDisk(void*) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdCloseDisk(void*) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdReadDisk(void*, const SVC_QWORD*, uint32_t*, void*) {
  return SVC_OK;
}
uint32_t OsdWriteDisk(void*, const SVC_QWORD*, uint32_t*, const void*) {
  return SVC_OK;
}

uint32_t OsdFindFirstPartition(void*) {
  return SVC_NOT_FOUND;
}
uint32_t OsdFindNextPartition(void*) {
  return SVC_NOT_FOUND;
}
uint32_t OsdFindPartitionClose(void*) {
  return SVC_OK;
}
uint32_t OsdOpenPartition(void*) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdClosePartition(void*) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdReadPartition(void*, const SVC_QWORD*, uint32_t*, void*) {
  return SVC_OK;
}
uint32_t OsdWritePartition(void*, const SVC_QWORD*, uint32_t*, const void*) {
  return SVC_OK;
}
uint32_t OsdGetPartitionInfo(void*, void*) {
  return SVC_OK;
}
uint32_t OsdSetPartitionInfo(void*, const void*) {
  return SVC_OK;
}
uint32_t OsdCreatePartition(void*) {
  return SVC_OK;
}
uint32_t OsdDeletePartition(const void*) {
  return SVC_OK;
}

uint32_t OsdAddShare(const char*, const char*, const char*) {
  return SVC_NOT_HANDLED;
}
uint32_t OsdRemoveShare(const char*, const char*) {
  return SVC_NOT_HANDLED;
}
uint32_t OsdFindFirstServer(void*, uint32_t, char*) {
  return SVC_NOT_HANDLED;
}
uint32_t OsdFindNextServer(void*, uint32_t, char*) {
  return SVC_NOT_HANDLED;
}
uint32_t OsdFindServerClose(void*) {
  return SVC_NOT_HANDLED;
}

uint32_t OsdCreateFirewallRule(const char*, const char*) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdDeleteFirewallRule(const char*) {
  return SVC_NOT_SUPPORTED;
}
uint32_t OsdGetInsRootPath(char*, uint32_t) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdInitSecurityManager(void) {
  return SVC_OK;
}
uint32_t OsdDeinitSecurityManager(void) {
  return SVC_OK;
}
