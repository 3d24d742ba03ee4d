// Tests of changing objects: adds with names of every length, duplicates and numbered names,
// the parent and class rules; renames that grow and shrink the name chain or collide; updates
// that a client may and may not make, class changes that keep exactly one key, and a record
// write that fails in the middle of an add; over the engine calls and over requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fault_int.h"
#include "store_fixture.h"
#include "syscall_faults.h"

namespace {

using namespace store_fixture;

class ObjectChangeTest : public StoreTest {
 protected:
  uint32_t Rename(const _tagDTBRQU& request, const SVC_GUID& id, const std::string& name) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsRenameObject(&request, &id, 0, 0, name.c_str());
    return status;
  }
  uint32_t Update(const _tagDTBRQU& request, const SVC_GUID& id, uint32_t options,
                  const _tagDTBOBJECT& object) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsUpdateObject(&request, &id, options, &object);
    return status;
  }
  // An object of a class with no handlers of its own, whose renames touch nothing else.
  SVC_GUID AddHomeContainer(const std::string& name) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &home_, 0, CNT_USER, 0, name.c_str(), &id), SVC_OK);
    return id;
  }
  uint32_t KeyOf(const SVC_GUID& id, uint32_t classId, const std::string& name) {
    const DTBOBJ_PRI primary = Primary(id);
    uint32_t record = 0;
    const uint32_t status =
        FindKey(primary.parentObjectId, classId, name.c_str(), primary.flags, &record);
    return status == SVC_OK ? record : DTB_NO_RECORD;
  }
};

TEST_F(ObjectChangeTest, NamesOfEveryLengthFillThePrimaryThenNameRecords) {
  const struct {
    size_t length;
    size_t nameRecords;
  } cases[] = {{1, 0}, {55, 0}, {56, 1}, {538, 1}, {539, 2}, {1021, 2}, {1022, 3}, {1504, 3}};
  for (const auto& c : cases) {
    std::string name;
    for (size_t i = 0; i < c.length; ++i) name += static_cast<char>('A' + (i * 7 + c.length) % 26);
    const SVC_GUID id = AddUser(name.c_str());
    EXPECT_EQ(std::string(Primary(id).name), name.substr(0, 55)) << c.length;
    EXPECT_EQ(NameChain(id).size(), c.nameRecords) << c.length;
    EXPECT_EQ(FullName(id), name) << c.length;
  }
  uint32_t status = 0;
  AddUser(std::string(1505, 'x').c_str(), 0, &status);
  EXPECT_EQ(status, 36u) << "more than four records";
  AddUser("", 0, &status);
  EXPECT_EQ(status, 1003u);
}

TEST_F(ObjectChangeTest, ADuplicateGivesTheFirstObjectsIdOrANumberedName) {
  const SVC_GUID first = AddUser("Ada");
  uint32_t status = 0;
  const SVC_GUID again = AddUser("Ada", 0, &status);
  EXPECT_EQ(status, 62u);
  EXPECT_TRUE(Same(again, first));
  // The name rule of the key: another letter case is the same name.
  const SVC_GUID cased = AddUser("ADA", 0, &status);
  EXPECT_EQ(status, 62u);
  EXPECT_TRUE(Same(cased, first));
  const SVC_GUID numbered = AddUser("Ada", DTB_ADD_NUMBERED);
  EXPECT_FALSE(Same(numbered, first));
  EXPECT_EQ(FullName(numbered), "Ada (1)");
  const SVC_GUID next = AddUser("Ada", DTB_ADD_NUMBERED);
  EXPECT_EQ(FullName(next), "Ada (2)");
  // A numbered name must still fit the key; a base name too long for it stays a duplicate.
  const std::string longBase(250, 'b');
  const SVC_GUID longFirst = AddUser(longBase.c_str());
  EXPECT_EQ(FullName(AddUser(longBase.c_str(), DTB_ADD_NUMBERED)), longBase + " (1)");
  const SVC_GUID longAgain = AddUser((longBase + "x").c_str(), 0);
  EXPECT_EQ(FullName(longAgain), longBase + "x");
  const std::string tooLong = longBase + "xxxxx";
  const SVC_GUID taken = AddUser(tooLong.c_str());
  const SVC_GUID refused = AddUser(tooLong.c_str(), DTB_ADD_NUMBERED, &status);
  EXPECT_EQ(status, 62u);
  EXPECT_TRUE(Same(refused, taken));
  EXPECT_FALSE(Same(longFirst, taken));
  // Another class under the same parent does not collide.
  SVC_GUID group{};
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &security_, 0, OBJ_GROUP, 0, "Ada", &group), SVC_OK);
}

