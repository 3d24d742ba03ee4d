// Tests of properties: the property file's record limits, rewrites in place, puts through a
// link, zero defaults, the rights a put and a read need, and requests GET_PROPERTY and
// PUT_PROPERTY over the module's dispatch, with the asked length checked before the buffer
// grows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store_fixture.h"
#include "sup/iobuf.h"
#include "sup/memory.h"

namespace {

using namespace store_fixture;

// The top bits belong to the property number and carry its rules: 0x10000000 lets a client without
// the visible right read it, and 0x20000000 makes an absent property read as zeros. This number
// has neither bit, so a read needs both the right and a stored record.
constexpr uint32_t kPlain = 0x00010042;
constexpr uint32_t kOpen = 0x10010043;
constexpr uint32_t kZeroDefault = 0x20010044;

class PropertyTest : public StoreTest {
 protected:
  // Builds the 48-byte body of a read request: view at byte 0, object id at 4 to 19, property at
  // 36, options at 40 and the asked length at 44. Bytes 20 to 35 keep the zeros the vector starts
  // with. Nothing is checked here, so a test can pass options and lengths that the server has to
  // refuse.
  std::vector<uint8_t> GetBody(uint32_t view, const SVC_GUID& id, uint32_t property,
                               uint32_t options, uint32_t length) {
    std::vector<uint8_t> body(48);
    Put32(body.data(), view);
    PutId(body, 4, id);
    Put32(body.data() + 36, property);
    Put32(body.data() + 40, options);
    Put32(body.data() + 44, length);
    return body;
  }
};

// Probes both sides of the limit: 4072 bytes is the longest property a record takes, and 4073 is
// the first length refused, with status 1006. A length of zero is a valid property, stored and
// read back with success.
TEST_F(PropertyTest, LengthsUpToTheRecordsDataAreStoredAndLongerAreRefused) {
  const SVC_GUID user = AddUser("Ada");
  const struct {
    size_t bytes;
    uint32_t status;
  } cases[] = {{0, SVC_OK}, {1, SVC_OK}, {4072, SVC_OK}, {4073, 1006}, {5000, 1006}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> data = Pattern(c.bytes, static_cast<uint8_t>(c.bytes));
    // Adding the length to the number gives each case its own property, for example 0x10042 + 1 =
    // 0x10043 for one byte. A refused case can therefore not find a record left by an earlier one.
    EXPECT_EQ(Put(engine_, user, kPlain + static_cast<uint32_t>(c.bytes), data), c.status)
        << c.bytes;
    std::vector<uint8_t> back(c.bytes, 0xEE);
    const uint32_t read = Get(engine_, user, kPlain + static_cast<uint32_t>(c.bytes), &back);
    if (c.status == SVC_OK) {
      EXPECT_EQ(read, SVC_OK) << c.bytes;
      EXPECT_EQ(back, data) << c.bytes;
    } else {
      EXPECT_EQ(read, 1006u) << c.bytes << ": too long to read as well";
      uint32_t record = 0;
      // Status 64 means that there is no such record: the refused put left nothing behind, not
      // even an empty property.
      EXPECT_EQ(PropertyRecord(user, kPlain + static_cast<uint32_t>(c.bytes), &record), 64u);
    }
  }
}

// The allocating read hands back a block of the asked length holding the property, or on a
// failure no block at all.
TEST_F(PropertyTest, AnAllocatingReadGivesTheBlockOrNothing) {
  const SVC_GUID user = AddUser("Ada");
  const std::vector<uint8_t> data = Pattern(300, 5);
  ASSERT_EQ(Put(engine_, user, kPlain, data), SVC_OK);
  // The stored property has 300 bytes. Asking for 16 succeeds with just the first 16, so a shorter
  // ask cuts the data and is no error, while 5000 is past the 4072-byte limit and fails.
  const struct {
    uint32_t length;
    uint32_t status;
  } cases[] = {{300, SVC_OK}, {16, SVC_OK}, {5000, 1006}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Starts from a value that is neither null nor a real block, so the null seen after a failure
    // proves that the call itself cleared the output.
    void* block = reinterpret_cast<void*>(1);
    uint32_t status{};
    {
      // The engine function is called directly, so the test takes the database lock itself. The
      // inner scope gives the lock back before the results are checked.
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      status = DtbClsGetPropertyWithAlloc(&engine_, &user, kPlain, c.length, 0,
                                          "Dtb: Test Property", &block);
    }
    EXPECT_EQ(status, c.status);
    if (c.status != SVC_OK) {
      EXPECT_EQ(block, nullptr);
      continue;
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(0, std::memcmp(block, data.data(), c.length));
    // The block belongs to the caller after a successful read, so each successful round has to
    // release it.
    EXPECT_EQ(SvcReleaseMemory(block), SVC_OK);
  }
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // Length and property are both valid here, so the refusal can only come from the null output
  // pointer.
  EXPECT_EQ(DtbClsGetPropertyWithAlloc(&engine_, &user, kPlain, 16, 0, "Dtb: Test", nullptr),
            SVC_BAD_ARGUMENT);
}

TEST_F(PropertyTest, ASecondPutRewritesTheSameRecord) {
  const SVC_GUID user = AddUser("Ada");
  ASSERT_EQ(Put(engine_, user, kPlain, Pattern(100, 1)), SVC_OK);
  uint32_t first = 0;
  // Remembers the record number of the first put, to tell a rewrite in place from a delete
  // followed by a new record.
  ASSERT_EQ(PropertyRecord(user, kPlain, &first), SVC_OK);
  const std::vector<uint8_t> second = Pattern(40, 9);
  ASSERT_EQ(Put(engine_, user, kPlain, second), SVC_OK);
  uint32_t again = 0;
  ASSERT_EQ(PropertyRecord(user, kPlain, &again), SVC_OK);
  EXPECT_EQ(again, first);
  // The record is rewritten whole: the tail of the longer first put is gone.
  std::vector<uint8_t> back(100, 0xEE);
  // Asks for 100 bytes where 40 are stored: the read succeeds and fills the other 60 with zeros.
  // The 0xEE filler would show if those bytes were left untouched, and the first pattern would
  // show if its tail had survived.
  ASSERT_EQ(Get(engine_, user, kPlain, &back), SVC_OK);
  std::vector<uint8_t> expected = second;
  expected.resize(100, 0);
  EXPECT_EQ(back, expected);
}

// Both directions go through the link: the put stores the record under the target's id, and a read
// by either id finds that one record.
TEST_F(PropertyTest, APutOnALinkLandsOnItsTarget) {
  const SVC_GUID target = AddUser("Ada");
  const SVC_GUID linkId = AddLink(target, OBJ_USER);
  const std::vector<uint8_t> data = Pattern(32, 3);
  ASSERT_EQ(Put(engine_, linkId, kPlain, data), SVC_OK);
  uint32_t record = 0;
  EXPECT_EQ(PropertyRecord(target, kPlain, &record), SVC_OK);
  // The link's id has no record of its own, so there is no second copy that could come to differ
  // from the target's.
  EXPECT_EQ(PropertyRecord(linkId, kPlain, &record), 64u);
  std::vector<uint8_t> back(32);
  ASSERT_EQ(Get(engine_, target, kPlain, &back), SVC_OK);
  EXPECT_EQ(back, data);
  // Wipes the result of the first read, so the comparison after the second one cannot pass on old
  // bytes.
  std::fill(back.begin(), back.end(), 0);
  ASSERT_EQ(Get(engine_, linkId, kPlain, &back), SVC_OK) << "a read follows the link too";
  EXPECT_EQ(back, data);
}

TEST_F(PropertyTest, AnAbsentPropertyReadsAsZerosOnlyWithTheZeroDefaultBit) {
  const SVC_GUID user = AddUser("Ada");
  // The 0xAA filler makes the zeros meaningful: they have to be written by the read and cannot be
  // what the buffer held before.
  std::vector<uint8_t> back(64, 0xAA);
  ASSERT_EQ(Get(engine_, user, kZeroDefault, &back), SVC_OK);
  EXPECT_EQ(back, std::vector<uint8_t>(64, 0));
  std::fill(back.begin(), back.end(), 0xAA);
  EXPECT_EQ(Get(engine_, user, kPlain, &back), 64u);
  // A stored zero-default property reads as stored.
  ASSERT_EQ(Put(engine_, user, kZeroDefault, Pattern(64, 5)), SVC_OK);
  ASSERT_EQ(Get(engine_, user, kZeroDefault, &back), SVC_OK);
  EXPECT_EQ(back, Pattern(64, 5));
}

TEST_F(PropertyTest, TheOpenBitWaivesTheVisibleRightForReadsButNotTheModifyRightForPuts) {
  const SVC_GUID user = AddUser("Ada");
  ASSERT_EQ(Put(engine_, user, kOpen, Pattern(16, 1)), SVC_OK);
  ASSERT_EQ(Put(engine_, user, kPlain, Pattern(16, 2)), SVC_OK);
  const _tagDTBRQU none = ClientRequest(Client(0));
  const _tagDTBRQU reader = ClientRequest(Client(DTB_RIGHT_CREATE));
  const _tagDTBRQU writer = ClientRequest(Client(DTB_RIGHT_MODIFY));
  std::vector<uint8_t> back(16);
  // Each row gives the expected status of a read and of a put, 1001 being the refusal for missing
  // rights. The create right is enough to see a plain property but not to write it, while the
  // modify right covers both. Without rights, only the read of the open property succeeds.
  const struct {
    const _tagDTBRQU* request;
    uint32_t property;
    uint32_t get;
    uint32_t put;
  } cases[] = {
      {&none, kOpen, SVC_OK, 1001},     {&none, kPlain, 1001, 1001},
      {&reader, kOpen, SVC_OK, 1001},   {&reader, kPlain, SVC_OK, 1001},
      {&writer, kOpen, SVC_OK, SVC_OK}, {&writer, kPlain, SVC_OK, SVC_OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(*c.request, user, c.property, &back), c.get) << std::hex << c.property;
    EXPECT_EQ(Put(*c.request, user, c.property, Pattern(16, 7)), c.put) << std::hex << c.property;
  }
}

TEST_F(PropertyTest, ObjectSummaryChangesTheAuditSwitchOnlyWithTheAuditRight) {
  const SVC_GUID user = AddUser("Ada");
  std::vector<uint8_t> summary(DTB_SUMMARY_BYTES);
  // Reads the current summary first and edits only some fields, since a put writes the whole block
  // back. The offsets used are 0 for the id, 16 for the class, 60 for the audit switch, 64 for the
  // order and 92 for the name.
  ASSERT_EQ(Get(engine_, user, DTB_PROPERTY_SUMMARY, &summary), SVC_OK);
  EXPECT_TRUE(Same(GetId(summary.data()), user));
  EXPECT_EQ(Get32(summary.data() + 16), uint32_t{OBJ_USER});
  EXPECT_STREQ(reinterpret_cast<const char*>(summary.data() + 92), "Ada");
  Put32(summary.data() + 60, 1);
  Put32(summary.data() + 64, 0x77);  // order
  const _tagDTBRQU modifier = ClientRequest(Client(DTB_RIGHT_MODIFY));
  // The put succeeds although the client may not change the audit switch: that field is skipped
  // silently while the order 0x77 from the same block is stored. A caller cannot learn from the
  // status that the switch was ignored.
  ASSERT_EQ(Put(modifier, user, DTB_PROPERTY_SUMMARY, summary), SVC_OK);
  EXPECT_EQ(Primary(user).flags & DTB_OBJECT_FLAG_AUDITED, 0u);
  EXPECT_EQ(Primary(user).order, 0x77u);
  const _tagDTBRQU auditor = ClientRequest(Client(DTB_RIGHT_MODIFY | DTB_RIGHT_AUDIT));
  ASSERT_EQ(Put(auditor, user, DTB_PROPERTY_SUMMARY, summary), SVC_OK);
  EXPECT_NE(Primary(user).flags & DTB_OBJECT_FLAG_AUDITED, 0u);
  // Now the other direction: a client without the audit right must not be able to turn auditing
  // off either.
  Put32(summary.data() + 60, 0);
  ASSERT_EQ(Put(modifier, user, DTB_PROPERTY_SUMMARY, summary), SVC_OK);
  EXPECT_NE(Primary(user).flags & DTB_OBJECT_FLAG_AUDITED, 0u) << "kept without the right";
}

// A script's or report's script page names the file of a text that runs with the rights of
// whoever runs or prints it: only a supervisor of the object sets it, the modify right that a
// default group holds on the reports is not enough. The report's own page needs only modify.
TEST_F(PropertyTest, TheScriptPageOfScriptsAndReportsTakesTheSupervisorRight) {
  constexpr uint32_t kScriptPage = 0x20010C00;
  constexpr uint32_t kReportPage = 0x20010C01;
  const _tagDTBRQU modifier = ClientRequest(Client(DTB_RIGHT_MODIFY));
  const _tagDTBRQU supervisor =
      ClientRequest(Client(uint32_t{DTB_RIGHT_MODIFY} | DTB_RIGHT_SUPERVISOR));
  for (const uint32_t classId : {uint32_t{OBJ_SCRIPT}, uint32_t{OBJ_REPORT}}) {
    const SVC_GUID object = Add(root_, classId, classId == OBJ_SCRIPT ? "Script" : "Report");
    const std::vector<uint8_t> first = Pattern(64, 1);
    // The engine stores a known page first. The property has the zero-default bit, so without this
    // a page that was never written would read as zeros with success and the check for an
    // unchanged page would say less.
    ASSERT_EQ(Put(engine_, object, kScriptPage, first), SVC_OK);
    EXPECT_EQ(Put(modifier, object, kScriptPage, Pattern(64, 9)), uint32_t{DTB_STATUS_NO_RIGHTS})
        << classId;
    std::vector<uint8_t> back(64);
    ASSERT_EQ(Get(engine_, object, kScriptPage, &back), SVC_OK);
    EXPECT_EQ(back, first) << "nothing written";
    EXPECT_EQ(Put(supervisor, object, kScriptPage, Pattern(64, 5)), SVC_OK) << classId;
    ASSERT_EQ(Get(engine_, object, kScriptPage, &back), SVC_OK);
    EXPECT_EQ(back, Pattern(64, 5));
    if (classId == OBJ_REPORT) {
      EXPECT_EQ(Put(modifier, object, kReportPage, Pattern(32, 3)), SVC_OK);
    }
  }
}

TEST_F(PropertyTest, AClientsSummaryLeavesTheClassAndFlagsToTheEngine) {
  const SVC_GUID user = AddUser("Ada");
  std::vector<uint8_t> summary(DTB_SUMMARY_BYTES);
  ASSERT_EQ(Get(engine_, user, DTB_PROPERTY_SUMMARY, &summary), SVC_OK);
  const DTBOBJ_PRI before = Primary(user);
  Put32(summary.data() + 16, OBJ_GROUP);
  Put32(summary.data() + 24, before.flags | 0x400);  // deleted
  Put32(summary.data() + 28, 0x5151);                // attributes
  const _tagDTBRQU client = ClientRequest(Client(kFullRights));
  // The client holds full rights, so what is ignored here does not depend on rights: class and
  // flags are left out because the request is a client's, while the attributes 0x5151 from the
  // same block are stored.
  ASSERT_EQ(Put(client, user, DTB_PROPERTY_SUMMARY, summary, 0x80000000), SVC_OK);
  DTBOBJ_PRI after = Primary(user);
  EXPECT_EQ(after.classId, uint32_t{OBJ_USER});
  EXPECT_EQ(after.flags, before.flags);
  EXPECT_EQ(after.attributes, 0x5151u);
  // The engine's own summary changes the class, and the object's key moves with it.
  ASSERT_EQ(Put(engine_, user, DTB_PROPERTY_SUMMARY, summary), SVC_OK);
  after = Primary(user);
  EXPECT_EQ(after.classId, uint32_t{OBJ_GROUP});
  EXPECT_NE(after.flags & 0x400, 0u);
  uint32_t record = 0;
  EXPECT_EQ(FindKey(security_, OBJ_GROUP, "Ada", 0, &record), SVC_OK);
  // The fourth word of an object id is its record number. The key under the new class has to lead
  // to the same record, and the key under the old class has to be gone, or the name would be found
  // twice.
  EXPECT_EQ(record, user.data[3]);
  EXPECT_EQ(FindKey(security_, OBJ_USER, "Ada", 0, &record), 64u);
}

TEST_F(PropertyTest, InformationTextsSetAndClearTheirObjectFlag) {
  const SVC_GUID user = AddUser("Ada");
  std::vector<uint8_t> texts(DTB_INFO_TEXTS_BYTES, 0);
  // Copies five bytes, the four letters and the terminator. One non-empty text is enough to set
  // the flag, and a block of nothing but zeros clears it again.
  std::memcpy(texts.data() + 320, "note", 5);
  ASSERT_EQ(Put(engine_, user, DTB_PROPERTY_INFO_TEXTS, texts), SVC_OK);
  EXPECT_NE(Primary(user).flags & DTB_OBJECT_FLAG_INFO_TEXTS, 0u);
  std::fill(texts.begin(), texts.end(), 0);
  ASSERT_EQ(Put(engine_, user, DTB_PROPERTY_INFO_TEXTS, texts), SVC_OK);
  EXPECT_EQ(Primary(user).flags & DTB_OBJECT_FLAG_INFO_TEXTS, 0u);
}

TEST_F(PropertyTest, TheLargePropertyTravelsInEightParts) {
  const SVC_GUID user = AddUser("Ada");
  // 8 * 3084 = 24672 bytes, far more than the 4072 one record takes, so the data is split over
  // eight part properties of 3084 bytes each.
  const std::vector<uint8_t> data = Pattern(8 * 3084, 11);
  ASSERT_EQ(Put(engine_, user, DTB_PROPERTY_LARGE, data), SVC_OK);
  std::vector<uint8_t> part(3084);
  ASSERT_EQ(Get(engine_, user, DTB_PROPERTY_LARGE_PART + 7, &part), SVC_OK);
  // Part 7 is the last one and covers bytes 21588 to 24671 of the whole.
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 7 * 3084));
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(Get(engine_, user, DTB_PROPERTY_LARGE, &back), SVC_OK);
  EXPECT_EQ(back, data);
}

