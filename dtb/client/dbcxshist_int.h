// Internal side of the script classes "dtbHst" and "dtbMed": their objects and what they make
// of the history hive and the media records they read, kept apart from the catalog calls so
// that what another program wrote can be tried against them alone.
//
// History hive 0xF09: 0 u32 current entry index; 4 u32 entry count; from 40 entries of 88 bytes:
//   16 completion code; 20 start time; 28 end time; 36 selected count; 40/44 selected size;
//   48 completed count; 52/56 completed size; 60 failed count; 64/68 failed size; 72 not
//   attempted count; 76/80 not attempted size; 84 KB per minute.
// Media status record 0x10700, 348 bytes: 0 first format; 4 last format; 8 last write; 12/16
//   written size; 24 write time; 28 last read; 32/36 read size; 40 read count; 44 read time;
//   48 physical format code; 52 logical format code; 56 sessions; 60/64 current size.
// Media record 0x10111, 2880 bytes: 1048 media id; 1064 media tag (terminated inside it).
#pragma once

#include <cstdint>

#include "dtb/util.h"
#include "scr/hostcall.h"

enum : uint32_t {
  DTB_HISTORY_HIVE = 0xF09,
  DTB_HISTORY_HEADER_BYTES = 40,
  DTB_HISTORY_ENTRY_BYTES = 88,
  DTB_HISTORY_ENTRIES = 250,
  DTB_HISTORY_NO_ENTRY = 0xFFFFFFFF,
  DTB_MEDIA_STATUS_PROPERTY = 0x10700,
  DTB_MEDIA_STATUS_BYTES = 348,
  DTB_FORMAT_NAME_BYTES = 64,
};

struct DTB_SCRIPT_HIST {
  _tagSCR_OBJECT header;
  uint32_t count;    // the entries held
  uint32_t current;  // DTB_HISTORY_NO_ENTRY when none
  uint8_t entries[DTB_HISTORY_ENTRIES * DTB_HISTORY_ENTRY_BYTES];
};

struct DTB_SCRIPT_MED {
  _tagSCR_OBJECT header;
  uint8_t status[DTB_MEDIA_STATUS_BYTES];
  char physicalFormat[DTB_FORMAT_NAME_BYTES];
  char logicalFormat[DTB_FORMAT_NAME_BYTES];
  uint8_t media[DTB_MEDIA_CONTROL_BYTES];
};

// Takes a history read into the object's entries: the entries are the least of the header's
// count, the array's 250 and the whole entries read; the header's current index names one of
// them or none. With an index (`indexed`), that entry becomes current: 2514 for one outside
// the entries, which are kept.
[[nodiscard]] uint32_t PrvDtb_HistTake(DTB_SCRIPT_HIST* hist, const uint8_t* header,
                                       uint32_t entryBytesRead, bool indexed, int32_t index);
// Class handler command 3: a number from the current entry; 1004 and 0 without one.
[[nodiscard]] uint32_t PrvDtb_HistGetProperty(const DTB_SCRIPT_HIST* hist, _tagVariant* variants);
// Class handler command 3 of "dtbMed".
[[nodiscard]] uint32_t PrvDtb_MedGetProperty(const DTB_SCRIPT_MED* med, _tagVariant* variants);
