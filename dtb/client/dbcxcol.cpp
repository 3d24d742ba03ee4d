// View columns and sorting: the shown columns and display settings of a view and their storage
// on its detail object, the columns the classes offer and the value of one column of an
// object, and the comparison of two objects under the view's sort settings.
#include <strings.h>

#include <cstring>
#include <utility>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dtb/client.h"
#include "dtb/column.h"
#include "dtb/object.h"
#include "dtb/tables.h"
#include "sup/format.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  DISPLAY_MODE = 0,
  FOLDER_VALUE_1 = 1,
  FOLDER_VALUE_2 = 2,
  SORT_PRIMARY = 3,
  SORT_SECONDARY = 4,
  SORT_PRIMARY_DIRECTION = 5,
  SORT_SECONDARY_DIRECTION = 6,
  CLASS_IDS = 4096,
  CLASS_ELEMENT_WORD = 9,
  OBJECT_FLAG_CONTAINER = 0x20,
  FILTER_VIRTUAL_CLASSES = 0x200,
};

// ---- Storage on the detail object ----

void EncodeColumns(const DTB_COLUMNS& columns, uint8_t* at) {
  bytes::PutU32(at, columns.count);
  for (uint32_t i = 0; i < DTB_COLUMN_SLOTS; ++i) {
    bytes::PutU32(at + 4 + 4 * i, columns.ids[i]);
    bytes::PutU32(at + 4 + 4 * (DTB_COLUMN_SLOTS + i), columns.words[i]);
    bytes::PutU32(at + 4 + 4 * (2 * DTB_COLUMN_SLOTS + i), columns.widths[i]);
  }
}

// Writes one layout property when the view has a valid detail object; 0 otherwise.
uint32_t StoreLayout(SVC_HANDLE handle, const SVC_GUID& detailObject, uint32_t propertyId,
                     uint32_t bytes, const uint8_t* data) {
  if (EntCheckObjectId(&detailObject) != SVC_OK) return SVC_OK;
  return EntPutProperty(handle, &detailObject, propertyId, bytes, 0, data);
}

// Changes the view's detail under the context lock; when `change` reports a change, the part
// it names is stored on the detail object afterwards, outside the lock (the put runs in the
// request frame, which takes it).
enum class Stored { kNothing, kSettings, kColumns };

template <typename Change>
uint32_t ChangeDetail(SVC_HANDLE handle, Change change) {
  DtbPinnedView view(handle);
  if (view.status() != SVC_OK) return view.status();
  DTB_DETAIL_VIEW detail{};
  SVC_GUID object{};
  uint32_t type = 0;
  Stored stored = Stored::kNothing;
  {
    DtbContextLock hold(view->record);
    stored = change(&view->detail);
    detail = view->detail;
    object = view->detailObjectId;
    type = view->filter.viewType;
  }
  if (stored == Stored::kSettings) {
    uint8_t data[DTB_DETAIL_PROPERTY_BYTES];
    for (uint32_t i = 0; i < DTB_DETAIL_WORDS; ++i) bytes::PutU32(data + 4 * i, detail.settings[i]);
    return StoreLayout(handle, object, type + DTB_DETAIL_PROPERTY, sizeof data, data);
  }
  if (stored == Stored::kColumns) {
    uint8_t data[DTB_COLUMNS_PROPERTY_BYTES];
    EncodeColumns(detail.columns, data);
    return StoreLayout(handle, object, type + DTB_COLUMNS_PROPERTY, sizeof data, data);
  }
  return SVC_OK;
}

template <typename Read>
uint32_t ReadDetail(SVC_HANDLE handle, Read read) {
  DtbPinnedView view(handle);
  if (view.status() != SVC_OK) return view.status();
  DtbContextLock hold(view->record);
  read(view->detail, view->filter);
  return SVC_OK;
}

struct Entry {
  uint32_t id;
  uint32_t flag;
  uint32_t width;
};

Entry EntryAt(const DTB_COLUMNS& c, uint32_t i) {
  return Entry{c.ids[i], c.words[i], c.widths[i]};
}

void PutEntry(DTB_COLUMNS* c, uint32_t i, const Entry& e) {
  c->ids[i] = e.id;
  c->words[i] = e.flag;
  c->widths[i] = e.width;
}

// ---- Available columns ----

