// Disks, partitions and BIOS access: handles, pinning and the type names here; the device
// work in the operating-system layer.
#include <cstring>

#include "disk_int.h"
#include "handle_int.h"
#include "sup/handle.h"
#include "sup/osd.h"
#include "sup/status.h"

namespace {

using disk::DiskObject;
using disk::PartitionObject;

// Pins the handle's object around one call of the system layer.
template <typename Call>
uint32_t WithObject(uint32_t type, SVC_HANDLE handle, Call call) {
  PrvPinned<void> object(type, handle);
  if (object.status() != SVC_OK) return object.status();
  return call(object.get());
}

template <typename Object>
uint32_t Open(uint32_t type, const char* tag, const Object& values, uint32_t (*osOpen)(void*),
              SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE opened = 0;
  void* block = nullptr;
  uint32_t status = SvcAllocateHandle(type, sizeof(Object), tag, &opened, &block);
  if (status != SVC_OK) return status;
  Object* object = static_cast<Object*>(block);
  *object = values;
  status = osOpen(object);
  if (status == SVC_OK) status = SvcSetHandleReady(type, opened);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(type, opened));
    return status;
  }
  *handle = opened;
  return SVC_OK;
}

uint32_t Close(uint32_t type, SVC_HANDLE handle, uint32_t (*osClose)(void*)) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(type, handle, &object);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(osClose(object));
  return SvcReleaseHandle(type, handle);
}

using ReadCall = uint32_t (*)(void*, const SVC_QWORD*, uint32_t*, void*);
using WriteCall = uint32_t (*)(void*, const SVC_QWORD*, uint32_t*, const void*);

