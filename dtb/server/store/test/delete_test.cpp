// Tests of deleting objects, links and properties: a container with a locked child, links
// deleted with their target and a link leaving its target, the link list's limit, a property
// delete that fails in the middle, the rights and flags that refuse a delete, property ranges,
// the records a delete gives back, and requests DELETE_OBJECT and DELETE_PROPERTY.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxhive_int.h"
#include "dbsxlink_int.h"
#include "dbsxlock_int.h"
#include "fault_int.h"
#include "store_fixture.h"
#include "sup/record.h"

namespace {

using namespace store_fixture;

// Deletes objects, links and property ranges, and then looks for what should be gone or kept in
// several places: the object by its id, its name key, its properties, the target's link list, the
// record counts and the hive files. Helpers that call the engine hold the database guard for that
// call only, so requests can run between them. Delete takes the request as an argument, which lets
// a test act as the engine or as a client with chosen rights. The request helpers build the raw
// bodies, and an armed write fault stops a delete partway.
constexpr uint32_t kCmdDeleteObject = 8;
constexpr uint32_t kCmdDeleteProperty = 16;
constexpr uint32_t kFolder = 0x240;  // a container whose class lets clients delete it
// The three property ids are consecutive, so the range from A to C also takes in B.
constexpr uint32_t kPropertyA = 0x00010200;
constexpr uint32_t kPropertyB = 0x00010201;
constexpr uint32_t kPropertyC = 0x00010202;

class DeleteTest : public StoreTest {
 protected:
  void TearDown() override {
    // A fault left armed by a test that ended early would otherwise fail writes that come later.
    PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
    StoreTest::TearDown();
  }

  SVC_GUID Add(const SVC_GUID& parent, uint32_t classId, const std::string& name,
               uint32_t flags = 0) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, DTB_OPTION_UNCHECKED, classId, flags,
                                    name.c_str(), &id),
              SVC_OK)
        << name;
    return id;
  }
  uint32_t Delete(const _tagDTBRQU& request, const SVC_GUID& id, uint32_t options = 0) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsDeleteObject(&request, &id, options);
    return status;
  }
  // Both ends belong to the range, so equal ends delete a single property.
  uint32_t DeleteProperties(const SVC_GUID& id, uint32_t first, uint32_t last) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsDeleteProperties(&engine_, &id, 0, first, last);
    return status;
  }
  void Put(const SVC_GUID& id, uint32_t propertyId, const std::string& value) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    // The length includes the terminating zero, which lets Get read the value back as a C string.
    EXPECT_EQ(DtbClsPutProperty(&engine_, &id, propertyId, static_cast<uint32_t>(value.size() + 1),
                                0, value.c_str()),
              SVC_OK);
  }
  // The property's text, or the read's status in brackets.
  std::string Get(const SVC_GUID& id, uint32_t propertyId) {
    char text[64] = {};
    uint32_t status{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsGetProperty(&engine_, &id, propertyId, sizeof text, 0, text);
    }
    return status == SVC_OK ? std::string(text) : "[" + std::to_string(status) + "]";
  }
  // Looks the object up by parent, class and name, not by its id, so it shows whether a delete
  // also removed the key. Containers are looked up with the container flag, as the tests do for
  // Box.
  bool Keyed(const SVC_GUID& parent, uint32_t classId, const std::string& name,
             uint32_t flags = 0) {
    uint32_t record = 0;
    return FindKey(parent, classId, name.c_str(), flags, &record) == SVC_OK;
  }
  uint32_t ActiveRecords(SVC_HANDLE file) {
    uint32_t count = 0;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(SvcGetNumberActiveRecords(file, &count), SVC_OK);
    return count;
  }
  // Returns the status unchecked, because some tests expect a refusal. A class of 0 or a null name
  // makes the link take that value from its target.
  uint32_t LinkTo(const SVC_GUID& target, const SVC_GUID& parent, uint32_t classId,
                  const char* name, SVC_GUID* link) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsAddLink(&engine_, &target, &parent, classId, name, 0, link);
    return status;
  }
  // The record numbers the target's link list holds.
  std::vector<uint32_t> LinkList(const SVC_GUID& target) {
    uint8_t bytes[DTB_LINK_LIST_BYTES] = {};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(
          DtbClsGetProperty(&engine_, &target, DTB_PROPERTY_LINK_LIST, sizeof bytes, 0, bytes),
          SVC_OK);
    }
    std::vector<uint32_t> records;
    // Goes through all slots and skips the empty ones, so a free slot ahead of a used one does not
    // cut the list short.
    for (uint32_t slot = 0; slot < DTB_LINK_SLOTS; ++slot) {
      const SVC_GUID id = GetId(bytes + 16 * slot);
      if (EntCheckObjectId(&id) == SVC_OK) records.push_back(id.data[3]);
    }
    return records;
  }
  Reply DeleteObjectRequest(SVC_HANDLE connection, uint64_t view, uint32_t options,
                            const SVC_GUID& id) {
    // View at 0, options at 8 and the id at 12, 28 bytes in all.
    std::vector<uint8_t> body(28);
    Put64(body.data(), view);
    Put32(body.data() + 8, options);
    PutId(body, 12, id);
    return Request(connection, kCmdDeleteObject, body);
  }
  Reply DeletePropertyRequest(SVC_HANDLE connection, uint64_t view, const SVC_GUID& id,
                              uint32_t options, uint32_t first, uint32_t last) {
    // Here the id comes before the options: view at 0, id at 8, options at 24, then the first and
    // last property up to byte 36.
    std::vector<uint8_t> body(36);
    Put64(body.data(), view);
    PutId(body, 8, id);
    Put32(body.data() + 24, options);
    Put32(body.data() + 28, first);
    Put32(body.data() + 32, last);
    return Request(connection, kCmdDeleteProperty, body);
  }
};

