// Moving objects and marking removed ones deleted: what a move carries to the new parent (key,
// record, instance entries, parent counts), the moves it refuses, the rename to a unique name,
// a failure at every write step leaving the object whole under its old parent, the marking of
// a removed sub-tree, and request MOVE_OBJECT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbsxins_int.h"
#include "dbsxmove_int.h"
#include "dbsxobj_int.h"
#include "dbsxsess_int.h"
#include "dtb/status.h"
#include "fault_int.h"
#include "store_fixture.h"

namespace {

using store_fixture::Put32;
using store_fixture::Put64;
using store_fixture::PutId;
using store_fixture::Same;

constexpr uint32_t kFileSystem = 0x600;
constexpr uint32_t kDirectory = 0x602;
constexpr uint32_t kFile = 0x603;
constexpr uint32_t kCmdMove = 9;
constexpr uint32_t kSessionTime = 0x5F000000;

// A file system below the root with directories A and B; A holds file "f" with three
// instances, so A, the file system and the root count three instances below them.
class MoveTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    medium_ = AddMedium("M");
    drive_ = AddObject(root_, kFileSystem, "C", DTB_OPTION_UNCHECKED);
    dirA_ = AddObject(drive_, kDirectory, "A");
    dirB_ = AddObject(drive_, kDirectory, "B");
    file_ = AddObject(dirA_, kFile, "f");
    instances_ = AddInstances(file_, 3);
  }
  void TearDown() override {
    PrvArmNthTestFault(kDtbMoveFault, 0, 0);
    StoreTest::TearDown();
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
  }

  SVC_GUID AddObject(const SVC_GUID& parent, uint32_t classId, const std::string& name,
                     uint32_t options = 0) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, options, classId, 0, name.c_str(), &id),
              SVC_OK)
        << name;
    return id;
  }
  std::vector<SVC_GUID> AddInstances(const SVC_GUID& object, uint32_t count) {
    std::vector<SVC_GUID> ids;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    SVC_HANDLE session = 0;
    EXPECT_EQ(DtbClsOpenSession(0, &medium_, kSessionTime, &session), SVC_OK);
    for (uint32_t i = 0; i < count; ++i) {
      DTBINSTANCE instance{};
      instance.mediumObjectId = medium_;
      instance.location = 100 + i;
      instance.dataSize = 10;
      SVC_GUID id{};
      EXPECT_EQ(DtbClsAddInstance(session, &object, &instance, &id), SVC_OK);
      ids.push_back(id);
    }
    EXPECT_EQ(DtbClsCloseSession(session), SVC_OK);
    return ids;
  }
  uint32_t Move(const _tagDTBRQU& request, const SVC_GUID& object, const SVC_GUID& parent,
                uint32_t options = 0) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsMoveObject(&request, &parent, &object, options);
    return status;
  }
  SVC_GUID EntryParent(const SVC_GUID& instanceId) {
    std::vector<uint8_t> record(DTB_INSTANCE_RECORD_BYTES);
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsReadInstanceRecord(&engine_, PrvInstanceRecord(instanceId), record.data()),
                SVC_OK);
    }
    DTB_INSTANCE_ENTRY entry{};
    PrvGetInstanceEntry(record.data(), PrvInstanceEntryIndex(instanceId), &entry);
    return entry.parentId;
  }
  // The record number the key of the name under the parent names, or DTB_NO_RECORD.
  uint32_t KeyUnder(const SVC_GUID& parent, uint32_t classId, const std::string& name) {
    const uint32_t flags = classId == kFile ? 0 : uint32_t{DTB_OBJECT_FLAG_CONTAINER};
    uint32_t record = 0;
    return FindKey(parent, classId, name.c_str(), flags, &record) == SVC_OK ? record
                                                                            : DTB_NO_RECORD;
  }
  uint32_t Counted(const SVC_GUID& id) { return Primary(id).childInsCount; }

  // The file stands under `parent` alone: its one key, its record, every instance entry.
  void ExpectFileUnder(const SVC_GUID& parent, const SVC_GUID& other) {
    EXPECT_EQ(KeyUnder(parent, kFile, "f"), file_.data[3]);
    EXPECT_EQ(KeyUnder(other, kFile, "f"), DTB_NO_RECORD);
    EXPECT_TRUE(Same(Primary(file_).parentObjectId, parent));
    for (const SVC_GUID& id : instances_) EXPECT_TRUE(Same(EntryParent(id), parent));
    EXPECT_EQ(Counted(parent), 3u);
    EXPECT_EQ(Counted(other), 0u);
    EXPECT_EQ(Counted(drive_), 3u);
    EXPECT_EQ(Counted(root_), 3u);
  }

  SVC_GUID medium_{};
  SVC_GUID drive_{};
  SVC_GUID dirA_{};
  SVC_GUID dirB_{};
  SVC_GUID file_{};
  std::vector<SVC_GUID> instances_;
};

