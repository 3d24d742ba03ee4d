// The stand-in's volumes: each a file system on extents of the world's disks, reached through a
// drive letter (whose directory the "drives" file names, as the file calls use it) and folder
// mount points, named "\\?\Volume{GUID}\", and opened as "\\.\E:", "\\?\E:" or
// "\\?\Volume{GUID}" for the volume controls.
//
// World file "volumeset": one section per volume, named by its GUID in braces:
//   letter   its drive letter, if it has one
//   mount    a folder mount point ("C:\mnt\usb\"), one per key
//   extent   "<disk>,<offset>,<length>" in bytes, one per extent, in the volume's order
//   drive    its drive type (DRIVE_*), default 3 (fixed)
//   device   its kernel device name, default "\Device\HarddiskVolume<place from 1>"
// World file "network": section "drives", one key per drive letter connected to a share
// ("X=\\server\share", each backslash doubled in the file): its root is a remote drive, and
// WNetGetUniversalNameW names its paths beneath the share.
// A volume mounts at an open with data access and stays mounted until it is dismounted; a lock
// is granted only while no other handle of the volume and no file on its drive is open, and
// keeps every other open out; a dismount leaves the other handles failing with
// ERROR_NOT_READY; an eject takes a removable volume's medium (ERROR_NOT_READY for every open
// after it) unless its removal is prevented.
#pragma once

#include "w32sim/disk.h"

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;

constexpr DWORD ERROR_NOT_LOCKED = 158;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_NOT_A_REPARSE_POINT = 4390;

constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x560000;
constexpr DWORD FSCTL_LOCK_VOLUME = 0x90018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x9001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x90020;
constexpr DWORD IOCTL_STORAGE_MEDIA_REMOVAL = 0x2D4804;
constexpr DWORD IOCTL_STORAGE_EJECT_MEDIA = 0x2D4808;

// The mount manager, "\\.\MountPointManager": the links of the world's volumes, each volume's
// "\??\Volume{GUID}" name (its section's, and any "name" key's) and its "\DosDevices\X:"
// drive letter, tied to its kernel device name and unique id ("uniqueid", hexadecimal bytes; by
// default its first extent's disk number and offset, 4 and 8 bytes little-endian, or for a
// volume without an extent all ones and its section's place in the file, from 1). A link
// created or deleted changes the "volumeset" file: a letter is set or dropped, a GUID name
// added, dropped or, for a volume left without one ("unnamed" 1), made its section's name.
constexpr DWORD IOCTL_MOUNTMGR_QUERY_POINTS = 0x6D0008;
constexpr DWORD IOCTL_MOUNTMGR_CREATE_POINT = 0x6DC000;
constexpr DWORD IOCTL_MOUNTMGR_DELETE_POINTS = 0x6DC004;
struct MOUNTMGR_MOUNT_POINT {
  ULONG SymbolicLinkNameOffset;
  uint16_t SymbolicLinkNameLength;
  uint16_t Reserved1;
  ULONG UniqueIdOffset;
  uint16_t UniqueIdLength;
  uint16_t Reserved2;
  ULONG DeviceNameOffset;
  uint16_t DeviceNameLength;
  uint16_t Reserved3;
};
struct MOUNTMGR_MOUNT_POINTS {
  ULONG Size;
  ULONG NumberOfMountPoints;
  MOUNTMGR_MOUNT_POINT MountPoints[1];
};
struct MOUNTMGR_CREATE_POINT_INPUT {
  uint16_t SymbolicLinkNameOffset;
  uint16_t SymbolicLinkNameLength;
  uint16_t DeviceNameOffset;
  uint16_t DeviceNameLength;
};
static_assert(sizeof(MOUNTMGR_MOUNT_POINT) == 24 && sizeof(MOUNTMGR_MOUNT_POINTS) == 32);
static_assert(sizeof(MOUNTMGR_CREATE_POINT_INPUT) == 8);

struct DISK_EXTENT {
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};
struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};
static_assert(sizeof(DISK_EXTENT) == 24 && sizeof(VOLUME_DISK_EXTENTS) == 32);

// The root's drive type: a drive root ("E:\" or "E:"), a folder mount point or a path beneath
// one; DRIVE_NO_ROOT_DIR for a path no volume holds.
W32SIM_API UINT GetDriveTypeW(LPCWSTR root);

// World call: a volume's state, as bits: 1 mounted, 2 locked, 4 ejected, 8 removal prevented;
// ERROR_FILE_NOT_FOUND for a name ("{GUID}") the world does not hold.
constexpr DWORD W32SIM_VOLUME_MOUNTED = 0x1;
constexpr DWORD W32SIM_VOLUME_LOCKED = 0x2;
constexpr DWORD W32SIM_VOLUME_EJECTED = 0x4;
constexpr DWORD W32SIM_VOLUME_REMOVAL_PREVENTED = 0x8;
W32SIM_API DWORD W32SimVolumeState(const char* guid, DWORD* state);