TEST_F(DeleteTest, AContainerWithALockedChildLosesTheOthersAndAnswers1034) {
  const SVC_GUID box = Add(security_, kFolder, "Box");
  const SVC_GUID first = Add(box, OBJ_USER, "First");
  const SVC_GUID locked = Add(box, OBJ_USER, "Locked");
  const SVC_GUID third = Add(box, OBJ_USER, std::string(600, 't'));  // with name records
  Put(third, kPropertyA, "gone with it");
  uint64_t viewA = 0;
  uint64_t viewB = 0;
  const SVC_HANDLE a = Client(kFullRights, &viewA);
  const SVC_HANDLE b = Client(kFullRights, &viewB);
  // Declared outside the guarded block because the unlock further down has to come from the same
  // requester that took the lock.
  _tagDTBRQU holder{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    holder = ClientRequest(a);
    ASSERT_EQ(DtbClsLockObject(&holder, &locked), SVC_OK);
  }

  const Reply reply = DeleteObjectRequest(b, viewB, 0, box);
  // One client holds the lock and another deletes. The box cannot go while the locked child is in
  // it, and the answer tells the caller that something was left.
  EXPECT_EQ(reply.status, 1034u);
  EXPECT_EQ(reply.length, kHeader);
  EXPECT_TRUE(Exists(box));
  EXPECT_TRUE(Keyed(security_, kFolder, "Box", DTB_OBJECT_FLAG_CONTAINER));
  EXPECT_TRUE(Exists(locked));
  EXPECT_TRUE(Keyed(box, OBJ_USER, "Locked"));
  // Third was added after Locked, so its deletion shows that the delete went on past the child it
  // could not remove.
  for (const SVC_GUID& gone : {first, third}) EXPECT_FALSE(Exists(gone));
  EXPECT_FALSE(Keyed(box, OBJ_USER, "First"));
  EXPECT_EQ(Get(third, kPropertyA), "[1004]");

  // Once the lock is gone the rest goes too.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsUnlockObject(&holder, &locked), SVC_OK);
  }
  // Repeating the same request finishes the job; a delete that stopped halfway leaves a tree that
  // can be deleted again.
  EXPECT_EQ(DeleteObjectRequest(b, viewB, 0, box).status, SVC_OK);
  EXPECT_FALSE(Exists(box));
  EXPECT_FALSE(Exists(locked));
  EXPECT_FALSE(Keyed(security_, kFolder, "Box", DTB_OBJECT_FLAG_CONTAINER));
}