std::vector<uint8_t> MoveBody(uint64_t view, const SVC_GUID& object, const SVC_GUID& parent,
                              uint32_t options) {
  std::vector<uint8_t> body(44);
  Put64(body.data(), view);
  PutId(body, 8, object);
  PutId(body, 24, parent);
  Put32(body.data() + 40, options);
  return body;
}

// ---- What a move carries ----

TEST_F(MoveTest, TheKeyTheRecordTheInstanceEntriesAndTheCountsGoToTheNewParent) {
  ExpectFileUnder(dirA_, dirB_);
  ASSERT_EQ(Move(engine_, file_, dirB_), SVC_OK);
  ExpectFileUnder(dirB_, dirA_);
  EXPECT_EQ(Read(file_).name, std::string("f"));

  // A directory takes its sub-tree's instances along: they leave A's chain for B's.
  const SVC_GUID sub = AddObject(dirA_, kDirectory, "sub");
  const SVC_GUID inner = AddObject(sub, kFile, "g");
  AddInstances(inner, 2);
  EXPECT_EQ(Counted(dirA_), 2u);
  ASSERT_EQ(Move(engine_, sub, dirB_), SVC_OK);
  EXPECT_EQ(Counted(dirA_), 0u);
  EXPECT_EQ(Counted(dirB_), 5u);
  EXPECT_EQ(Counted(sub), 2u);
  EXPECT_EQ(Counted(drive_), 5u);
  EXPECT_TRUE(Same(Primary(inner).parentObjectId, sub));
}

TEST_F(MoveTest, RefusedMovesChangeNothing) {
  const SVC_GUID sub = AddObject(dirA_, kDirectory, "sub");
  const SVC_GUID deeper = AddObject(sub, kDirectory, "deeper");
  AddObject(dirB_, kFile, "f");
  const SVC_HANDLE reader = Client(DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY);
  const _tagDTBRQU readerRequest = ClientRequest(reader);
  const struct {
    const char* what;
    const _tagDTBRQU* request;
    SVC_GUID object;
    SVC_GUID parent;
    uint32_t status;
  } kCases[] = {
      {"to its own parent", &engine_, file_, dirA_, SVC_OK},
      {"below a file", &engine_, sub, file_, DTB_STATUS_BAD_OBJECT},
      {"into itself", &engine_, dirA_, dirA_, DTB_STATUS_INTO_OWN_SUBTREE},
      {"into its grandchild", &engine_, dirA_, deeper, DTB_STATUS_INTO_OWN_SUBTREE},
      {"onto a taken name", &engine_, file_, dirB_, SVC_ALREADY_PRESENT},
      {"into a class that does not hold it", &engine_, file_, root_, DTB_STATUS_NO_CLASS},
      {"without the create right on the new parent", &readerRequest, sub, dirB_,
       DTB_STATUS_NO_RIGHTS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const DTBOBJ_PRI before = Primary(c.object);
    EXPECT_EQ(Move(*c.request, c.object, c.parent), c.status);
    EXPECT_TRUE(Same(Primary(c.object).parentObjectId, before.parentObjectId));
  }
  EXPECT_EQ(KeyUnder(dirA_, kFile, "f"), file_.data[3]);
  EXPECT_TRUE(Same(Primary(file_).parentObjectId, dirA_));
  EXPECT_EQ(Counted(dirA_), 3u);
  EXPECT_EQ(Counted(dirB_), 0u);
  EXPECT_EQ(KeyUnder(dirA_, kDirectory, "sub"), sub.data[3]);
  EXPECT_EQ(KeyUnder(dirB_, kDirectory, "sub"), DTB_NO_RECORD);
}

TEST_F(MoveTest, ATakenNameIsNumberedUntilOneIsFree) {
  AddObject(dirB_, kFile, "f");
  AddObject(dirB_, kFile, "f (1)");
  ASSERT_EQ(Move(engine_, file_, dirB_, DTB_MOVE_RENAME_UNIQUE), SVC_OK);
  EXPECT_EQ(FullName(file_), "f (2)");
  EXPECT_EQ(KeyUnder(dirB_, kFile, "f (2)"), file_.data[3]);
  EXPECT_EQ(KeyUnder(dirA_, kFile, "f (2)"), DTB_NO_RECORD);
  EXPECT_TRUE(Same(Primary(file_).parentObjectId, dirB_));

  // A name too long for a counter keeps the name and the parent.
  const std::string longName(DTB_UNIQUE_NAME_LIMIT + 1, 'n');
  const SVC_GUID first = AddObject(dirA_, kFile, longName);
  AddObject(dirB_, kFile, longName);
  EXPECT_EQ(Move(engine_, first, dirB_, DTB_MOVE_RENAME_UNIQUE), uint32_t{SVC_ALREADY_PRESENT});
  EXPECT_EQ(FullName(first), longName);
  EXPECT_TRUE(Same(Primary(first).parentObjectId, dirA_));
}

// Every write step of a move fails in turn (the new key, each of the three instance entries,
// the record, the two count chains, the old key's removal): each failure leaves the file whole
// under A with one key, and the move made after the faults succeeds.
TEST_F(MoveTest, AFailureAtEveryStepLeavesTheObjectWholeUnderItsOldParent) {
  uint32_t failedSteps = 0;
  for (uint32_t nth = 1; nth < 20; ++nth) {
    SCOPED_TRACE(nth);
    PrvArmNthTestFault(kDtbMoveFault, nth, SVC_SHORT_WRITE);
    const uint32_t status = Move(engine_, file_, dirB_);
    PrvArmNthTestFault(kDtbMoveFault, 0, 0);
    if (status == SVC_OK) break;
    EXPECT_EQ(status, uint32_t{SVC_SHORT_WRITE});
    ++failedSteps;
    ExpectFileUnder(dirA_, dirB_);
  }
  EXPECT_EQ(failedSteps, 1u + 3u + 1u + 2u + 1u);
  ExpectFileUnder(dirB_, dirA_);
}

// ---- Marking removed objects ----

TEST_F(MoveTest, ARemovedTreeKeepsWhatHasBackupsMarkedAndDeletesTheRest) {
  const SVC_GUID bare = AddObject(dirA_, kFile, "no backup");
  const SVC_GUID empty = AddObject(dirA_, kDirectory, "empty");
  AddObject(empty, kFile, "inside");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvMarkRemovedDeleted(&engine_, 0, &dirA_), SVC_OK);
  }
  for (const SVC_GUID& kept : {dirA_, file_}) {
    const DTBOBJ_PRI primary = Primary(kept);
    EXPECT_NE(primary.flags & DTB_OBJECT_FLAG_DELETED, 0u);
    EXPECT_NE(primary.deleteTime, 0u);
  }
  for (const SVC_GUID& gone : {bare, empty}) EXPECT_FALSE(Exists(gone));
  EXPECT_EQ(KeyUnder(dirA_, kFile, "no backup"), DTB_NO_RECORD);
  EXPECT_EQ(Counted(dirA_), 3u);
  EXPECT_EQ(Primary(dirB_).flags & DTB_OBJECT_FLAG_DELETED, 0u);

  // A second marking leaves the marked tree as it is, its delete times too.
  const DTBOBJ_PRI before = Primary(file_);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvMarkRemovedDeleted(&engine_, 0, &dirA_), SVC_OK);
  }
  EXPECT_EQ(Primary(file_).deleteTime, before.deleteTime);
  EXPECT_EQ(Primary(dirA_).flags & DTB_OBJECT_FLAG_DELETED, uint32_t{DTB_OBJECT_FLAG_DELETED});

  // A removed file without a backup goes at once.
  const SVC_GUID lone = AddObject(dirB_, kFile, "lone");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvMarkRemovedDeleted(&engine_, 0, &lone), SVC_OK);
  }
  EXPECT_FALSE(Exists(lone));
}

