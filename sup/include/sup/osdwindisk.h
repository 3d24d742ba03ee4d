// The Windows build's disks, partitions and volumes: raw disks and partitions opened by number
// through a DOS device name of their own, geometry, drive layouts and partition records from the
// disk controls; volume and mount-point searches, mount points, drive types, extents, locks,
// dismounts and ejects; and the boot partition's drive letter. Failures map through
// SvcExtMapOsError with default 122 unless a function names another. The volume functions that
// Windows versions lack are bound at run time: 105 where one is missing.
#pragma once

#include "sup/base.h"
#include "sup/osdwin.h"
#include "sup/osdwinfile.h"
#include "sup/txtutil.h"

enum : uint32_t {
  SVC_WIN_LAYOUT_WRITE_FAILED = 120,  // any failure to write a drive layout
  SVC_WIN_NO_DEVICE_NAME = 16,        // a disk's DOS device name could not be defined
  SVC_WIN_NO_DRIVE_LETTER = 2,        // the boot partition has no drive letter
};

// A drive layout as the disk control answers it: the form (0 the older record of Windows
// before XP, 1 the extended one), the bytes of the answer and the answer itself, tracked memory
// that the caller releases.
enum : uint32_t { SVC_WIN_LAYOUT_OLD = 0, SVC_WIN_LAYOUT_EXTENDED = 1 };
struct SVC_WIN_DRIVE_LAYOUT {
  uint32_t form;
  uint32_t size;
  void* data;
};

// The Windows layer's partition record, laid over the kernel's SVC_PARTITION_INFO (which it
// fills for the operating-system layer's partition functions).
enum : uint32_t { SVC_WIN_PARTITION_MBR = 0, SVC_WIN_PARTITION_GPT = 1, SVC_WIN_PARTITION_RAW = 2 };
constexpr uint32_t SVC_WIN_TYPE_NAME_BYTES = 64;
struct SVC_WIN_PARTITION_INFO {
  uint32_t style;
  uint32_t unused;  // left zero
  uint32_t number;
  uint32_t disk;
  uint64_t offset;
  uint64_t length;
  uint32_t mounted;
  uint32_t hiddenSectors;
  uint32_t bootIndicator;
  uint32_t type;
  char typeName[SVC_WIN_TYPE_NAME_BYTES];
};
static_assert(sizeof(SVC_WIN_PARTITION_INFO) == 112);

// A disk extent of a volume, as Windows lays it out.
struct SVC_WIN_DISK_EXTENT {
  uint32_t disk;
  uint32_t reserved;
  uint64_t offset;
  uint64_t length;
};
static_assert(sizeof(SVC_WIN_DISK_EXTENT) == 24);

// A folder mount-point search: its Windows search handle.
struct SVC_WIN_MOUNT_POINT_FIND {
  SVC_FILE_HANDLE handle;
};

// Disks and partitions. The DOS device name an open defines names the disk and partition apart
// and carries the process id and a counter, so that no two opens on the machine share one; it
// is removed again whether or not the open succeeded.
SUP_STATUS SvcExtOpenDisk(uint32_t disk, uint32_t openFlags, SVC_FILE_HANDLE* handle);
SUP_STATUS SvcExtOpenPartition(uint32_t disk, uint32_t partition, uint32_t openFlags,
                               SVC_FILE_HANDLE* handle);
SUP_STATUS SvcExtGetDiskGeometry(SVC_FILE_HANDLE handle, SVC_QWORD* cylinders,
                                 uint32_t* tracksPerCylinder, uint32_t* sectorsPerTrack,
                                 uint32_t* bytesPerSector);
