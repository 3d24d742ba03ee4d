// The reviewed table of what a stranger meets on the data stream's node: every slot of the data
// stream's request table and of the shadow-copy manager's pieces service, asked on a connection
// from another node that never logged in to the catalog nor showed it a ticket. Each answer is
// a refusal; neither service has an open request. The data stream's tests ask its rows, the
// Windows build's manager tests the pieces service's rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ods/protocol.h"
#include "odsx_int.h"
#include "sup/status.h"

namespace stranger_table {

// Zeroed body long enough for the largest fixed request, so that no slot refuses for a short
// packet rather than for who asks.
constexpr size_t kBodyBytes = 8192;

// The pieces service of the Windows build's shadow-copy manager, whose own names live in that
// build; its tests check that these are the same.
constexpr uint32_t kPiecesServiceId = 0x35060606;
constexpr uint32_t kPiecesGet = 1;
constexpr uint32_t kPiecesSend = 2;

struct Row {
  uint32_t service;
  uint32_t command;
  const char* name;
  uint32_t status;
};

// A host's data outside a job, tasks and objects are reached only with a ticket the catalog
// accepted or a handle of the stranger's own, which it has none of; a task allocation carries
// its own ticket, which the catalog refuses (one of no connection). The pieces service serves
// an object's pieces only to a local caller or an authenticated one of the object's task.
constexpr Row kRows[] = {
    {ODS_SERVICE_ID, 0, "(empty)", SVC_NOT_HANDLED},
    {ODS_SERVICE_ID, ODS_REQUEST_SCAN, "SCAN", ODS_STATUS_NO_RIGHTS},
    {ODS_SERVICE_ID, ODS_REQUEST_OBJECT, "OBJECT", ODS_STATUS_NO_RIGHTS},
    {ODS_SERVICE_ID, ODS_REQUEST_READ_OBJECT, "READ_OBJECT", ODS_STATUS_NO_RIGHTS},
    {ODS_SERVICE_ID, ODS_REQUEST_WRITE_OBJECT, "WRITE_OBJECT", ODS_STATUS_NO_RIGHTS},
    {ODS_SERVICE_ID, ODS_REQUEST_TASK, "TASK", ODS_STATUS_NO_RIGHTS},
    {ODS_SERVICE_ID, ODS_REQUEST_ALLOCATE_TASK, "ALLOCATE_TASK", SVC_BAD_ARGUMENT},
    {ODS_SERVICE_ID, ODS_REQUEST_RELEASE_TASK, "RELEASE_TASK", ODS_STATUS_NO_RIGHTS},
    {ODS_SERVICE_ID, ODS_REQUEST_RUN_BACKUP_TASK, "RUN_BACKUP_TASK", ODS_STATUS_NO_RIGHTS},
    {ODS_SERVICE_ID, ODS_REQUEST_ALLOCATE_DUMMY_TASK, "ALLOCATE_DUMMY_TASK", SVC_BAD_ARGUMENT},
    {ODS_SERVICE_ID, ODS_REQUEST_RELEASE_DUMMY_TASK, "RELEASE_DUMMY_TASK", ODS_STATUS_NO_RIGHTS},
    {ODS_SERVICE_ID, ODS_REQUEST_SLOTS, "(beyond the table)", SVC_BAD_ARGUMENT},
    {kPiecesServiceId, 0, "(empty)", SVC_NOT_HANDLED},
    {kPiecesServiceId, kPiecesGet, "GET_PIECES", ODS_STATUS_NO_RIGHTS},
    {kPiecesServiceId, kPiecesSend, "SEND_PIECES", ODS_STATUS_NO_RIGHTS},
    {kPiecesServiceId, kPiecesSend + 1, "(beyond the table)", SVC_NOT_HANDLED},
};

}  // namespace stranger_table
