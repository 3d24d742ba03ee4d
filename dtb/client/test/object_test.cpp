// Tests of the catalog client's object, property and instance requests and of the request
// frame's resend rule, against the catalog service itself: what a lost reply does to a read
// and to a change, and objects and properties as the service stores them.
#include "dtb/object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dtb/class.h"
#include "global_int.h"

namespace {

using catalog_service::ServiceTest;

class ObjectRequestTest : public ServiceTest {
 protected:
  SVC_GUID Add(SVC_HANDLE view, const SVC_GUID& parent, const char* name,
               uint32_t classId = OBJ_USER) {
    const _tagDTBOBJECT record = Named(classId, name);
    SVC_GUID id{};
    EXPECT_EQ(EntAddObject(view, &parent, 0, &record, &id), SVC_OK) << name;
    return id;
  }
};

// ---- Resending after a lost reply ----

TEST_F(ObjectRequestTest, ALostReadIsSentAgainAfterANewLoginAndANewServerView) {
  SVC_HANDLE view = View();
  const SVC_GUID id = Add(view, security_, "Ada");
  const uint32_t logins = Served(DTB_REQUEST_LOGIN);
  const uint32_t views = Served(DTB_REQUEST_VIEW);
  DropAfter(DTB_REQUEST_GET_OBJECT);
  _tagDTBOBJECT record{};
  ASSERT_EQ(EntGetObject(view, &id, 0, &record), SVC_OK);
  EXPECT_STREQ(record.name, "Ada");
  EXPECT_TRUE(DtbSameObjectId(record.objectId, id));
  EXPECT_EQ(Served(DTB_REQUEST_GET_OBJECT), 2u);
  EXPECT_EQ(Served(DTB_REQUEST_LOGIN), logins + 1);
  EXPECT_EQ(Served(DTB_REQUEST_VIEW), views + 1) << "a new server view";
}

TEST_F(ObjectRequestTest, ALostChangeIsNotSentAgainAndTheCallerHearsOfIt) {
  SVC_HANDLE view = View();
  ASSERT_EQ(EntGetObject(view, &security_, 0, nullptr), uint32_t{SVC_BAD_ARGUMENT});
  DropAfter(DTB_REQUEST_ADD_OBJECT);
  const _tagDTBOBJECT record = Named(OBJ_USER, "Only once");
  SVC_GUID id{};
  EXPECT_EQ(EntAddObject(view, &security_, 0, &record, &id), uint32_t{DTB_STATUS_CONNECTION_LOST});
  EXPECT_EQ(Served(DTB_REQUEST_ADD_OBJECT), 1u);
  uint32_t found = 0;
  EXPECT_EQ(FindKey(security_, OBJ_USER, "Only once", 0, &found), SVC_OK) << "the add was made";
  // The next request logs in again; the object exists once.
  SVC_GUID again{};
  EXPECT_EQ(EntAddObject(view, &security_, 0, &record, &again), uint32_t{SVC_ALREADY_PRESENT});
  EXPECT_EQ(again.data[3], found);
  EXPECT_EQ(Served(DTB_REQUEST_ADD_OBJECT), 2u);
}

TEST_F(ObjectRequestTest, WithTheTopStartFlagBitALostReadEndsAfterOneTry) {
  SVC_HANDLE view = View();
  const SVC_GUID id = Add(view, security_, "Ada");
  const uint32_t logins = Served(DTB_REQUEST_LOGIN);
  auto& flags = SvcGetGlobalDataEx()->startFlags;
  const uint32_t before = flags.load();
  flags.store(before | 0x80000000u);
  DropAfter(DTB_REQUEST_GET_OBJECT);
  _tagDTBOBJECT record{};
  EXPECT_EQ(EntGetObject(view, &id, 0, &record), uint32_t{DTB_STATUS_CONNECTION_LOST});
  flags.store(before);
  EXPECT_EQ(Served(DTB_REQUEST_GET_OBJECT), 1u);
  EXPECT_EQ(Served(DTB_REQUEST_LOGIN), logins);
}

// ---- Objects ----

TEST_F(ObjectRequestTest, AddedObjectsReadBackWholeAndADuplicateNamesTheFirst) {
  SVC_HANDLE view = View();
  const std::string longName(200, 'n');
  struct Row {
    std::string name;
    uint32_t status;
  } rows[] = {{"Ada", SVC_OK}, {longName, SVC_OK}, {"Ada", SVC_ALREADY_PRESENT}};
  SVC_GUID first{};
  for (const Row& row : rows) {
    const _tagDTBOBJECT record = Named(OBJ_USER, row.name.c_str());
    SVC_GUID id{};
    ASSERT_EQ(EntAddObject(view, &security_, 0, &record, &id), row.status) << row.name;
    if (row.status == SVC_ALREADY_PRESENT) {
      EXPECT_TRUE(DtbSameObjectId(id, first)) << "the existing object's id";
      continue;
    }
    if (row.name == "Ada") first = id;
    _tagDTBOBJECT read{};
    ASSERT_EQ(EntGetObject(view, &id, 0, &read), SVC_OK);
    EXPECT_EQ(read.name, row.name);
    EXPECT_EQ(read.classId, uint32_t{OBJ_USER});
    EXPECT_TRUE(DtbSameObjectId(read.parentObjectId, security_));
  }
  const _tagDTBOBJECT record = Named(OBJ_USER, "No output");
  EXPECT_EQ(EntAddObject(view, &security_, 0, &record, nullptr), SVC_OK);
  EXPECT_EQ(EntAddObject(view, &security_, 0x10000, &record, nullptr), uint32_t{SVC_BAD_ARGUMENT});
}

TEST_F(ObjectRequestTest, AnUpdateChangesWhatTheServiceLetsAClientChange) {
  SVC_HANDLE view = View();
  const SVC_GUID id = Add(view, security_, "Ada");
  _tagDTBOBJECT record{};
  ASSERT_EQ(EntGetObject(view, &id, 0, &record), SVC_OK);
  _tagDTBOBJECT changed = record;
  changed.iconId = record.iconId + 7;
  ASSERT_EQ(EntUpdateObject(view, &id, 0, &changed), SVC_OK);
  EXPECT_EQ(Served(DTB_REQUEST_UPDATE_OBJECT), 1u);
  _tagDTBOBJECT read{};
  ASSERT_EQ(EntGetObject(view, &id, 0, &read), SVC_OK);
  EXPECT_STREQ(read.name, "Ada");
  const SVC_GUID missing{{0x1002, 0, 0, 999999}};
  EXPECT_NE(EntUpdateObject(view, &missing, 0, &changed), SVC_OK);
}

// ---- Properties ----

TEST_F(ObjectRequestTest, PropertiesRoundTripAndABufferBoundsWhatComesBack) {
  SVC_HANDLE view = View();
  const SVC_GUID id = Add(view, security_, "Ada");
  constexpr uint32_t kProperty = 0x800207;
  std::vector<uint8_t> stored(1000);
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(EntPutProperty(view, &id, kProperty, 1000, 0, stored.data()), SVC_OK);
  std::vector<uint8_t> read(1000 + 16, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(EntGetPropertyEx(view, &id, nullptr, kProperty, 1000, 0, &length, read.data()), SVC_OK);
  EXPECT_EQ(length, 1000u);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), read.begin()));
  EXPECT_EQ(read[1000], 0xEE);
  std::vector<uint8_t> small(348 + 4, 0xEE);
  ASSERT_EQ(EntGetProperty(view, &id, kProperty, 348, 0, small.data()), SVC_OK);
  EXPECT_TRUE(std::equal(small.begin(), small.begin() + 348, stored.begin()));
  EXPECT_EQ(small[348], 0xEE) << "at most the buffer size";
  std::vector<uint8_t> big(5000);
  EXPECT_EQ(EntGetProperty(view, &id, kProperty, 5000, 0, big.data()),
            uint32_t{DTB_STATUS_PROPERTY_NOT_HANDLED});
  EXPECT_EQ(EntGetProperty(view, &id, kProperty + 1, 16, 0, big.data()), uint32_t{SVC_NOT_FOUND});
}

