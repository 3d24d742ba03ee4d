// Tests of the encryption algorithm lists: the software algorithms of the encryption driver
// objects in cursor order (hardware-only drivers and drivers without a record left out), one
// found by its id, and the data modes, over the engine calls and requests 44 to 46.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbsxcrs_int.h"
#include "dbsxoid_int.h"
#include "store_fixture.h"
#include "sup/errtext.h"
#include "sup/message.h"

namespace {

using namespace store_fixture;

// Sets up a container with four encryption driver objects and asks the server which algorithms
// they offer. The engine finds the container through a global well-known id, which SetUp fills in
// and TearDown clears. A listing starts with a "first" call and goes on with "next" calls that
// share a cursor; the lookup by id and the data modes are single requests. Records are written as
// raw bytes, so the tests also fix their layout.
constexpr uint32_t kCmdNextCrs = 44;
constexpr uint32_t kCmdCrsInfo = 45;
constexpr uint32_t kCmdModes = 46;
constexpr uint32_t kHardware = 2;
constexpr uint32_t kControl = 0x230;

// Expected texts are fetched from the message table instead of being spelled out, so the tests do
// not depend on the wording.
std::string Message(uint32_t number) {
  return SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, number));
}

// The name may have at most 62 characters: it starts at 16, needs a zero after it, and byte 79
// holds the marker.
std::vector<uint8_t> Record(uint32_t kind, uint32_t level, uint32_t id, const char* name) {
  std::vector<uint8_t> record(DTB_CRS_INFO_BYTES, 0);
  Put32(record.data(), kind);
  Put32(record.data() + 4, level);
  Put32(record.data() + 12, id);
  // The terminator is not copied, as the record is zero from the start.
  std::memcpy(record.data() + 16, name, std::strlen(name));
  record[79] = 0x5A;  // the driver's own bytes travel whole
  return record;
}

class CrsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // This has to come before the first Driver call, which adds its object under this id.
    DtbWellKnownIds().cryptoDrivers = Add(root_, kControl, "Crypto drivers");
    // Children come in name order.
    Driver("A", Record(DTB_CRS_KIND_SOFTWARE, 2, 7, "Alpha"));
    Driver("B", Record(kHardware, 1, 9, "Bravo"));
    Add(DtbWellKnownIds().cryptoDrivers, OBJ_DRV_ENCRYPTION, "C");  // no record
    Driver("D", Record(DTB_CRS_KIND_SOFTWARE, 0, 11, "Delta"));
  }
  void TearDown() override {
    // The id is global and belongs to this test's database, so it must not stay set for the next
    // test.
    DtbWellKnownIds().cryptoDrivers = SVC_GUID{};
    StoreTest::TearDown();
  }

  void Driver(const char* name, const std::vector<uint8_t>& record) {
    const SVC_GUID id = Add(DtbWellKnownIds().cryptoDrivers, OBJ_DRV_ENCRYPTION, name);
    ASSERT_EQ(Put(engine_, id, DTB_PROPERTY_CRS_INFO, record, 0x200), SVC_OK) << name;
  }

  // Operation 0 asks for the first algorithm and 1 for the next one.
  static std::vector<uint8_t> NextBody(uint32_t operation, uint64_t view, uint64_t cursor) {
    std::vector<uint8_t> body(20);
    Put32(body.data(), operation);
    Put64(body.data() + 4, view);
    Put64(body.data() + 12, cursor);
    return body;
  }
  static std::vector<uint8_t> InfoBody(uint32_t id) {
    std::vector<uint8_t> body(4);
    Put32(body.data(), id);
    return body;
  }
};

TEST_F(CrsTest, OnlySoftwareAlgorithmsWithARecordAreListedInCursorOrder) {
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  struct Seen {
    std::string name;
    uint32_t level;
    uint32_t id;
  };
  std::vector<Seen> seen;
  Reply reply = Request(client, kCmdNextCrs, NextBody(0, view, 0));
  // The limit of 10 ends the loop should the server fail to report the end of the list.
  while (reply.status == SVC_OK && seen.size() < 10) {
    ASSERT_EQ(reply.length, 1052u);
    // After the 20-byte header come 1024 bytes for the name, then the level and the id, which
    // makes 1052.
    seen.push_back({reinterpret_cast<const char*>(reply.body.data()), Get32(&reply.body[1024]),
                    Get32(&reply.body[1028])});
    // The cursor is 0 in each request, yet the listing moves on, so the position is kept on the
    // server's side between requests.
    reply = Request(client, kCmdNextCrs, NextBody(1, view, 0));
  }
  EXPECT_EQ(reply.status, SVC_NOT_FOUND);
  EXPECT_EQ(reply.length, 1052u) << "the end still has the whole reply";
  EXPECT_EQ(Get32(&reply.body[1028]), 0u);
  ASSERT_EQ(seen.size(), 2u);
  // The text before the name depends on the level: level 2 takes message 0x02DD and level 0 takes
  // 0x02DF.
  EXPECT_EQ(seen[0].name, Message(0x02DD) + ": Alpha");
  EXPECT_EQ(seen[0].level, 2u);
  EXPECT_EQ(seen[0].id, 7u);
  EXPECT_EQ(seen[1].name, Message(0x02DF) + ": Delta");
  EXPECT_EQ(seen[1].id, 11u);

  EXPECT_EQ(Request(client, kCmdNextCrs, NextBody(2, view, 0)).status, SVC_NOT_HANDLED);
  EXPECT_EQ(Request(client, kCmdNextCrs, {1, 0, 0}).length, kHeader) << "a short request";
}

