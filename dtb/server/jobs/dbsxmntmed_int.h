// Media choice of the mount code: whether a medium a device holds may serve the task and how it
// is opened (read, append, overwrite), new media formatted under a unique name or added to the
// catalog when foreign, and the task's media bookkeeping (running, used, requested).
//
// Context = the runner's mount context, device = an entry of its device list, entry = an entry
// of its media list. Functions whose names end in Locked want the task lock held; the others
// take it themselves, except where a comment says the lock is held. Catalog lookups go through
// the task's own client view; no device controller or catalog client call is made while a
// name search or a format runs with the lock given up.
//
// Secrets: the job's passphrase and the medium's stored one (media control record 0x10111 at
// 1200, read by the engine) meet only in a constant-time comparison; the copies made for it are
// wiped. Media entries keep the medium's encryption type, algorithm and hint, never its
// passphrase.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>

#include "dbsxbvr_int.h"

enum : uint32_t {
  DTB_MNT_MEDIA_TRACE = 124,
  // Open mode: the low byte, and the flags the job options add.
  DTB_MNT_OPEN_READ = 1,
  DTB_MNT_OPEN_APPEND = 2,
  DTB_MNT_OPEN_OVERWRITE = 3,
  DTB_MNT_OPEN_PLAIN = 0x80000,      // the options lack DTB_MNT_OPTION_OPEN_FLAG
  DTB_MNT_OPEN_BOOTABLE = 0x100000,  // the options ask for bootable media
  // Context options read here.
  DTB_MNT_OPTION_WRITE_MODE = 0x3,
  DTB_MNT_OPTION_FORCE_APPEND = 0x40,
  DTB_MNT_OPTION_OPEN_FLAG = 0x8000,
  DTB_MNT_OPTION_BOOTABLE = 0x80000,
  DTB_MNT_WRITE_APPEND_FIRST = 1,
  DTB_MNT_WRITE_OVERWRITE = 2,
  // The catalog's media flags.
  DTB_MNT_CATALOG_FULL = 0x1,
  DTB_MNT_CATALOG_EXPIRED = 0x2,
  DTB_MNT_PARAMETER_FLAG = 0x2,  // of the media parameters' first word
  DTB_MNT_MAX_NAME_NUMBER = 9999,
  DTB_MNT_FIND_BY_NAME = 0x2000,
  DTB_MNT_ADD_MEDIA = 0x100,
  DTB_MNT_MEDIA_HOME = 6,  // the fixed object new foreign media go below without a folder
  DTB_MNT_FORMAT_BOOTABLE = 0x1,
  DTB_MNT_FORMAT_MOVE = 0x2,
  DTB_MNT_FORMAT_DEFAULT = 255,
  DTB_MNT_BOOT_RECORDED = 0x400,  // boot flag of a media entry
  // Task states.
  DTB_MNT_STATE_NAMING = 20,
  DTB_MNT_STATE_FORMATTING = 26,
  // Encryption types.
  DTB_MNT_CRS_NONE = 0,
  DTB_MNT_CRS_SOFTWARE = 1,
  DTB_MNT_CRS_HARDWARE = 2,
  DTB_MNT_CRS_AUTOMATIC = 255,
  // Statuses of the rules.
  DTB_MNT_OTHER_REQUESTED = 1400,
  DTB_MNT_WRONG_PREDECESSOR = 1402,
  DTB_MNT_NO_PARAMETER_FLAG = 1044,
  DTB_MNT_MEDIA_SKIPPED = 1045,
  DTB_MNT_MEDIA_USED = 1046,
  DTB_MNT_MEDIA_EXPIRED = 1049,
  DTB_MNT_PROMPT_OTHER = 1415,
  DTB_MNT_UNLISTED_REFUSED = 1417,
  DTB_MNT_NOT_IN_LIST = 1607,
  DTB_MNT_END_OF_MEDIA = 4008,
  DTB_MNT_CRS_TYPE_MISMATCH = 6006,
  DTB_MNT_CRS_ALGORITHM_MISMATCH = 6007,
  DTB_MNT_CRS_PASSPHRASE_MISMATCH = 6010,
};

// The base name of new media and their text, from a job's fields of 256 and 128 bytes that need
// not be terminated: a text filling its field is cut after the last whole UTF-8 character, so a
// medium's name and text never end in part of one.
void PrvMNTSetMediaTexts(DTBMNT_CTX* context, const char* baseName, const char* text);
// The rules and encryption settings that hold for the device: its own, else the context's.
const DTBMNT_RULES* PrvMNTRulesOf(const DTBMNT_CTX* context, const DTBTSK_DEVICE* device);
const DTBMNT_ENCRYPTION* PrvMNTEncryptionOf(const DTBMNT_CTX* context, const DTBTSK_DEVICE* device);
// A medium's control record (0x10111) as the catalog stores it, passphrase included; wiped when
// it goes, never copied.
struct DTB_MNT_CONTROL_RECORD {
  uint8_t bytes[DTB_MEDIA_CONTROL_BYTES] = {};
  DTB_MNT_CONTROL_RECORD() = default;
  DTB_MNT_CONTROL_RECORD(const DTB_MNT_CONTROL_RECORD&) = delete;
  DTB_MNT_CONTROL_RECORD& operator=(const DTB_MNT_CONTROL_RECORD&) = delete;
  ~DTB_MNT_CONTROL_RECORD() { OPENSSL_cleanse(bytes, sizeof bytes); }
};
// Reads it under the database lock, through the task's request.
[[nodiscard]] uint32_t PrvMNTReadControlRecord(DTBTASK* task, const SVC_GUID& mediaId,
                                               DTB_MNT_CONTROL_RECORD* record);

