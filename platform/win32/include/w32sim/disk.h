// The stand-in's disks: sparse image files of the world, each a physical disk of 512-byte
// sectors (or the size its section gives) whose partition table (MBR with its four entries, or GPT)
// lives in the image itself, opened as "\\.\PhysicalDriveN" or through a DOS device name that
// points at
// "\Device\HarddiskN\PartitionM" (partition 0 is the whole disk), and the disk I/O controls.
//
// World file "disks": one section per disk, named by its number:
//   image      the image file, relative to the world's directory (absolute or ".." names none)
//   bus        the storage bus type (STORAGE_BUS_TYPE: 1 SCSI, 3 ATA, 7 USB, 11 SATA), default 3
//   sectorsize the bytes per sector, a power of two from 512 to 4096, default 512; another
//              value leaves the disk out. Tables count these sectors, and raw reads and writes
//              move whole ones at their boundaries (ERROR_INVALID_PARAMETER otherwise)
//   removable  1 for removable media
//   vendor, product, revision, serial   the storage descriptor's texts (as the device pads them)
// A disk whose image cannot be opened is not there. Partitions are numbered from 1 in the order
// of the table's used entries; an MBR disk's layout always shows its four entries.
// The DOS device names a process defines live as long as its world; "PhysicalDriveN" needs none.
#pragma once

#include "w32sim/file.h"

// DefineDosDeviceW's flags: the target is a kernel object name; a removal takes the name's
// latest definition (of `target` where one is given).
constexpr DWORD DDD_RAW_TARGET_PATH = 0x1;
constexpr DWORD DDD_REMOVE_DEFINITION = 0x2;
constexpr DWORD DDD_EXACT_MATCH_ON_REMOVE = 0x4;
W32SIM_API BOOL DefineDosDeviceW(DWORD flags, LPCWSTR name, LPCWSTR target);
// The targets of a name, latest first, each ended by a NUL and the list by another; with no
// name, every name defined. The count of characters written, 0 on failure
// (ERROR_FILE_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER).
W32SIM_API DWORD QueryDosDeviceW(LPCWSTR name, LPWSTR targets, DWORD size);

constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_DEV_NOT_EXIST = 55;
constexpr DWORD ERROR_SECTOR_NOT_FOUND = 27;

// Disk I/O controls.
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO = 0x74004;
constexpr DWORD IOCTL_DISK_SET_PARTITION_INFO = 0x7C008;
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT = 0x7400C;
constexpr DWORD IOCTL_DISK_SET_DRIVE_LAYOUT = 0x7C010;
constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO_EX = 0x70048;
constexpr DWORD IOCTL_DISK_SET_PARTITION_INFO_EX = 0x7C04C;
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x70050;
constexpr DWORD IOCTL_DISK_SET_DRIVE_LAYOUT_EX = 0x7C054;
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x700A0;
constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
// Makes the disk driver read the partition table again; no input, no output.
constexpr DWORD IOCTL_DISK_UPDATE_PROPERTIES = 0x70140;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;
// A disk's hot-plug flags: the medium's removability is the device's own (a set that changes
// it is refused); the media and device hot-plug flags are kept in the disk's section as
// "mediahotplug" and "devicehotplug" (default: 1 for removable media).
constexpr DWORD IOCTL_STORAGE_GET_HOTPLUG_INFO = 0x2D0C14;
constexpr DWORD IOCTL_STORAGE_SET_HOTPLUG_INFO = 0x2DCC18;
struct STORAGE_HOTPLUG_INFO {
  DWORD Size;
  BOOLEAN MediaRemovable;
  BOOLEAN MediaHotplug;
  BOOLEAN DeviceHotplug;
  BOOLEAN WriteCacheEnableOverride;
};
static_assert(sizeof(STORAGE_HOTPLUG_INFO) == 8);

// The bus a storage device sits on, as its descriptor reports it.
enum STORAGE_BUS_TYPE : DWORD {
  BusTypeUnknown = 0,
  BusTypeScsi = 1,
  BusTypeAtapi = 2,
  BusTypeAta = 3,
  BusType1394 = 4,
  BusTypeSsa = 5,
  BusTypeFibre = 6,
  BusTypeUsb = 7,
  BusTypeRAID = 8,
  BusTypeiScsi = 9,
  BusTypeSas = 10,
  BusTypeSata = 11,
  BusTypeSd = 12,
  BusTypeMmc = 13,
};

constexpr DWORD FILE_DEVICE_DISK = 7;
enum _PARTITION_STYLE : DWORD {
  PARTITION_STYLE_MBR = 0,
  PARTITION_STYLE_GPT = 1,
  PARTITION_STYLE_RAW = 2,
};
constexpr DWORD FixedMedia = 12;
constexpr DWORD RemovableMedia = 11;

struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  DWORD MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};
struct DISK_GEOMETRY_EX {
  DISK_GEOMETRY Geometry;
  LARGE_INTEGER DiskSize;
  BYTE Data[1];
};
struct PARTITION_INFORMATION {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD HiddenSectors;
  DWORD PartitionNumber;
  BYTE PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  BOOLEAN RewritePartition;
};
struct DRIVE_LAYOUT_INFORMATION {
  DWORD PartitionCount;
  DWORD Signature;
  PARTITION_INFORMATION PartitionEntry[1];
};
struct PARTITION_INFORMATION_MBR {
  BYTE PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  DWORD HiddenSectors;
  GUID PartitionId;
};
struct PARTITION_INFORMATION_GPT {
  GUID PartitionType;
  GUID PartitionId;
  ULONGLONG Attributes;
  WCHAR Name[36];
};
struct PARTITION_INFORMATION_EX {
  DWORD PartitionStyle;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD PartitionNumber;
  BOOLEAN RewritePartition;
  BOOLEAN IsServicePartition;
  union {
    PARTITION_INFORMATION_MBR Mbr;
    PARTITION_INFORMATION_GPT Gpt;
  };
};
struct DRIVE_LAYOUT_INFORMATION_MBR {
  ULONG Signature;
  ULONG CheckSum;
};
struct DRIVE_LAYOUT_INFORMATION_GPT {
  GUID DiskId;
  LARGE_INTEGER StartingUsableOffset;
  LARGE_INTEGER UsableLength;
  ULONG MaxPartitionCount;
};
struct DRIVE_LAYOUT_INFORMATION_EX {
  DWORD PartitionStyle;
  DWORD PartitionCount;
  union {
    DRIVE_LAYOUT_INFORMATION_MBR Mbr;
    DRIVE_LAYOUT_INFORMATION_GPT Gpt;
  };
  PARTITION_INFORMATION_EX PartitionEntry[1];
};
struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};
static_assert(sizeof(DISK_GEOMETRY) == 24 && sizeof(DISK_GEOMETRY_EX) == 40);
static_assert(sizeof(PARTITION_INFORMATION) == 32 && sizeof(DRIVE_LAYOUT_INFORMATION) == 40);
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 192 && sizeof(STORAGE_DEVICE_NUMBER) == 12);

// The storage device descriptor of the device property query: the texts (each terminated) at
// their offsets behind the record, an offset of 0 for a text the device has none of.
constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
constexpr DWORD StorageDeviceProperty = 0;
constexpr DWORD PropertyStandardQuery = 0;
struct STORAGE_PROPERTY_QUERY {
  DWORD PropertyId;
  DWORD QueryType;
  BYTE AdditionalParameters[1];
};
struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  DWORD BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12 && sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == 12);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28);

// World calls: a partition of a new disk, at a byte offset and length (whole sectors).
struct W32SimPartition {
  uint64_t offset;
  uint64_t length;
  BYTE type;  // the MBR type code; ignored on GPT disks, whose entries are basic data
  BOOL boot;  // the MBR boot indicator
};
// Creates disk `number` on `bus` (STORAGE_BUS_TYPE), removable or not: a sparse image of `size`
// bytes at `image` (relative to the world's directory, which must exist) with an MBR (at most
// four partitions) or a GPT, or with no table where `count` is 0 and `gpt` false, and adds its
// section to the "disks" file.
// 0, ERROR_ALREADY_EXISTS for a disk of that number, ERROR_INVALID_PARAMETER for partitions
// that overlap, leave the disk or do not fit the table, or the image's error.
W32SIM_API DWORD W32SimCreateDisk(DWORD number, const char* image, uint64_t size, BOOL gpt,
                                  const W32SimPartition* partitions, DWORD count, DWORD bus,
                                  BOOL removable);
// The same with sectors of `sectorSize` bytes (512 to 4096, a power of two; the image's size a
// multiple of it); a size other than 512 is kept in the section as "sectorsize".
W32SIM_API DWORD W32SimCreateDiskOfSectors(DWORD number, const char* image, uint64_t size,
                                           DWORD sectorSize, BOOL gpt,
                                           const W32SimPartition* partitions, DWORD count,
                                           DWORD bus, BOOL removable);
// Unplugs a disk: its section goes, and its open handles fail with ERROR_DEV_NOT_EXIST.
W32SIM_API DWORD W32SimRemoveDisk(DWORD number);