// ---- The view of an object's contents ----

TEST_F(ObjectRequestTest, AContentsViewTakesTheLayoutStoredOnItsObject) {
  SVC_HANDLE view = View();
  const SVC_GUID stored = Add(view, security_, "With layout");
  const SVC_GUID bare = Add(view, security_, "Without layout");
  constexpr uint32_t kType = 12;
  uint8_t settings[DTB_DETAIL_PROPERTY_BYTES] = {};
  for (uint32_t i = 0; i < DTB_DETAIL_WORDS; ++i) bytes::PutU32(settings + 4 * i, 10 + i);
  ASSERT_EQ(
      EntPutProperty(view, &stored, kType + DTB_DETAIL_PROPERTY, sizeof settings, 0, settings),
      SVC_OK);
  uint8_t columns[DTB_COLUMNS_PROPERTY_BYTES] = {};
  bytes::PutU32(columns, 2);
  bytes::PutU32(columns + 4, 0x50006);
  bytes::PutU32(columns + 8, 3);
  bytes::PutU32(columns + 4 + 4 * DTB_COLUMN_SLOTS, 1);
  bytes::PutU32(columns + 4 + 8 * DTB_COLUMN_SLOTS, 90);
  bytes::PutU32(columns + 8 + 8 * DTB_COLUMN_SLOTS, 60);
  ASSERT_EQ(EntPutProperty(view, &stored, kType + DTB_COLUMNS_PROPERTY, sizeof columns, 0, columns),
            SVC_OK);
  SVC_HANDLE context = contexts_.front();
  SVC_HANDLE contents = 0;
  const uint32_t views = Served(DTB_REQUEST_VIEW);
  ASSERT_EQ(EntAllocateView(context, &stored, kType, &contents), SVC_OK);
  EXPECT_EQ(Served(DTB_REQUEST_VIEW), views + 1) << "the layout is the view's first request";
  {
    DtbPinnedView record(contents);
    ASSERT_EQ(record.status(), SVC_OK);
    EXPECT_TRUE(DtbSameObjectId(record->detailObjectId, stored));
    EXPECT_EQ(record->detail.settings[0], 10u);
    EXPECT_EQ(record->detail.settings[6], 16u);
    ASSERT_EQ(record->detail.columns.count, 2u);
    EXPECT_EQ(record->detail.columns.ids[0], 0x50006u);
    EXPECT_EQ(record->detail.columns.words[0], 1u);
    EXPECT_EQ(record->detail.columns.widths[1], 60u);
    EXPECT_EQ(record->filter.columns.count, 5u) << "the filter keeps its own columns";
  }
  SVC_HANDLE plain = 0;
  ASSERT_EQ(EntAllocateView(context, &bare, kType, &plain), SVC_OK);
  {
    DtbPinnedView record(plain);
    ASSERT_EQ(record.status(), SVC_OK);
    EXPECT_EQ(std::vector<uint32_t>(record->detail.settings, record->detail.settings + 7),
              std::vector<uint32_t>(record->filter.detailView, record->filter.detailView + 7));
    EXPECT_EQ(record->detail.columns.count, record->filter.columns.count);
  }
  const uint32_t before = HandleCount(HANDLE_TYPE_ENTVIEW);
  const SVC_GUID missing{{0x1002, 0, 0, 999999}};
  SVC_HANDLE none = 0;
  EXPECT_NE(EntAllocateView(context, &missing, kType, &none), SVC_OK);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTVIEW), before) << "a failed view leaves nothing";
  EXPECT_EQ(EntReleaseView(contents), SVC_OK);
  EXPECT_EQ(EntReleaseView(plain), SVC_OK);
}

