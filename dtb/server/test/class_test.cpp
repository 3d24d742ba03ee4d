// Server class wiring: the engine's handlers go into the slots the table names, every other
// slot comes from the nearest base class that has one.
#include "dtb/class.h"

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace {

using server_fixture::ServerTest;

_tagDTBCLS* Class(uint32_t id) {
  _tagDTBCLS* descriptor = nullptr;
  EXPECT_EQ(EntGetClass(id, &descriptor), SVC_OK) << std::hex << id;
  return descriptor;
}

TEST_F(ServerTest, ClassesInheritTheSlotsTheyDoNotSet) {
  ASSERT_EQ(PrvInitServerClasses(), SVC_OK);
  _tagDTBCLS* backup = Class(CNT_JOB_BACKUP);
  _tagDTBCLS* bvr = Class(OBJ_PUR_BVR_JOB);
  _tagDTBCLS* task = Class(OBJ_PUR_TASK);
  _tagDTBCLS* root = Class(OBJ_PUR_ROOT);
  ASSERT_TRUE(backup && bvr && task && root);
  EXPECT_EQ(backup->GetObject, bvr->GetObject);
  EXPECT_EQ(backup->ControlObject, bvr->ControlObject);
  EXPECT_EQ(backup->MoveObject, task->MoveObject);
  EXPECT_NE(backup->GetPages, bvr->GetPages) << "its own";
  EXPECT_NE(bvr->GetObject, root->GetObject);
  EXPECT_NE(task->MoveObject, root->MoveObject);
  EXPECT_EQ(bvr->UpdateObject, root->UpdateObject);
  for (uint32_t id = 1; id < DTB_CLASS_IDS; ++id) {
    _tagDTBCLS* descriptor = EntGetClassEx(id);
    if (descriptor == nullptr) continue;
    SCOPED_TRACE(id);
    EXPECT_NE(descriptor->GetObject, nullptr) << "every class reaches the root at least";
    EXPECT_NE(descriptor->EndRegistration, nullptr);
  }
  // Wiring again sets the same handlers.
  auto before = backup->GetObject;
  ASSERT_EQ(PrvInitServerClasses(), SVC_OK);
  EXPECT_EQ(Class(CNT_JOB_BACKUP)->GetObject, before);
}

// The descriptors outlive the module: at its stop no slot may keep pointing into it, wired
// directly or inherited.
TEST_F(ServerTest, StopEmptiesEverySlotTheEngineFilled) {
  _tagDTBCLS* backup = Class(CNT_JOB_BACKUP);
  ASSERT_NE(backup, nullptr);
  const auto libraryOwn = backup->Render;
  ASSERT_EQ(PrvInitServerClasses(), SVC_OK);
  const auto engineGet = Class(OBJ_PUR_BVR_JOB)->GetObject;
  ASSERT_NE(engineGet, nullptr);
  ASSERT_EQ(PrvDeinitServerClasses(), SVC_OK);
  for (uint32_t id = 1; id < DTB_CLASS_IDS; ++id) {
    _tagDTBCLS* descriptor = EntGetClassEx(id);
    if (descriptor == nullptr) continue;
    SCOPED_TRACE(id);
    EXPECT_NE(descriptor->GetObject, engineGet);
    EXPECT_EQ(descriptor->GetObject, nullptr) << "the root's own handler goes too";
    EXPECT_EQ(descriptor->MoveObject, nullptr);
  }
  EXPECT_EQ(Class(CNT_JOB_BACKUP)->Render, libraryOwn) << "the library's own slots stay";
  ASSERT_EQ(PrvInitServerClasses(), SVC_OK);
  EXPECT_EQ(Class(CNT_JOB_BACKUP)->GetObject, engineGet) << "a new start wires them again";
}

}  // namespace
