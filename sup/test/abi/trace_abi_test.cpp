// Trace messages, the message mask, the class table, the log read-back and the error texts are
// reachable by their C names from the shared library alone.
#include <gtest/gtest.h>

#include "sup/errtext.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

TEST(TraceAbiTest, TraceMaskClassTableAndErrorTextsAreExported) {
  TRACE_MESSAGE traceClass = 0;
  uint32_t common = 0;
  ASSERT_EQ(SvcMapTraceNameEx("backup", &traceClass, &common), SVC_OK);
  EXPECT_EQ(traceClass, 104u);
  EXPECT_EQ(common, 1u);
  EXPECT_EQ(SvcMapTraceName("nosuchclass", &traceClass), SVC_NOT_FOUND);
  char name[32];
  EXPECT_EQ(SvcMapTraceValue(1950, sizeof name, name, 0, nullptr, nullptr), SVC_OK);
  EXPECT_STREQ(name, "DEBUG");

  EXPECT_EQ(SvcEnableMessageStrings("TIMER", 0), SVC_OK);
  EXPECT_EQ(SvcIsMessageEnabled(23), 1u);
  EXPECT_EQ(SvcDisableMessage(23), SVC_OK);
  EXPECT_EQ(SvcIsMessageEnabled(23), 0u);
  SvcEnableMessage(23);
  EXPECT_EQ(SvcIsMessageEnabled(23), 1u);
  // Without a started class layer there is no system profile: the live mask changes, the
  // text cannot be stored, and the stored text reads back empty with the failure.
  EXPECT_NE(SvcSetMessageMask("JOB"), SVC_OK);
  EXPECT_EQ(SvcIsMessageEnabled(23), 0u);
  EXPECT_EQ(SvcIsMessageEnabled(101), 1u);
  char stored[16] = "x";
  EXPECT_NE(SvcGetMessageMask(sizeof stored, stored), SVC_OK);
  EXPECT_STREQ(stored, "");
  EXPECT_EQ(SvcEnableProfileTraceMessages(0), SVC_OK);
  EXPECT_EQ(SvcClearMessageMask(), SVC_OK);
  EXPECT_EQ(SvcIsMessageEnabled(101), 0u);

  // No log manager runs here: lines go nowhere and the log operations are not available.
  EXPECT_EQ(Msg(TRACE_CRITICAL, "Test: %d", 1), SVC_OK);
  EXPECT_EQ(MsgLock(TRACE_CRITICAL), SVC_OK);
  EXPECT_EQ(MsgLocked(TRACE_CRITICAL, "Test: locked"), SVC_OK);
  EXPECT_EQ(MsgUnlock(TRACE_CRITICAL), SVC_OK);
  EXPECT_EQ(SvcFlushLog(), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcRotateLog(), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcMoveLog(0, "/nonexistent"), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcEnumLogEx(nullptr, nullptr, 10), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcEnumLog(nullptr, nullptr), SVC_BAD_ARGUMENT);

  // No catalog is loaded either.
  EXPECT_STREQ(SvcGetErrorMessage(64), "*BADGRP*");
  char description[16];
  EXPECT_EQ(SvcGetErrorDescription(64, sizeof description, description), description);
  EXPECT_STREQ(description, "*BADGRP*");
}

}  // namespace
