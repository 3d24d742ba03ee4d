// The record behind a catalog client view handle (handle type 0x60002), which the class
// client's view pointer pins so that its caller reads the view in place. Only the catalog
// client changes it, under its context's lock.
#pragma once

#include <cstdint>

#include "dtb/filter.h"
#include "sup/base.h"
#include "sup/list.h"

struct DTB_CONTEXT;

// The view's display settings and column list, laid out like the filter's.
struct DTB_DETAIL_VIEW {
  uint32_t settings[DTB_DETAIL_WORDS];
  DTB_COLUMNS columns;
};

struct _tagENTVIEW {
  SVC_LIST_ITEM link;  // in the context's view list
  SVC_HANDLE context;
  SVC_HANDLE self;
  DTB_CONTEXT* record;  // pinned for the life of the view
  uint32_t state;       // DTB_VIEW_*
  uint64_t serverView;
  uint32_t attached;
  SVC_GUID attachedObjectId;
  SVC_GUID detailObjectId;
  DTB_DETAIL_VIEW detail;
  DTBFILTER filter;
};
