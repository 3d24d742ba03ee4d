// Server class wiring: the engine's handlers go into the slots the table names, every other
// slot comes from the nearest base class that has one.
#include "dtb/class.h"

#include <gtest/gtest.h>

#include "dbsxclass_int.h"
#include "server_fixture.h"

namespace {

using server_fixture::ServerTest;

_tagDTBCLS* Class(uint32_t id) {
  _tagDTBCLS* descriptor = nullptr;
  EXPECT_EQ(EntGetClass(id, &descriptor), SVC_OK) << std::hex << id;
  return descriptor;
}

// The classes with handlers of their own and the slots they fill, as the catalog's class
// design has them; written out apart from the engine's table so that a wrong row shows.
enum : uint32_t {
  CI = 1u << dtb_slot::GET_CONTEXT_INFO,
  PG = 1u << dtb_slot::GET_PAGES,
  GP = 1u << dtb_slot::GET_PROPERTY,
  PP = 1u << dtb_slot::PUT_PROPERTY,
  DP = 1u << dtb_slot::DELETE_PROPERTY,
  AO = 1u << dtb_slot::ADD_OBJECT,
  GO = 1u << dtb_slot::GET_OBJECT,
  UO = 1u << dtb_slot::UPDATE_OBJECT,
  RO = 1u << dtb_slot::RENAME_OBJECT,
  DO = 1u << dtb_slot::DELETE_OBJECT,
  DL = 1u << dtb_slot::DELETE_LINK,
  CO = 1u << dtb_slot::CONTROL_OBJECT,
  MO = 1u << dtb_slot::MOVE_OBJECT,
  CP = 1u << dtb_slot::COPY_OBJECT,
  LO = 1u << dtb_slot::LOAD_OBJECT,
  LU = 1u << dtb_slot::LOCK_UNLOCK_OBJECT,
  RG = 1u << dtb_slot::REGISTER_OBJECT,
  DR = 1u << dtb_slot::DEREGISTER_OBJECT,
  BR = 1u << dtb_slot::BEGIN_REGISTRATION,
  ER = 1u << dtb_slot::END_REGISTRATION,
  ALL = (1u << dtb_slot::SLOT_COUNT) - 1,
};

struct OwnSlots {
  uint32_t classId;
  uint32_t slots;
};
constexpr OwnSlots kOwnSlots[] = {
    {OBJ_PUR_ROOT, ALL},
    {OBJ_DRV_DATASTREAM, RG},
    {OBJ_PUR_VIRTUAL, AO | GO | RO},
    {OBJ_PUR_TASK, CI | PG | GP | PP | AO | GO | RO | DO | DL | CO | MO | CP | LU},
    {OBJ_PUR_JOB, GO | CO},
    {OBJ_PRINTER, PG | PP},
    {OBJ_SCRIPT, CI | PG | GP | PP | AO},
    {OBJ_REPORT, CI | PG | GP | PP | AO},
    {CNT_JOB_BACKUP, CI | PG | GP | PP | AO},
    {OBJ_PUR_BVR_JOB, PG | GP | PP | GO | CO},
    {OBJ_PUR_ELEMENT_JOB, CI | PG | GP | PP | AO | GO | CO},
    {CNT_JOB_COPY, PG | GP | PP | GO | CO},
    {CNT_ROOT, PG | GP | PP},
    {OBJ_JOB_OF_JOBS, PG | GP | PP | CO},
    {CNT_WORKGROUP, CI | PG},
    {OBJ_COMMAND, PG | GP | PP | AO | GO},
    {OBJ_PUR_DRIVER, CI | PG | PP | GO | DO | CO | RG},
    {OBJ_DRV_ENCRYPTION, CI | AO | RG},
    {CNT_DEVICES, CI},
    {CNT_DRV_MACHINE, CI | PG | GP | PP | AO | GO | CO | LO | RG | DR},
    {CNT_PUR_ELEMENT_LDR, CI | PG | GP | PP | AO | GO | CO | RG | DR | ER},
    {OBJ_PUR_ELEMENT_DEV, CI | PG | GP | PP | AO | GO | CO | RG | DR},
    {OBJ_PHY_REMOVABLE, CI},
    {OBJ_PUR_ELEMENT_STR, CI | PG | GP | PP | GO | CO},
    {CNT_VIR_LOADER, CI | PG | GP | PP | AO | GO | DO | CO},
    {OBJ_MEDIA, CI | PG | GP | PP | AO | GO | DO | CO},
    {OBJ_PUR_STORAGE, CI | PG | GP | PP | AO | GO | LO},
    {CNT_PUR_STORAGE, LO},
    {OBJ_VAM, CI | PG | GP},
    {OBJ_USER, CI | PG | GP | PP | AO | RO | DO},
    {OBJ_GROUP, PG | PP | AO | RO},  // PP: the guard of its rights, members and equivalences
    {CNT_USER, CI | DO},             // DO: no login deletes its own home
    {CNT_ACTION_MEDIA, GO},
    {CNT_NETWORK, CI},
};

uint32_t OwnSlotsOf(uint32_t classId) {
  for (const OwnSlots& row : kOwnSlots) {
    if (row.classId == classId) return row.slots;
  }
  return 0;
}

// The nearest class, from the class itself up to the root, that fills the slot itself.
_tagDTBCLS* Owner(_tagDTBCLS* descriptor, DtbClassSlot slot) {
  while (descriptor != nullptr && (OwnSlotsOf(descriptor->classId) & (1u << slot)) == 0)
    descriptor = descriptor->baseClass;
  return descriptor;
}

// Every registered class, listed or not, runs in each slot the handler of the nearest class
// that fills the slot itself; and a class that fills a slot runs a handler its base does not.
TEST_F(ServerTest, EverySlotRunsItsOwnOrTheNearestAncestorsHandler) {
  ASSERT_EQ(PrvInitServerClasses(), SVC_OK);
  uint32_t checked = 0;
  for (uint32_t id = 1; id < DTB_CLASS_IDS; ++id) {
    _tagDTBCLS* descriptor = EntGetClassEx(id);
    if (descriptor == nullptr) continue;
    for (uint32_t s = 0; s < dtb_slot::SLOT_COUNT; ++s) {
      const auto slot = static_cast<DtbClassSlot>(s);
      const auto member = PrvClassSlot(slot);
      SCOPED_TRACE(testing::Message() << "class 0x" << std::hex << id << std::dec << " slot " << s);
      _tagDTBCLS* owner = Owner(descriptor, slot);
      ASSERT_NE(owner, nullptr) << "every class descends from the root";
      EXPECT_NE(descriptor->*member, nullptr);
      EXPECT_EQ(descriptor->*member, owner->*member);
      if (owner->baseClass != nullptr) {
        EXPECT_NE(owner->*member, owner->baseClass->*member);
      }
      ++checked;
    }
  }
  for (const OwnSlots& row : kOwnSlots) {
    EXPECT_NE(EntGetClassEx(row.classId), nullptr) << std::hex << row.classId;
  }
  EXPECT_GT(checked, std::size(kOwnSlots) * dtb_slot::SLOT_COUNT);
}

// A class that is gone when the classes are wired leaves a gap, and every other row is filled.
TEST_F(ServerTest, AMissingClassLeavesTheOtherRowsWired) {
  _tagDTBCLS* printer = Class(OBJ_PRINTER);
  ASSERT_NE(printer, nullptr);
  ASSERT_EQ(PrvDeinitServerClasses(), SVC_OK);
  ASSERT_EQ(EntDeregisterClass(printer), SVC_OK);
  EXPECT_EQ(PrvInitServerClasses(), SVC_OK);
  _tagDTBCLS* script = Class(OBJ_SCRIPT);
  ASSERT_NE(script, nullptr);
  EXPECT_NE(script->GetPages, script->baseClass->GetPages);
  EXPECT_NE(Class(OBJ_MEDIA)->GetObject, nullptr);
  EXPECT_EQ(EntRegisterClass(printer), SVC_OK);
  ASSERT_EQ(EntAdjustClasses(), SVC_OK);
  EXPECT_EQ(printer->GetPages, printer->baseClass->GetPages) << "inherits after the next adjust";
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
