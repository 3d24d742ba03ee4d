// The view filter record: its wire codec and the default filter of each view type.
#include <cstring>
#include <span>

#include "bytes_int.h"
#include "dbcxfilter_int.h"
#include "dbcxid_int.h"
#include "dtb/client.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  OFF_FLAGS = 4,
  OFF_WORDS = 8,
  OFF_INCLUDE = 136,
  OFF_EXCLUDE = 776,
  OFF_REQUIRED_FLAGS = 1416,
  OFF_EXCLUDED_FLAGS = 1420,
  OFF_BACKUP_TIME = 1424,
  OFF_MODIFY_TIME = 1436,
  OFF_CREATE_TIME = 1448,
  OFF_DELETE_TIME = 1460,
  OFF_ACCESS_TIME = 1472,
  OFF_SIZE = 1484,
  OFF_INSTANCE_COUNT = 1504,
  OFF_REQUIRED_ATTRIBUTES = 1516,
  OFF_EXCLUDED_ATTRIBUTES = 1520,
  OFF_SHOW_CONTAINERS = 1524,
  OFF_SHOW_OBJECTS = 1528,
  OFF_WILDCARD_FLAGS = 1532,
  OFF_OBJECT_ID = 1536,
  OFF_DETAIL = 1552,
  OFF_COLUMNS = 1580,
  OFF_INCLUDE_WILDCARD = 2352,
  OFF_EXCLUDE_WILDCARD = 2607,
  OFF_MEDIA = 2862,
  OFF_APPLICATION_FLAGS = 3374,
  CLASS_ENTRY_BYTES = 20,
  RANGE_BYTES = 12,
  COLUMN_LIST_BYTES = 4 * DTB_COLUMN_SLOTS,
};
static_assert(OFF_COLUMNS + 4 + 3 * COLUMN_LIST_BYTES == OFF_INCLUDE_WILDCARD);
static_assert(OFF_MEDIA + 16 * DTB_FILTER_MEDIA == OFF_APPLICATION_FLAGS);
static_assert(OFF_APPLICATION_FLAGS + 4 == DTB_FILTER_BYTES);

void PutClasses(uint8_t* at, const DTB_CLASS_ENTRY* entries) {
  for (uint32_t i = 0; i < DTB_FILTER_CLASSES; ++i, at += CLASS_ENTRY_BYTES) {
    bytes::PutU32(at, entries[i].classId);
    std::memcpy(at + 4, entries[i].kinds, DTB_FILTER_KINDS);
  }
}

void GetClasses(const uint8_t* at, DTB_CLASS_ENTRY* entries) {
  for (uint32_t i = 0; i < DTB_FILTER_CLASSES; ++i, at += CLASS_ENTRY_BYTES) {
    entries[i].classId = bytes::GetU32(at);
    std::memcpy(entries[i].kinds, at + 4, DTB_FILTER_KINDS);
  }
}

void PutRange(uint8_t* at, const DTB_RANGE& range) {
  bytes::PutU32(at, range.kind);
  bytes::PutU32(at + 4, range.low);
  bytes::PutU32(at + 8, range.high);
}

DTB_RANGE GetRange(const uint8_t* at) {
  return DTB_RANGE{bytes::GetU32(at), bytes::GetU32(at + 4), bytes::GetU32(at + 8)};
}

void PutWords(uint8_t* at, const uint32_t* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) bytes::PutU32(at + 4 * i, words[i]);
}

void GetWords(const uint8_t* at, uint32_t* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) words[i] = bytes::GetU32(at + 4 * i);
}

bool Terminated(const uint8_t* at) {
  return std::memchr(at, 0, DTB_WILDCARD_BYTES) != nullptr;
}

// ---- Default filters ----

constexpr uint32_t kAnyTime = 0xFFFFFFFFu;
constexpr uint32_t kCatalogRoot = 0;

struct DetailWord {
  uint32_t index;
  uint32_t value;
};

// A width change of an existing column, or a column added.
struct ColumnOp {
  bool change;
  uint32_t id;
  uint32_t width;
};

