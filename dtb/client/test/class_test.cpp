// Tests of the class registry and the built-in class table: lookups, the parent check, what
// the linking inherits and computes, deregistration of a whole tree, and the maps for older
// catalogs.
#include "dtb/class.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "dbcxclass_int.h"
#include "sup/status.h"

namespace {

// Fixture that gives each test the freshly linked built-in table. A descriptor a test registers
// itself is a local of the test body and is gone when TearDown runs, so the body must deregister
// it before it returns.
class ClassTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no test runs on a
  // half-built registry.
  void SetUp() override { ASSERT_EQ(PrvInitClientClasses(), SVC_OK); }
  void TearDown() override { EXPECT_EQ(PrvDeinitClientClasses(), SVC_OK); }

  // Returns null after a non-fatal failure, because the fatal macros work only in functions
  // returning void. A caller that uses the result unchecked relies on the id being registered.
  static _tagDTBCLS* Class(uint32_t id) {
    _tagDTBCLS* descriptor = nullptr;
    EXPECT_EQ(EntGetClass(id, &descriptor), SVC_OK) << std::hex << id;
    return descriptor;
  }

  // Probes each id from 0 to DTB_CLASS_IDS - 1, so the result is ascending and free of duplicates.
  // The lookup that answers null is used here because a gap is no failure.
  static std::vector<uint32_t> Registered() {
    std::vector<uint32_t> ids;
    for (uint32_t id = 0; id < DTB_CLASS_IDS; ++id) {
      if (EntGetClassEx(id) != nullptr) ids.push_back(id);
    }
    return ids;
  }
};

// The stubs below are compared by address and not called. Their different return values keep the
// bodies distinct, so a linker that folds identical functions cannot make two of them equal.
uint32_t RenderRoot(void*) {
  return 1;
}
uint32_t RenderTask(void*) {
  return 2;
}
uint32_t RenderDriver(void*) {
  return 3;
}
uint32_t RenderDevice(void*) {
  return 4;
}
uint32_t GetJobObject(void*) {
  return 5;
}
uint32_t GetBvrObject(void*) {
  return 6;
}
uint32_t MoveTask(void*) {
  return 7;
}

// The ids 0x107 and 0x10B lie among registered ones but have no class, so a mere range check would
// not pass these cases.
TEST_F(ClassTest, LookupAnswersOnlyRegisteredIds) {
  const struct {
    uint32_t id;
    uint32_t status;
  } cases[] = {
      {0, DTB_STATUS_NO_CLASS},
      {0x107, DTB_STATUS_NO_CLASS},
      {0x10B, DTB_STATUS_NO_CLASS},
      {0x101, SVC_OK},
      {0x180, SVC_OK},
      {0x503, SVC_OK},
      {0x749, SVC_OK},
      {0xFFF, DTB_STATUS_NO_CLASS},
      {0x1000, DTB_STATUS_NO_CLASS},
      {0xFFFFFFFF, DTB_STATUS_NO_CLASS},
  };
  for (const auto& c : cases) {
    // Starts from a non-null pointer, so the null expected after a failed lookup shows that the
    // call wrote it.
    _tagDTBCLS* descriptor = reinterpret_cast<_tagDTBCLS*>(1);
    EXPECT_EQ(EntGetClass(c.id, &descriptor), c.status) << std::hex << c.id;
    if (c.status == SVC_OK) {
      ASSERT_NE(descriptor, nullptr);
      EXPECT_EQ(descriptor->classId, c.id);
    } else {
      EXPECT_EQ(descriptor, nullptr) << std::hex << c.id;
    }
  }
  // Size of the built-in table. A class added to or taken from the table changes this number and
  // the one in the deregistration test.
  EXPECT_EQ(Registered().size(), 155u);
}

