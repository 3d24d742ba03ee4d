// Machines' disaster-recovery images: the live image a host's recovery image service offers,
// the copy the catalog keeps in the machine object's image hive, and its output to a file or
// onto optical media through the device controller.
//
// Image hive 0xF06 of the machine object; its first 2,048 bytes are the image header:
//   4 u32 start of the image data within the hive; 8 u32 length of the image data;
//   12 u32 position of the boot sector within the image.
// Machine property 0x20010113, 4 bytes: the time the last complete copy was stored; 0 or
// absent, no image.
#pragma once

#include "sup/base.h"
#include "sup/pathmap.h"
#include "sup/variant.h"

enum : uint32_t {
  DTB_HIVE_IMAGE = 0xF06,
  DTB_PROPERTY_IMAGE_TIME = 0x20010113,
  DTB_IMAGE_HEADER_BYTES = 2048,
  DTB_IMAGE_DATA_START = 4,
  DTB_IMAGE_DATA_LENGTH = 8,
  DTB_IMAGE_BOOT_SECTOR = 12,
  DTB_IMAGE_BOOT_FLAG_OFFSET = 440,  // the byte of the boot sector that carries the flag
  DTB_IMAGE_REFRESH = 0x100,         // flag: copy the host's live image into the catalog first
  DTB_IMAGE_MEDIA_OPTICAL = 2,       // media kind that sets flag 1 in the handle's flags word
  DTB_STATUS_NO_IMAGE = 1054,
};

// Progress of a recording or generation: a message id, the percentage (a number variant) or
// null, the caller's value. At a checkpoint a result other than 0 ends the run with it.
typedef uint32_t (*DTB_IMAGE_CALLBACK)(uint32_t messageId, SVC_VARIANT* percent, void* user);

// ---- The host's recovery image service (its client calls) ----

// Opens the connected host's live image; the handle is written on success, the header copied
// to `header` (2,048 bytes) when it is not null.
SUP_STATUS DrAllocateImage(SVC_HANDLE connection, SVC_HANDLE context, uint32_t flags,
                           uint32_t mediaKind, uint8_t* header, SVC_HANDLE* image);
SUP_STATUS DrGetImageSize(SVC_HANDLE image, uint32_t* size);
// *length is the count asked for on entry and the count read on return.
SUP_STATUS DrReadImage(SVC_HANDLE image, uint32_t offset, uint32_t* length, void* buffer);
SUP_STATUS DrReleaseImage(SVC_HANDLE image);
// As DrAllocateImage, on a connection of its own to this node's primary ("Drm: Con"), which
// DrReleaseLocalImage closes with the image.
SUP_STATUS DrAllocateLocalImage(SVC_HANDLE context, uint32_t flags, uint32_t mediaKind,
                                uint8_t* header, SVC_HANDLE* image);
SUP_STATUS DrReleaseLocalImage(SVC_HANDLE image);
// Asks the service to extract the image to the destination path (at most 4,095 bytes).
SUP_STATUS DrExtractImage(SVC_HANDLE image, uint32_t option, const char* path);

// ---- The catalog's copy ----

// Copies the live image of the host of `objectId` into its machine's image hive. The new image
// is written beside the stored one and takes its place only when complete: a failure leaves
// the stored image and its time as they were.
SUP_STATUS EntUpdateDRImage(SVC_HANDLE view, const SVC_GUID* objectId);
// Opens the stored image of the machine (a refresh first with flag 0x100); 1054 when there is
// none. The handle is written on success and the header copied when `header` is not null.
SUP_STATUS EntAllocateImage(SVC_HANDLE view, const SVC_GUID* machineId, uint32_t flags,
                            uint32_t mediaKind, uint8_t* header, SVC_HANDLE* image);
SUP_STATUS EntGetImageSize(SVC_HANDLE image, uint32_t* size);
// Reads the stored hive; the boot sector's flag byte in the buffer carries the handle's flags.
SUP_STATUS EntReadImage(SVC_HANDLE image, uint32_t offset, uint32_t length, void* buffer);
SUP_STATUS EntReleaseImage(SVC_HANDLE image);
// Records the image onto media in the optical drive `deviceId`; media are released on every
// path. Returns the run's status.
SUP_STATUS EntRecordImage(SVC_HANDLE view, const SVC_GUID* machineId, uint32_t flags,
                          const SVC_GUID* deviceId, DTB_IMAGE_CALLBACK callback, void* user);
// Writes the image data to the file; a failed run deletes the file it began.
SUP_STATUS EntGenerateImage(SVC_HANDLE view, const SVC_GUID* machineId, uint32_t flags,
                            PATH_MAP map, const char* path, DTB_IMAGE_CALLBACK callback,
                            void* user);