constexpr ColumnOp Add(uint32_t id, uint32_t width) {
  return {false, id, width};
}
constexpr ColumnOp Width(uint32_t id, uint32_t width) {
  return {true, id, width};
}

struct FilterRow {
  uint32_t type;
  uint32_t flags;
  std::span<const uint32_t> classes;
  std::span<const DetailWord> detail;
  std::span<const ColumnOp> columns;
  uint32_t excludedFlags;
  uint32_t instanceCountLow;
  uint32_t excludeClass;
  uint8_t excludeKind;
};

constexpr uint32_t kClasses2[] = {0x300, 0x301, 0x302, 0x320, 0x321, 0x360,
                                  0x361, 0x340, 0x350, 0x351, 0x35D, 0x35E};
constexpr uint32_t kClasses3[] = {0x401, 0x402, 0x403, 0x405, 0x240, 0x250, 0x251, 0x252,
                                  0x253, 0x254, 0x260, 0x261, 0x262, 0x263, 0x256};
constexpr uint32_t kClasses4[] = {0x270, 0x271, 0x272};
constexpr uint32_t kClasses5[] = {0x330, 0x340, 0x341, 0x342, 0x350, 0x351, 0x352, 0x354, 0x355,
                                  0x356, 0x357, 0x358, 0x359, 0x35A, 0x35D, 0x35E, 0x35F};
constexpr uint32_t kClasses6[] = {0x401, 0x402, 0x403};
constexpr uint32_t kClasses8[] = {0x320, 0x321, 0x360, 0x35D, 0x35E, 0x340, 0x342, 0x341,
                                  0x350, 0x351, 0x352, 0x354, 0x355, 0x356, 0x357, 0x358,
                                  0x359, 0x35A, 0x35F, 0x35D, 0x35E, 0x330};
constexpr uint32_t kClasses11[] = {0x300, 0x301, 0x302, 0x320, 0x321, 0x360, 0x361, 0x35D, 0x35E,
                                   0x340, 0x342, 0x341, 0x350, 0x351, 0x352, 0x354, 0x355, 0x356,
                                   0x357, 0x358, 0x359, 0x35A, 0x35F, 0x35D, 0x35E, 0x330};
constexpr uint32_t kClasses131[] = {0x401, 0x402, 0x403, 0x405, 0x240, 0x250,
                                    0x251, 0x252, 0x260, 0x261, 0x256};
constexpr uint32_t kClasses133[] = {0x300, 0x301, 0x302, 0x320, 0x321,
                                    0x360, 0x361, 0x340, 0x350, 0x351};
constexpr uint32_t kClasses134[] = {0x401, 0x402, 0x403, 0x405, 0x252};
constexpr uint32_t kClasses135[] = {0x300, 0x301, 0x302, 0x320, 0x321, 0x360, 0x340, 0x342,
                                    0x341, 0x350, 0x351, 0x352, 0x354, 0x355, 0x356, 0x357,
                                    0x358, 0x359, 0x35A, 0x35F, 0x35D, 0x35E};
constexpr uint32_t kClasses137[] = {0x401, 0x402, 0x403, 0x600, 0x601, 0x602, 0x603, 0x706, 0x604,
                                    0x605, 0x606, 0x607, 0x700, 0x701, 0x702, 0x703, 0x704, 0x705};
constexpr uint32_t kClasses138[] = {0x401, 0x402, 0x403, 0x600, 0x601, 0x602};
constexpr uint32_t kClasses139[] = {0x401, 0x402, 0x403, 0x405, 0x240, 0x240,
                                    0x250, 0x253, 0x254, 0x260, 0x262, 0x263};
constexpr uint32_t kClasses140[] = {0x401, 0x402, 0x403, 0x405, 0x240, 0x250, 0x251};
constexpr uint32_t kClasses141[] = {0x401, 0x402, 0x403, 0x405, 0x240, 0x260, 0x261};
constexpr uint32_t kClasses142[] = {0x300, 0x301, 0x302, 0x320, 0x321, 0x360, 0x340, 0x350, 0x351};
constexpr uint32_t kClasses143[] = {0x401, 0x402, 0x403, 0x405, 0x251, 0x252, 0x256, 0x250};