void MergeColumn(DTB_COLUMNS* list, uint32_t id, uint32_t flag, uint32_t width) {
  if (id == 0 || id == DTB_COLUMN_SEPARATOR) return;
  for (uint32_t i = 0; i < list->count; ++i) {
    if (list->ids[i] != id) continue;
    if (flag != 0) list->words[i] = 1;
    if (width > list->widths[i]) list->widths[i] = width;
    return;
  }
  if (list->count < DTB_COLUMN_MAX) {
    PutEntry(list, list->count, Entry{id, flag, width});
    ++list->count;
  }
}

void MergeClass(const DTBFILTER& filter, uint32_t classId, DTB_COLUMNS* list) {
  _tagDTBCLS* descriptor = nullptr;
  if (classId == 0 || EntGetClass(classId, &descriptor) != SVC_OK) return;
  DTB_COLUMNS offered{};
  if (EntGetClassColumns(classId, filter.viewType, &offered) != SVC_OK) return;
  const bool isVirtual = (descriptor->flags & DTB_CLASS_VIRTUAL) != 0;
  if ((filter.excludedFlags & FILTER_VIRTUAL_CLASSES) != 0 && isVirtual) return;
  if ((filter.requiredFlags & FILTER_VIRTUAL_CLASSES) != 0 && !isVirtual) return;
  for (uint32_t i = 0; i < offered.count; ++i)
    MergeColumn(list, offered.ids[i], offered.words[i], offered.widths[i]);
}

bool Excluded(const DTBFILTER& filter, uint32_t classId) {
  for (const DTB_CLASS_ENTRY& entry : filter.excludeClasses)
    if (entry.classId == classId) return true;
  return false;
}

// ---- Comparison ----

// Unsigned words compare three-way: a signed difference of two times or sizes more than 2^31
// apart has the wrong sign, and the order would no longer be transitive.
template <typename Number>
int32_t ThreeWay(Number a, Number b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

uint64_t DataSize(const _tagDTBOBJECT& o) {
  return uint64_t{o.dataSizeHigh} << 32 | o.dataSizeLow;
}

bool IsMedia(uint32_t classId) {
  return classId == OBJ_MEDIA;
}

bool IsJob(uint32_t classId) {
  constexpr uint32_t kJobs[] = {0x330, 0x340, 0x341, 0x342, 0x350, 0x351, 0x352, 0x354, 0x355,
                                0x356, 0x357, 0x358, 0x359, 0x35A, 0x35D, 0x35E, 0x35F};
  for (uint32_t id : kJobs)
    if (id == classId) return true;
  return false;
}

bool IsElement(uint32_t classId) {
  constexpr uint32_t kElements[] = {0x251, 0x252, 0x253, 0x254, 0x261, 0x262, 0x263};
  for (uint32_t id : kElements)
    if (id == classId) return true;
  return false;
}

// A sort key on a word of the record, for objects of a kind only (or of every kind).
struct SortKey {
  uint32_t key;
  bool (*kind)(uint32_t classId);
  uint32_t (*word)(const _tagDTBOBJECT& o);
};

template <uint32_t Index>
uint32_t Info(const _tagDTBOBJECT& o) {
  return o.otherInfo[Index];
}

constexpr SortKey kWordKeys[] = {
    {1, nullptr, [](const _tagDTBOBJECT& o) { return o.order; }},
    {6, nullptr, [](const _tagDTBOBJECT& o) { return o.attributes; }},
    {7, nullptr, [](const _tagDTBOBJECT& o) { return o.accessTime; }},
    {8, nullptr, [](const _tagDTBOBJECT& o) { return o.modifyTime; }},
    {9, nullptr, [](const _tagDTBOBJECT& o) { return o.createTime; }},
    {10, nullptr, [](const _tagDTBOBJECT& o) { return o.deleteTime; }},
    {11, nullptr, [](const _tagDTBOBJECT& o) { return o.backupTime; }},
    {14, IsMedia, Info<1>},
    {15, IsMedia, Info<2>},
    {19, nullptr, [](const _tagDTBOBJECT& o) { return o.selectedInsTime; }},
    {0x10001, IsJob, Info<1>},
    {0x10004, IsJob, Info<5>},
    {0x10005, IsJob, Info<7>},
    {0x10008, IsJob, Info<8>},
    {0x10009, IsJob, Info<15>},
    {0x20003, IsMedia, Info<0>},
    {0x20004, IsMedia, Info<3>},
    {0x20005, IsMedia, Info<4>},
    {0x50003, IsElement, Info<CLASS_ELEMENT_WORD>},
};

uint32_t CompareOn(uint32_t key, const _tagDTBOBJECT& a, const _tagDTBOBJECT& b, int32_t* order) {
  switch (key) {
    case 2:
      *order = ThreeWay(strcasecmp(a.name, b.name), 0);
      return SVC_OK;
    case 4: {
      const bool ca = (a.flags & OBJECT_FLAG_CONTAINER) != 0;
      const bool cb = (b.flags & OBJECT_FLAG_CONTAINER) != 0;
      *order = ca != cb ? (ca ? -1 : 1) : ThreeWay(a.classId, b.classId);
      return SVC_OK;
    }
    case 5:
      *order = ThreeWay(DataSize(a), DataSize(b));
      return SVC_OK;
    default:
      break;
  }
  for (const SortKey& k : kWordKeys) {
    if (k.key != key) continue;
    const bool ka = k.kind == nullptr || k.kind(a.classId);
    const bool kb = k.kind == nullptr || k.kind(b.classId);
    *order = ka && kb ? ThreeWay(k.word(a), k.word(b)) : (ka ? 1 : (kb ? -1 : 0));
    return SVC_OK;
  }
  return DTB_STATUS_NO_COMPARISON;
}

uint32_t DefaultOrder(const _tagDTBOBJECT& a, const _tagDTBOBJECT& b, int32_t* order) {
  uint32_t status = CompareOn(4, a, b, order);
  if (status != SVC_OK || *order != 0) return status;
  const bool elements = IsElement(a.classId) && IsElement(b.classId);
  return CompareOn(elements ? 0x50003 : 2, a, b, order);
}

uint32_t CompareDirected(uint32_t key, uint32_t direction, const _tagDTBOBJECT& a,
                         const _tagDTBOBJECT& b, int32_t* order) {
  const uint32_t status = CompareOn(key, a, b, order);
  if (status == SVC_OK && direction == DTB_SORT_DESCENDING) *order = -*order;
  return status;
}

bool IsGeneralColumn(uint32_t columnId) {
  return columnId >= DTB_COLUMN_GENERAL_FIRST && columnId <= DTB_COLUMN_GENERAL_LAST;
}

// A general column's value goes behind the title of the column the class mapped it to; one
// it left unmapped keeps its own general title.
void PutTitleInFront(uint32_t columnId, uint32_t size, char* text) {
  char value[DTB_COLUMN_VALUE_BYTES];
  SUP_IGNORE_STATUS(Txtsnprintf(value, sizeof value, "%s", text));
  const char* title = nullptr;
  SUP_IGNORE_STATUS(EntGetColumnName(columnId, &title));
  SUP_IGNORE_STATUS(Txtsnprintf(text, size, "%s: %s", title, value));
}

}  // namespace

