// The FAT engine: a FAT12, FAT16 or FAT32 volume in a disk image file (or a disk reached
// through the BIOS sector services), reached through a context handle. Paths below the
// context's mount prefix (default "Z:\") belong to the volume; every other path goes to the
// file layer, so one set of calls serves both. Initialising a context mounts an image that
// already carries this system's mount record, or writes a new master boot record, partition
// and file system.
//
// Layout record (93 bytes, little-endian, packed; also the mount record's first 93 bytes):
//   0 u32 mounted              4 reserved(4)           8 u32 device kind (0 image, 1 BIOS)
//  12 u64 image file handle   20 reserved(5)          25 u32 BIOS drive (128 for images)
//  29 u32 cylinders           33 u32 heads            37 u32 sectors per track
//  41 u32 image byte offset (low half)                45 u32 sectors per transfer (1)
//  49 u32 FAT type 12/16/32   53 u32 partition type   57 u32 cluster count (2 .. count-1)
//  61 u32 partition sectors   65 u32 sectors/cluster  69 u32 root cluster (FAT32, else 0)
//  73 u32 hidden sectors      77 u32 first table      81 u32 second table
//  85 u32 root area (FAT12/16)                         89 u32 first data sector (cluster 2)
// Sector positions from 77 on are logical: relative to the partition's first sector.
//
// The context has no lock of its own: one thread works on a context at a time.
#pragma once

#include "sup/base.h"
#include "sup/pathmap.h"
#include "sup/variant.h"

enum : uint32_t {
  SVC_FAT_SECTOR_BYTES = 512,
  SVC_FAT_DPB_BYTES = 93,
  SVC_FAT_DESCRIPTOR_SLOTS = 64,  // slot 0 is never handed out
  SVC_FAT_PREFIX_BYTES = 4096,
  TRACE_FAT = 15,  // trace class of partition and file-system creation
};

// Device kinds of SvcFatInit.
enum : uint32_t {
  SVC_FAT_DEVICE_IMAGE = 0,
  SVC_FAT_DEVICE_BIOS = 1,
};

// I/O callback operations. Image operations get the variants: file handle (type 14), byte
// offset (type 6, 64-bit), pointer to the byte count (type 104), buffer (type 107). BIOS
// operations: drive, cylinder, head, sector (from 1), sector count (all type 5), buffer
// (type 102).
enum : uint32_t {
  SVC_FAT_IO_WRITE_IMAGE = 50,
  SVC_FAT_IO_READ_IMAGE = 51,
  SVC_FAT_IO_WRITE_BIOS = 52,
  SVC_FAT_IO_READ_BIOS = 53,
};

// Directory entry attribute bits the engine itself looks at; other bits are stored as given.
enum : uint32_t {
  SVC_FAT_ATTRIBUTE_READ_ONLY = 0x01,
  SVC_FAT_ATTRIBUTE_DIRECTORY = 0x10,
};

typedef uint32_t (*SVC_FAT_IO_CALLBACK)(uint32_t operation, SVC_VARIANT* arguments,
                                        SVC_VARIANT* user);
// Called with the entry's path, its attribute byte and the user value; a result other than 0
// ends the walk and becomes its result.
typedef uint32_t (*SVC_FAT_ENUM_CALLBACK)(const char* path, uint32_t attributes, void* user);

// A context with the default callback (image file through the file layer, BIOS services) and
// a user variant that holds the context itself.
SUP_STATUS SvcFatAllocate(SVC_HANDLE* fat);
// Deinitialises an initialised context, then releases the handle.
SUP_STATUS SvcFatRelease(SVC_HANDLE fat);
// Image file: the two device words are a FILE handle (low half first) or the number of an
// open descriptor of this context, and `imageOffset` is where the disk image starts in that
// file. `*size` is the size asked for in sectors and becomes the size of the whole disk.
// 36 when already initialised; 138 when the size is below 2048 sectors.
SUP_STATUS SvcFatInit(SVC_HANDLE fat, uint32_t deviceKind, const char* mountPrefix,
                      uint32_t device0, uint32_t device1, uint64_t imageOffset,
                      uint32_t diskSignature, const char* fileSystem, uint32_t partitionType,
                      uint32_t partitionOffset, uint32_t* size);
