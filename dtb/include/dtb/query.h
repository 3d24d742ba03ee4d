// A client view's filter and its query: reading and writing the filter (request FILTER, 35,
// view.h), browse mode, the query for the objects on one medium, the running query's status
// and its cancel, and the texts of the filter dialogs.
//
// FILTER operations 2 (cancel the query) and 3 (its status) send a zeroed filter; the status
// answers in the filter area: u32 at 136 running (1 while the query runs), u32 at 156 the
// objects examined so far.
#pragma once

#include "dtb/filter.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_FILTER_CANCEL = 2,
  DTB_FILTER_STATUS = 3,
  DTB_FILTER_STATUS_RUNNING = 136,
  DTB_FILTER_STATUS_COUNT = 156,
  // Range kinds of the filter dialogs.
  DTB_RANGE_ANY = 0,
  DTB_RANGE_BETWEEN = 1,
  DTB_RANGE_NOT_BETWEEN = 2,
  DTB_RANGE_BELOW = 3,
  DTB_RANGE_ABOVE = 4,
};

// FILTER operation 0: the server view's filter.
SUP_STATUS EntGetViewFilter(SVC_HANDLE view, DTBFILTER* filter);
// FILTER operation 1: the server keeps the filter as it normalises it and hands it back, and
// the view keeps that copy too. The caller's record is unchanged on failure.
SUP_STATUS EntSetViewFilter(SVC_HANDLE view, DTBFILTER* filter);
// Read, change browse mode (filter flag 0x20), write; the first failure is returned.
SUP_STATUS EntSetFilterViewBrowseMode(SVC_HANDLE view);
SUP_STATUS EntClearFilterViewBrowseMode(SVC_HANDLE view);
// The view then shows the objects with versions on the medium: the view type's default filter
// with the medium as its only media entry, so wildcards and ranges set before are dropped.
SUP_STATUS EntQueryMedia(SVC_HANDLE view, const SVC_GUID* mediaId);
// The outputs are written on success only.
SUP_STATUS EntGetQueryStatus(SVC_HANDLE view, uint32_t* running, uint32_t* count);
// Stops a running query and waits for its end.
SUP_STATUS EntCancelQuery(SVC_HANDLE view);

// Texts of filter ranges and attribute masks, cut to `size`; a range kind above 4 is "?".
SUP_STATUS EntFormatFilterDate(uint32_t kind, uint32_t low, uint32_t high, uint32_t size,
                               char* text);
SUP_STATUS EntFormatFilterSize(uint32_t kind, const uint64_t* low, const uint64_t* high,
                               uint32_t size, char* text);
SUP_STATUS EntFormatFilterInstances(uint32_t kind, uint32_t low, uint32_t high, uint32_t size,
                                    char* text);
SUP_STATUS EntFormatFilterAttribute(uint32_t attributes, uint32_t size, char* text);
