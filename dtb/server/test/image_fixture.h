// Test fixture for task images and backup lists: a running catalog with a job whose task image
// is allocated, a bare task (its own lock, the engine's request, a client view for media reads)
// and a runner context with empty lists, as the common runner leaves them before a build.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbsxbkl_int.h"
#include "dbsximg_int.h"
#include "dbsxoid_int.h"
#include "store_fixture.h"
#include "sup/semaphore.h"

namespace image_fixture {

using store_fixture::StoreTest;

// {0x1002, 0, serial 1, record}: an object id as the image keys it.
inline SVC_GUID IdOfRecord(uint32_t record) {
  return SVC_GUID{{DTB_ID_KIND_OBJECT, 0, 1, record}};
}

class ImageTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    DtbWellKnownIds().root = root_;
    job_ = Add(home_, OBJ_JOB_OF_JOBS, "Nightly");
    task_.jobId = job_;
    task_.runJobId = job_;
    task_.jobClass = CNT_JOB_BACKUP;
    task_.request = engine_;
    std::strcpy(task_.name, "Nightly");
    ASSERT_EQ(SvcAllocateResourceLockEx("Test task lock", &task_.mutex, &task_.pMutex), SVC_OK);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsAllocateContext(nullptr, &context_, &view_, nullptr), SVC_OK);
    }
    task_.clientView = view_;
    runner_ = std::make_unique<DTBTSK_BVR>();
    runner_->task = &task_;
    runner_->request = engine_;
    ASSERT_EQ(PrvTSKInitStreamList(&runner_->streams), SVC_OK);
    ASSERT_EQ(PrvTSKInitGroupList(&runner_->groups), SVC_OK);
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_HOST_BYTES, &runner_->hosts), SVC_OK);
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_MEDIA_BYTES, &runner_->media), SVC_OK);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvAllocateImage(&task_, &runner_->image), SVC_OK);
  }

  void TearDown() override {
    if (runner_ != nullptr) {
      // Streams still listed go with the list, fork points and all.
      SUP_IGNORE_STATUS(PrvTSKDeinitStreamList(&runner_->streams));
      SUP_IGNORE_STATUS(PrvTSKDeinitGroupList(&runner_->groups));
      SUP_IGNORE_STATUS(PrvTSKDeinitHostList(&runner_->hosts));
      SUP_IGNORE_STATUS(PrvTSKDeinitMediaList(&runner_->media));
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(PrvReleaseImage(&task_, &runner_->image), SVC_OK);
    }
    if (context_ != 0) {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      SUP_IGNORE_STATUS(DtbClsReleaseContext(context_, view_, nullptr));
    }
    if (task_.mutex != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(task_.mutex, &task_.pMutex));
    DtbWellKnownIds().root = SVC_GUID{};
    StoreTest::TearDown();
  }

  DTBTSK_HOST* AddHost(const SVC_GUID& id, const char* name) {
    void* item = nullptr;
    EXPECT_EQ(SvcAddTaggedItemToLockedListEx(&runner_->hosts, &id, "Test host", &item), SVC_OK);
    auto* host = static_cast<DTBTSK_HOST*>(item);
    std::strcpy(host->head.name, name);
    return host;
  }

  DTB_TASK_IMAGE& Image() { return runner_->image; }

  DTBTASK task_{};
  std::unique_ptr<DTBTSK_BVR> runner_;
  SVC_GUID job_{};
  SVC_HANDLE context_ = 0;
  SVC_HANDLE view_ = 0;
};

}  // namespace image_fixture