// The media list's entry of the medium, or null. Task lock held.
DTBTSK_MEDIA* PrvMNTFindMedia(const DTBMNT_CTX* context, const SVC_GUID* mediaId);
// Adds the medium to the media list under the name; the new entry. Task lock held.
[[nodiscard]] uint32_t PrvMNTAddMediaEntry(DTBMNT_CTX* context, const SVC_GUID& mediaId,
                                           const char* name, DTBTSK_MEDIA** entry);

// The open mode of the entry's medium in the device; always 0.
uint32_t PrvMNTGetDeviceOpenModeLocked(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                       const DTBTSK_MEDIA* entry, uint32_t* mode);
uint32_t PrvMNTGetDeviceOpenMode(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                 const DTBTSK_MEDIA* entry, uint32_t* mode);

// 0 when the medium may serve the task in the device, with the chosen open mode stored in the
// device's selected mode; an unlisted medium that may be taken joins the media list.
[[nodiscard]] uint32_t LclMNTIsMediaCompatibleLocked(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                                     const SVC_GUID* mediaId);
[[nodiscard]] uint32_t LclMNTIsMediaCompatible(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                               const SVC_GUID* mediaId);
// The device's freshly read media parameters against the rules: predecessor, parameter flag,
// then encryption.
[[nodiscard]] uint32_t LclMNTIsMountedMediaCompatible(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
// The encryption check alone. Task lock held.
[[nodiscard]] uint32_t LclMNTAreCrsMediaParamsCompatible(DTBMNT_CTX* context,
                                                         DTBTSK_DEVICE* device);

// The name for the medium to be formatted in the device, at most size - 1 bytes: the present
// name when it is kept, else the base name or "base:n" with the first n neither in the media
// folder nor claimed by another device of the task; 62 once n passes 9999. With `claim`, a new
// name is claimed in the same step under the task lock, until `LclMNTUnclaimMediaName`.
// Task lock held on entry and on return; the search runs without it.
[[nodiscard]] uint32_t LclMNTBuildMediaName(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                            uint32_t size, char* name,
                                            DTBMNT_NAMING* claim = nullptr)
    SUP_REQUIRES(context->task->pMutex);
// Gives the claimed name back (nothing when it is not claimed). Task lock held.
void LclMNTUnclaimMediaName(DTBMNT_CTX* context, DTBMNT_NAMING* claim);
// Formats the device's medium under a new name; on success its new entry (formatted by this
// task) is handed out. A failure leaves the media list as it was.
[[nodiscard]] uint32_t LclMNTFormatMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                         DTBTSK_MEDIA** entry);
// Formats the medium when it is to be overwritten and this task did not format it.
[[nodiscard]] uint32_t LclMNTReFormatMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                           DTBTSK_MEDIA* entry);
// Adds the device's foreign medium to the catalog as a new media object and to the media list;
// the medium is dismounted at the end on every path. A failure after the object was made
// deletes it again, with its unique-id association.
[[nodiscard]] uint32_t LclMNTAddMediaToDatabase(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                                DTBTSK_MEDIA** entry);

// The device's current medium is mounted (1607 when it is not in the list) or was dismounted.
// Task lock held.
[[nodiscard]] uint32_t LclMNTSetMediaDeviceMounted(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
uint32_t LclMNTSetMediaDeviceDismounted(DTBMNT_CTX* context, DTBTSK_DEVICE* device);

// Bookkeeping; each of the first six answers 1 or 0.
uint32_t PrvMNTIsMediaRunning(DTBMNT_CTX* context, const DTBTSK_MEDIA* entry);
uint32_t PrvMNTAreAllMediaRunningLocked(DTBMNT_CTX* context, uint32_t ignored);
uint32_t PrvMNTAreAllMediaRunning(DTBMNT_CTX* context, uint32_t ignored);
uint32_t PrvMNTHasMediaBeenUsed(DTBMNT_CTX* context, const DTBTSK_MEDIA* entry);
uint32_t PrvMNTHasMediaBeenUsedById(DTBMNT_CTX* context, const SVC_GUID* mediaId);
uint32_t PrvMNTHaveAllMediaBeenUsedLocked(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
uint32_t PrvMNTHaveAllMediaBeenUsed(DTBMNT_CTX* context, DTBTSK_DEVICE* device);
// The entry of the requested medium of the device's rules (the context's when the device is
// null); the list's not-found status (13) when it has none. Task lock held.
[[nodiscard]] uint32_t PrvMNTGetRequestedMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                               DTBTSK_MEDIA** entry);
// 1 with the requested entry, else with the first entry not used; 0 when there is none. Task
// lock held.
uint32_t PrvMNTFindFirstUnusedMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                    DTBTSK_MEDIA** entry);