// On the request path a child that may not be deleted keeps its parent, as a locked one does;
// a tree far deeper than any real one goes as a whole.
TEST_F(DeleteTest, AChildThatMayNotGoKeepsItsParentAndDeepTreesGoWhole) {
  const SVC_GUID box = Add(security_, kFolder, "Box");
  const SVC_GUID kept = Add(box, OBJ_USER, "Kept", DTB_OBJECT_FLAG_NO_DELETE);
  const SVC_GUID plain = Add(box, OBJ_USER, "Plain");
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  // The status is that of the child that refused, and Plain is deleted all the same.
  EXPECT_EQ(DeleteObjectRequest(client, view, 0, box).status, uint32_t{SVC_NOT_HANDLED});
  EXPECT_TRUE(Exists(box));
  EXPECT_TRUE(Exists(kept));
  EXPECT_FALSE(Exists(plain));

  std::vector<SVC_GUID> chain{box};
  // Each new folder goes into the one before it, so the chain ends up with the box and 300 levels
  // below it.
  for (int i = 0; i < 300; ++i) chain.push_back(Add(chain.back(), kFolder, "Level"));
  // Here the engine itself asks, without the client option, so the flag on Kept no longer holds
  // the delete back.
  EXPECT_EQ(Delete(engine_, box), SVC_OK);
  for (const SVC_GUID& level : chain) EXPECT_FALSE(Exists(level));
  EXPECT_FALSE(Exists(kept));
}

TEST_F(DeleteTest, ADeleteGivesBackEveryRecordItTook) {
  // Both counts are taken before anything is added, and the delete must bring them back to exactly
  // these numbers.
  const uint32_t objects = ActiveRecords(DtbGlobals().fileObject);
  const uint32_t properties = ActiveRecords(DtbGlobals().fileProperty);
  // The long name takes extra name records, which have to be given back as well.
  const SVC_GUID box = Add(security_, kFolder, std::string(700, 'b'));
  for (int i = 0; i < 5; ++i) {
    const SVC_GUID child = Add(box, kFolder, "Child " + std::to_string(i) + std::string(60, 'c'));
    Put(child, kPropertyA, "a");
    Put(child, kPropertyB, "b");
  }
  Put(box, kPropertyC, "c");
  // Makes sure the counts really rose, as the comparison after the delete would otherwise prove
  // nothing.
  ASSERT_GT(ActiveRecords(DtbGlobals().fileObject), objects);
  EXPECT_EQ(Delete(engine_, box), SVC_OK);
  EXPECT_EQ(ActiveRecords(DtbGlobals().fileObject), objects);
  EXPECT_EQ(ActiveRecords(DtbGlobals().fileProperty), properties);
  // The key is looked up with the first 255 characters of the 700-character name.
  EXPECT_FALSE(
      Keyed(security_, kFolder, std::string(700, 'b').substr(0, 255), DTB_OBJECT_FLAG_CONTAINER));
}

