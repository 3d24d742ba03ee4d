// Test fixture for the object store: a running catalog with a small tree made through the
// engine's own add (a root container, a security container and a home container below it),
// the engine's request, and connections whose logins hold chosen rights, with views of their
// own for requests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conn_int.h"
#include "dbsxhive_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxrec_int.h"
#include "dbsxreg_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "server_fixture.h"
#include "sup/index.h"
#include "sup/osdfile.h"

namespace store_fixture {

using server_fixture::Get32;
using server_fixture::Get64;
using server_fixture::kHeader;
using server_fixture::Put32;
using server_fixture::Put64;
using server_fixture::Reply;

constexpr uint32_t kFullRights = 0x7F;
constexpr uint32_t kCmdGetObject = 3;
constexpr uint32_t kCmdAddObject = 6;
constexpr uint32_t kCmdRename = 10;
constexpr uint32_t kCmdUpdate = 11;
constexpr uint32_t kCmdGetProperty = 14;
constexpr uint32_t kCmdPutProperty = 15;

inline bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

inline void PutId(std::vector<uint8_t>& body, size_t at, const SVC_GUID& id) {
  for (int w = 0; w < 4; ++w) Put32(body.data() + at + 4 * w, id.data[w]);
}

inline SVC_GUID GetId(const uint8_t* at) {
  return SVC_GUID{{Get32(at), Get32(at + 4), Get32(at + 8), Get32(at + 12)}};
}

class StoreTest : public server_fixture::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartCatalog(), SVC_OK);
    engine_ = DtbGlobals().globalRequest;
    ASSERT_NE(engine_.pointer, nullptr);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    const SVC_GUID none{};
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &none, DTB_OPTION_UNCHECKED, CNT_ROOT, 0, "Catalog",
                                    &root_),
              SVC_OK);
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &root_, 0, kSecurity, 0, "Security", &security_),
              SVC_OK);
    ASSERT_EQ(
        DtbClsAddSimpleObject(&engine_, &root_, DTB_OPTION_UNCHECKED, kHome, 0, "Home", &home_),
        SVC_OK);
    DtbWellKnownIds().home = home_;
  }
  void TearDown() override {
    DtbWellKnownIds().home = SVC_GUID{};
    PutClientRequests();
    for (SVC_HANDLE connection : connections_) EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
    ServerTest::TearDown();
  }

  // Stops and starts the catalog on its files, as a new process would; the engine's request is
  // the new start's.
  uint32_t RestartCatalog() {
    const uint32_t stopped = StopCatalog();
    if (stopped != SVC_OK) return stopped;
    const uint32_t started = StartCatalog();
    engine_ = DtbGlobals().globalRequest;
    return started;
  }

  // A logged-in connection holding the rights on the root, with a view of its own.
  SVC_HANDLE Client(uint32_t rights, uint64_t* view = nullptr) {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
    connections_.push_back(connection);
    LogIn(connection, rights);
    if (view != nullptr) {
      Reply reply = Request(connection, 2, ViewBody(0, 0, 1));
      EXPECT_EQ(reply.status, SVC_OK);
      *view = reply.body.size() >= 8 ? Get64(reply.body.data()) : 0;
    }
    return connection;
  }

  // A client's request as the catalog's request handlers bind it: a logged-in connection with
  // the rights and a view of its own, which stays pinned until PutClientRequests (a stop of the
  // catalog waits for it; the tear-down puts it back).
  _tagDTBRQU ClientRequestWithView(uint32_t rights) {
    uint64_t view = 0;
    const SVC_HANDLE connection = Client(rights, &view);
    _tagDTBRQU request{};
    EXPECT_EQ(DtbClsGetRequest(connection, view, &request), SVC_OK);
    if (request.pointer != nullptr) bound_.push_back(request);
    return request;
  }
  void PutClientRequests() {
    for (_tagDTBRQU& request : bound_) EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
    bound_.clear();
  }

  // Rewrites the object's primary record with the change applied.
  void ChangePrimary(const SVC_GUID& id, const std::function<void(DTBOBJ_PRI&)>& change) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    DTBOBJ_PRI primary{};
    EXPECT_EQ(DtbClsReadPrimary(&engine_, &id, &primary), SVC_OK);
    change(primary);
    EXPECT_EQ(DtbClsWritePrimary(&engine_, &id, &primary), SVC_OK);
  }

  // An object of the class below the parent, added by the engine without the class checks.
  SVC_GUID Add(const SVC_GUID& parent, uint32_t classId, const char* name) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, DTB_OPTION_UNCHECKED, classId, 0, name, &id),
              SVC_OK)
        << name;
    return id;
  }

  // The object stands for a registered instance that is active and running, as its node's
  // registration leaves it (a drive with its class info), its instance's words those the object
  // stores now; the entry goes when the catalog stops.
  void MarkRegistered(const SVC_GUID& id) {
    SVC_HANDLE handle = 0;
    DTB_REG_ENTRY* entry = nullptr;
    DTBOBJ_PRI primary{};
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsReadPrimary(&engine_, &id, &primary), SVC_OK);
    ASSERT_EQ(LclRegAllocateEntry(&id, &handle), SVC_OK);
    ASSERT_EQ(PrvRegGetPointerEx(nullptr, 0, handle, &entry), SVC_OK);
    entry->classId = primary.classId;
    std::memcpy(entry->words, primary.otherInfo, sizeof entry->words);
    entry->flags = DTB_REG_ENABLED | DTB_REG_RUNNING | DTB_REG_ACCEPTED | DTB_REG_ACTIVE;
    for (uint32_t drive : {0x251u, 0x252u, 0x256u, 0x261u}) {
      if (entry->classId == drive) {
        EXPECT_EQ(PrvAllocateDeviceClassInfo(entry), SVC_OK);
      }
    }
    SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
  }

  // The request record of a client connection for engine calls made on its behalf.
  static _tagDTBRQU ClientRequest(SVC_HANDLE connection) {
    return _tagDTBRQU{connection, 0, nullptr};
  }

  // A link of the class below the security container to `target`, named "Ada's link".
  SVC_GUID AddLink(const SVC_GUID& target, uint32_t classId) {
    _tagDTBOBJECT link{};
    link.classId = classId;
    link.flags = DTB_OBJECT_FLAG_LINK;
    link.link = target;
    std::strcpy(link.name, "Ada's link");
    SVC_GUID linkId{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddObject(&engine_, &security_, 0, &link, &linkId), SVC_OK);
    return linkId;
  }
  SVC_GUID AddUser(const char* name, uint32_t options = 0, uint32_t* status = nullptr) {
    SVC_GUID id{};
    uint32_t result = SVC_OK;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      result = DtbClsAddSimpleObject(&engine_, &security_, options, OBJ_USER, 0, name, &id);
    }
    if (status != nullptr) {
      *status = result;
    } else {
      EXPECT_EQ(result, SVC_OK) << name;
    }
    return id;
  }

  // Property calls of the engine under the database lock.
  uint32_t Put(const _tagDTBRQU& request, const SVC_GUID& id, uint32_t property,
               const std::vector<uint8_t>& data, uint32_t options = 0) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsPutProperty(
        &request, &id, property, static_cast<uint32_t>(data.size()), options, data.data());
    return status;
  }
  uint32_t Get(const _tagDTBRQU& request, const SVC_GUID& id, uint32_t property,
               std::vector<uint8_t>* data) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsGetProperty(&request, &id, property,
                                              static_cast<uint32_t>(data->size()), 0, data->data());
    return status;
  }
  // A medium below the root whose media property has the flags and information word.
  SVC_GUID AddMedium(const char* name, uint32_t flags = 0, uint32_t info = 0x1234) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(
          DtbClsAddSimpleObject(&engine_, &root_, DTB_OPTION_UNCHECKED, OBJ_MEDIA, 0, name, &id),
          SVC_OK);
    }
    std::vector<uint8_t> property(DTB_MEDIA_PROPERTY_BYTES);
    Put32(property.data() + DTB_MEDIA_FLAGS_AT, flags);
    Put32(property.data() + DTB_MEDIA_INFO_AT, info);
    EXPECT_EQ(Put(engine_, id, DTB_MEDIA_PROPERTY, property), SVC_OK);
    return id;
  }
  // The whole of a flat hive of the object, as the engine reads it.
  std::vector<uint8_t> HiveBytes(const SVC_GUID& id, uint32_t hive) {
    std::vector<uint8_t> data;
    SVC_HANDLE handle = 0;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsOpenHive(&engine_, &id, hive, SVC_OPEN_READ, &handle), SVC_OK);
    uint32_t size = 0;
    EXPECT_EQ(DtbClsGetHiveSize(&engine_, handle, &size), SVC_OK);
    data.resize(size);
    EXPECT_EQ(DtbClsReadHive(&engine_, handle, 0, size, data.data()), SVC_OK);
    EXPECT_EQ(DtbClsCloseHive(&engine_, handle), SVC_OK);
    return data;
  }
  // The record number the property index holds for the property, or 64.
  uint32_t PropertyRecord(const SVC_GUID& id, uint32_t property, uint32_t* record) {
    uint8_t key[DTB_PROPERTY_KEY_BYTES];
    for (int w = 0; w < 4; ++w) Put32(key + 4 * w, id.data[w]);
    Put32(key + 16, property);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = SvcFindKey(DtbGlobals().indexProperty, key, record);
    return status;
  }

  static std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
    return data;
  }

  // The body of a PUT_PROPERTY request.
  static std::vector<uint8_t> PutBody(uint64_t view, const SVC_GUID& id, uint32_t property,
                                      uint32_t options, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body(52 + data.size());
    Put64(body.data(), view);
    PutId(body, 8, id);
    Put32(body.data() + 40, property);
    Put32(body.data() + 44, options);
    Put32(body.data() + 48, static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), body.begin() + 52);
    return body;
  }
  // Users show in a client's views only while the catalog keeps domain security (root property
  // 0x1022C); tests that walk users as a client switch it on.
  void SwitchDomainSecurityOn() {
    DtbWellKnownIds().root = root_;
    const std::vector<uint8_t> on = {1, 0, 0, 0};
    ASSERT_EQ(Put(engine_, root_, 0x1022C, on), SVC_OK);
  }
  // The object as the engine reads it.
  _tagDTBOBJECT Read(const SVC_GUID& id) {
    _tagDTBOBJECT object{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &id, 0, &object), SVC_OK);
    return object;
  }
  // Whether the object still has its primary record.
  bool Exists(const SVC_GUID& id) {
    DTBOBJ_PRI primary{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    return DtbClsReadPrimary(&engine_, &id, &primary) == SVC_OK;
  }
  DTBOBJ_PRI Primary(const SVC_GUID& id) {
    DTBOBJ_PRI primary{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsReadPrimary(&engine_, &id, &primary), SVC_OK);
    return primary;
  }

  // The name records of the object's chain, in order.
  std::vector<uint32_t> NameChain(const SVC_GUID& id) {
    std::vector<uint32_t> chain;
    const DTBOBJ_PRI primary = Primary(id);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    for (uint32_t next = primary.firstName; next != DTB_NO_RECORD && chain.size() < 8;) {
      uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
      EXPECT_EQ(DtbClsReadObjectRecord(&engine_, next, bytes), SVC_OK);
      DTBOBJ_NAM part{};
      EXPECT_EQ(PrvGetNameRecord(bytes, &part), SVC_OK);
      EXPECT_EQ(part.kind, DTB_KIND_NAME);
      chain.push_back(next);
      next = part.next;
    }
    return chain;
  }

  std::string FullName(const SVC_GUID& id) {
    const DTBOBJ_PRI primary = Primary(id);
    char name[DTB_MAX_NAME_BYTES + 1] = {};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(PrvReadObjectName(&engine_, &id, primary, sizeof name, name), SVC_OK);
    return name;
  }

  // The record number the object index holds for the key, or 64.
  uint32_t FindKey(const SVC_GUID& parent, uint32_t classId, const char* name, uint32_t flags,
                   uint32_t* record) {
    _tagDTBOBJECT key{};
    key.parentObjectId = parent;
    key.classId = classId;
    key.flags = flags;
    std::strncpy(key.name, name, sizeof key.name - 1);
    uint8_t bytes[SVC_INDEX_MAX_KEY] = {};
    uint32_t length = 0;
    EXPECT_EQ(PrvBuildObjectKey(key, bytes, &length), SVC_OK);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = SvcFindKey(DtbGlobals().indexObject, bytes, record);
    return status;
  }

  static constexpr uint32_t kSecurity = 0x270;  // a container that holds users and groups
  static constexpr uint32_t kHome = 0x300;      // holds the users' and groups' home containers

  _tagDTBRQU engine_{};
  SVC_GUID root_{};
  SVC_GUID security_{};
  SVC_GUID home_{};
  std::vector<SVC_HANDLE> connections_;
  std::vector<_tagDTBRQU> bound_;  // client requests holding their views
};

}  // namespace store_fixture
