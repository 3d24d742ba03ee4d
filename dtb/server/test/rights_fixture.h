// Test fixture for rights: the store fixture's catalog as the well-known root and security
// container, a small tree below the root (A holding B holding C, A2 beside B, D beside A), two
// users and a group with login records, and helpers that assign rights, set memberships and
// equivalences, and log connections in as a user.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "conn_int.h"
#include "dbsxlogin_int.h"
#include "dbsxoid_int.h"
#include "dbsxrights_int.h"
#include "store_fixture.h"
#include "sup/bytes.h"

namespace rights_fixture {

using namespace store_fixture;

class RightsFixture : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    DtbWellKnownIds().root = root_;
    DtbWellKnownIds().security = security_;
    // The service's own templates lie outside this catalog: its new objects are made plainly.
    DtbWellKnownIds().templates = SVC_GUID{};
    objects_["root"] = root_;
    Tree("A", "root");
    Tree("B", "A");
    Tree("C", "B");
    Tree("A2", "A");
    Tree("D", "root");
    user_ = AddTrustee("Ada", OBJ_USER);
    other_ = AddTrustee("Bob", OBJ_USER);
    group_ = AddTrustee("Staff", OBJ_GROUP);
  }
  void TearDown() override {
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
    StoreTest::TearDown();
  }

  const SVC_GUID& Object(const std::string& name) { return objects_.at(name); }

  // A user or group as its class makes it, without the assignments it gives itself.
  SVC_GUID AddTrustee(const char* name, uint32_t classId) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &security_, 0, classId, 0, name, &id), SVC_OK);
      const DTB_OBJECT_SET empty{};
      EXPECT_EQ(DtbClsPutProperty(&engine_, &id, DTB_PROPERTY_RIGHTS_SET, DTB_SET_BYTES,
                                  DTB_PUT_AS_RECORD, empty.bytes),
                SVC_OK);
    }
    objects_[name] = id;
    return id;
  }

  void Assign(const SVC_GUID& trustee, const SVC_GUID& object, uint32_t rights) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddTrustee(&engine_, &trustee, &object, rights), SVC_OK);
  }

  static DTB_OBJECT_SET SetOf(const std::vector<SVC_GUID>& members, uint32_t rights = 0) {
    DTB_OBJECT_SET set{};
    for (uint32_t slot = 0; slot < members.size(); ++slot) set.Put(slot, members[slot], rights);
    return set;
  }

  void SetMembers(const SVC_GUID& trustee, uint32_t property, const std::vector<SVC_GUID>& ids) {
    const DTB_OBJECT_SET set = SetOf(ids);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &trustee, property, DTB_SET_BYTES, DTB_PUT_AS_RECORD,
                                set.bytes),
              SVC_OK);
  }

  DTB_OBJECT_SET ReadSet(const SVC_GUID& trustee, uint32_t property) {
    DTB_OBJECT_SET set{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(PrvReadObjectSet(&engine_, trustee, property, &set), SVC_OK);
    return set;
  }

  void ResetTrustees() {
    for (const SVC_GUID& trustee : {user_, other_, group_}) {
      for (uint32_t property : {uint32_t{DTB_PROPERTY_RIGHTS_SET}, uint32_t{DTB_PROPERTY_GROUPS},
                                uint32_t{DTB_PROPERTY_EQUIVALENCES}}) {
        SetMembers(trustee, property, {});
      }
    }
  }

  uint32_t UserRights(const SVC_GUID& user, const SVC_GUID& object) {
    uint32_t rights = 0xDEAD;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetUserRights(&object, &user, &rights), SVC_OK);
    return rights;
  }

  uint32_t ConnectionRights(SVC_HANDLE connection, const SVC_GUID& object) {
    uint32_t rights = 0xDEAD;
    const _tagDTBRQU request = ClientRequest(connection);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetRights(&request, nullptr, &object, &rights), SVC_OK);
    return rights;
  }

  // A connection logged in as the user by ticket: no password, the user's own rights.
  SVC_HANDLE LoggedIn(const SVC_GUID& user) {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
    connections_.push_back(connection);
    LogInAgain(connection, user);
    return connection;
  }
  void LogInAgain(SVC_HANDLE connection, const SVC_GUID& user) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvLogin(connection, user, nullptr), SVC_OK);
  }

  uint64_t OwnView(SVC_HANDLE connection) {
    const Reply reply = Request(connection, 2, ViewBody(0, 0, 1));
    EXPECT_EQ(reply.status, SVC_OK);
    return reply.body.size() >= 8 ? Get64(reply.body.data()) : 0;
  }

  SVC_GUID user_{};
  SVC_GUID other_{};
  SVC_GUID group_{};

 private:
  void Tree(const char* name, const char* parent) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &objects_.at(parent), DTB_OPTION_UNCHECKED,
                                      CNT_USER, 0, name, &id),
                SVC_OK);
    }
    objects_[name] = id;
  }

  std::map<std::string, SVC_GUID> objects_;
};

}  // namespace rights_fixture