TEST_F(PropertyTest, RequestsPutAndGetAndRefuseHighOptionsAndLongAsks) {
  const SVC_GUID user = AddUser("Ada");
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  ASSERT_NE(view, 0u);
  const std::vector<uint8_t> data = Pattern(300, 4);
  Reply put = Request(client, kCmdPutProperty, PutBody(view, user, kPlain, 0, data));
  ASSERT_EQ(put.status, SVC_OK);
  EXPECT_EQ(put.length, kHeader);
  Reply got =
      Request(client, kCmdGetProperty, GetBody(static_cast<uint32_t>(view), user, kPlain, 0, 300));
  ASSERT_EQ(got.status, SVC_OK);
  // 24 bytes come before the data. The last four of them are the data's length, which is why the
  // body holds the length at 0 and the data from 4 on.
  ASSERT_EQ(got.length, 24u + 300u);
  EXPECT_EQ(Get32(got.body.data()), 300u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.body.begin() + 4));

  // Option 0x10000 is the engine's own: from the wire it is refused before anything else.
  EXPECT_EQ(Request(client, kCmdPutProperty, PutBody(view, user, kPlain, 0x10000, data)).status,
            36u);
  Reply high = Request(client, kCmdGetProperty,
                       GetBody(static_cast<uint32_t>(view), user, kPlain, 0x10000, 300));
  EXPECT_EQ(high.status, 36u);
  EXPECT_EQ(high.length, 24u);

  // An ask whose reply would not fit into a packet is refused before the connection's buffer
  // grows.
  uint32_t before = 0;
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcGetConnectionBuffer(client, &before, &packet), SVC_OK);
  // The first ask is one byte too long: the maximum minus 23, plus the 24 bytes before the data,
  // is the maximum plus one. The second would wrap if the sum were made in 32 bits: 0xFFFFFFF0 +
  // 24 gives 8, which looks like a tiny reply.
  for (uint32_t asked : {uint32_t{SVC_PACKET_MAX_LENGTH} - 23, 0xFFFFFFF0u}) {
    Reply longAsk = Request(client, kCmdGetProperty,
                            GetBody(static_cast<uint32_t>(view), user, kPlain, 0, asked));
    EXPECT_EQ(longAsk.status, 1006u) << asked;
    EXPECT_EQ(longAsk.length, 24u) << asked;
    uint32_t after = 0;
    ASSERT_EQ(SvcGetConnectionBuffer(client, &after, &packet), SVC_OK);
    EXPECT_EQ(after, before) << asked;
  }
  // A stored property is never longer than its record: a longer ask is refused without data.
  for (uint32_t asked : {4073u, 5000u, 100000u}) {
    Reply longAsk = Request(client, kCmdGetProperty,
                            GetBody(static_cast<uint32_t>(view), user, kPlain, 0, asked));
    EXPECT_EQ(longAsk.status, 1006u) << asked;
    EXPECT_EQ(longAsk.length, 24u) << asked;
  }
  // A computed record longer than one stored property comes back whole.
  const std::vector<uint8_t> large = Pattern(8 * 3084, 5);
  ASSERT_EQ(Put(engine_, user, DTB_PROPERTY_LARGE, large), SVC_OK);
  Reply whole = Request(client, kCmdGetProperty,
                        GetBody(static_cast<uint32_t>(view), user, DTB_PROPERTY_LARGE, 0,
                                static_cast<uint32_t>(large.size())));
  ASSERT_EQ(whole.status, SVC_OK);
  ASSERT_EQ(whole.length, 24u + large.size());
  EXPECT_EQ(Get32(whole.body.data()), large.size());
  EXPECT_TRUE(std::equal(large.begin(), large.end(), whole.body.begin() + 4));
  // A put claiming more data than the packet carries.
  std::vector<uint8_t> lying = PutBody(view, user, kPlain, 0, Pattern(8, 1));
  // The claimed 4000 bytes are below the record limit of 4072, so the refusal with 36 comes from
  // comparing the claim with the 8 bytes that the packet really carries.
  Put32(lying.data() + 48, 4000);
  EXPECT_EQ(Request(client, kCmdPutProperty, lying).status, 36u);
}

TEST_F(PropertyTest, AClientWithoutRightsIsRefusedOverTheWire) {
  const SVC_GUID user = AddUser("Ada");
  uint64_t view = 0;
  const SVC_HANDLE client = Client(DTB_RIGHT_CREATE, &view);
  Reply put = Request(client, kCmdPutProperty, PutBody(view, user, kOpen, 0, Pattern(8, 1)));
  EXPECT_EQ(put.status, 1001u);
  // The option check comes before the rights check.
  EXPECT_EQ(
      Request(client, kCmdPutProperty, PutBody(view, user, kOpen, 0x10000, Pattern(8, 1))).status,
      36u);
  uint32_t record = 0;
  // Neither refused request may leave a record. The open bit of the property waives a right for
  // reads only.
  EXPECT_EQ(PropertyRecord(user, kOpen, &record), 64u);
}

}  // namespace