// ---- Bodies as they travel ----

TEST_F(ObjectRequestTest, RequestBodiesCarryTheirFieldsAtTheDocumentedOffsets) {
  SVC_HANDLE view = View();
  const SVC_GUID id = Add(view, security_, "Ada");
  const std::string name(255, 'q');
  SVC_GUID found{};
  SUP_IGNORE_STATUS(EntFindObject(view, &security_, name.c_str(), 0x200, &found));
  std::vector<uint8_t> body = LastBody(DTB_REQUEST_FIND_OBJECT);
  ASSERT_EQ(body.size(), 28u + 256u) << "the name travels whole";
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(body.data() + 8), security_));
  EXPECT_EQ(bytes::GetU32(body.data() + 24), 0x200u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data() + 28)), name);
  EXPECT_EQ(EntFindObject(view, &security_, (name + "q").c_str(), 0, &found),
            uint32_t{SVC_BAD_ARGUMENT});
  uint8_t buffer[348];
  ASSERT_EQ(EntPutProperty(view, &id, 0x800301, 4, 0, "abc"), SVC_OK);
  const SVC_GUID second{{0x1002, 0, 0, 77}};
  uint32_t length = 0;
  ASSERT_EQ(EntGetPropertyEx(view, &id, &second, 0x800301, sizeof buffer, 0x2, &length, buffer),
            SVC_OK);
  body = LastBody(DTB_REQUEST_GET_PROPERTY);
  ASSERT_EQ(body.size(), 48u);
  EXPECT_NE(bytes::GetU32(body.data()), 0u) << "the server view's low half";
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(body.data() + 4), id));
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(body.data() + 20), second));
  EXPECT_EQ(bytes::GetU32(body.data() + 36), 0x800301u);
  EXPECT_EQ(bytes::GetU32(body.data() + 40), 0x2u);
  EXPECT_EQ(bytes::GetU32(body.data() + 44), 348u);
  EXPECT_EQ(length, 348u) << "stored properties read as long as asked, zero filled";
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "abc");
  body = LastBody(DTB_REQUEST_PUT_PROPERTY);
  ASSERT_EQ(body.size(), 52u + 4u);
  EXPECT_EQ(bytes::GetU32(body.data() + 40), 0x800301u);
  EXPECT_EQ(bytes::GetU32(body.data() + 48), 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(body.data() + 52), "abc");
  SUP_IGNORE_STATUS(EntDeleteProperty(view, &id, 0x4, 0x800301));
  body = LastBody(DTB_REQUEST_DELETE_PROPERTY);
  ASSERT_EQ(body.size(), 36u);
  EXPECT_EQ(bytes::GetU32(body.data() + 24), 0x4u);
  EXPECT_EQ(bytes::GetU32(body.data() + 28), 0x800301u);
  EXPECT_EQ(bytes::GetU32(body.data() + 32), 0x800301u) << "first and last alike";
  const SVC_GUID ids[3] = {id, SVC_GUID{{0x1002, 0, 0, 999999}}, security_};
  const uint32_t deletes = Served(DTB_REQUEST_DELETE_OBJECT);
  EXPECT_NE(EntDeleteObjectEx(view, 3, ids, 0), SVC_OK);
  EXPECT_LE(Served(DTB_REQUEST_DELETE_OBJECT) - deletes, 2u) << "stops at the first failure";
  body = LastBody(DTB_REQUEST_DELETE_OBJECT);
  ASSERT_EQ(body.size(), 28u);
  EXPECT_FALSE(DtbSameObjectId(DtbGetObjectId(body.data() + 12), security_));
}