template <typename Call, typename Buffer>
uint32_t Transfer(uint32_t type, SVC_HANDLE handle, Call call, const SVC_QWORD* offset,
                  uint32_t* count, Buffer buffer) {
  if (offset == nullptr || count == nullptr || (buffer == nullptr && *count != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  return WithObject(type, handle,
                    [&](void* object) { return call(object, offset, count, buffer); });
}

// Exactly count bytes; the offset moves on by what was transferred.
template <typename Call, typename Buffer>
uint32_t TransferAll(uint32_t type, SVC_HANDLE handle, Call call, SVC_QWORD* offset, uint32_t count,
                     Buffer buffer, uint32_t shortStatus) {
  uint32_t moved = count;
  uint32_t status = Transfer(type, handle, call, offset, &moved, buffer);
  if (status != SVC_OK) return status;
  if (moved > count) moved = count;
  SUP_IGNORE_STATUS(SvcAddDwordToQword(moved, offset));
  return moved < count ? shortStatus : SVC_OK;
}

struct TypeName {
  uint8_t type;
  const char* name;
};

constexpr TypeName kTypeNames[] = {
    {0x00, "Unused"},   {0x04, "FAT16"},    {0x06, "FAT16"},
    {0x05, "Extended"}, {0x0F, "Extended"}, {0x07, "Ntfs/IFS/Advanced Unix"},
    {0x0B, "FAT32"},    {0x0C, "FAT32"},
};
constexpr const char kUnknownType[] = "Unknown";

}  // namespace

uint32_t SvcFindFirstDisk(uint64_t context, SVC_DISK_FIND* find) {
  if (find == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(find, 0, sizeof *find);
  find->context = context;
  return OsdFindFirstDisk(find);
}

uint32_t SvcFindNextDisk(SVC_DISK_FIND* find) {
  if (find == nullptr) return SVC_BAD_ARGUMENT;
  return OsdFindNextDisk(find);
}

uint32_t SvcFindDiskClose(SVC_DISK_FIND* find) {
  if (find == nullptr) return SVC_BAD_ARGUMENT;
  return OsdFindDiskClose(find);
}

uint32_t SvcOpenDisk(uint32_t disk, uint32_t flags, SVC_HANDLE* handle) {
  DiskObject values{};
  values.disk = disk;
  values.flags = flags;
  return Open(HANDLE_TYPE_DISK, disk::kDiskTag, values, OsdOpenDisk, handle);
}

uint32_t SvcCloseDisk(SVC_HANDLE disk) {
  return Close(HANDLE_TYPE_DISK, disk, OsdCloseDisk);
}

uint32_t SvcGetDiskInfo(SVC_HANDLE disk, SVC_DISK_INFO* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  return WithObject(HANDLE_TYPE_DISK, disk,
                    [info](void* object) { return OsdGetDiskInfo(object, info); });
}

uint32_t SvcReadDiskEx(SVC_HANDLE disk, const SVC_QWORD* offset, uint32_t* count, void* buffer) {
  return Transfer(HANDLE_TYPE_DISK, disk, ReadCall{OsdReadDisk}, offset, count, buffer);
}

uint32_t SvcWriteDiskEx(SVC_HANDLE disk, const SVC_QWORD* offset, uint32_t* count,
                        const void* buffer) {
  return Transfer(HANDLE_TYPE_DISK, disk, WriteCall{OsdWriteDisk}, offset, count, buffer);
}

uint32_t SvcReadDisk(SVC_HANDLE disk, SVC_QWORD* offset, uint32_t count, void* buffer) {
  return TransferAll(HANDLE_TYPE_DISK, disk, ReadCall{OsdReadDisk}, offset, count, buffer,
                     SVC_SHORT_READ);
}

uint32_t SvcWriteDisk(SVC_HANDLE disk, SVC_QWORD* offset, uint32_t count, const void* buffer) {
  return TransferAll(HANDLE_TYPE_DISK, disk, WriteCall{OsdWriteDisk}, offset, count, buffer,
                     SVC_SHORT_WRITE);
}

uint32_t SvcFindFirstPartition(uint64_t context, uint32_t disk, SVC_PARTITION_FIND* find) {
  if (find == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(find, 0, sizeof *find);
  find->context = context;
  find->disk = disk;
  return OsdFindFirstPartition(find);
}

uint32_t SvcFindNextPartition(SVC_PARTITION_FIND* find) {
  if (find == nullptr) return SVC_BAD_ARGUMENT;
  return OsdFindNextPartition(find);
}

uint32_t SvcFindPartitionClose(SVC_PARTITION_FIND* find) {
  if (find != nullptr) SUP_IGNORE_STATUS(OsdFindPartitionClose(find));
  return SVC_OK;
}

uint32_t SvcOpenPartition(uint32_t disk, uint32_t partition, uint32_t flags, SVC_HANDLE* handle) {
  PartitionObject values{};
  values.partition = partition;
  values.disk = disk;
  values.flags = flags;
  return Open(HANDLE_TYPE_PARTITION, disk::kPartitionTag, values, OsdOpenPartition, handle);
}

uint32_t SvcClosePartition(SVC_HANDLE partition) {
  return Close(HANDLE_TYPE_PARTITION, partition, OsdClosePartition);
}

uint32_t SvcGetPartitionInfo(SVC_HANDLE partition, SVC_PARTITION_INFO* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(info, 0, sizeof *info);
  return WithObject(HANDLE_TYPE_PARTITION, partition,
                    [info](void* object) { return OsdGetPartitionInfo(object, info); });
}

uint32_t SvcSetPartitionInfo(SVC_HANDLE partition, const SVC_PARTITION_INFO* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  return WithObject(HANDLE_TYPE_PARTITION, partition,
                    [info](void* object) { return OsdSetPartitionInfo(object, info); });
}

uint32_t SvcReadPartitionEx(SVC_HANDLE partition, const SVC_QWORD* offset, uint32_t* count,
                            void* buffer) {
  return Transfer(HANDLE_TYPE_PARTITION, partition, ReadCall{OsdReadPartition}, offset, count,
                  buffer);
}

uint32_t SvcWritePartitionEx(SVC_HANDLE partition, const SVC_QWORD* offset, uint32_t* count,
                             const void* buffer) {
  return Transfer(HANDLE_TYPE_PARTITION, partition, WriteCall{OsdWritePartition}, offset, count,
                  buffer);
}

uint32_t SvcReadPartition(SVC_HANDLE partition, SVC_QWORD* offset, uint32_t count, void* buffer) {
  return TransferAll(HANDLE_TYPE_PARTITION, partition, ReadCall{OsdReadPartition}, offset, count,
                     buffer, SVC_SHORT_READ);
}

uint32_t SvcWritePartition(SVC_HANDLE partition, SVC_QWORD* offset, uint32_t count,
                           const void* buffer) {
  return TransferAll(HANDLE_TYPE_PARTITION, partition, WriteCall{OsdWritePartition}, offset, count,
                     buffer, SVC_SHORT_WRITE);
}

uint32_t SvcCreatePartition(SVC_PARTITION_INFO* description) {
  if (description == nullptr) return SVC_BAD_ARGUMENT;
  return OsdCreatePartition(description);
}

uint32_t SvcDeletePartition(const SVC_PARTITION_INFO* description) {
  if (description == nullptr) return SVC_BAD_ARGUMENT;
  return OsdDeletePartition(description);
}

uint32_t SvcGetMbrPartitionTypeString(uint8_t type, uint32_t maxChars, char* buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  const char* name = kUnknownType;
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) name = entry.name;
  }
  size_t length = std::strlen(name);
  if (length > maxChars) length = maxChars;
  std::memcpy(buffer, name, length);
  buffer[length] = 0;
  return SVC_OK;
}

uint32_t SvcBiosRead(uint32_t, const SVC_QWORD*, uint32_t, void*) {
  return OsdBiosRead();
}

uint32_t SvcBiosWrite(uint32_t, const SVC_QWORD*, uint32_t, const void*) {
  return OsdBiosWrite();
}

uint32_t SvcBiosReadBootSector(uint32_t drive, void* buffer) {
  return OsdBiosReadBootSector(drive, 0, buffer);
}

uint32_t SvcBiosWriteBootSector(uint32_t drive, const void* buffer) {
  return OsdBiosWriteBootSector(drive, 0, buffer);
}

uint32_t SvcBiosGetDiskGeometry(uint32_t, uint32_t*, uint32_t*, uint32_t*) {
  return OsdBiosGetDiskGeometry();
}
