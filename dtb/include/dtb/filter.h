// The view filter record (DTBFILTER): what a catalog view shows. It lies in every client view
// and crosses the wire in request FILTER (35) as 3,378 bytes, little-endian:
//   offset  size  field
//        0     4  viewType
//        4     4  filterFlags (0x1 in every default, 0x10 selection view, 0x20 browse mode)
//        8   128  words: 32 words the server keeps at the front
//      136   640  includeClasses: 32 class entries (class id 4, 16 kind bytes)
//      776   640  excludeClasses: 32 class entries
//     1416     4  requiredFlags
//     1420     4  excludedFlags
//     1424    12  backupTimeRange (kind, low, high)
//     1436    12  modifyTimeRange
//     1448    12  createTimeRange
//     1460    12  deleteTimeRange
//     1472    12  accessTimeRange
//     1484    20  sizeRange (kind 4, low 8, high 8)
//     1504    12  instanceCountRange
//     1516     4  requiredAttributes
//     1520     4  excludedAttributes
//     1524     4  showContainers
//     1528     4  showObjects
//     1532     4  wildcardFlags
//     1536    16  filterObjectId
//     1552    28  detailView: seven words
//     1580   772  columns: count 4 (at most 63), 64 ids, 64 words, 64 widths
//     2352   255  includeWildcard, terminated
//     2607   255  excludeWildcard, terminated
//     2862   512  mediaIds: 32 object ids
//     3374     4  applicationFlags
#pragma once

#include "sup/base.h"

enum : uint32_t {
  DTB_FILTER_BYTES = 3378,
  DTB_FILTER_CLASSES = 32,
  DTB_FILTER_KINDS = 16,
  DTB_FILTER_WORDS = 32,
  DTB_FILTER_MEDIA = 32,
  DTB_DETAIL_WORDS = 7,
  DTB_COLUMN_SLOTS = 64,
  DTB_COLUMN_MAX = 63,  // the last slot is never filled
  DTB_WILDCARD_BYTES = 255,
  DTB_FILTER_SELECTION = 0x10,
  DTB_FILTER_BROWSE = 0x20,
};

struct DTB_CLASS_ENTRY {
  uint32_t classId;  // 0 ends the list
  uint8_t kinds[DTB_FILTER_KINDS];
};

struct DTB_RANGE {
  uint32_t kind;
  uint32_t low;
  uint32_t high;
};

struct DTB_SIZE_RANGE {
  uint32_t kind;
  uint64_t low;
  uint64_t high;
};

struct DTB_COLUMNS {
  uint32_t count;
  uint32_t ids[DTB_COLUMN_SLOTS];
  uint32_t words[DTB_COLUMN_SLOTS];
  uint32_t widths[DTB_COLUMN_SLOTS];
};

// Host form; the wire form is written field by field.
struct DTBFILTER {
  uint32_t viewType;
  uint32_t filterFlags;
  uint32_t words[DTB_FILTER_WORDS];
  DTB_CLASS_ENTRY includeClasses[DTB_FILTER_CLASSES];
  DTB_CLASS_ENTRY excludeClasses[DTB_FILTER_CLASSES];
  uint32_t requiredFlags;
  uint32_t excludedFlags;
  DTB_RANGE backupTimeRange;
  DTB_RANGE modifyTimeRange;
  DTB_RANGE createTimeRange;
  DTB_RANGE deleteTimeRange;
  DTB_RANGE accessTimeRange;
  DTB_SIZE_RANGE sizeRange;
  DTB_RANGE instanceCountRange;
  uint32_t requiredAttributes;
  uint32_t excludedAttributes;
  uint32_t showContainers;
  uint32_t showObjects;
  uint32_t wildcardFlags;
  SVC_GUID filterObjectId;
  uint32_t detailView[DTB_DETAIL_WORDS];
  DTB_COLUMNS columns;
  char includeWildcard[DTB_WILDCARD_BYTES];
  char excludeWildcard[DTB_WILDCARD_BYTES];
  SVC_GUID mediaIds[DTB_FILTER_MEDIA];
  uint32_t applicationFlags;
};

// The default filter of the view type: the common defaults, then the type's own row.
SUP_EXPORT void EntSetDefaultFilter(uint32_t viewType, DTBFILTER* filter);
// Filter records keep no numbers in host order on these builds: nothing changes.
SUP_EXPORT void DtbClsByteOrder_DTBFILTER(DTBFILTER* filter);