TEST_F(ClassTest, DescriptorsCarryTheTableRows) {
  const struct {
    uint32_t id;
    uint32_t base;
    uint32_t flags;  // without the computed 0x10000
    uint32_t nameText;
    std::vector<uint32_t> parents;
  } cases[] = {
      {0x101, 0, 0x3, 0x2803BA, {}},
      {0x10C, 0x10A, 0x20043, 0x2803DB, {}},
      {0x251, 0x10F, 0xC22, 0x280411, {0x405, 0x250, 0x240}},
      {0x35D, 0x108, 0x6, 0x28049E, {0x320, 0x360, 0x301, 0x302, 0x361, 0x340, 0x360}},
      {0x361,
       0x103,
       0x826,
       0x2804B6,
       {0x301, 0x302, 0x360, 0x321, 0x320, 0x361, 0x340, 0x350, 0x351, 0x35D, 0x35E}},
      // The disk driver derives from the driver base and stands under the disks folder.
      {0x503, 0x10D, 0xE22, 0x2804DA, {0x406}},
      {0x717, 0x105, 0x8A20, 0x28058B, {0x716, 0x403}},
      {0x740, 0x105, 0xC20, 0x2805B5, {0x710}},
  };
  for (const auto& c : cases) {
    const _tagDTBCLS* descriptor = Class(c.id);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->baseClassId, c.base) << std::hex << c.id;
    // The linking may set this bit on top of the table's word, so it is masked out before
    // comparing.
    EXPECT_EQ(descriptor->flags & ~DTB_CLASS_HOLDS_CONTAINERS, c.flags) << std::hex << c.id;
    EXPECT_EQ(descriptor->nameTextId, c.nameText) << std::hex << c.id;
    // The three texts of a class are numbered in a row: 0x101 has its name at 0x2803BA, its tool
    // tip at 0x2803BB and its description at 0x2803BC.
    EXPECT_EQ(descriptor->toolTipTextId, c.nameText + 1);
    EXPECT_EQ(descriptor->descriptionTextId, c.nameText + 2);
    std::vector<uint32_t> parents;
    for (uint32_t parent : descriptor->parentClassIds) {
      // Zero marks an unused place in the fixed array. Repeated parents are kept, as with 0x360,
      // which 0x35D names twice.
      if (parent != 0) parents.push_back(parent);
    }
    EXPECT_EQ(parents, c.parents) << std::hex << c.id;
  }
}

TEST_F(ClassTest, EveryClassButTheRootHasARegisteredBaseWithALowerId) {
  for (uint32_t id : Registered()) {
    const _tagDTBCLS* descriptor = EntGetClassEx(id);
    if (id == OBJ_PUR_ROOT) {
      EXPECT_EQ(descriptor->baseClass, nullptr);
      continue;
    }
    ASSERT_NE(descriptor->baseClass, nullptr) << std::hex << id;
    EXPECT_EQ(descriptor->baseClass->classId, descriptor->baseClassId);
    // A base id below the class's own means each step up the chain gets smaller, so the built-in
    // chains cannot loop and must end at the root.
    EXPECT_LT(descriptor->baseClassId, id) << std::hex << id;
  }
}

// The argument order is parent, then child: 0x180 over 0x210 is accepted and the reverse is not.
// An unregistered parent gives the same status as a registered one that does not fit.
TEST_F(ClassTest, ParentCheck) {
  const struct {
    uint32_t parent;
    uint32_t child;
    uint32_t status;
  } cases[] = {
      {0x180, 0x210, SVC_OK},
      {0x210, 0x180, DTB_STATUS_NO_CLASS},
      {0x210, 0x211, SVC_OK},
      {0x403, 0x405, SVC_OK},
      {0x405, 0x251, SVC_OK},
      {0x406, 0x503, SVC_OK},
      {0x408, 0x503, DTB_STATUS_NO_CLASS},
      {0x405, 0x503, DTB_STATUS_NO_CLASS},
      {0x200, 0x749, SVC_OK},  // templates take any class
      {0x107, 0x180, DTB_STATUS_NO_CLASS},
      {0, 0x180, DTB_STATUS_NO_CLASS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EntCheckParentClass(c.parent, c.child), c.status)
        << std::hex << c.parent << "/" << c.child;
  }
  // These two parents accept each registered class, themselves included.
  for (uint32_t child : Registered()) {
    EXPECT_EQ(EntCheckParentClass(0x31A, child), SVC_OK) << std::hex << child;
    EXPECT_EQ(EntCheckParentClass(0x31B, child), SVC_OK) << std::hex << child;
  }
}