TEST_F(CrsTest, TheEnginesOwnRequestMustNameACursor) {
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  DTB_CRS_INFO info{};
  // For the engine's own request 0 does not stand for a cursor, unlike in the client requests. One
  // has to be allocated, and the caller releases it.
  EXPECT_EQ(DtbCrsGetFirstSoftwareAlgorithm(&engine_, 0, &info), SVC_BAD_ARGUMENT);
  SVC_HANDLE cursor = 0;
  ASSERT_EQ(DtbClsAllocateCursor(engine_.connection, &cursor), SVC_OK);
  EXPECT_EQ(DtbCrsGetFirstSoftwareAlgorithm(&engine_, cursor, &info), SVC_OK);
  EXPECT_EQ(info.algorithmId, 7u);
  EXPECT_EQ(DtbCrsGetNextSoftwareAlgorithm(&engine_, cursor, &info), SVC_OK);
  EXPECT_EQ(info.algorithmId, 11u);
  EXPECT_EQ(DtbCrsGetNextSoftwareAlgorithm(&engine_, cursor, &info), SVC_NOT_FOUND);
  // The structure still held 11 from the call before, so the failing call must clear it.
  EXPECT_EQ(info.algorithmId, 0u) << "nothing left behind";
  EXPECT_EQ(DtbClsReleaseCursor(cursor), SVC_OK);
}

TEST_F(CrsTest, InfoFindsASoftwareAlgorithmByItsIdOnly) {
  const SVC_HANDLE client = Client(kFullRights);
  // Taken after the client exists, so that a difference at the end can only come from the lookups,
  // the failing ones included.
  const uint32_t cursors = HandleCount(HANDLE_TYPE_DTBCUR);
  const struct {
    uint32_t id;
    uint32_t status;
    const char* name;
  } kCases[] = {
      {11, SVC_OK, "Delta"},
      {7, SVC_OK, "Alpha"},
      {9, SVC_NOT_FOUND, ""},  // offered by a hardware-only driver
      {99, SVC_NOT_FOUND, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    Reply reply = Request(client, kCmdCrsInfo, InfoBody(c.id));
    EXPECT_EQ(reply.status, c.status);
    ASSERT_EQ(reply.length, 100u);
    if (c.status != SVC_OK) {
      // A failed lookup still sends the full 80-byte record, all zero.
      EXPECT_EQ(reply.body, std::vector<uint8_t>(80, 0));
      continue;
    }
    EXPECT_EQ(Get32(reply.body.data()), DTB_CRS_KIND_SOFTWARE);
    EXPECT_EQ(Get32(&reply.body[12]), c.id);
    EXPECT_STREQ(reinterpret_cast<const char*>(&reply.body[16]), c.name);
    EXPECT_EQ(reply.body[79], 0x5A);
  }
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTBCUR), cursors) << "each lookup's cursor is released";
}

TEST_F(CrsTest, TheDataModeChoiceOffersAllFourModes) {
  const SVC_HANDLE client = Client(kFullRights);
  Reply reply = Request(client, kCmdModes, {});
  ASSERT_EQ(reply.status, SVC_OK);
  // 20 header bytes and four entries of 520 bytes.
  ASSERT_EQ(reply.length, 2100u);
  // The mode value is not the position in the list: the fourth entry has mode 255.
  const struct {
    uint32_t mode;
    uint32_t message;
  } kModes[] = {{0, 0x02D7}, {1, 0x02D8}, {2, 0x02D9}, {255, 0x02DA}};
  for (uint32_t i = 0; i < 4; ++i) {
    // Entry i starts at 520 * i, so the last one is at 1560; its mode is 4 bytes in and its text
    // 8.
    const uint8_t* entry = &reply.body[520 * i];
    EXPECT_EQ(Get32(entry), 1u) << i;
    EXPECT_EQ(Get32(entry + 4), kModes[i].mode) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry + 8)), Message(kModes[i].message));
  }
}

}  // namespace