TEST_F(DeleteTest, RightsAndTheNoDeleteFlagRefuseADelete) {
  const SVC_GUID kept = Add(security_, OBJ_USER, "Kept", DTB_OBJECT_FLAG_NO_DELETE);
  const SVC_GUID plain = Add(security_, OBJ_USER, "Plain");
  Put(plain, kPropertyA, "a");
  const SVC_HANDLE modifier = Client(DTB_RIGHT_MODIFY);
  const SVC_HANDLE deleter = Client(DTB_RIGHT_DELETE);
  // The right to modify does not include deleting.
  EXPECT_EQ(Delete(ClientRequest(modifier), plain), 1001u);
  // With the client option even the engine's own request respects the flag; without it, further
  // down, the same object is deleted.
  EXPECT_EQ(Delete(engine_, kept, DTB_OPTION_CLIENT), uint32_t{SVC_NOT_HANDLED});
  EXPECT_TRUE(Exists(kept));
  EXPECT_TRUE(Exists(plain));
  // The delete right covers the object's own properties.
  EXPECT_EQ(Delete(ClientRequest(deleter), plain), SVC_OK);
  EXPECT_FALSE(Exists(plain));
  EXPECT_EQ(Delete(engine_, kept), SVC_OK) << "engine code may delete it";
  // The object is already gone, so a second delete is an error and not a silent success.
  EXPECT_EQ(Delete(engine_, kept), uint32_t{DTB_STATUS_BAD_OBJECT});
}

// The nth property delete fails: the delete stops with its status, and the object keeps its
// key, its name and the properties not yet deleted.
TEST_F(DeleteTest, AFailedPropertyDeleteStopsTheDeleteAndLeavesTheObjectWhole) {
  // The name is long so that FullName can show below that the whole of it survived a delete that
  // failed.
  const std::string name(100, 'w');
  const SVC_GUID id = Add(security_, OBJ_USER, name);
  Put(id, kPropertyA, "first");
  Put(id, kPropertyB, "second");
  // Both rounds work on the same object, so their order matters. In round 1 the first property
  // delete fails and both values remain; in round 2 the first one succeeds, so A reads "[64]", and
  // the fault then saves B.
  const struct {
    uint32_t nth;
    const char* a;
  } cases[] = {{1, "first"}, {2, "[64]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nth);
    PrvArmNthTestFault(kDtbStoreWriteFault, c.nth, SVC_SHORT_WRITE);
    EXPECT_EQ(Delete(engine_, id), uint32_t{SVC_SHORT_WRITE});
    // Disarmed before the object is examined and before the next round.
    PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
    EXPECT_TRUE(Exists(id));
    EXPECT_EQ(FullName(id), name);
    EXPECT_TRUE(Keyed(security_, OBJ_USER, name));
    EXPECT_EQ(Get(id, kPropertyA), c.a);
    EXPECT_EQ(Get(id, kPropertyB), "second");
  }
  // Without a fault the delete completes, although part of the properties went in the earlier
  // attempt.
  EXPECT_EQ(Delete(engine_, id), SVC_OK);
  EXPECT_FALSE(Keyed(security_, OBJ_USER, name));
}

TEST_F(DeleteTest, PropertiesGoOneByOneOrAsARange) {
  const SVC_GUID id = Add(security_, OBJ_USER, "Props");
  const SVC_GUID other = Add(security_, OBJ_USER, "Other");
  for (uint32_t p : {kPropertyA, kPropertyB, kPropertyC}) {
    Put(id, p, "v");
    Put(other, p, "o");
  }
  EXPECT_EQ(DeleteProperties(id, kPropertyB, kPropertyB), SVC_OK);
  EXPECT_EQ(Get(id, kPropertyA), "v");
  EXPECT_EQ(Get(id, kPropertyB), "[64]");
  EXPECT_EQ(Get(id, kPropertyC), "v");
  // B is already missing by now, and the range still succeeds; gaps in a range are no error.
  EXPECT_EQ(DeleteProperties(id, kPropertyA, kPropertyC), SVC_OK);
  for (uint32_t p : {kPropertyA, kPropertyC}) EXPECT_EQ(Get(id, p), "[64]");
  // The other object has properties with the same ids, and they must survive the ranges deleted
  // here.
  for (uint32_t p : {kPropertyA, kPropertyB, kPropertyC}) EXPECT_EQ(Get(other, p), "o");
  EXPECT_EQ(DeleteProperties(id, kPropertyA, kPropertyC), SVC_OK) << "an empty range";
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Naming a single missing property is an error, whereas the empty range above succeeds.
    EXPECT_EQ(DtbClsDeleteProperty(&engine_, &id, 0, kPropertyA), uint32_t{SVC_NOT_FOUND});
  }

  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  // This client holds the delete right alone. That is enough to delete an object together with its
  // properties, but not to delete a property by itself, which is refused with 1001 below.
  const SVC_HANDLE reader = Client(DTB_RIGHT_DELETE, nullptr);
  EXPECT_EQ(DeletePropertyRequest(client, view, other, 0x10000, kPropertyA, kPropertyA).status,
            uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(Get(other, kPropertyA), "o");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    const _tagDTBRQU noModify = ClientRequest(reader);
    EXPECT_EQ(DtbClsDeleteProperty(&noModify, &other, 0, kPropertyA), 1001u);
  }
  const Reply reply = DeletePropertyRequest(client, view, other, 0, kPropertyA, kPropertyA);
  EXPECT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, kHeader);
  EXPECT_EQ(Get(other, kPropertyA), "[64]");
  EXPECT_EQ(Get(other, kPropertyB), "o");
}