// Writes back the table and clears the mounted and initialised flags; 36 when not initialised.
SUP_STATUS SvcFatDeinit(SVC_HANDLE fat);
// A null variant keeps the current one; a given one is copied into the context.
SUP_STATUS SvcFatSetIoCallback(SVC_HANDLE fat, SVC_FAT_IO_CALLBACK callback,
                               const SVC_VARIANT* user);
// Copies the 93-byte layout record.
SUP_STATUS SvcFatGetDPB(SVC_HANDLE fat, uint8_t* buffer);

// Files. A descriptor is the slot number in the low half; only its low byte counts.
SUP_STATUS SvcFatOpenFile(SVC_HANDLE fat, PATH_MAP map, const char* path, uint32_t flags,
                          uint64_t* descriptor);
SUP_STATUS SvcFatCloseFile(SVC_HANDLE fat, uint64_t descriptor);
// One transfer: *count becomes the bytes transferred.
SUP_STATUS SvcFatReadFileEx(SVC_HANDLE fat, uint64_t descriptor, uint32_t offset, uint32_t* count,
                            void* buffer);
SUP_STATUS SvcFatWriteFileEx(SVC_HANDLE fat, uint64_t descriptor, uint32_t offset, uint32_t* count,
                             const void* data);
// The same; 18 (read) or 19 (write) on a short transfer.
SUP_STATUS SvcFatReadFile(SVC_HANDLE fat, uint64_t descriptor, uint32_t offset, uint32_t count,
                          void* buffer);
SUP_STATUS SvcFatWriteFile(SVC_HANDLE fat, uint64_t descriptor, uint32_t offset, uint32_t count,
                           const void* data);
SUP_STATUS SvcFatGetFileLength(SVC_HANDLE fat, uint64_t descriptor, uint32_t* length);

// Entries by path.
SUP_STATUS SvcFatDeleteFile(SVC_HANDLE fat, PATH_MAP map, const char* path);
// 0 when it exists; 16 outside the volume, the search's status (143, 147) on it.
SUP_STATUS SvcFatDoesFileExist(SVC_HANDLE fat, PATH_MAP map, const char* path);
// The pointer may be null.
SUP_STATUS SvcFatGetEntryAttributes(SVC_HANDLE fat, PATH_MAP map, const char* path,
                                    uint32_t* attributes);
SUP_STATUS SvcFatSetEntryAttributes(SVC_HANDLE fat, PATH_MAP map, const char* path,
                                    uint32_t attributes);
SUP_STATUS SvcFatSetFileReadWrite(SVC_HANDLE fat, PATH_MAP map, const char* path);
// Creates every missing directory on the path ("\" separates); the last entry only with
// `lastIsDirectory`.
SUP_STATUS SvcFatCreateDirectory(SVC_HANDLE fat, PATH_MAP map, const char* path,
                                 uint32_t lastIsDirectory);
// Walks the whole volume from the root, depth first.
SUP_STATUS SvcFatEnum(SVC_HANDLE fat, SVC_FAT_ENUM_CALLBACK callback, void* user);

// Raw sectors: logical (relative to the partition) and physical (of the disk), 512 bytes.
SUP_STATUS SvcFatReadBootSector(SVC_HANDLE fat, uint32_t sector, void* buffer);
SUP_STATUS SvcFatWriteBootSector(SVC_HANDLE fat, uint32_t sector, const void* buffer);
SUP_STATUS SvcFatReadPhysical(SVC_HANDLE fat, uint32_t sector, void* buffer);
SUP_STATUS SvcFatWritePhysical(SVC_HANDLE fat, uint32_t sector, const void* buffer);
