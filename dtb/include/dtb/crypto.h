// Encryption of media as a client sees it: the software algorithms that encryption driver
// objects offer, their display texts, and the data modes a job may choose.
//
// Algorithm information record (property 0x88F0506 of an encryption driver object), 80 bytes:
//    0 u32 kind (1 software)   4 u32 software level   8 u32 reserved   12 u32 algorithm id
//   16 64 name (UTF-8; the driver fills it, so a reader bounds it)
// Data-mode choice record, 2,080 bytes: four combo box entries of 520 bytes for the modes 0, 1,
// 2 and 255: 0 u32 available, 4 u32 data mode, 8 name (512, UTF-8, terminated).
//
// Request bodies (after the 20-byte header, little-endian):
//   GET_NEXT_CRS (44), 20 bytes: 0 u32 0 first, 1 next; 4 u64 server view; 12 u64 cursor (0:
//     the server view's own). Reply, 1,032 bytes whatever the status: 0 display name (1,024);
//     1024 u32 level; 1028 u32 algorithm id. 64 when no further software algorithm is offered.
//   GET_CRS_INFO (45), 4 bytes: 0 u32 algorithm id. Reply: the information record (80).
//   GET_CRS_DM_BOX_INFO (46), no body. Reply: the data-mode choice record (2,080).
#pragma once

#include "sup/base.h"

enum : uint32_t {
  DTB_REQUEST_GET_NEXT_CRS = 44,
  DTB_REQUEST_GET_CRS_INFO = 45,
  DTB_REQUEST_GET_CRS_DM_BOX_INFO = 46,
  DTB_PROPERTY_CRS_INFO = 0x88F0506,
  DTB_CRS_INFO_BYTES = 80,
  DTB_CRS_NAME_BYTES = 64,
  DTB_CRS_KIND_SOFTWARE = 1,
  DTB_CRS_LEVELS = 4,
  DTB_CRS_DISPLAY_BYTES = 1024,
  DTB_CRS_NEXT_BODY_BYTES = 20,
  DTB_CRS_NEXT_REPLY_BYTES = DTB_CRS_DISPLAY_BYTES + 8,
  DTB_CRS_MODE_NONE = 0,
  DTB_CRS_MODE_SOFTWARE = 1,
  DTB_CRS_MODE_HARDWARE = 2,
  DTB_CRS_MODE_AUTOMATIC = 255,
  DTB_CRS_MODES = 4,
  DTB_CRS_MODE_NAME_BYTES = 512,
  DTB_CRS_MODE_ENTRY_BYTES = 520,
  DTB_CRS_MODE_CHOICE_BYTES = DTB_CRS_MODES * DTB_CRS_MODE_ENTRY_BYTES,
  // The media control record's encryption settings (property 0x10111).
  DTB_MEDCTL_ALGORITHM = 1192,
  DTB_MEDCTL_DATA_MODE = 1196,
  DTB_MEDCTL_BYTES = 2880,
};

struct DTB_CRS_INFO {
  uint32_t kind;
  uint32_t level;
  uint32_t reserved;
  uint32_t algorithmId;
  char name[DTB_CRS_NAME_BYTES];
};

struct DTB_CRS_MODE_ENTRY {
  uint32_t available;
  uint32_t dataMode;
  char name[DTB_CRS_MODE_NAME_BYTES];
};

struct DTB_CRS_MODE_CHOICE {
  DTB_CRS_MODE_ENTRY entries[DTB_CRS_MODES];
};

// Wire codecs, field by field; 36 for a short buffer.
SUP_STATUS DtbClsPut_DTBCRSINFO(const DTB_CRS_INFO* record, uint32_t capacity, uint8_t* bytes);
SUP_STATUS DtbClsGet_DTBCRSINFO(const uint8_t* bytes, uint32_t size, DTB_CRS_INFO* record);
// 22 as well for a name that is not terminated inside its field.
SUP_STATUS DtbClsPut_DTBCRSMODES(const DTB_CRS_MODE_CHOICE* record, uint32_t capacity,
                                 uint8_t* bytes);
SUP_STATUS DtbClsGet_DTBCRSMODES(const uint8_t* bytes, uint32_t size, DTB_CRS_MODE_CHOICE* record);

// GET_NEXT_CRS: the first or next software algorithm through the cursor (0: the server view's
// own). The display name is cut to `size` when a buffer is given; the id when a place is.
SUP_STATUS EntCrsGetFirstSoftwareAlgorithm(SVC_HANDLE view, uint64_t cursor, uint32_t size,
                                           char* name, uint32_t* algorithmId);
SUP_STATUS EntCrsGetNextSoftwareAlgorithm(SVC_HANDLE view, uint64_t cursor, uint32_t size,
                                          char* name, uint32_t* algorithmId);
// GET_CRS_INFO: the record of the software algorithm with the id; 64 when no driver offers it.
SUP_STATUS EntCrsGetAlgorithmInfo(SVC_HANDLE view, uint32_t algorithmId, DTB_CRS_INFO* info);
// GET_CRS_DM_BOX_INFO: the four data modes with their names.
SUP_STATUS EntCrsGetDataModeComboBoxOptionInfo(SVC_HANDLE view, DTB_CRS_MODE_CHOICE* choice);

// The name of a data mode; a mode not known has a text of its own.
SUP_STATUS EntCrsMapCrsDataModeToName(uint32_t dataMode, uint32_t size, char* text);
// The same, naming the software algorithm for mode 1 (its record read from the catalog, whose
// failure is returned); automatic and unknown modes share one text.
SUP_STATUS EntCrsMapCrsDataModeSoftwareAlgIdToName(SVC_HANDLE view, uint32_t dataMode,
                                                   uint32_t algorithmId, uint32_t size, char* text);
// The text of a software level; 6030 above 3 with the text untouched.
SUP_STATUS EntCrsGetSoftwareLevelString(uint32_t level, uint32_t size, char* text);
// The level's text, ": " and the algorithm's name, each as far as the size allows.
SUP_STATUS EntCrsGetDisplayName(const DTB_CRS_INFO* info, uint32_t size, char* text);
// The encryption of a medium from its media control record (2,880 bytes): the data mode's
// name, or for software encryption the display name of its algorithm.
SUP_STATUS EntCrsGetDisplayNameFromMEDCTL(SVC_HANDLE view, const uint8_t* record, uint32_t size,
                                          char* text);