uint32_t EntGetColumnData(SVC_HANDLE view, const _tagDTBOBJECT* object, uint32_t columnId,
                          uint32_t options, uint32_t size, uint32_t* refreshInterval, char* text) {
  if (object == nullptr || refreshInterval == nullptr || text == nullptr || size == 0)
    return SVC_BAD_ARGUMENT;
  DtbPinnedView pinned(view);
  if (pinned.status() != SVC_OK) return pinned.status();
  _tagDTBCLS* descriptor = nullptr;
  uint32_t status = EntGetClass(object->classId, &descriptor);
  if (status != SVC_OK) return status;
  text[0] = '\0';
  DTB_COLUMN_REQUEST request{
      view, descriptor, object, options, object, 0, columnId, DTB_COLUMN_REFRESH_NONE, size, text};
  status = descriptor->GetColumnData != nullptr ? descriptor->GetColumnData(&request) : SVC_OK;
  if (status != SVC_OK) return status;
  // A column function writes within its size; the last byte is set all the same so that a
  // careless one cannot hand out an unterminated text.
  text[size - 1] = '\0';
  if (IsGeneralColumn(columnId) && text[0] != '\0') PutTitleInFront(request.columnId, size, text);
  *refreshInterval = request.refreshInterval;
  return SVC_OK;
}

void EntColumnOutputDate(DTB_COLUMN_REQUEST* request, uint32_t time) {
  if (request == nullptr || request->text == nullptr || request->size == 0) return;
  request->text[0] = '\0';
  if (time == 0) return;
  SUP_IGNORE_STATUS(Txtsnprintf(request->text, request->size, "%1m", time));
}

uint32_t PrvAddInfoColumn(DTB_COLUMN_LIST_REQUEST* request, uint32_t columnId, uint32_t flag,
                          uint32_t width) {
  if (request == nullptr || request->list == nullptr) return SVC_BAD_ARGUMENT;
  DTB_COLUMNS& list = *request->list;
  if (list.count < DTB_COLUMN_MAX) {
    PutEntry(&list, list.count, Entry{columnId, flag, width});
    ++list.count;
  }
  return SVC_OK;
}