TEST_F(ObjectChangeTest, TheParentAndTheClassDecideWhetherAnAddIsMade) {
  const SVC_GUID user = AddUser("Ada");
  const SVC_GUID none{};
  const struct {
    const SVC_GUID* parent;
    uint32_t classId;
    uint32_t options;
    uint32_t status;
  } cases[] = {
      {&user, OBJ_USER, 0, 1004},                              // below a non-container
      {&security_, OBJ_PUR_ROOT, DTB_OPTION_UNCHECKED, 1005},  // abstract class
      {&security_, 0x7FF, DTB_OPTION_UNCHECKED, 1002},         // no class
      {&root_, OBJ_USER, 0, 1002},                             // the root does not hold users
      {&none, OBJ_USER, 0, 1004},                              // no parent
  };
  for (const auto& c : cases) {
    SVC_GUID id{{1, 2, 3, 4}};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddSimpleObject(&engine_, c.parent, c.options, c.classId, 0, "Child", &id),
                c.status)
          << std::hex << c.classId;
    }
    EXPECT_EQ(EntCheckObjectId(&id), DTB_STATUS_BAD_OBJECT) << "no id for an add not made";
  }
  // The create right on the parent.
  for (uint32_t rights : {0u, uint32_t{DTB_RIGHT_MODIFY}, uint32_t{DTB_RIGHT_CREATE}}) {
    const _tagDTBRQU request = ClientRequest(Client(rights));
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&request, &security_, 0, OBJ_USER, 0,
                                    ("By " + std::to_string(rights)).c_str(), &id),
              rights == DTB_RIGHT_CREATE ? SVC_OK : uint32_t{DTB_STATUS_NO_RIGHTS});
  }
}

// A check of the parent kept from one add for the next ones serves only that parent, still
// checks each child's class, and ends once the lock has been granted again.
TEST_F(ObjectChangeTest, AKeptParentCheckServesItsParentOnlyWhileTheLockStaysHeld) {
  const SVC_GUID user = AddUser("Ada");
  const SVC_GUID folder = Add(root_, kSecurity, "Folder");
  auto add = [&](const SVC_GUID& parent, uint32_t classId, const char* name,
                 DTB_PARENT_CHECK* check) {
    _tagDTBOBJECT object{};
    object.classId = classId;
    std::strcpy(object.name, name);
    SVC_GUID id{};
    return PrvAddObjectKeepingCheck(&engine_, &parent, 0, &object, check, &id);
  };
  DTB_PARENT_CHECK check{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(add(folder, OBJ_USER, "First", &check), SVC_OK);
    EXPECT_NE(check.grant, 0u);
    EXPECT_TRUE(Same(check.parentId, folder));
    const struct {
      const SVC_GUID* parent;
      uint32_t classId;
      const char* name;
      uint32_t status;
    } kSameHold[] = {
        {&folder, OBJ_USER, "Second", SVC_OK},
        {&folder, CNT_ROOT, "Not held by the folder", 1002},
        {&user, OBJ_USER, "Below a user", 1004},
    };
    for (const auto& c : kSameHold) {
      DTB_PARENT_CHECK kept = check;
      EXPECT_EQ(add(*c.parent, c.classId, c.name, &kept), c.status) << c.name;
    }
  }
  // The folder stops being a container between two holds: the next add checks it again.
  ChangePrimary(folder, [](DTBOBJ_PRI& primary) { primary.flags &= ~0x20u; });
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(add(folder, OBJ_USER, "After the hold", &check), 1004u);
}

