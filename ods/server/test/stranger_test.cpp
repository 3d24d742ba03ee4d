// The data stream service as a stranger meets it: every slot of its request table, from the
// shared table of what a stranger meets on the data stream's node.
#include <gtest/gtest.h>

#include "ods_fixture.h"
#include "stranger_table.h"

namespace {

using namespace ods_fixture;

class OdsStrangerTest : public OdsTest {};

TEST_F(OdsStrangerTest, EverySlotRefusesAStranger) {
  ASSERT_EQ(StartOds(), SVC_OK);
  SVC_HANDLE stranger = Remote();
  const std::vector<uint8_t> body(stranger_table::kBodyBytes, 0);
  uint32_t tasks = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(ODS_HANDLE_TASK, &tasks), SVC_OK);
  size_t asked = 0;
  for (const stranger_table::Row& row : stranger_table::kRows) {
    if (row.service != ODS_SERVICE_ID) continue;
    ++asked;
    const OdsReply reply = Send(stranger, row.command, body);
    EXPECT_EQ(reply.status, row.status) << row.command << " " << row.name;
  }
  EXPECT_GT(asked, 0u);
  uint32_t after = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(ODS_HANDLE_TASK, &after), SVC_OK);
  EXPECT_EQ(after, tasks);
}

}  // namespace
