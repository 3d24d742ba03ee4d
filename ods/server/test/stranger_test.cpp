// The data stream service as a stranger meets it: every slot of its request table asked on a
// connection from another node that never logged in to the catalog nor showed it a ticket.
// Each answer is a refusal; the service has no open request.
#include <gtest/gtest.h>

#include "ods_fixture.h"

namespace {

using namespace ods_fixture;

// Zeroed body long enough for the largest fixed request, so that no slot refuses for a short
// packet rather than for who asks.
constexpr size_t kBodyBytes = 8192;

struct Row {
  uint32_t command;
  const char* name;
  uint32_t status;
};

// The reviewed table: a host's data outside a job, tasks and objects are reached only with a
// ticket the catalog accepted or a handle of the stranger's own, which it has none of; a task
// allocation carries its own ticket, which the catalog refuses (one of no connection).
constexpr Row kRows[] = {
    {0, "(empty)", SVC_NOT_HANDLED},
    {ODS_REQUEST_SCAN, "SCAN", ODS_STATUS_NO_RIGHTS},
    {ODS_REQUEST_OBJECT, "OBJECT", ODS_STATUS_NO_RIGHTS},
    {ODS_REQUEST_READ_OBJECT, "READ_OBJECT", ODS_STATUS_NO_RIGHTS},
    {ODS_REQUEST_WRITE_OBJECT, "WRITE_OBJECT", ODS_STATUS_NO_RIGHTS},
    {ODS_REQUEST_TASK, "TASK", ODS_STATUS_NO_RIGHTS},
    {ODS_REQUEST_ALLOCATE_TASK, "ALLOCATE_TASK", SVC_BAD_ARGUMENT},
    {ODS_REQUEST_RELEASE_TASK, "RELEASE_TASK", ODS_STATUS_NO_RIGHTS},
    {ODS_REQUEST_RUN_BACKUP_TASK, "RUN_BACKUP_TASK", ODS_STATUS_NO_RIGHTS},
    {ODS_REQUEST_ALLOCATE_DUMMY_TASK, "ALLOCATE_DUMMY_TASK", SVC_BAD_ARGUMENT},
    {ODS_REQUEST_RELEASE_DUMMY_TASK, "RELEASE_DUMMY_TASK", ODS_STATUS_NO_RIGHTS},
    {ODS_REQUEST_SLOTS, "(beyond the table)", SVC_BAD_ARGUMENT},
};

class OdsStrangerTest : public OdsTest {};

TEST_F(OdsStrangerTest, EverySlotRefusesAStranger) {
  ASSERT_EQ(StartOds(), SVC_OK);
  SVC_HANDLE stranger = Remote();
  const std::vector<uint8_t> body(kBodyBytes, 0);
  uint32_t tasks = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(ODS_HANDLE_TASK, &tasks), SVC_OK);
  for (const Row& row : kRows) {
    const OdsReply reply = Send(stranger, row.command, body);
    EXPECT_EQ(reply.status, row.status) << row.command << " " << row.name;
  }
  uint32_t after = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(ODS_HANDLE_TASK, &after), SVC_OK);
  EXPECT_EQ(after, tasks);
}

}  // namespace