TEST_F(ClassTest, ChildListsAreAscendingAndKeepDuplicates) {
  const _tagDTBCLS* media = Class(0x360);
  std::vector<uint32_t> children;
  for (uint32_t child : media->childClassIds) {
    if (child != 0) children.push_back(child);
  }
  EXPECT_TRUE(std::is_sorted(children.begin(), children.end()));
  // The table row of 0x35D names 0x360 twice among its parents, and the linking adds one child
  // entry for each mention.
  EXPECT_EQ(std::count(children.begin(), children.end(), 0x35Du), 2);
  const _tagDTBCLS* root = Class(0x180);
  children.clear();
  for (uint32_t child : root->childClassIds) {
    if (child != 0) children.push_back(child);
  }
  EXPECT_EQ(children,
            (std::vector<uint32_t>{0x200, 0x210, 0x230, 0x270, 0x290, 0x2A2, 0x300, 0x401}));
}

// The bit depends on what kind of children a class has, not on having any: 0x210 accepts 0x211 and
// 0x710 accepts 0x740, yet both stay without it.
TEST_F(ClassTest, HoldsContainersIsComputed) {
  const struct {
    uint32_t id;
    bool holds;
  } cases[] = {
      {0x180, true},   // Cnt_Template and other containers name the root
      {0x31A, true},   // accepts every class
      {0x210, false},  // only tasks stand in the task folder
      {0x403, true},   // holds the folders of a machine
      {0x710, false},  // system state components are no containers
      {0x101, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Class(c.id)->flags & DTB_CLASS_HOLDS_CONTAINERS) != 0, c.holds) << std::hex << c.id;
  }
}

TEST_F(ClassTest, TheRootsClientSlotsAreFilledAtStartAndEveryClassInheritsThem) {
  const _tagDTBCLS* root = Class(OBJ_PUR_ROOT);
  // The null checks come first because the comparisons below would also hold if root and
  // descendants were all empty.
  ASSERT_NE(root->Render, nullptr);
  ASSERT_NE(root->GetColumnData, nullptr);
  ASSERT_NE(root->GetInfoColumns, nullptr);
  for (uint32_t id : {0x180u, 0x271u, 0x301u, 0x320u}) {
    EXPECT_EQ(Class(id)->Render, root->Render) << std::hex << id;
    EXPECT_EQ(Class(id)->GetColumnData, root->GetColumnData) << std::hex << id;
    EXPECT_EQ(Class(id)->GetInfoColumns, root->GetInfoColumns) << std::hex << id;
  }
}

TEST_F(ClassTest, SlotsComeFromTheNearestAncestorThatHasOne) {
  // From classes without renderers: a filled slot is never replaced by the linking.
  for (uint32_t id : Registered()) Class(id)->Render = nullptr;
  Class(OBJ_PUR_ROOT)->Render = RenderRoot;
  Class(OBJ_PUR_TASK)->Render = RenderTask;
  Class(OBJ_PUR_DRIVER)->Render = RenderDriver;
  Class(OBJ_PUR_ELEMENT_DEV)->Render = RenderDevice;
  // Linking fills only empty slots, so the renderers had to be cleared and the four sources set
  // before this call.
  ASSERT_EQ(EntAdjustClasses(), SVC_OK);
  // Both the task base and the root offer a renderer to 0x211, and the nearer one wins. 0x603 has
  // none of the other three bases above it and falls back to the root's.
  EXPECT_EQ(Class(0x211)->Render, RenderTask);
  EXPECT_EQ(Class(0x251)->Render, RenderDevice);
  EXPECT_EQ(Class(0x503)->Render, RenderDriver);
  EXPECT_EQ(Class(0x180)->Render, RenderRoot);
  EXPECT_EQ(Class(0x603)->Render, RenderRoot);

  // A second linking after server slots were filled adds them and keeps the client slots.
  Class(OBJ_PUR_JOB)->GetObject = GetJobObject;
  Class(OBJ_PUR_BVR_JOB)->GetObject = GetBvrObject;
  Class(OBJ_PUR_TASK)->MoveObject = MoveTask;
  ASSERT_EQ(EntAdjustClasses(), SVC_OK);
  // Each slot is inherited on its own: this class takes GetObject from the backup job base, but
  // MoveObject and Render from the task base further up.
  const _tagDTBCLS* backup = Class(CNT_JOB_BACKUP);
  EXPECT_EQ(backup->GetObject, GetBvrObject);
  EXPECT_EQ(backup->MoveObject, MoveTask);
  EXPECT_EQ(backup->Render, RenderTask);
  EXPECT_EQ(Class(CNT_JOB_COPY)->GetObject, GetJobObject);
  // 0x211 derives from the task base but not from the job base, so it gets MoveObject and no
  // GetObject.
  EXPECT_EQ(Class(0x211)->GetObject, nullptr);
  EXPECT_EQ(Class(0x211)->MoveObject, MoveTask);
}

