// Object hives: the files that belong to one catalog object and hold its bulk data (selection
// list, logs, task images, audit trail, media instructions). Flat hives are plain files read
// and written at byte offsets, record hives record files; both lie in the database directory,
// named from the object id's last word (its record number) and the hive number. The object's
// hive property is a bitmap of the numbers that were opened.
//
// Hive property 0xA001010B, 512 bytes: bit n (byte n / 8, bit n % 8, least significant first)
// is set once hive n has been opened.
//
// Callers of the engine calls hold the database lock; the request handlers take it.
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  DTB_HIVE_COUNT = 4096,
  DTB_HIVE_LAST = DTB_HIVE_COUNT - 1,
  DTB_HIVE_BITMAP_BYTES = DTB_HIVE_COUNT / 8,
  DTB_PROPERTY_HIVES = 0xA001010B,
  DTB_HIVE_SELECTION = 0xF00,
  DTB_HIVE_JOB_RECORDS = 0xF01,
  DTB_HIVE_AUDIT = 0xF05,
  DTB_HIVE_INSTRUCTIONS = 0xF07,
  DTB_HIVE_SCRIPT = 0xF08,
  DTB_HIVE_NAME_BYTES = 64,
  DTB_MSG_HIVE_NAME = 0x1E000D,
  DTB_MSG_RECORD_HIVE_NAME = 0x1E000E,
  DTB_HIVE_RIGHT_READ = 0x20,  // a read-only open
  DTB_HIVE_APPEND = 0xFFFFFFFF,
  DTB_PROPERTY_SCRIPT = 0x20010C00,
  DTB_SCRIPT_BYTES = 1664,
  DTB_FIXED_INSTRUCTIONS = 0xFFFF0005,
};

// Whether the open flags only read: the read access and none of create, truncate or delete on
// close. Any other open needs the modify right.
bool PrvIsReadOnlyOpen(uint32_t flags);

// The flat hive's file name in the database directory. 36 for a number above 4095, 96 when the
// name does not fit the buffer.
[[nodiscard]] uint32_t DtbClsGetHiveFileName(const SVC_GUID* objectId, uint32_t hive, uint32_t size,
                                             char* name);
// The record hive's base name; the record layer adds its own suffixes to it.
[[nodiscard]] uint32_t PrvGetRecordHiveFileName(const SVC_GUID* objectId, uint32_t hive,
                                                uint32_t size, char* name);

// The free-space check of every hive open: 127 when the database directory has less free space
// than the configured floor (a free space that cannot be told passes).
[[nodiscard]] uint32_t PrvCheckHiveFreeSpace();

// Opens or creates a flat hive in path map 9 with the open flags, after the free-space check
// (127 when the database directory has less than the configured floor) and the rights check;
// sets the hive's bit. The handle (type 0x30001) belongs to the request's connection. On
// failure *handle is 0.
[[nodiscard]] uint32_t DtbClsOpenHive(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                      uint32_t hive, uint32_t flags, SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());
// The same for a record hive, with the modify right always; the last three values go to the
// record layer as they are. The handle is of type 0x30002.
[[nodiscard]] uint32_t DtbClsOpenRecordHive(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                            uint32_t hive, uint32_t flags, uint32_t cacheKiB,
                                            uint32_t recordLength, SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsCloseHive(const _tagDTBRQU* request, SVC_HANDLE handle);
[[nodiscard]] uint32_t DtbClsCloseRecordHive(const _tagDTBRQU* request, SVC_HANDLE handle);
// Reads up to *length bytes at the offset; *length becomes what was read.
[[nodiscard]] uint32_t DtbClsReadHiveEx(const _tagDTBRQU* request, SVC_HANDLE handle,
                                        uint32_t offset, uint32_t* length, void* buffer);
// The same; 18 when fewer bytes than asked were read.
[[nodiscard]] uint32_t DtbClsReadHive(const _tagDTBRQU* request, SVC_HANDLE handle, uint32_t offset,
                                      uint32_t length, void* buffer);
// Writes at the offset, or at the end of the hive for 0xFFFFFFFF; *length becomes what was
// written. 36 when the write would end beyond a 32-bit size.
[[nodiscard]] uint32_t DtbClsWriteHive(const _tagDTBRQU* request, SVC_HANDLE handle,
                                       uint32_t offset, uint32_t* length, const void* data);
[[nodiscard]] uint32_t DtbClsGetHiveSize(const _tagDTBRQU* request, SVC_HANDLE handle,
                                         uint32_t* size);
// Opens the file of a script object: the plain file name at the start of its script property,
// beneath path map 11 (36 for a name with a separator, "..", or a link leading out), read-only
// unless the caller holds the modify right. The handle belongs to the request's connection.
[[nodiscard]] uint32_t LclOpenScript(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                     uint32_t flags, SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());
// Closes the hives and record hives that the connection owns. Database lock held.
uint32_t PrvCloseConnectionHives(SVC_HANDLE connection);
// Closes the hive and the record hive a view being released holds.
void PrvCloseViewHives(DTBVIEW* view);

// Deletes the files of both kinds of hive `hive` of the object; a file that is not there is no
// failure. 36 for a number above 4095; otherwise the first failed deletion.
[[nodiscard]] uint32_t PrvKillObjectHive(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                         uint32_t hive);
// Deletes every hive file of both kinds and all numbers that names the record, whatever the
// object's bitmap says: for an object being deleted, and for a record just taken for a new
// object, which must not inherit files a crash left behind. The first failed deletion. Only
// records known to have hive files (named by a file when the catalog opened, or opened since)
// cost a look at the directory.
[[nodiscard]] uint32_t PrvKillRecordHives(uint32_t record) SUP_REQUIRES(PrvDatabaseLock());
// The same for the object's record number; 1004 for an id that is not an object's.
[[nodiscard]] uint32_t PrvKillAllObjectHives(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
// Drops what the module knows of which records have hive files, when the catalog files close;
// the next use looks at the directory again.
void PrvForgetHiveRecords() SUP_REQUIRES(PrvDatabaseLock());

// Removes one hive: its files and its bit, with the modify right on the object. An object
// whose bitmap cannot be read has nothing to remove (0). Every step's failure is reported.
[[nodiscard]] uint32_t DtbClsRemoveHive(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                        uint32_t hive) SUP_REQUIRES(PrvDatabaseLock());
// Moves flat hive `source` of the object over hive `target` in one rename, so a reader of the
// target sees either the old hive whole or the new one whole; the bitmap then names the target
// and no longer the source. 2 when the source has no file; 36 for a number above 4095, the
// same number twice, or the audit trail, script or media instructions on either side.
[[nodiscard]] uint32_t DtbClsReplaceHive(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                         uint32_t source, uint32_t target)
    SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvRpl_DTB_HIVE_CONTROL(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
uint32_t PrvRpl_DTB_HIVE_READ(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                              uint8_t* packet);
uint32_t PrvRpl_DTB_HIVE_WRITE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
