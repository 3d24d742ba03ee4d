// The kernel a record or index file test runs on: threads, the support catalog (the files'
// traces and statuses name its texts), no free-space floor, and a temporary folder of the
// test's own in which the file's base name lies.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "file_fixture.h"
#include "kernel_int.h"
#include "message_int.h"
#include "record_int.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/status.h"
#include "thread_fixture.h"

namespace recordfile_fixture {

class RecordFilesTest : public thread_fixture::KernelThreadTest {
 protected:
  explicit RecordFilesTest(const char* leaf) : leaf_(leaf) {}

  void SetUp() override {
    KernelThreadTest::SetUp();
    ASSERT_TRUE(folder_.made());
    ASSERT_EQ(PrvInitMessageManager(), SVC_OK);
    const char* directory = std::getenv("KR_BIN_DIR");
    ASSERT_NE(directory, nullptr) << "KR_BIN_DIR names the directory of the built catalogs";
    PrvSetResourceDirectory(directory);
    ASSERT_EQ(SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup"), SVC_OK);
    PrvSetRecordMinimumFreeSpace(0);
    base_ = folder_ / leaf_;
  }
  // Derived fixtures close their files first.
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_SUPPORT));
    PrvSetResourceDirectory(nullptr);
    PrvDeinitMessageManager();
    KernelThreadTest::TearDown();
  }

  file_fixture::TempFolder folder_;
  std::string base_;

 private:
  const char* leaf_;
};

}  // namespace recordfile_fixture