TEST_F(ClassTest, ARestartForgetsSlotsFilledBefore) {
  Class(OBJ_PUR_ROOT)->GetObject = GetJobObject;
  ASSERT_EQ(EntAdjustClasses(), SVC_OK);
  // Shows that the slot did reach a descendant, without which the null checks after the restart
  // would prove nothing.
  ASSERT_EQ(Class(0x603)->GetObject, GetJobObject);
  ASSERT_EQ(PrvDeinitClientClasses(), SVC_OK);
  EXPECT_TRUE(Registered().empty());
  // Needed for the checks below, and it also pairs with the deinit in TearDown, since the test has
  // already used up the one from SetUp.
  ASSERT_EQ(PrvInitClientClasses(), SVC_OK);
  EXPECT_EQ(Class(0x603)->GetObject, nullptr);
  EXPECT_EQ(Class(OBJ_PUR_ROOT)->GetObject, nullptr);
}

TEST_F(ClassTest, RegistrationKeepsTheFirstAndRefusesIdsOutsideTheRegistry) {
  _tagDTBCLS second{};
  second.classId = 0x180;
  EXPECT_EQ(EntRegisterClass(&second), DTB_STATUS_CLASS_REGISTERED);
  // Compared by address, because the refused descriptor carries the same id as the registered one.
  EXPECT_NE(EntGetClassEx(0x180), &second);
  _tagDTBCLS outside{};
  // The first id past the end, as valid ids run from 0 to DTB_CLASS_IDS - 1.
  outside.classId = DTB_CLASS_IDS;
  EXPECT_EQ(EntRegisterClass(&outside), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntRegisterClass(nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(ClassTest, DeregisteringABaseTakesItsWholeSubtree) {
  _tagDTBCLS extra{};
  extra.classId = 0x800;
  extra.baseClassId = 0x211;  // below Obj_Task, so it goes with the task base
  ASSERT_EQ(EntRegisterClass(&extra), SVC_OK);
  ASSERT_EQ(EntAdjustClasses(), SVC_OK);
  std::set<uint32_t> below;
  for (uint32_t id : Registered()) {
    // Climbs from each class through its bases, starting with the class itself, so the task base
    // and the extra class are both counted. The set must be built before the deregistration, after
    // which these ids can no longer be looked up.
    for (const _tagDTBCLS* at = EntGetClassEx(id); at != nullptr; at = at->baseClass) {
      if (at->classId == OBJ_PUR_TASK) below.insert(id);
    }
  }
  EXPECT_EQ(below.size(), 27u);
  EXPECT_TRUE(below.count(0x800) && below.count(0x35E) && below.count(0x211));
  _tagDTBCLS* task = Class(OBJ_PUR_TASK);
  ASSERT_EQ(EntDeregisterClass(task), SVC_OK);
  for (uint32_t id : below) EXPECT_EQ(EntGetClassEx(id), nullptr) << std::hex << id;
  EXPECT_NE(EntGetClassEx(0x210), nullptr);
  EXPECT_NE(EntGetClassEx(0x102), nullptr);
  // 155 built-in classes and the extra one, less the 27 removed, leave 129.
  EXPECT_EQ(Registered().size(), 155u + 1 - below.size());
  // The pointer was fetched earlier because a lookup by id would now fail. A second removal is
  // refused and does not take anything else along.
  EXPECT_EQ(EntDeregisterClass(task), DTB_STATUS_NO_CLASS);

  // Leaves the registry empty, and TearDown still expects its deinit to succeed.
  ASSERT_EQ(EntDeregisterClass(Class(OBJ_PUR_ROOT)), SVC_OK);
  EXPECT_TRUE(Registered().empty());
}

TEST_F(ClassTest, ClassesDerivingFromEachOtherStillLink) {
  _tagDTBCLS first{};
  _tagDTBCLS second{};
  first.classId = 0x900;
  first.baseClassId = 0x901;
  second.classId = 0x901;
  second.baseClassId = 0x900;
  ASSERT_EQ(EntRegisterClass(&first), SVC_OK);
  ASSERT_EQ(EntRegisterClass(&second), SVC_OK);
  // With no root above them, the linking has to stop by itself when the chain comes back to its
  // start.
  EXPECT_EQ(EntAdjustClasses(), SVC_OK);
  EXPECT_EQ(first.baseClass, &second);
  EXPECT_EQ(second.baseClass, &first);
  // Removing either one takes both, as each is in the other's subtree. It must happen before the
  // two locals go out of scope.
  EXPECT_EQ(EntDeregisterClass(&first), SVC_OK);
  EXPECT_EQ(EntGetClassEx(0x901), nullptr);
}

// The map tests use no fixture, as the mappings work without a registered class table.
TEST(ClassMapTest, OldClassIds) {
  const struct {
    uint32_t old;
    uint32_t mapped;
    uint32_t status;
  } cases[] = {
      {0x41C, 0x603, SVC_OK},
      {0x500, 0x361, SVC_OK},
      {0x100, 0x180, SVC_OK},
      {0x529, 0x635, SVC_OK},
      {0x401, 0x602, SVC_OK},  // an old id that is also a current one
      {0x361, 0x361, DTB_STATUS_NO_CLASS},
      {0, 0, DTB_STATUS_NO_CLASS},
  };
  for (const auto& c : cases) {
    // The id is both input and output. An unknown one comes back unchanged with the failure
    // status, as 0x361 does, which is a current id but no old one.
    uint32_t id = c.old;
    EXPECT_EQ(EntMapOldClass(&id), c.status) << std::hex << c.old;
    EXPECT_EQ(id, c.mapped) << std::hex << c.old;
  }
}

// Bits are mapped one by one and unknown ones dropped: 0xFFFFFFFF keeps 0x77, gains 0x80 from
// 0x400000 and 0x100 from 0x4000000, which makes 0x1F7.
TEST(ClassMapTest, VersionOneAttributes) {
  const struct {
    uint32_t old;
    uint32_t mapped;
  } cases[] = {
      {0x77, 0x77}, {0x8, 0}, {0x4000000, 0x100}, {0x400000, 0x80}, {0xFFFFFFFF, 0x1F7}, {0x80, 0},
  };
  for (const auto& c : cases) {
    // A start value no row expects, so a mapping to 0 must really have been written.
    uint32_t attributes = 0xDEAD;
    EXPECT_EQ(EntMapV1Attributes(c.old, &attributes), SVC_OK);
    EXPECT_EQ(attributes, c.mapped) << std::hex << c.old;
  }
}

// The class decides the rule: 0x603 and 0x631 give the old value plus one here, while the other
// classes give 5 whether the old value is 0, 1, 2 or 7.
TEST(ClassMapTest, NameSpaces) {
  const struct {
    uint32_t classId;
    uint32_t old;
    uint32_t mapped;
  } cases[] = {
      {0x603, 2, 3}, {0x622, 2, 5}, {0x621, 0, 5}, {0x643, 7, 5},
      {0x651, 1, 5}, {0x652, 1, 5}, {0x653, 1, 5}, {0x631, 1, 2},
  };
  for (const auto& c : cases) {
    uint32_t nameSpace = 0;
    EXPECT_EQ(EntMapOldNamespace(c.classId, c.old, &nameSpace), SVC_OK);
    EXPECT_EQ(nameSpace, c.mapped) << std::hex << c.classId;
  }
}

TEST(ClassMapTest, NamesAreCutAndMadeUtf8) {
  // Room for seven bytes and the terminator, so the ten letters below are cut after the g.
  char name[8];
  ASSERT_EQ(EntMapOldName(0x603, "caf\xC3\xA9", sizeof name, name), SVC_OK);
  EXPECT_STREQ(name, "caf\xC3\xA9");
  ASSERT_EQ(EntMapOldName(0x603, "abcdefghij", sizeof name, name), SVC_OK);
  EXPECT_STREQ(name, "abcdefg");
  // Not UTF-8: converted from the local code page, which takes only ASCII here.
  ASSERT_EQ(EntMapOldName(0x602, "a\xE9z", sizeof name, name), SVC_OK);
  EXPECT_STREQ(name, "a#z");
  // A size of 0 leaves no room even for the terminator and is refused.
  EXPECT_EQ(EntMapOldName(0x602, "a", 0, name), SVC_BAD_ARGUMENT);
}

}  // namespace