TEST_F(DeleteTest, DeletingATargetDeletesItsLinksAndALinkLeavesItsTarget) {
  const SVC_GUID target = Add(security_, OBJ_USER, "Target");
  Put(target, kPropertyA, "kept");
  SVC_GUID first{};
  SVC_GUID second{};
  ASSERT_EQ(LinkTo(target, security_, 0, "First link", &first), SVC_OK);
  ASSERT_EQ(LinkTo(target, security_, 0, "Second link", &second), SVC_OK);
  // The list keeps the order in which the links were made.
  EXPECT_EQ(LinkList(target), (std::vector<uint32_t>{first.data[3], second.data[3]}));

  // Deleting a link touches the target in one place: its entry leaves the list, while the object
  // and its property stay.
  EXPECT_EQ(Delete(engine_, first), SVC_OK);
  EXPECT_FALSE(Exists(first));
  EXPECT_FALSE(Keyed(security_, OBJ_USER, "First link"));
  EXPECT_TRUE(Exists(target));
  EXPECT_EQ(Get(target, kPropertyA), "kept");
  EXPECT_EQ(LinkList(target), std::vector<uint32_t>{second.data[3]});

  // The remaining link is found through the target's list and goes with it, name key included.
  EXPECT_EQ(Delete(engine_, target), SVC_OK);
  EXPECT_FALSE(Exists(target));
  EXPECT_FALSE(Exists(second));
  EXPECT_FALSE(Keyed(security_, OBJ_USER, "Second link"));
}

TEST_F(DeleteTest, ALinkWhoseTargetVanishedCanStillBeDeleted) {
  const SVC_GUID target = Add(security_, OBJ_USER, "Target");
  const SVC_GUID link = AddLink(target, OBJ_USER);  // made without a slot in the target's list
  // The target does not know of this link, so its delete leaves the link behind, pointing at
  // nothing. Such a link must still be removable.
  EXPECT_EQ(Delete(engine_, target), SVC_OK);
  EXPECT_TRUE(Exists(link));
  EXPECT_EQ(Delete(engine_, link), SVC_OK);
  EXPECT_FALSE(Exists(link));
  EXPECT_FALSE(Keyed(security_, OBJ_USER, "Ada's link"));
}