// The layout in the version's form, the buffer doubling from its first size until it fits; 36
// when its entry count reaches past the answer.
SUP_STATUS SvcExtGetDriveLayout(SVC_FILE_HANDLE handle, SVC_WIN_DRIVE_LAYOUT* layout);
SUP_STATUS SvcExtSetDriveLayout(SVC_FILE_HANDLE handle, const SVC_WIN_DRIVE_LAYOUT* layout);
SUP_STATUS SvcExtGetDiskIndex(SVC_FILE_HANDLE handle, uint32_t* disk);
// Opens the path without data access, so that no volume mounts for the question.
SUP_STATUS SvcExtGetDiskIndexByPath(const char* path, uint32_t* disk);
// 105 for a GPT partition or record; a RAW partition fills only offset, length and number.
SUP_STATUS SvcExtGetPartitionInfo(SVC_FILE_HANDLE handle, SVC_WIN_PARTITION_INFO* info);
SUP_STATUS SvcExtSetPartitionInfo(SVC_FILE_HANDLE handle, const SVC_WIN_PARTITION_INFO* info);
SUP_STATUS SvcExtGetPartitionIndex(SVC_FILE_HANDLE handle, uint32_t* partition);
// Sets the boot indicator of the layout entry at `index` and clears the others'; 36 on a GPT
// disk or for an index past the layout's entries, 105 before Windows XP.
SUP_STATUS SvcExtMarkPartitionActive(uint32_t disk, uint32_t index);
// Whether a volume of the partition is mounted; every volume is opened without data access,
// which mounts none. 64 when no volume lies on the partition.
SUP_STATUS SvcExtIsPartitionMounted(uint32_t disk, uint32_t partition, uint32_t* mounted);

// Volumes and mount points. Names are UTF-8 into buffers of `size` bytes; the searches hand
// out volume names without their trailing separator. 64 at the end of a search.
SUP_STATUS SvcExtFindFirstVolume(uint32_t size, char* name, SVC_FILE_HANDLE* search);
SUP_STATUS SvcExtFindNextVolume(SVC_FILE_HANDLE search, uint32_t size, char* name);
SUP_STATUS SvcExtFindVolumeClose(SVC_FILE_HANDLE search);
SUP_STATUS SvcExtFindFirstVolumeMountPoint(const char* volume, uint32_t size, char* path,
                                           SVC_WIN_MOUNT_POINT_FIND* find);
SUP_STATUS SvcExtFindNextVolumeMountPoint(SVC_FILE_HANDLE search, uint32_t size, char* path);
SUP_STATUS SvcExtFindVolumeMountPointClose(SVC_FILE_HANDLE search);
SUP_STATUS SvcExtGetVolumeNameForVolumeMountPoint(const char* mountPoint, uint32_t size,
                                                  char* name);
SUP_STATUS SvcExtGetVolumePathName(const char* path, uint32_t size, char* root);
// The volume's paths in UTF-16, each terminated and the list by an empty one; 123 with
// *needed when `length` characters do not hold them.
SUP_STATUS SvcExtGetVolumePathNamesForVolumeName(const char* volume, char16_t* paths,
                                                 uint32_t length, uint32_t* needed);
SUP_STATUS SvcExtSetVolumeMountPoint(const char* mountPoint, const char* volume);
// A drive root of the volume, else its last path; 64 for a volume without one.
SUP_STATUS SvcExtGetUseableVolumePath(const char* volume, uint32_t size, char* path);
SUP_STATUS SvcExtGetVolumeInfo(const char* volume, uint32_t* disk, uint32_t* driveType,
                               uint32_t size, char* path);
SUP_EXPORT uint32_t SvcExtGetDriveType(const char* path);
// 123 with the array filled and *count the volume's extents when they do not all fit.
SUP_STATUS SvcExtGetVolumeDiskExtents(const char* path, uint32_t* count, uint32_t arraySize,
                                      SVC_WIN_DISK_EXTENT* extents);
// Five attempts a second apart; the last attempt's status.
SUP_STATUS SvcExtLockVolume(SVC_FILE_HANDLE volume);
SUP_STATUS SvcExtUnlockVolume(SVC_FILE_HANDLE volume);
SUP_STATUS SvcExtLockVolumeByPath(const char* path, SVC_FILE_HANDLE* volume);
SUP_STATUS SvcExtPreventVolumeRemoval(SVC_FILE_HANDLE volume, uint32_t prevent);
// Locks, dismounts, allows removal and ejects; a lock that fails stops the eject with its
// status, so that no volume is dismounted beneath another writer's files.
SUP_STATUS SvcExtEjectVolume(const char* path);
SUP_STATUS SvcExtIsVolumeMounted(const char* volume, uint32_t* mounted);

// The drive letter of the system partition ("SystemPartition" of HKLM "SYSTEM\Setup") with its
// separator ("C:\"); 2 and an empty text when no letter leads to it.
SUP_STATUS SvcExtGetBootDriveLetter(uint32_t size, char* letter);
