// Tests of reading objects: the wire object a get builds from the named record and its link
// target, the catalog root's name and parent, names joined from their name records, the rights
// a read needs, and request GET_OBJECT.
#include <gtest/gtest.h>

#include <string>

#include "store_fixture.h"
#include "sup/sysmgr.h"

namespace {

using namespace store_fixture;

class ObjectGetTest : public StoreTest {
 protected:
  uint32_t Get(const _tagDTBRQU& request, const SVC_GUID& id, uint32_t options,
               _tagDTBOBJECT* object) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsGetObject(&request, &id, options, object);
    return status;
  }
  SVC_GUID AddLink(const SVC_GUID& target, const char* name, uint32_t order) {
    _tagDTBOBJECT link{};
    link.classId = OBJ_GROUP;
    link.flags = DTB_OBJECT_FLAG_LINK;
    link.link = target;
    link.order = order;
    std::strcpy(link.name, name);
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddObject(&engine_, &security_, 0, &link, &id), SVC_OK);
    return id;
  }
};

TEST_F(ObjectGetTest, ALinkShowsItsTargetWithItsOwnIdParentSerialAndOrder) {
  _tagDTBOBJECT user{};
  user.classId = OBJ_USER;
  user.order = 5;
  user.attributes = 0xA77;
  user.otherInfo[5] = 0x5055;
  user.dataSizeLow = 77;
  std::strcpy(user.name, "Target");
  SVC_GUID userId{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAddObject(&engine_, &security_, 0, &user, &userId), SVC_OK);
  }
  const SVC_GUID linkId = AddLink(userId, "Pointer", 9);
  const DTBOBJ_PRI linkRecord = Primary(linkId);

  _tagDTBOBJECT seen{};
  ASSERT_EQ(Get(engine_, linkId, 0, &seen), SVC_OK);
  EXPECT_TRUE(Same(seen.objectId, linkId));
  EXPECT_TRUE(Same(seen.parentObjectId, security_));
  EXPECT_TRUE(Same(seen.link, userId));
  EXPECT_EQ(seen.classId, uint32_t{OBJ_USER});
  EXPECT_STREQ(seen.name, "Target");
  EXPECT_EQ(seen.attributes, 0xA77u);
  EXPECT_EQ(seen.otherInfo[5], 0x5055u);
  EXPECT_EQ(seen.dataSizeLow, 77u);
  EXPECT_EQ(seen.serialNumber, linkRecord.serialNumber);
  EXPECT_EQ(seen.order, 9u);
  EXPECT_NE(seen.flags & DTB_OBJECT_FLAG_LINK, 0u);
  EXPECT_EQ(seen.msgIdHelpContext, seen.msgIdToolTip);
  EXPECT_EQ(seen.msgIdClassName, EntGetClassEx(OBJ_USER)->nameTextId);

  // Option 0x4 describes the link itself.
  ASSERT_EQ(Get(engine_, linkId, DTB_OPTION_LINK_ITSELF, &seen), SVC_OK);
  EXPECT_EQ(seen.classId, uint32_t{OBJ_GROUP});
  EXPECT_STREQ(seen.name, "Pointer");
  EXPECT_EQ(seen.msgIdClassName, EntGetClassEx(OBJ_GROUP)->nameTextId);

  // The target read directly has no link flag and no link.
  ASSERT_EQ(Get(engine_, userId, 0, &seen), SVC_OK);
  EXPECT_EQ(seen.flags & DTB_OBJECT_FLAG_LINK, 0u);
  EXPECT_EQ(EntCheckObjectId(&seen.link), DTB_STATUS_BAD_OBJECT);
  EXPECT_EQ(seen.flags & 0xC0000000u, 0xC0000000u) << "a live object";
}