constexpr DetailWord kDetail31[] = {{0, 3}, {1, 1}};
constexpr DetailWord kDetailTask[] = {{0, 3}, {1, 1}, {4, 0x50003}};
constexpr DetailWord kDetail1[] = {{0, 1}};
constexpr DetailWord kDetail3[] = {{0, 3}};
constexpr DetailWord kDetail11[] = {{0, 1}, {1, 0}};
constexpr DetailWord kDetail13[] = {{0, 0}, {3, 1}, {4, 2}};

constexpr ColumnOp kColumns2[] = {Add(5, 50), Add(0x20001, 75), Add(14, 100), Add(15, 100)};
constexpr ColumnOp kColumns3[] = {Width(2, 200),    Add(0x50006, 100), Add(0x50001, 75),
                                  Add(0x50002, 75), Add(17, 75),       Add(0x50003, 75)};
constexpr ColumnOp kColumns5[] = {Add(3, 75),        Add(0x10001, 100), Add(0x10007, 75),
                                  Add(0x10003, 90),  Add(0x10004, 90),  Add(0x10005, 75),
                                  Add(0x10006, 100), Add(0x10009, 75)};
constexpr ColumnOp kColumns7[] = {Add(0xFF00F0, 100), Add(0xFF00F1, 100), Add(0xFF00F2, 100),
                                  Add(0xFF00F3, 100), Add(0xFF00F4, 100)};
constexpr ColumnOp kColumns8[] = {Add(3, 75),        Add(0x10001, 100), Add(0x10007, 75),
                                  Add(0x10003, 90),  Add(0x10004, 90),  Add(0x10005, 75),
                                  Add(0x10006, 100), Add(0x10004, 90),  Add(0x10009, 75)};
constexpr ColumnOp kColumns11[] = {Add(0xFF00F0, 75), Add(0xFF00F1, 75), Add(0xFF00F2, 75),
                                   Add(0xFF00F3, 75), Add(0xFF00F4, 75)};
constexpr ColumnOp kColumns12[] = {Add(5, 75), Add(6, 75), Add(8, 75)};
constexpr ColumnOp kColumns128[] = {Add(5, 75), Add(6, 75), Add(11, 75), Add(8, 75)};
constexpr ColumnOp kColumns129[] = {Add(10, 125), Add(19, 125)};
constexpr ColumnOp kColumns131[] = {Width(2, 300), Width(4, 125), Add(0x50006, 100),
                                    Add(0x50002, 75)};
constexpr ColumnOp kColumns132[] = {Width(2, 300), Width(4, 125), Add(0x50006, 100),
                                    Add(0x50002, 75), Add(0x50003, 75)};
constexpr ColumnOp kColumns134[] = {Add(0x50006, 100), Add(0x50002, 75)};
constexpr ColumnOp kColumns136[] = {Add(3, 75)};
constexpr ColumnOp kColumns137[] = {Add(5, 75), Add(6, 75)};