TEST_F(ObjectChangeTest, RenamesGrowAndShrinkTheNameChain) {
  const std::string short40(40, 's');
  const std::string long200(200, 'L');
  const SVC_GUID id = AddHomeContainer(short40);
  const SVC_GUID other = AddUser("Other");
  EXPECT_TRUE(NameChain(id).empty());
  ASSERT_EQ(Rename(engine_, id, long200), SVC_OK);
  const std::vector<uint32_t> grown = NameChain(id);
  ASSERT_EQ(grown.size(), 1u);
  EXPECT_EQ(FullName(id), long200);
  EXPECT_NE(KeyOf(id, CNT_USER, long200), DTB_NO_RECORD);
  EXPECT_EQ(KeyOf(id, CNT_USER, short40), DTB_NO_RECORD);
  ASSERT_EQ(Rename(engine_, id, short40), SVC_OK);
  EXPECT_TRUE(NameChain(id).empty());
  EXPECT_EQ(FullName(id), short40);
  // The released name record is free again: the next record the file hands out.
  uint32_t record = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAllocateObjectRecord(&engine_, &record), SVC_OK);
    EXPECT_EQ(record, grown[0]);
    ASSERT_EQ(DtbClsReleaseObjectRecord(&engine_, record), SVC_OK);
  }
  // Back and forth across two and three name records.
  for (size_t length : {600u, 1100u, 56u, 1504u, 3u}) {
    const std::string name(length, static_cast<char>('a' + length % 26));
    ASSERT_EQ(Rename(engine_, id, name), SVC_OK) << length;
    EXPECT_EQ(FullName(id), name) << length;
    EXPECT_EQ(NameChain(id).size(), length <= 55 ? 0 : (length - 55 + 482) / 483) << length;
  }
  EXPECT_EQ(FullName(other), "Other");
}

TEST_F(ObjectChangeTest, ARenameOntoASameClassSiblingIsRefusedAndKeepsTheOldName) {
  const SVC_GUID ada = AddUser("Ada");
  AddUser("Grace");
  EXPECT_EQ(Rename(engine_, ada, "Grace"), 62u);
  EXPECT_EQ(FullName(ada), "Ada");
  EXPECT_EQ(KeyOf(ada, OBJ_USER, "Ada"), ada.data[3]);
  // A sibling of another class does not collide; the same name in another case rewrites it.
  SVC_GUID group{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &security_, 0, OBJ_GROUP, 0, "Staff", &group),
              SVC_OK);
  }
  EXPECT_EQ(Rename(engine_, ada, "Staff"), SVC_OK);
  EXPECT_EQ(Rename(engine_, ada, "STAFF"), SVC_OK);
  EXPECT_EQ(FullName(ada), "STAFF");
  EXPECT_EQ(KeyOf(ada, OBJ_USER, "staff"), ada.data[3]);
  EXPECT_EQ(Rename(engine_, ada, ""), 36u);
  const _tagDTBRQU reader = ClientRequest(Client(DTB_RIGHT_CREATE));
  EXPECT_EQ(Rename(reader, ada, "Nope"), 1001u);
}

TEST_F(ObjectChangeTest, AClientUpdateChangesOnlyTheAuditFlagOfTheFlags) {
  const SVC_GUID id = AddUser("Ada");
  const DTBOBJ_PRI before = Primary(id);
  _tagDTBOBJECT wire = Read(id);
  wire.flags = (before.flags ^ 0x000F0F0Fu) | DTB_OBJECT_FLAG_AUDITED;
  wire.classId = OBJ_GROUP;
  wire.attributes = 0x1234;
  wire.order = 42;
  wire.otherInfo[3] = 0xBEEF;
  const _tagDTBRQU modifier = ClientRequest(Client(DTB_RIGHT_MODIFY));
  ASSERT_EQ(Update(modifier, id, DTB_OPTION_CLIENT, wire), SVC_OK);
  DTBOBJ_PRI after = Primary(id);
  EXPECT_EQ(after.flags, before.flags) << "without the audit right not even the audit flag";
  EXPECT_EQ(after.classId, uint32_t{OBJ_USER});
  EXPECT_EQ(after.attributes, 0x1234u);
  EXPECT_EQ(after.order, 42u);
  EXPECT_EQ(after.otherInfo[3], 0xBEEFu);

  const _tagDTBRQU auditor = ClientRequest(Client(DTB_RIGHT_MODIFY | DTB_RIGHT_AUDIT));
  ASSERT_EQ(Update(auditor, id, DTB_OPTION_CLIENT, wire), SVC_OK);
  after = Primary(id);
  EXPECT_EQ(after.flags, before.flags | DTB_OBJECT_FLAG_AUDITED);
  wire.flags &= ~uint32_t{DTB_OBJECT_FLAG_AUDITED};
  wire.otherInfo[3] = 0;
  ASSERT_EQ(Update(auditor, id, DTB_OPTION_CLIENT | DTB_UPDATE_KEEP_INFO, wire), SVC_OK);
  after = Primary(id);
  EXPECT_EQ(after.flags, before.flags);
  EXPECT_EQ(after.otherInfo[3], 0xBEEFu) << "kept with option 0x200";

  const _tagDTBRQU reader = ClientRequest(Client(DTB_RIGHT_CREATE));
  EXPECT_EQ(Update(reader, id, DTB_OPTION_CLIENT, wire), 1001u);
}