TEST_F(ObjectGetTest, TheCatalogRootShowsTheDomainAndNoParent) {
  DtbWellKnownIds().root = root_;
  _tagDTBOBJECT seen{};
  ASSERT_EQ(Get(engine_, root_, 0, &seen), SVC_OK);
  char domain[256] = {};
  ASSERT_EQ(SvcGetDomainName(sizeof domain, domain), SVC_OK);
  EXPECT_STREQ(seen.name, domain);
  EXPECT_EQ(EntCheckObjectId(&seen.parentObjectId), DTB_STATUS_BAD_OBJECT);
  ASSERT_EQ(Get(engine_, root_, DTB_OPTION_LINK_ITSELF, &seen), SVC_OK);
  EXPECT_STREQ(seen.name, "Catalog");
  DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
}

TEST_F(ObjectGetTest, LongNamesComeBackWholeUpToTheWireField) {
  for (size_t length : {55u, 56u, 255u}) {
    const std::string name(length, static_cast<char>('a' + length % 26));
    const SVC_GUID id = AddUser(name.c_str());
    _tagDTBOBJECT seen{};
    ASSERT_EQ(Get(engine_, id, 0, &seen), SVC_OK);
    EXPECT_EQ(std::string(seen.name), name) << length;
  }
}

TEST_F(ObjectGetTest, AReadNeedsTheVisibleRightUnlessTheEngineWaivesIt) {
  const SVC_GUID id = AddUser("Ada");
  _tagDTBOBJECT seen{};
  const _tagDTBRQU none = ClientRequest(Client(0));
  const _tagDTBRQU reader = ClientRequest(Client(DTB_RIGHT_CREATE));
  const _tagDTBRQU stranger{0x123456, 0, nullptr};  // a connection without a login
  EXPECT_EQ(Get(none, id, 0, &seen), 1001u);
  EXPECT_EQ(Get(stranger, id, 0, &seen), 1001u);
  ASSERT_EQ(Get(reader, id, 0, &seen), SVC_OK);
  EXPECT_EQ(seen.rights, DTB_RIGHT_CREATE | DTB_RIGHT_VISIBLE);
  ASSERT_EQ(Get(none, id, DTB_OPTION_UNCHECKED, &seen), SVC_OK);
  EXPECT_EQ(seen.rights, uint32_t{DTB_RIGHTS_ALL});
}

TEST_F(ObjectGetTest, RequestReturnsTheWireObjectAndRefusesEngineOptions) {
  const SVC_GUID id = AddUser("Grace Hopper");
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  const auto body = [&](const SVC_GUID& object, uint32_t options) {
    std::vector<uint8_t> b(28);
    Put64(b.data(), view);
    PutId(b, 8, object);
    Put32(b.data() + 24, options);
    return b;
  };
  Reply reply = Request(client, kCmdGetObject, body(id, 0));
  ASSERT_EQ(reply.status, SVC_OK);
  const std::string name = "Grace Hopper";
  EXPECT_EQ(reply.length, kHeader + 280 + name.size() + 1);
  _tagDTBOBJECT seen{};
  ASSERT_EQ(DtbClsGet_DTBOBJECT(reply.body.data(), static_cast<uint32_t>(reply.body.size()), &seen,
                                nullptr),
            SVC_OK);
  EXPECT_TRUE(Same(seen.objectId, id));
  EXPECT_EQ(std::string(seen.name), name);

  const struct {
    SVC_GUID object;
    uint32_t options;
    uint32_t status;
  } refused[] = {{id, 0x10000, 36}, {id, 0x80000000, 36}, {SVC_GUID{{0x1002, 0, 0, 99999}}, 0, 0}};
  for (const auto& c : refused) {
    Reply r = Request(client, kCmdGetObject, body(c.object, c.options));
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status);
    } else {
      EXPECT_NE(r.status, SVC_OK) << "an id no record stands for";
    }
    EXPECT_EQ(r.length, kHeader);
  }
  // Another connection's view is not this connection's to use.
  uint64_t otherView = 0;
  Client(kFullRights, &otherView);
  std::vector<uint8_t> foreign = body(id, 0);
  Put64(foreign.data(), otherView);
  EXPECT_EQ(Request(client, kCmdGetObject, foreign).status, 1001u);
}

}  // namespace