TEST_F(DeleteTest, ALinkPointsToTheFinalTargetAndTakesItsClassAndName) {
  const SVC_GUID box = Add(security_, kFolder, "Box");
  const SVC_GUID target = Add(box, OBJ_USER, "Target");
  SVC_GUID first{};
  // A link may have a class and a name of its own, different from those of its target.
  ASSERT_EQ(LinkTo(target, security_, OBJ_GROUP, "Group view", &first), SVC_OK);
  SVC_GUID second{};
  // The target given here is itself a link. The new one is tied to the object behind it, and takes
  // its class and name from that object too: "Target" and not "Group view".
  ASSERT_EQ(LinkTo(first, security_, 0, nullptr, &second), SVC_OK);
  const DTBOBJ_PRI link = Primary(second);
  EXPECT_TRUE(Same(link.link, target)) << "never a link to a link";
  EXPECT_EQ(link.classId, uint32_t{OBJ_USER});
  EXPECT_EQ(link.flags & DTB_OBJECT_FLAG_LINK, uint32_t{DTB_OBJECT_FLAG_LINK});
  EXPECT_EQ(FullName(second), "Target");
  EXPECT_EQ(Primary(first).classId, uint32_t{OBJ_GROUP});
  // The second link is listed at the real target as well, so deleting that target will find both.
  EXPECT_EQ(LinkList(target), (std::vector<uint32_t>{first.data[3], second.data[3]}));
  SVC_GUID taken{};
  // Parent, class and name match the first link. The add is refused with 62, and the id handed
  // back is that of the object already there.
  EXPECT_EQ(LinkTo(target, security_, OBJ_GROUP, "Group view", &taken), 62u);
  EXPECT_TRUE(Same(taken, first));
  EXPECT_EQ(LinkList(target).size(), 2u) << "a refused add takes no slot";
}

TEST_F(DeleteTest, The251stLinkIsRefused) {
  const SVC_GUID target = Add(security_, OBJ_USER, "Popular");
  // Fills all 250 slots, with the names "Link 0" to "Link 249".
  for (uint32_t i = 0; i < DTB_LINK_SLOTS; ++i) {
    SVC_GUID link{};
    ASSERT_EQ(LinkTo(target, security_, 0, ("Link " + std::to_string(i)).c_str(), &link), SVC_OK)
        << i;
  }
  // Filled beforehand, so the test below shows that the refused call put an invalid id in its
  // place.
  SVC_GUID link{{1, 2, 3, 4}};
  EXPECT_EQ(LinkTo(target, security_, 0, "One too many", &link), 1008u);
  EXPECT_EQ(EntCheckObjectId(&link), uint32_t{DTB_STATUS_BAD_OBJECT});
  // The refusal must not leave a link object that its target does not list.
  EXPECT_FALSE(Keyed(security_, OBJ_USER, "One too many"));
  // A full list is worked through to its end, which the first and the last link show.
  EXPECT_EQ(Delete(engine_, target), SVC_OK);
  EXPECT_FALSE(Keyed(security_, OBJ_USER, "Link 0"));
  EXPECT_FALSE(Keyed(security_, OBJ_USER, "Link 249"));
}