TEST_F(ObjectChangeTest, AnUpdateCarryingANewNameRenamesAndAnEmptyNameKeepsIt) {
  const SVC_GUID id = AddUser("Ada");
  _tagDTBOBJECT wire = Read(id);
  std::strcpy(wire.name, "Ada Lovelace");
  ASSERT_EQ(Update(engine_, id, 0, wire), SVC_OK);
  EXPECT_EQ(FullName(id), "Ada Lovelace");
  wire.name[0] = '\0';
  ASSERT_EQ(Update(engine_, id, 0, wire), SVC_OK);
  EXPECT_EQ(FullName(id), "Ada Lovelace");
  std::strcpy(wire.name, "Other");
  ASSERT_EQ(Update(engine_, id, DTB_UPDATE_NO_RENAME, wire), SVC_OK);
  EXPECT_EQ(FullName(id), "Ada Lovelace");
}

TEST_F(ObjectChangeTest, AClassChangeMovesTheKeyAndAFailedOneKeepsTheOld) {
  const SVC_GUID id = AddUser("Ada");
  SVC_GUID group{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &security_, 0, OBJ_GROUP, 0, "Taken", &group),
              SVC_OK);
    ASSERT_EQ(PrvChangeObjectClassId(&engine_, &id, OBJ_GROUP), SVC_OK);
  }
  EXPECT_EQ(Primary(id).classId, uint32_t{OBJ_GROUP});
  EXPECT_EQ(KeyOf(id, OBJ_GROUP, "Ada"), id.data[3]);
  EXPECT_EQ(KeyOf(id, OBJ_USER, "Ada"), DTB_NO_RECORD);

  // The group's name is taken among users: the change fails and the object keeps its key.
  const SVC_GUID user = AddUser("Taken");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvChangeObjectClassId(&engine_, &group, OBJ_USER), 62u);
  }
  EXPECT_EQ(Primary(group).classId, uint32_t{OBJ_GROUP});
  EXPECT_EQ(KeyOf(group, OBJ_GROUP, "Taken"), group.data[3]);
  EXPECT_EQ(KeyOf(group, OBJ_USER, "Taken"), user.data[3]) << "the other object's key stands";
}

// A record write that fails after the key went in: the key goes again with the records, and
// the same name can be added afterwards. A class change or rename that fails to write keeps
// the object's one old key.
TEST_F(ObjectChangeTest, AFailedRecordWriteLeavesExactlyTheKeysThatWereThere) {
  const std::string name(56, 'w');  // a primary record and one name record
  for (uint32_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    PrvArmNthTestFault(kDtbStoreWriteFault, nth, SVC_SHORT_WRITE);
    uint32_t status = 0;
    const SVC_GUID failed = AddUser(name.c_str(), 0, &status);
    PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
    EXPECT_EQ(status, uint32_t{SVC_SHORT_WRITE});
    EXPECT_EQ(EntCheckObjectId(&failed), DTB_STATUS_BAD_OBJECT);
    uint32_t record = 0;
    EXPECT_EQ(FindKey(security_, OBJ_USER, name.c_str(), 0, &record), 64u);
  }
  const SVC_GUID added = AddUser(name.c_str());
  EXPECT_EQ(FullName(added), name);

  const SVC_GUID id = AddUser("Ada");
  PrvArmNthTestFault(kDtbStoreWriteFault, 1, SVC_SHORT_WRITE);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvChangeObjectClassId(&engine_, &id, OBJ_GROUP), uint32_t{SVC_SHORT_WRITE});
  }
  PrvArmNthTestFault(kDtbStoreWriteFault, 1, SVC_SHORT_WRITE);
  EXPECT_EQ(Rename(engine_, id, std::string(100, 'z')), uint32_t{SVC_SHORT_WRITE});
  PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
  EXPECT_EQ(Primary(id).classId, uint32_t{OBJ_USER});
  EXPECT_EQ(FullName(id), "Ada");
  EXPECT_EQ(KeyOf(id, OBJ_USER, "Ada"), id.data[3]);
  EXPECT_EQ(KeyOf(id, OBJ_GROUP, "Ada"), DTB_NO_RECORD);
  EXPECT_EQ(KeyOf(id, OBJ_USER, std::string(100, 'z')), DTB_NO_RECORD);
}