constexpr FilterRow kRows[] = {
    {2, 0x1, kClasses2, kDetail31, kColumns2, 0, 0, 0, 0},
    {3, 0x1, kClasses3, kDetailTask, kColumns3, 0, 0, 0, 0},
    {4, 0x1, kClasses4, kDetail1, {}, 0, 0, 0, 0},
    {5, 0x1, kClasses5, kDetail3, kColumns5, 0, 0, 0, 0},
    {6, 0x1, kClasses6, kDetail31, {}, 0, 0, 0, 0},
    {7, 0x1, {}, kDetail31, kColumns7, 0, 0, 0, 0},
    {8, 0x1, kClasses8, kDetail31, kColumns8, 0, 0, 0, 0},
    {9, 0x1, {}, kDetail3, {}, 0, 0, 0, 0},
    {10, 0x1, {}, kDetail1, {}, 0, 0, 0, 0},
    {11, 0x1, kClasses11, kDetail11, kColumns11, 0, 0, 0, 0},
    {12, 0x1, {}, kDetail31, kColumns12, 0, 0, 0, 0},
    {13, 0x1, {}, kDetail13, {}, 0, 0, 0, 0},
    {128, 0x11, {}, kDetail31, kColumns128, 0x600, 0, 0, 0},
    {129, 0x1D, {}, kDetail31, kColumns129, 0x200, 1, 0, 0},
    {130, 0x1D, {}, kDetail31, kColumns129, 0x200, 1, 0x717, 6},
    {131, 0x11, kClasses131, kDetail31, kColumns131, 0, 0, 0, 0},
    {132, 0x11, kClasses3, kDetailTask, kColumns132, 0, 0, 0, 0},
    {133, 0x11, kClasses133, kDetail31, kColumns2, 0, 0, 0, 0},
    {134, 0x11, kClasses134, kDetail31, kColumns134, 0, 0, 0, 0},
    {135, 0x11, kClasses135, kDetail31, kColumns8, 0, 0, 0, 0},
    {136, 0x11, kClasses6, kDetail31, kColumns136, 0, 0, 0, 0},
    {137, 0x11, kClasses137, kDetail31, kColumns137, 0, 0, 0, 0},
    {138, 0x11, kClasses138, kDetail31, kColumns137, 0, 0, 0, 0},
    {139, 0x11, kClasses139, kDetailTask, kColumns132, 0, 0, 0, 0},
    {140, 0x11, kClasses140, kDetail31, kColumns131, 0, 0, 0, 0},
    {141, 0x11, kClasses141, kDetail31, kColumns131, 0, 0, 0, 0},
    {142, 0x1, kClasses142, kDetail31, {}, 0, 0, 0, 0},
    {143, 0x11, kClasses143, kDetail31, kColumns131, 0, 0, 0, 0},
};

constexpr uint32_t kDefaultFlags = 0x1;
constexpr uint32_t kDefaultDetail[DTB_DETAIL_WORDS] = {0, 0, 200, 4, 2, 0, 0};

const FilterRow* FindRow(uint32_t type) {
  for (const FilterRow& row : kRows) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// The next free entry of the list; the list holds 32.
void AddClass(DTB_CLASS_ENTRY* entries, uint32_t classId, uint8_t kind) {
  for (uint32_t i = 0; i < DTB_FILTER_CLASSES; ++i) {
    if (entries[i].classId != 0) continue;
    entries[i].classId = classId;
    entries[i].kinds[0] = kind;
    return;
  }
}

void SetCommonDefaults(uint32_t viewType, DTBFILTER* filter) {
  std::memset(filter, 0, sizeof *filter);
  filter->viewType = viewType;
  filter->filterFlags = kDefaultFlags;
  for (DTB_RANGE* range :
       {&filter->backupTimeRange, &filter->modifyTimeRange, &filter->createTimeRange,
        &filter->deleteTimeRange, &filter->accessTimeRange}) {
    range->low = 1;
    range->high = kAnyTime;
  }
  filter->sizeRange.high = ~uint64_t{0};
  filter->instanceCountRange.high = kAnyTime;
  filter->showContainers = 1;
  filter->showObjects = 1;
  filter->wildcardFlags = 1;
  SUP_IGNORE_STATUS(EntGetFixedObjectId(kCatalogRoot, &filter->filterObjectId));
  std::memcpy(filter->detailView, kDefaultDetail, sizeof kDefaultDetail);
  PrvAddFilterColumn(&filter->columns, 2, 150);
  PrvAddFilterColumn(&filter->columns, 4, 125);
}

void ApplyRow(const FilterRow& row, DTBFILTER* filter) {
  filter->filterFlags |= row.flags;
  for (uint32_t classId : row.classes) AddClass(filter->includeClasses, classId, 0);
  if (row.excludeClass != 0) AddClass(filter->excludeClasses, row.excludeClass, row.excludeKind);
  filter->excludedFlags = row.excludedFlags;
  filter->instanceCountRange.low = row.instanceCountLow;
  for (const DetailWord& word : row.detail) filter->detailView[word.index] = word.value;
  for (const ColumnOp& op : row.columns) {
    if (op.change) {
      PrvSetFilterColumnWidth(&filter->columns, op.id, op.width);
    } else {
      PrvAddFilterColumn(&filter->columns, op.id, op.width);
    }
  }
}

}  // namespace