// ---- Context information of several objects ----

TEST_F(ObjectRequestTest, SeveralObjectsShareOnlyWhatEachOffersAndNoSingleObjectCommands) {
  SVC_HANDLE view = View();
  const SVC_GUID a = Add(view, security_, "A");
  const SVC_GUID b = Add(view, security_, "B");
  const SVC_GUID c = Add(view, security_, "C");
  _tagDTBCTX first{};
  const uint32_t firstCommands[] = {0xFF2000, 0x100, 0x200, 0xFF3002};
  std::copy(std::begin(firstCommands), std::end(firstCommands), first.commandIds);
  first.childClassIds[0] = 0x603;
  first.parentClassIds[0] = 0x601;
  first.parentClassIds[1] = 0x602;
  _tagDTBCTX second{};
  second.commandIds[5] = 0xFF2000;
  second.commandIds[6] = 0x200;
  second.commandIds[7] = 0xFF3002;
  second.parentClassIds[3] = 0x602;
  _tagDTBCTX third{};
  third.commandIds[0] = 0xFF2000;
  SetContextInfo(a, first);
  SetContextInfo(b, second);
  SetContextInfo(c, third);
  _tagDTBCTX info{};
  const SVC_GUID two[] = {a, b};
  ASSERT_EQ(EntGetContextInfoEx(view, 2, two, &info), SVC_OK);
  EXPECT_EQ(info.commandIds[0], 0u) << "for one object only";
  EXPECT_EQ(info.commandIds[1], 0u) << "not offered by the second";
  EXPECT_EQ(info.commandIds[2], 0x200u);
  EXPECT_EQ(info.commandIds[3], 0u);
  EXPECT_EQ(info.childClassIds[0], 0u) << "child classes stay empty";
  EXPECT_EQ(info.parentClassIds[0], 0u);
  EXPECT_EQ(info.parentClassIds[1], 0x602u);
  const SVC_GUID sharingOne[] = {a, c};
  ASSERT_EQ(EntGetContextInfoEx(view, 2, sharingOne, &info), SVC_OK);
  for (uint32_t command : info.commandIds) EXPECT_EQ(command, 0u);
  ASSERT_EQ(EntGetContextInfoEx(view, 1, &a, &info), SVC_OK);
  EXPECT_EQ(info.commandIds[0], 0xFF2000u) << "one object keeps all";
  EXPECT_EQ(info.childClassIds[0], 0x603u);
  const SVC_GUID withMissing[] = {a, security_};
  EXPECT_EQ(EntGetContextInfoEx(view, 2, withMissing, &info), uint32_t{SVC_NOT_FOUND});
}

}  // namespace