// Writes to the files fail from some point on; wherever an add meets the failure, a failed add
// leaves no key behind and every add that answered 0 reads back.
TEST_F(ObjectChangeTest, AnAddFailingInTheFilesLeavesNoKey) {
  std::vector<std::pair<std::string, uint32_t>> results;
  {
    syscall_faults::Guard faults;
    faults.FailFrom(syscall_faults::Call::kWrite, 1, EIO);
    for (int i = 0; i < 200; ++i) {
      const std::string name = "User " + std::to_string(i) + std::string(60, 'n');
      uint32_t status = 0;
      SVC_GUID id{};
      {
        const PrvDatabaseGuard lock;
        ASSERT_TRUE(lock.held());
        status = DtbClsAddSimpleObject(&engine_, &security_, 0, OBJ_USER, 0, name.c_str(), &id);
      }
      results.emplace_back(name, status);
      if (status != SVC_OK) {
        EXPECT_EQ(EntCheckObjectId(&id), DTB_STATUS_BAD_OBJECT) << name;
        break;
      }
    }
  }
  ASSERT_FALSE(results.empty());
  ASSERT_NE(results.back().second, SVC_OK) << "the writes never failed";
  for (const auto& [name, status] : results) {
    uint32_t record = 0;
    const uint32_t found = FindKey(security_, OBJ_USER, name.c_str(), 0, &record);
    if (status == SVC_OK) {
      ASSERT_EQ(found, SVC_OK) << name;
      SVC_GUID id{};
      ASSERT_EQ(DtbClsSetRecordId(record, 0xFFFFFFFF, &id), SVC_OK);
      EXPECT_EQ(FullName(id), name);
    } else {
      EXPECT_EQ(found, 64u) << name;
    }
  }
  // With the writes back, the failed name can be added.
  uint32_t status = 0;
  const SVC_GUID id = AddUser(results.back().first.c_str(), 0, &status);
  EXPECT_EQ(status, SVC_OK);
  EXPECT_EQ(FullName(id), results.back().first);
}

TEST_F(ObjectChangeTest, ThroughALinkTheTargetIsRenamedAndUpdatedButTheLinkKeepsItsPlace) {
  const SVC_GUID target = AddUser("Ada");
  const SVC_GUID linkId = AddLink(target, OBJ_GROUP);
  ASSERT_EQ(Rename(engine_, linkId, "Ada Lovelace"), SVC_OK);
  EXPECT_EQ(FullName(target), "Ada Lovelace");
  EXPECT_EQ(FullName(linkId), "Ada's link");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsRenameObject(&engine_, &linkId, DTB_OPTION_NOT_TARGET, 0, "Pointer"), SVC_OK);
  }
  EXPECT_EQ(FullName(linkId), "Pointer");
  EXPECT_EQ(FullName(target), "Ada Lovelace");

  _tagDTBOBJECT wire = Read(linkId);
  wire.name[0] = '\0';
  wire.order = 31;
  wire.iconId = 32;
  wire.acceleratorId = 33;
  wire.attributes = 0x4444;
  ASSERT_EQ(Update(engine_, linkId, 0, wire), SVC_OK);
  const DTBOBJ_PRI onLink = Primary(linkId);
  const DTBOBJ_PRI onTarget = Primary(target);
  EXPECT_EQ(onLink.order, 31u);
  EXPECT_EQ(onLink.iconId, 32u);
  EXPECT_EQ(onLink.acceleratorId, 33u);
  EXPECT_EQ(onTarget.attributes, 0x4444u);
  EXPECT_NE(onTarget.order, 31u);
  EXPECT_NE(onLink.attributes, 0x4444u);
}

