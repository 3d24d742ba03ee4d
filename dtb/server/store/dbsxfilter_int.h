// View filters and their background query: marking an object read through a view, setting a
// view's filter, the query that collects the ancestors of every match, and request FILTER.
// Callers hold the database lock unless a call says otherwise.
//
// Request FILTER (35), offsets from the packet's start: 20 operation, 24 view handle (64-bit),
// 32 the filter record (DTB_FILTER_BYTES); the reply has the same three fields, 3410 bytes.
// Query status puts the running flag at filter offset 136 and the container count at 156.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxrec_int.h"
#include "dtb/records.h"
#include "sup/iobuf.h"

enum : uint32_t {
  DTB_IMAGE_WORD_OPENED_STREAM = 0x4,  // in the object's image flags (record offset 80)
  DTB_FILTER_TASK_IMAGE = 0x2,
  DTB_FILTER_INSTANCES = 0x4,
  DTB_WIRE_MATCHING = 0x1000000,
  DTB_WIRE_VISIBLE = 0x2000000,
  DTB_WIRE_SELECTED = 0x4000000,
  DTB_WIRE_PARTLY_SELECTED = 0x8000000,
  DTB_GET_FILTER_FIXED_IDS = 0x2000,
  DTB_FILTER_REJECTED = 2,
  DTB_QUERY_IDLE = 0,
  DTB_QUERY_RUNNING = 1,
  DTB_QUERY_CANCEL = 2,
  DTB_FILTER_OP_GET = 0,
  DTB_FILTER_OP_SET = 1,
  DTB_FILTER_OP_CANCEL = 2,
  DTB_FILTER_OP_STATUS = 3,
  DTB_FILTER_REQUEST_BYTES = SVC_PACKET_HEADER_BYTES + 12 + DTB_FILTER_BYTES,
  DTB_FILTER_STATUS_RUNNING = 136,
  DTB_FILTER_STATUS_COUNT = 156,
};

// ---- Filters (dbsxfilter.cpp) ----

// The class lists alone: 0 passes, 2 rejected. Without an object (class id only) an entry with
// type bytes never matches.
[[nodiscard]] uint32_t DtbClsCheckObjectFilter(const DTBFILTER* filter,
                                               const _tagDTBOBJECT* object);
[[nodiscard]] uint32_t DtbClsCheckClassFilter(const DTBFILTER* filter, uint32_t classId);
// Marks the object's wire flags 0x1000000 to 0x8000000, its selected time and instance with
// the view's filter; `fixedIds` applies the filter also to records from 0xF0000000 up.
[[nodiscard]] uint32_t PrvGetFilterFlags(const _tagDTBRQU* request, const DTBOBJ_PRI* primary,
                                         _tagDTBOBJECT* object, uint32_t fixedIds)
    SUP_REQUIRES(PrvDatabaseLock());
// Normalizes and stores the filter; a changed filter of a view that is not a selection view
// starts its query again. 36 for the engine's own view.
[[nodiscard]] uint32_t DtbClsSetFilter(const _tagDTBRQU* request, const DTBFILTER* filter)
    SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRpl_DTB_FILTER(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                           uint8_t* packet);

// ---- The query (dbsxquery.cpp) ----

// Cancels a running query and starts the view's query on the work pool.
[[nodiscard]] uint32_t PrvBuildQueryParentList(const _tagDTBRQU* request)
    SUP_REQUIRES(PrvDatabaseLock());
// Asks a running query to stop and waits, with the lock given up, until its worker has ended.
// The caller holds the database lock exactly once. 0.
uint32_t PrvCancelQuery(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock());
// 1 and the containers seen while the query runs; else 0 and 0. 0.
uint32_t PrvGetQueryStatus(const _tagDTBRQU* request, uint32_t* running, uint32_t* count)
    SUP_REQUIRES(PrvDatabaseLock());
// Whether the object is in the view's query list.
bool PrvIsInQueryList(const _tagDTBRQU* request, const SVC_GUID& objectId)
    SUP_REQUIRES(PrvDatabaseLock());
// A view's release: its query canceled, its worker's item given up, its event released.
uint32_t PrvEndViewQuery(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock());

// Test points (sup/fault.h) of the query. The step point is probed with the phase and a value on
// the worker's thread with the database lock not held, after each of the query's lock steps
// (phase 0, with the containers seen) and once the walk has ended (phase 1, with its status),
// and on the cancel's thread, lock held, once a cancel was asked (phase 2). A value above 0
// set at the objects point, while no query runs, ends each lock step after that many objects.
constexpr char kDtbQueryStepPoint[] = "catalog query step";
constexpr char kDtbQueryStepObjectsPoint[] = "catalog query step objects";