uint32_t EntGetClassColumns(uint32_t classId, uint32_t viewType, DTB_COLUMNS* list) {
  if (list == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(list, 0, sizeof *list);
  _tagDTBCLS* descriptor = nullptr;
  const uint32_t status = EntGetClass(classId, &descriptor);
  if (status != SVC_OK) return status;
  if (descriptor->GetInfoColumns == nullptr) return SVC_OK;
  DTB_COLUMN_LIST_REQUEST request{{0, 0}, descriptor, viewType, list};
  return descriptor->GetInfoColumns(&request);
}

uint32_t EntGetAvailableColumns(SVC_HANDLE view, DTB_COLUMNS* list) {
  if (list == nullptr) return SVC_BAD_ARGUMENT;
  DTBFILTER filter{};
  const uint32_t status =
      ReadDetail(view, [&](const DTB_DETAIL_VIEW&, const DTBFILTER& f) { filter = f; });
  if (status != SVC_OK) return status;
  std::memset(list, 0, sizeof *list);
  if (filter.includeClasses[0].classId != 0) {
    for (const DTB_CLASS_ENTRY& entry : filter.includeClasses)
      MergeClass(filter, entry.classId, list);
  } else {
    for (uint32_t id = 0; id < CLASS_IDS; ++id)
      if (!Excluded(filter, id)) MergeClass(filter, id, list);
  }
  for (uint32_t i = 0; i < DTB_COLUMN_GENERAL_COUNT; ++i)
    MergeColumn(list, DTB_COLUMN_GENERAL_FIRST + i, 0, DTB_COLUMN_NEW_WIDTH);
  return SVC_OK;
}

uint32_t EntGetColumns(SVC_HANDLE view, DTB_COLUMNS* list) {
  if (list == nullptr) return SVC_BAD_ARGUMENT;
  return ReadDetail(view, [&](const DTB_DETAIL_VIEW& detail, const DTBFILTER&) {
    std::memset(list, 0, sizeof *list);
    const DTB_COLUMNS& shown = detail.columns;
    for (uint32_t i = 0; i < shown.count && i < DTB_COLUMN_SLOTS; ++i) {
      if (shown.widths[i] == 0) continue;
      PutEntry(list, list->count++, EntryAt(shown, i));
    }
  });
}

uint32_t EntAddColumn(SVC_HANDLE view, uint32_t index) {
  return ChangeDetail(view, [&](DTB_DETAIL_VIEW* detail) {
    DTB_COLUMNS& c = detail->columns;
    if (c.count >= DTB_COLUMN_SLOTS) return Stored::kNothing;
    const uint32_t at = index < c.count ? index : c.count;
    for (uint32_t i = c.count; i > at; --i) PutEntry(&c, i, EntryAt(c, i - 1));
    PutEntry(&c, at, Entry{DTB_COLUMN_NEW, 0, DTB_COLUMN_NEW_WIDTH});
    ++c.count;
    return Stored::kColumns;
  });
}

uint32_t EntRemoveColumn(SVC_HANDLE view, uint32_t index) {
  return ChangeDetail(view, [&](DTB_DETAIL_VIEW* detail) {
    DTB_COLUMNS& c = detail->columns;
    if (index >= c.count || c.count > DTB_COLUMN_SLOTS) return Stored::kNothing;
    for (uint32_t i = index; i + 1 < c.count; ++i) PutEntry(&c, i, EntryAt(c, i + 1));
    --c.count;
    PutEntry(&c, c.count, Entry{0, 0, 0});
    return Stored::kColumns;
  });
}

uint32_t EntSwapColumns(SVC_HANDLE view, uint32_t first, uint32_t second) {
  return ChangeDetail(view, [&](DTB_DETAIL_VIEW* detail) {
    DTB_COLUMNS& c = detail->columns;
    if (first >= c.count || second >= c.count || c.count > DTB_COLUMN_SLOTS)
      return Stored::kNothing;
    const Entry a = EntryAt(c, first);
    PutEntry(&c, first, EntryAt(c, second));
    PutEntry(&c, second, a);
    return Stored::kColumns;
  });
}

uint32_t EntSetColumnWidth(SVC_HANDLE view, uint32_t index, uint32_t width) {
  return ChangeDetail(view, [&](DTB_DETAIL_VIEW* detail) {
    if (index >= detail->columns.count || index >= DTB_COLUMN_SLOTS) return Stored::kNothing;
    detail->columns.widths[index] = width;
    return Stored::kColumns;
  });
}

uint32_t EntSetColumnType(SVC_HANDLE view, uint32_t index, uint32_t columnId) {
  return ChangeDetail(view, [&](DTB_DETAIL_VIEW* detail) {
    if (index >= detail->columns.count || index >= DTB_COLUMN_SLOTS) return Stored::kNothing;
    detail->columns.ids[index] = columnId;
    return Stored::kColumns;
  });
}

uint32_t EntGetViewDisplayMode(SVC_HANDLE view, uint32_t* mode) {
  if (mode == nullptr) return SVC_BAD_ARGUMENT;
  return ReadDetail(view, [&](const DTB_DETAIL_VIEW& detail, const DTBFILTER&) {
    *mode = detail.settings[DISPLAY_MODE];
  });
}

uint32_t EntSetViewDisplayMode(SVC_HANDLE view, uint32_t mode) {
  return ChangeDetail(view, [&](DTB_DETAIL_VIEW* detail) {
    detail->settings[DISPLAY_MODE] = mode;
    return Stored::kSettings;
  });
}

uint32_t EntGetFolderDisplay(SVC_HANDLE view, uint32_t* value1, uint32_t* value2) {
  if (value1 == nullptr || value2 == nullptr) return SVC_BAD_ARGUMENT;
  return ReadDetail(view, [&](const DTB_DETAIL_VIEW& detail, const DTBFILTER&) {
    *value1 = detail.settings[FOLDER_VALUE_1];
    *value2 = detail.settings[FOLDER_VALUE_2];
  });
}

uint32_t EntSetFolderDisplay(SVC_HANDLE view, uint32_t value1, uint32_t value2) {
  return ChangeDetail(view, [&](DTB_DETAIL_VIEW* detail) {
    detail->settings[FOLDER_VALUE_1] = value1;
    detail->settings[FOLDER_VALUE_2] = value2;
    return Stored::kSettings;
  });
}

uint32_t EntGetColumnSortInfo(SVC_HANDLE view, uint32_t* primaryColumn, uint32_t* primaryDirection,
                              uint32_t* secondaryColumn, uint32_t* secondaryDirection) {
  if (primaryColumn == nullptr || primaryDirection == nullptr || secondaryColumn == nullptr ||
      secondaryDirection == nullptr)
    return SVC_BAD_ARGUMENT;
  return ReadDetail(view, [&](const DTB_DETAIL_VIEW& detail, const DTBFILTER&) {
    *primaryColumn = detail.settings[SORT_PRIMARY];
    *primaryDirection = detail.settings[SORT_PRIMARY_DIRECTION];
    *secondaryColumn = detail.settings[SORT_SECONDARY];
    *secondaryDirection = detail.settings[SORT_SECONDARY_DIRECTION];
  });
}

uint32_t EntSetColumnSortInfo(SVC_HANDLE view, uint32_t which, uint32_t column,
                              uint32_t direction) {
  return ChangeDetail(view, [&](DTB_DETAIL_VIEW* detail) {
    detail->settings[which != 0 ? SORT_PRIMARY : SORT_SECONDARY] = column;
    detail->settings[which != 0 ? SORT_PRIMARY_DIRECTION : SORT_SECONDARY_DIRECTION] = direction;
    return Stored::kSettings;
  });
}

uint32_t EntDefaultCompareSortItems(SVC_HANDLE, const _tagDTBOBJECT* first,
                                    const _tagDTBOBJECT* second, int32_t* order) {
  if (first == nullptr || second == nullptr || order == nullptr) return SVC_BAD_ARGUMENT;
  return DefaultOrder(*first, *second, order);
}

uint32_t EntCompareSortItems(SVC_HANDLE view, const _tagDTBOBJECT* first,
                             const _tagDTBOBJECT* second, int32_t* order) {
  if (first == nullptr || second == nullptr || order == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t keys[4] = {};
  uint32_t status = EntGetColumnSortInfo(view, &keys[0], &keys[1], &keys[2], &keys[3]);
  if (status != SVC_OK) return status;
  status = CompareDirected(keys[0], keys[1], *first, *second, order);
  if (status != SVC_OK || *order != 0) return status;
  status = CompareDirected(keys[2], keys[3], *first, *second, order);
  if (status != SVC_OK || *order != 0) return status;
  return DefaultOrder(*first, *second, order);
}