TEST_F(ObjectChangeTest, AViewOfItsOwnRecordsAddsWithoutSerialOrKey) {
  SVC_HANDLE view = 0;
  ASSERT_EQ(DtbClsAllocateView(0, 1, &view), SVC_OK);
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(0, view, &request), SVC_OK);
  request.pointer->filter.filterFlags |= DTB_FILTER_VIRTUAL_OBJECTS;
  SVC_GUID id{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&request, &security_, 0, OBJ_USER, 0, "Virtual user", &id),
              SVC_OK);
    DTBOBJ_PRI primary{};
    EXPECT_EQ(DtbClsReadPrimary(&request, &id, &primary), SVC_OK);
    EXPECT_GE(id.data[3], uint32_t{DTB_VIRTUAL_RECORD_FIRST}) << "one of the view's own records";
    EXPECT_EQ(DtbClsReadPrimary(&engine_, &id, &primary), 36u) << "not in the catalog's file";
  }
  EXPECT_EQ(id.data[2], 0u) << "no serial number";
  uint32_t record = 0;
  EXPECT_EQ(FindKey(security_, OBJ_USER, "Virtual user", 0, &record), 64u);
  request.pointer->filter.filterFlags &= ~uint32_t{DTB_FILTER_VIRTUAL_OBJECTS};
  EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
  EXPECT_EQ(DtbClsReleaseView(view), SVC_OK);
}

TEST_F(ObjectChangeTest, RequestsAddRenameAndUpdate) {
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  const auto addBody = [&](const SVC_GUID& parent, uint32_t options, const char* name) {
    _tagDTBOBJECT object{};
    object.classId = OBJ_USER;
    std::strcpy(object.name, name);
    std::vector<uint8_t> b(28 + DTB_OBJECT_MAX_BYTES);
    Put64(b.data(), view);
    PutId(b, 8, parent);
    Put32(b.data() + 24, options);
    uint32_t bytes = 0;
    EXPECT_EQ(DtbClsPut_DTBOBJECT(&object, DTB_OBJECT_MAX_BYTES, b.data() + 28, &bytes), SVC_OK);
    b.resize(28 + bytes);
    return b;
  };
  Reply added = Request(client, kCmdAddObject, addBody(security_, 0, "Wire user"));
  ASSERT_EQ(added.status, SVC_OK);
  ASSERT_EQ(added.length, 36u);
  const SVC_GUID id = GetId(added.body.data());
  EXPECT_EQ(FullName(id), "Wire user");
  Reply dup = Request(client, kCmdAddObject, addBody(security_, 0, "Wire user"));
  EXPECT_EQ(dup.status, 62u);
  ASSERT_EQ(dup.length, 36u);
  EXPECT_TRUE(Same(GetId(dup.body.data()), id));
  EXPECT_EQ(Request(client, kCmdAddObject, addBody(security_, 0x10000, "x")).status, 36u);

  std::vector<uint8_t> rename(28);
  Put64(rename.data(), view);
  PutId(rename, 8, id);
  const std::string longName(300, 'r');
  rename.insert(rename.end(), longName.begin(), longName.end());
  rename.push_back(0);
  ASSERT_EQ(Request(client, kCmdRename, rename).status, SVC_OK);
  EXPECT_EQ(FullName(id), longName);
  rename.pop_back();  // not terminated within the packet
  EXPECT_EQ(Request(client, kCmdRename, rename).status, 36u);
  EXPECT_EQ(FullName(id), longName);

  _tagDTBOBJECT wire = Read(id);
  wire.flags |= 0x1;
  wire.order = 77;
  std::vector<uint8_t> update(28 + DTB_OBJECT_MAX_BYTES);
  Put64(update.data(), view);
  PutId(update, 8, id);
  uint32_t bytes = 0;
  ASSERT_EQ(DtbClsPut_DTBOBJECT(&wire, DTB_OBJECT_MAX_BYTES, update.data() + 28, &bytes), SVC_OK);
  update.resize(28 + bytes);
  const uint32_t flags = Primary(id).flags;
  ASSERT_EQ(Request(client, kCmdUpdate, update).status, SVC_OK);
  EXPECT_EQ(Primary(id).order, 77u);
  EXPECT_EQ(Primary(id).flags, flags) << "a client's flags other than audit are ignored";
}

}  // namespace