void PrvEncodeFilter(const DTBFILTER& filter, uint8_t* at) {
  bytes::PutU32(at, filter.viewType);
  bytes::PutU32(at + OFF_FLAGS, filter.filterFlags);
  PutWords(at + OFF_WORDS, filter.words, DTB_FILTER_WORDS);
  PutClasses(at + OFF_INCLUDE, filter.includeClasses);
  PutClasses(at + OFF_EXCLUDE, filter.excludeClasses);
  bytes::PutU32(at + OFF_REQUIRED_FLAGS, filter.requiredFlags);
  bytes::PutU32(at + OFF_EXCLUDED_FLAGS, filter.excludedFlags);
  PutRange(at + OFF_BACKUP_TIME, filter.backupTimeRange);
  PutRange(at + OFF_MODIFY_TIME, filter.modifyTimeRange);
  PutRange(at + OFF_CREATE_TIME, filter.createTimeRange);
  PutRange(at + OFF_DELETE_TIME, filter.deleteTimeRange);
  PutRange(at + OFF_ACCESS_TIME, filter.accessTimeRange);
  bytes::PutU32(at + OFF_SIZE, filter.sizeRange.kind);
  bytes::PutU64(at + OFF_SIZE + 4, filter.sizeRange.low);
  bytes::PutU64(at + OFF_SIZE + 12, filter.sizeRange.high);
  PutRange(at + OFF_INSTANCE_COUNT, filter.instanceCountRange);
  bytes::PutU32(at + OFF_REQUIRED_ATTRIBUTES, filter.requiredAttributes);
  bytes::PutU32(at + OFF_EXCLUDED_ATTRIBUTES, filter.excludedAttributes);
  bytes::PutU32(at + OFF_SHOW_CONTAINERS, filter.showContainers);
  bytes::PutU32(at + OFF_SHOW_OBJECTS, filter.showObjects);
  bytes::PutU32(at + OFF_WILDCARD_FLAGS, filter.wildcardFlags);
  DtbPutObjectId(at + OFF_OBJECT_ID, filter.filterObjectId);
  PutWords(at + OFF_DETAIL, filter.detailView, DTB_DETAIL_WORDS);
  bytes::PutU32(at + OFF_COLUMNS, filter.columns.count);
  PutWords(at + OFF_COLUMNS + 4, filter.columns.ids, DTB_COLUMN_SLOTS);
  PutWords(at + OFF_COLUMNS + 4 + COLUMN_LIST_BYTES, filter.columns.words, DTB_COLUMN_SLOTS);
  PutWords(at + OFF_COLUMNS + 4 + 2 * COLUMN_LIST_BYTES, filter.columns.widths, DTB_COLUMN_SLOTS);
  std::memcpy(at + OFF_INCLUDE_WILDCARD, filter.includeWildcard, DTB_WILDCARD_BYTES);
  std::memcpy(at + OFF_EXCLUDE_WILDCARD, filter.excludeWildcard, DTB_WILDCARD_BYTES);
  for (uint32_t i = 0; i < DTB_FILTER_MEDIA; ++i)
    DtbPutObjectId(at + OFF_MEDIA + 16 * i, filter.mediaIds[i]);
  bytes::PutU32(at + OFF_APPLICATION_FLAGS, filter.applicationFlags);
}