// Slots that cannot be read are no proof of missing backups: the marking reports the damage
// and keeps the object.
TEST_F(MoveTest, AnUnreadableSlotChainKeepsTheObjectAndIsReported) {
  const SVC_GUID damaged = AddObject(dirB_, kFile, "damaged");
  AddInstances(damaged, DTB_PRIMARY_INSTANCE_SLOTS + 1);
  DTBOBJ_PRI primary = Primary(damaged);
  ASSERT_NE(primary.firstOverflow, DTB_NO_RECORD);
  for (SVC_GUID& slot : primary.instanceIds) slot = SVC_GUID{};
  primary.childInsCount = 0;
  const uint8_t garbage[DTB_OBJECT_RECORD_BYTES] = {0x5A, 0x5A, 0x5A, 0x5A};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsWritePrimary(&engine_, &damaged, &primary), SVC_OK);
    ASSERT_EQ(DtbClsWriteObjectRecord(&engine_, primary.firstOverflow, garbage), SVC_OK);
    EXPECT_NE(PrvMarkRemovedDeleted(&engine_, 0, &damaged), SVC_OK);
  }
  EXPECT_TRUE(Exists(damaged));
}

// ---- Request ----

TEST_F(MoveTest, RequestMovesForALoginAndRefusesEngineOptions) {
  uint64_t view = 0;
  const SVC_HANDLE client = Client(store_fixture::kFullRights | DTB_RIGHT_VISIBLE, &view);
  ASSERT_NE(view, 0u);
  EXPECT_EQ(Request(client, kCmdMove, MoveBody(view, file_, dirB_, DTB_OPTION_UNCHECKED)).status,
            uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(Request(client, kCmdMove, std::vector<uint8_t>(40)).status, uint32_t{SVC_BAD_ARGUMENT});
  ExpectFileUnder(dirA_, dirB_);
  const auto reply = Request(client, kCmdMove, MoveBody(view, file_, dirB_, 0));
  EXPECT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, store_fixture::kHeader);
  ExpectFileUnder(dirB_, dirA_);
}

}  // namespace
