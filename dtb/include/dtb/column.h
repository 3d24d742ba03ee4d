// View columns and sorting: the columns a view shows (the 772-byte column list: count, then 64
// column ids, 64 information-output flags and 64 widths), the columns the classes offer, the
// view's display settings (seven words: display mode, two folder display values, primary and
// secondary sort column, primary and secondary sort direction), and the comparison of two
// objects under the view's sort settings. A view with a valid detail object stores its
// display settings as property view type + 0x800100 and its columns as view type + 0x800200
// there; without one the settings live in the view only. Index errors change nothing and are
// no errors.
#pragma once

#include "dtb/class.h"
#include "dtb/filter.h"
#include "dtb/records.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_COLUMN_NEW = 0xFFFF00FF,        // the column a newly added entry gets
  DTB_COLUMN_SEPARATOR = 0xFFFF00FE,  // never offered as a column
  DTB_COLUMN_GENERAL_FIRST = 0xFF00F0,
  DTB_COLUMN_GENERAL_COUNT = 5,
  DTB_COLUMN_GENERAL_LAST = 0xFF00FF,  // general ids run to the new entry's column
  DTB_COLUMN_REFRESH_NONE = 0xFFFFFFFF,
  DTB_COLUMN_VALUE_BYTES = 256,  // a general column's value before its title goes in front
  DTB_COLUMN_NEW_WIDTH = 100,
  DTB_SORT_DESCENDING = 1,
  DTB_STATUS_NO_COMPARISON = 2,  // a sort column without a comparison: the order means nothing
  DTB_COLUMN_PLAIN_TEXT = 0x1,   // request option: no markup, texts as they are
};

// The argument of a class's GetColumnData slot. The function writes the value into `text`
// (at most `size` bytes with the terminator; empty when there is nothing to show), may lower
// `refreshInterval` when the value changes over time, and writes the real column id back for a
// general one (0xFF00F0 to 0xFF00F4, the class's first to fifth preferred column).
struct DTB_COLUMN_REQUEST {
  SVC_HANDLE view;
  _tagDTBCLS* descriptor;
  const _tagDTBOBJECT* object;
  uint32_t options;             // bit 0: plain text, no markup
  const _tagDTBOBJECT* record;  // the object again
  uint32_t unset;
  uint32_t columnId;
  uint32_t refreshInterval;  // milliseconds; 0xFFFFFFFF when the value does not change
  uint32_t size;
  char* text;
};

// The value of one column of the object, from its class's GetColumnData: PrvGetView's status
// for a bad view, 1002 for an unknown class, 36 for a text without room for its terminator,
// else the slot's. A general column with a value reads "title: value", the title of the column
// the class mapped it to and the value cut to 255 bytes, all cut to `size`. The refresh
// interval is written on success.
SUP_STATUS EntGetColumnData(SVC_HANDLE view, const _tagDTBOBJECT* object, uint32_t columnId,
                            uint32_t options, uint32_t size, uint32_t* refreshInterval, char* text);
// The time as the column functions show dates (date format 1) into the request's text; a time
// of 0 leaves the text empty.
SUP_EXPORT void EntColumnOutputDate(DTB_COLUMN_REQUEST* request, uint32_t time);

// The argument of a class's GetInfoColumns slot.
struct DTB_COLUMN_LIST_REQUEST {
  uint32_t zero[2];
  _tagDTBCLS* descriptor;
  uint32_t viewType;
  DTB_COLUMNS* list;
};

// Appends the entry while the list holds fewer than 63. 0.
SUP_STATUS PrvAddInfoColumn(DTB_COLUMN_LIST_REQUEST* request, uint32_t columnId, uint32_t flag,
                            uint32_t width);
// The class's columns for the view type, into an emptied list; EntGetClass's status for an
// unknown class, else the slot's (0 for a class without one).
SUP_STATUS EntGetClassColumns(uint32_t classId, uint32_t viewType, DTB_COLUMNS* list);
// The union of the columns of every class the view's filter lets it show, then the five
// general columns.
SUP_STATUS EntGetAvailableColumns(SVC_HANDLE view, DTB_COLUMNS* list);

// The shown entries (width not 0), in order.
SUP_STATUS EntGetColumns(SVC_HANDLE view, DTB_COLUMNS* list);
// A new entry (0xFFFF00FF, flag 0, width 100) at the index (beyond the count: at the end)
// while the list holds fewer than 64.
SUP_STATUS EntAddColumn(SVC_HANDLE view, uint32_t index);
SUP_STATUS EntRemoveColumn(SVC_HANDLE view, uint32_t index);
// Exchanges whole entries: id, flag and width.
SUP_STATUS EntSwapColumns(SVC_HANDLE view, uint32_t first, uint32_t second);
SUP_STATUS EntSetColumnWidth(SVC_HANDLE view, uint32_t index, uint32_t width);
SUP_STATUS EntSetColumnType(SVC_HANDLE view, uint32_t index, uint32_t columnId);

SUP_STATUS EntGetViewDisplayMode(SVC_HANDLE view, uint32_t* mode);
SUP_STATUS EntSetViewDisplayMode(SVC_HANDLE view, uint32_t mode);
SUP_STATUS EntGetFolderDisplay(SVC_HANDLE view, uint32_t* value1, uint32_t* value2);
SUP_STATUS EntSetFolderDisplay(SVC_HANDLE view, uint32_t value1, uint32_t value2);
SUP_STATUS EntGetColumnSortInfo(SVC_HANDLE view, uint32_t* primaryColumn,
                                uint32_t* primaryDirection, uint32_t* secondaryColumn,
                                uint32_t* secondaryDirection);
// `which` not 0: the primary column and direction; 0: the secondary ones.
SUP_STATUS EntSetColumnSortInfo(SVC_HANDLE view, uint32_t which, uint32_t column,
                                uint32_t direction);

// 0 and the order (-1, 0 or 1) of the two objects under the view's sort columns and
// directions, the default order deciding ties; 2 when a sort column has no comparison.
SUP_STATUS EntCompareSortItems(SVC_HANDLE view, const _tagDTBOBJECT* first,
                               const _tagDTBOBJECT* second, int32_t* order);
// Containers first, then class; then elements by their word 9, anything else by name.
SUP_STATUS EntDefaultCompareSortItems(SVC_HANDLE view, const _tagDTBOBJECT* first,
                                      const _tagDTBOBJECT* second, int32_t* order);