TEST_F(DeleteTest, TheDeleteRequestChecksItsBodyAndView) {
  const SVC_GUID id = Add(security_, OBJ_USER, "Asked");
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  const SVC_HANDLE other = Client(kFullRights);
  // One byte less than the 28 a complete body has.
  EXPECT_EQ(Request(client, kCmdDeleteObject, std::vector<uint8_t>(27)).status,
            uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(DeleteObjectRequest(client, view, 0x10000, id).status, uint32_t{SVC_BAD_ARGUMENT});
  // The view belongs to the other connection. A foreign view and a view of 0 get the same answer,
  // even with full rights.
  EXPECT_EQ(DeleteObjectRequest(other, view, 0, id).status, 1001u);
  EXPECT_EQ(DeleteObjectRequest(client, 0, 0, id).status, 1001u);
  // None of the four refused requests deleted the object.
  EXPECT_TRUE(Exists(id));
  EXPECT_EQ(DeleteObjectRequest(client, view, 0, id).status, SVC_OK);
  EXPECT_FALSE(Exists(id));
}

// Hives of both kinds and every number go with the object, also one whose bit was never set;
// deleting the hive bitmap removes the hives it marks.
TEST_F(DeleteTest, NoHiveFileOfADeletedObjectIsLeft) {
  const SVC_GUID id = Add(security_, OBJ_USER, "Hived");
  const SVC_GUID neighbour = Add(security_, OBJ_USER, "Neighbour");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // These hives are opened and written through the engine, and the neighbour gets its own hive
    // 1, so a delete that went by the number alone would be noticed.
    for (uint32_t hive : {1u, 3845u, 4088u, 4095u}) {
      SVC_HANDLE handle = 0;
      ASSERT_EQ(DtbClsOpenHive(&engine_, &id, hive, 0x86F, &handle), SVC_OK) << hive;
      uint32_t length = 3;
      EXPECT_EQ(DtbClsWriteHive(&engine_, handle, 0, &length, "abc"), SVC_OK);
      EXPECT_EQ(DtbClsCloseHive(&engine_, handle), SVC_OK);
    }
    SVC_HANDLE records = 0;
    ASSERT_EQ(DtbClsOpenRecordHive(&engine_, &id, 3841, 0x86F, 0, 300, &records), SVC_OK);
    EXPECT_EQ(DtbClsCloseRecordHive(&engine_, records), SVC_OK);
    SVC_HANDLE kept = 0;
    ASSERT_EQ(DtbClsOpenHive(&engine_, &neighbour, 1, 0x86F, &kept), SVC_OK);
    EXPECT_EQ(DtbClsCloseHive(&engine_, kept), SVC_OK);
  }
  char stray[DTB_HIVE_NAME_BYTES] = {};
  ASSERT_EQ(DtbClsGetHiveFileName(&id, 4090, sizeof stray, stray), SVC_OK);
  // The file gets a name the engine would use for hive 4090, but is written past the engine, so no
  // bit marks it. The temporary stream is closed at the end of the statement, before the directory
  // is listed.
  std::ofstream(database_ / stray) << "left by a crash";
  char recordBase[DTB_HIVE_NAME_BYTES] = {};
  // This is only the start of the names: the files of a record hive are found by this prefix
  // further down.
  ASSERT_EQ(PrvGetRecordHiveFileName(&id, 3841, sizeof recordBase, recordBase), SVC_OK);
  std::vector<std::string> names;
  for (uint32_t hive : {1u, 3845u, 4088u, 4090u, 4095u}) {
    char name[DTB_HIVE_NAME_BYTES] = {};
    ASSERT_EQ(DtbClsGetHiveFileName(&id, hive, sizeof name, name), SVC_OK);
    names.push_back(name);
  }
  char neighbourName[DTB_HIVE_NAME_BYTES] = {};
  ASSERT_EQ(DtbClsGetHiveFileName(&neighbour, 1, sizeof neighbourName, neighbourName), SVC_OK);
  // Lists the directory anew on each call, so the same lambda serves before and after the delete.
  const auto present = [&](const std::string& name) {
    const std::vector<std::string> files = DatabaseFiles();
    return std::find(files.begin(), files.end(), name) != files.end();
  };
  const auto recordFiles = [&] {
    size_t count = 0;
    // rfind from position 0 succeeds just for names that begin with the prefix, and each match
    // adds 1 to the count.
    for (const std::string& file : DatabaseFiles()) count += file.rfind(recordBase, 0) == 0;
    return count;
  };
  // The files must exist first; otherwise their absence after the delete would say nothing.
  for (const std::string& name : names) ASSERT_TRUE(present(name)) << name;
  ASSERT_GT(recordFiles(), 0u);

  EXPECT_EQ(Delete(engine_, id), SVC_OK);
  for (const std::string& name : names) EXPECT_FALSE(present(name)) << name;
  EXPECT_EQ(recordFiles(), 0u);
  EXPECT_TRUE(present(neighbourName));

  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Deleting this one property removes the hive file it marks, while the neighbour itself
    // remains.
    EXPECT_EQ(DtbClsDeleteProperty(&engine_, &neighbour, 0, DTB_PROPERTY_HIVES), SVC_OK);
  }
  EXPECT_FALSE(present(neighbourName));
  EXPECT_TRUE(Exists(neighbour));
}

}  // namespace