uint32_t PrvDecodeFilter(const uint8_t* at, DTBFILTER* filter) {
  if (!Terminated(at + OFF_INCLUDE_WILDCARD) || !Terminated(at + OFF_EXCLUDE_WILDCARD))
    return SVC_DAMAGED;
  if (bytes::GetU32(at + OFF_COLUMNS) > DTB_COLUMN_MAX) return SVC_DAMAGED;
  filter->viewType = bytes::GetU32(at);
  filter->filterFlags = bytes::GetU32(at + OFF_FLAGS);
  GetWords(at + OFF_WORDS, filter->words, DTB_FILTER_WORDS);
  GetClasses(at + OFF_INCLUDE, filter->includeClasses);
  GetClasses(at + OFF_EXCLUDE, filter->excludeClasses);
  filter->requiredFlags = bytes::GetU32(at + OFF_REQUIRED_FLAGS);
  filter->excludedFlags = bytes::GetU32(at + OFF_EXCLUDED_FLAGS);
  filter->backupTimeRange = GetRange(at + OFF_BACKUP_TIME);
  filter->modifyTimeRange = GetRange(at + OFF_MODIFY_TIME);
  filter->createTimeRange = GetRange(at + OFF_CREATE_TIME);
  filter->deleteTimeRange = GetRange(at + OFF_DELETE_TIME);
  filter->accessTimeRange = GetRange(at + OFF_ACCESS_TIME);
  filter->sizeRange.kind = bytes::GetU32(at + OFF_SIZE);
  filter->sizeRange.low = bytes::GetU64(at + OFF_SIZE + 4);
  filter->sizeRange.high = bytes::GetU64(at + OFF_SIZE + 12);
  filter->instanceCountRange = GetRange(at + OFF_INSTANCE_COUNT);
  filter->requiredAttributes = bytes::GetU32(at + OFF_REQUIRED_ATTRIBUTES);
  filter->excludedAttributes = bytes::GetU32(at + OFF_EXCLUDED_ATTRIBUTES);
  filter->showContainers = bytes::GetU32(at + OFF_SHOW_CONTAINERS);
  filter->showObjects = bytes::GetU32(at + OFF_SHOW_OBJECTS);
  filter->wildcardFlags = bytes::GetU32(at + OFF_WILDCARD_FLAGS);
  filter->filterObjectId = DtbGetObjectId(at + OFF_OBJECT_ID);
  GetWords(at + OFF_DETAIL, filter->detailView, DTB_DETAIL_WORDS);
  filter->columns.count = bytes::GetU32(at + OFF_COLUMNS);
  GetWords(at + OFF_COLUMNS + 4, filter->columns.ids, DTB_COLUMN_SLOTS);
  GetWords(at + OFF_COLUMNS + 4 + COLUMN_LIST_BYTES, filter->columns.words, DTB_COLUMN_SLOTS);
  GetWords(at + OFF_COLUMNS + 4 + 2 * COLUMN_LIST_BYTES, filter->columns.widths, DTB_COLUMN_SLOTS);
  std::memcpy(filter->includeWildcard, at + OFF_INCLUDE_WILDCARD, DTB_WILDCARD_BYTES);
  std::memcpy(filter->excludeWildcard, at + OFF_EXCLUDE_WILDCARD, DTB_WILDCARD_BYTES);
  for (uint32_t i = 0; i < DTB_FILTER_MEDIA; ++i)
    filter->mediaIds[i] = DtbGetObjectId(at + OFF_MEDIA + 16 * i);
  filter->applicationFlags = bytes::GetU32(at + OFF_APPLICATION_FLAGS);
  return SVC_OK;
}

void PrvAddFilterColumn(DTB_COLUMNS* columns, uint32_t id, uint32_t width) {
  if (columns->count >= DTB_COLUMN_MAX) return;
  columns->ids[columns->count] = id;
  columns->words[columns->count] = 0;
  columns->widths[columns->count] = width;
  ++columns->count;
}

void PrvSetFilterColumnWidth(DTB_COLUMNS* columns, uint32_t id, uint32_t width) {
  for (uint32_t i = 0; i < columns->count && i < DTB_COLUMN_MAX; ++i) {
    if (columns->ids[i] == id) columns->widths[i] = width;
  }
}

void EntSetDefaultFilter(uint32_t viewType, DTBFILTER* filter) {
  if (filter == nullptr) return;
  SetCommonDefaults(viewType, filter);
  const FilterRow* row = FindRow(viewType);
  if (row != nullptr) ApplyRow(*row, filter);
}

void DtbClsByteOrder_DTBFILTER(DTBFILTER*) {}
