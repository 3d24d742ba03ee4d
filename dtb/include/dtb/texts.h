// Small text builders of the catalog client: the status text of a loader element or drive with
// the medium it holds, device action texts, the rights and attribute strings of an object, the
// words of job and device options and of a job type, and a task's progress percentage and
// counter texts.
//
// Element state record (property 0x60010A03, 2272 bytes, little-endian), the fields used here:
//     4 u32 element status code     8 u32 status value (a count or a status code)
//    76 16 media object id         92 UTF-8 media name (to byte 480)
//   480 UTF-8 tag (barcode text, to the end of the record)
// Media information record (property 0x10700, 348 bytes): 68 UTF-8 label (to the end).
#pragma once

#include "sup/base.h"

enum : uint32_t {
  DTB_PRP_ELEMENT_STATE = 0x60010A03,
  DTB_ELEMENT_STATE_BYTES = 2272,
  DTB_PRP_MEDIA_INFO = 0x10700,
  DTB_MEDIA_INFO_BYTES = 348,
  DTB_RIGHTS_TEXT_BYTES = 64,     // room for every part of a rights string
  DTB_ATTRIBUTE_TEXT_BYTES = 64,  // and of an attribute string
};

// Parts of an element status text.
enum : uint32_t {
  DTB_ELEMENT_TEXT_TAG = 0x2,
  DTB_ELEMENT_TEXT_MEDIA = 0x4,
};

// Groups of EntGetJobOptionOfType.
enum : uint32_t {
  DTB_JOB_OPTION_SPAN_MODE = 0,
  DTB_JOB_OPTION_BACKUP_MODE = 1,
  DTB_JOB_OPTION_PROMPT_MODE = 2,
  DTB_JOB_OPTION_WRITE_MODE = 3,
  DTB_JOB_OPTION_VERIFY_MODE = 4,
  DTB_JOB_OPTION_GROUP_5 = 5,
};

// Status flags of EntGetStatusPercent.
enum : uint32_t {
  DTB_STATUS_SIZES_KNOWN = 0x10,
  DTB_STATUS_TOTALS_KNOWN = 0x20,
};

// Reads the object's element state and builds its text (its failure is returned with an empty
// text). `withPath` shows the medium by its display path where the size allows it.
SUP_STATUS EntGetElementStatusString(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t parts,
                                     uint32_t withPath, uint32_t size, char* text);
// The same after reading the object record first.
SUP_STATUS EntGetElementStatusStringFromObjectId(SVC_HANDLE view, const SVC_GUID* objectId,
                                                 uint32_t parts, uint32_t withPath, uint32_t size,
                                                 char* text);
// Builds the text from an element state record of DTB_ELEMENT_STATE_BYTES; 0.
SUP_STATUS EntGetElementStatusStringEx(SVC_HANDLE view, const uint8_t* state,
                                       const SVC_GUID* objectId, uint32_t parts, uint32_t withPath,
                                       uint32_t size, char* text);
// The text of an action code; codes 3 and 4 name the object, and stay empty when it cannot be
// read. 0.
SUP_STATUS EntGetActionString(SVC_HANDLE view, uint32_t action, const SVC_GUID* objectId,
                              uint32_t size, char* text);
// The text of a loader's element action word (the action code in its lower 16 bits, the element
// number in its upper 16): codes 3 and 4 name the element's object, and stay empty when the
// loader cannot name it. 0.
SUP_STATUS EntGetElementActionString(SVC_HANDLE view, const SVC_GUID* loaderId, uint32_t actionWord,
                                     uint32_t size, char* text);
// Into a buffer of DTB_RIGHTS_TEXT_BYTES / DTB_ATTRIBUTE_TEXT_BYTES; 0.
SUP_STATUS EntGetRightsString(uint32_t rights, char* text);
SUP_STATUS EntGetAttributeString(uint32_t attributes, uint32_t flags, char* text);
// The catalog's own texts, valid while the support catalog stays loaded.
SUP_EXPORT const char* EntGetJobOptionOfType(uint32_t options, uint32_t group);
SUP_EXPORT const char* EntGetDeviceOptionOfType(uint32_t options, uint32_t group);
SUP_EXPORT const char* EntGetCompressionString(uint32_t mode);
SUP_EXPORT const char* EntGetJobType(uint32_t classId);
// The percentage done of a task status block (total count u32 at 36, total size u64 at 40);
// 3 without DTB_STATUS_TOTALS_KNOWN, `percent` then not written.
SUP_STATUS EntGetStatusPercent(const uint8_t* statusBlock, uint32_t statusFlags, uint64_t doneBytes,
                               uint32_t doneCount, uint32_t* percent);
// The text of a backup, verify or restore pass type (1 to 4); empty for any other. 36 for a
// null text or no room.
SUP_STATUS EntGetBVRPassTypeString(uint32_t passType, uint32_t size, char* text);
// The text of one counter of a status entry (as EntGetStatusPercent reads it): the count, its
// size with DTB_STATUS_SIZES_KNOWN, its percentage of the selected figure with
// DTB_STATUS_TOTALS_KNOWN; cut to `size` bytes. 36 for a null entry or text, or no room.
SUP_STATUS EntTaskGetCountString(const uint8_t* statusEntry, uint32_t flags, uint64_t bytes,
                                 uint32_t count, uint32_t size, char* text);
